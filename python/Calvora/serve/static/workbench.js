// The workbench's behaviour: price and explain the form's demand as it changes, draw the chart
// of the price against one attribute, page through a table, and watch the server's health for
// reloads. Plain DOM code; every text from the server is set as text, never as HTML.
"use strict";

(function () {
  const product = JSON.parse(document.body.dataset.product || "null");
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";
  let version = Number($("version").textContent);
  let tableStart = 0;
  let tableSize = 0;
  // Answers can arrive out of order: each drawing applies only the latest request's answer.
  const latest = { explain: 0, chart: 0, rows: 0, draft: 0, edit: 0 };

  function headers(extra) {
    const h = Object.assign({}, extra || {});
    const token = $("token") && $("token").value;
    if (token) h["Authorization"] = "Bearer " + token;
    return h;
  }

  async function call(path, body, method) {
    const init = body === undefined ? { method: method || "GET", headers: headers() }
      : { method: method || "POST", headers: headers({ "Content-Type": "application/json" }), body: JSON.stringify(body) };
    const response = await fetch(path, init);
    const data = await response.json();
    if (!response.ok) throw new Error(data.error || response.statusText);
    return data;
  }

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function number(value) {
    return typeof value === "number" ? String(Math.round(value * 1e10) / 1e10) : String(value);
  }

  // ---- the demand --------------------------------------------------------------------------

  function fieldValue(control) {
    const text = control.value;
    if (control.dataset.json) return JSON.parse(text);
    if (text === "") return undefined;
    switch (control.dataset.kind) {
      case "number": return Number(text);
      case "datetime": return text.length === 16 ? text + ":00" : text;  // a date input gives the day alone
      case "string": return text;
      case "boolean": return text === "true";
      default:
        try { return JSON.parse(text); } catch (e) { return text; }
    }
  }

  function demand() {
    const d = { attrs: {} };
    for (const control of controls()) {
      const value = fieldValue(control);
      if (value === undefined) continue;
      if (control.name.startsWith("attr.")) d.attrs[control.name.slice(5)] = value;
      else d[control.name] = value;
    }
    return d;
  }

  function controls() {
    return $("demand") ? Array.from($("demand").querySelectorAll("input, select")) : [];
  }

  // ---- the form kept: in the address (a demand shared as a link) and for the next visit ------

  const STORE = "calvora-form:" + product;
  const KEPT = ["chart-x", "chart-series"];

  function keep() {
    if (!product) return;
    const query = new URLSearchParams({ product: product });
    for (const control of controls()) if (control.value !== "") query.set(control.name, control.value);
    for (const id of KEPT) if ($(id) && $(id).value) query.set(id, $(id).value);
    history.replaceState(null, "", "?" + query);
    try { localStorage.setItem(STORE, query.toString()); } catch (e) { /* storage off: the address keeps it */ }
  }

  function restore() {
    const here = new URLSearchParams(location.search);
    let kept = here;
    // A bare link to the product opens it as it was left; a link with a demand shows that demand.
    if ([...here.keys()].every((k) => k === "product")) {
      try { kept = new URLSearchParams(localStorage.getItem(STORE) || ""); } catch (e) { kept = here; }
    }
    for (const control of controls()) {
      if (!kept.has(control.name)) continue;
      let value = kept.get(control.name);
      if (control.type === "date") value = value.slice(0, 10);
      else if (control.type === "datetime-local" && value.length === 10) value += "T00:00";
      control.value = value;
    }
    for (const id of KEPT) {
      const select = $(id);
      if (select && kept.has(id) && [...select.options].some((o) => o.value === kept.get(id))) select.value = kept.get(id);
    }
  }

  function showValue(value) {
    if (value && typeof value === "object") {
      if ("ref" in value) return value.ref + " #" + value.id;
      return JSON.stringify(value);
    }
    if (typeof value === "string") return value.replace("T00:00:00", "");
    return value === null || value === undefined ? "" : number(value);
  }

  // The command line's styles for the phrases of an explanation, as the page's classes.
  const STYLES = { bold: "name", dim: "kind", green: "value", cyan: "note", yellow: "undef", "bold red": "undef" };

  function phrases(line) {
    const div = el("div", "line");
    for (const [text, style] of line) div.appendChild(el("span", STYLES[style] || "", text));
    return div;
  }

  async function explainDemand() {
    if (!product) return;
    const error = $("demand-error");
    const ticket = ++latest.explain;
    try {
      const result = await call("/v1/explanation", { product: product, demand: demand() });
      if (ticket !== latest.explain) return;
      error.hidden = true;
      const price = $("price");
      if (result.price === null) {
        price.className = "price undefined";
        price.textContent = "no price" + (result.title ? " (" + result.title + ")" : "");
      } else {
        price.className = "price";
        price.textContent = result.price_text;
      }
      const tree = $("explanation");
      tree.replaceChildren();
      if (result.demand) {
        const li = el("li", "inputs");
        for (const line of result.demand) li.appendChild(phrases(line));
        tree.appendChild(li);
      }
      for (const step of result.steps) {
        const li = el("li", step.outcome);
        li.style.paddingLeft = (step.depth * 1.4) + "em";
        for (const line of step.lines) li.appendChild(phrases(line));
        tree.appendChild(li);
      }
      if (result.omitted) tree.appendChild(el("li", "notes", "… " + result.omitted + " more steps not recorded"));
      livePrice = result.price;
    } catch (e) {
      if (ticket !== latest.explain) return;
      error.textContent = e.message;
      error.hidden = false;
      $("price").textContent = "–";
      $("explanation").replaceChildren();
      livePrice = null;
    }
    drawChart();
    priceDraft();
  }

  // ---- the draft: a copy of the description held by the server -----------------------------

  let livePrice = null;
  let draft = { id: sessionStorage.getItem("calvora-draft") || "", compiles: false };
  let editing = null;

  function draftNote(text, bad) {
    $("draft-note").textContent = text;
    $("draft-note").className = bad ? "note error" : "note";
  }

  function showDraft(d) {
    draft = { id: d.id, compiles: d.compiles };
    sessionStorage.setItem("calvora-draft", d.id);
    if (d.text !== undefined) $("draft-text").value = d.text;
    $("draft-text").hidden = false;
    $("draft-publish").disabled = !d.compiles;
    $("draft-drop").disabled = false;
    $("draft-impact").hidden = false;
    const list = el("ul");
    for (const p of d.problems) list.appendChild(el("li", "problem", p.text));
    for (const w of d.warnings) list.appendChild(el("li", "warning", w));
    $("draft-problems").replaceChildren(list.children.length ? list
      : el("p", "quiet", "The draft compiles, with no warnings."));
  }

  function closeDraft(note, bad) {
    sessionStorage.removeItem("calvora-draft");
    draft = { id: "", compiles: false };
    $("draft-text").hidden = true;
    $("draft-text").value = "";
    $("draft-publish").disabled = true;
    $("draft-drop").disabled = true;
    $("draft-problems").replaceChildren();
    $("draft-price").hidden = true;
    $("draft-impact").hidden = true;
    for (const id of ["impact-result", "orders-result", "test-result"]) $(id).replaceChildren();
    draftNote(note || "", bad);
  }

  async function priceDraft() {
    const box = $("draft-price");
    if (!box || !product) return;
    if (!draft.id || !draft.compiles) { box.hidden = !draft.id; box.textContent = draft.id ? "draft: does not compile" : ""; return; }
    const ticket = ++latest.draft;
    try {
      const result = await call("/v1/drafts/" + encodeURIComponent(draft.id) + "/explanation",
        { product: product, demand: demand() });
      if (ticket !== latest.draft) return;
      let text = "draft: " + (result.price === null ? "no price" + (result.title ? " (" + result.title + ")" : "") : result.price_text);
      if (result.price !== null && livePrice !== null) {
        const change = result.price - livePrice;
        text += " (" + (change >= 0 ? "+" : "−") + number(Math.abs(Math.round(change * 1e6) / 1e6)) +
          (livePrice ? ", " + (change >= 0 ? "+" : "−") + number(Math.abs(Math.round(change / livePrice * 1e4) / 100)) + "%" : "") + ")";
      }
      box.textContent = text;
    } catch (e) {
      if (ticket === latest.draft) box.textContent = "draft: " + e.message;
    }
    box.hidden = false;
  }

  async function editDraft() {
    const ticket = ++latest.edit;
    try {
      const d = await call("/v1/drafts/" + encodeURIComponent(draft.id), { text: $("draft-text").value }, "PUT");
      if (ticket !== latest.edit) return;
      showDraft(d);
      draftNote("");
      staleImpact();
      priceDraft();
    } catch (e) {
      if (ticket === latest.edit) draftNote(e.message, true);
    }
  }

  function wireDraft() {
    if (!$("draft-take")) return;
    $("draft-take").addEventListener("click", async () => {
      try {
        showDraft(await call("/v1/drafts", {}));
        draftNote("A draft of version " + version + ".");
        priceDraft();
      } catch (e) { draftNote(e.message, true); }
    });
    $("draft-text").addEventListener("input", () => {
      clearTimeout(editing);
      editing = setTimeout(editDraft, 250);
    });
    $("draft-publish").addEventListener("click", async () => {
      clearTimeout(editing);
      await editDraft();
      try {
        const done = await call("/v1/drafts/" + encodeURIComponent(draft.id) + "/publish", {});
        closeDraft("Published: the served version is now " + done.version + ".");
        watchHealth();
      } catch (e) { draftNote(e.message, true); }
    });
    $("draft-drop").addEventListener("click", async () => {
      try { await call("/v1/drafts/" + encodeURIComponent(draft.id), undefined, "DELETE"); } catch (e) { /* gone already */ }
      closeDraft("The draft was dropped.");
    });
    if (draft.id) {
      call("/v1/drafts/" + encodeURIComponent(draft.id)).then((d) => { showDraft(d); priceDraft(); })
        .catch(() => closeDraft());
    }
  }

  // ---- what the draft changes: its impact on the tables and on an order file, its expected prices

  // Each figure is the server's, in the product's money as it sends it: the page does no sums.
  function figures(title, parts) {
    const p = el("p", "figures");
    if (title) p.appendChild(el("span", "title", title + " "));
    parts.forEach((part, k) => {
      if (k) p.appendChild(document.createTextNode(", "));
      const b = el("b", part[2] || "", part[0]);
      p.appendChild(b);
      p.appendChild(document.createTextNode(" " + part[1]));
    });
    return p;
  }

  function grid(caption, columns, rows, rowClass) {
    const table = el("table");
    table.appendChild(el("caption", "", caption));
    const head = el("tr");
    for (const c of columns) head.appendChild(el("th", "", c[0]));
    table.appendChild(el("thead")).appendChild(head);
    const body = el("tbody");
    for (const row of rows) {
      const tr = el("tr", rowClass ? rowClass(row) : "");
      for (const c of columns) {
        const value = c[1](row);
        tr.appendChild(el("td", c[2] || "", value === null || value === undefined ? "–" : String(value)));
      }
      body.appendChild(tr);
    }
    table.appendChild(body);
    return table;
  }

  function percent(relative) {
    return relative === null || relative === undefined ? "–"
      : (relative > 0 ? "+" : "") + (Math.round(relative * 10000) / 100).toFixed(2) + "%";
  }

  function inputsText(values) {
    return Object.entries(values).map(([k, v]) => k + "=" + v).join(" ");
  }

  function staleImpact() {
    for (const id of ["impact-result", "orders-result", "test-result"]) {
      const box = $(id);
      if (box.children.length && !box.querySelector(".stale"))
        box.prepend(el("p", "note stale", "The draft changed since these figures: run them again."));
    }
  }

  function draftPath(rest) {
    return "/v1/drafts/" + encodeURIComponent(draft.id) + rest;
  }

  async function upload(path, file) {
    const response = await fetch(path, { method: "POST", body: file,
      headers: headers({ "Content-Type": "application/octet-stream" }) });
    const data = await response.json();
    if (!response.ok) throw new Error(data.error || response.statusText);
    return data;
  }

  async function running(box, work) {
    box.replaceChildren(el("p", "note", "working…"));
    try { await work(); } catch (e) { box.replaceChildren(el("p", "error", e.message)); }
  }

  function showTableImpact(result) {
    const box = $("impact-result");
    box.replaceChildren();
    for (const p of result.products) {
      box.appendChild(figures(p.product + ":", [[p.compared.toLocaleString("en"), "rows compared"],
        [String(p.up), "up", "up"], [String(p.down), "down", "down"], [String(p.unchanged), "unchanged"],
        [String(p.newly_priced), "newly priced"], [String(p.newly_undefined), "newly unpriced"]]));
      if (p.tables.length > 1)
        box.appendChild(grid("by table", [["table", (t) => inputsText(t.key) || "–"], ["rows", (t) => t.compared, "num"],
          ["up", (t) => t.up, "num"], ["down", (t) => t.down, "num"], ["newly priced", (t) => t.newly_priced, "num"],
          ["newly unpriced", (t) => t.newly_undefined, "num"]], p.tables));
      if (p.largest.length)
        box.appendChild(grid("largest changes", [["row", (c) => inputsText(c.values)], ["served", (c) => c.old_text, "num"],
          ["draft", (c) => c.new_text, "num"], ["change", (c) => c.change_text, "num"],
          ["%", (c) => percent(c.relative), "num"]], p.largest));
      for (const note of p.not_compared) box.appendChild(el("p", "note", "not compared: " + note));
    }
    for (const note of result.not_compared) box.appendChild(el("p", "note", "not compared: " + note));
    if (!result.products.length && !result.not_compared.length) box.appendChild(el("p", "quiet", "No table to compare."));
  }

  function showOrdersImpact(r) {
    const box = $("orders-result");
    box.replaceChildren();
    box.appendChild(figures(r.file + ":", [[r.rows.toLocaleString("en"), "orders"],
      [r.total.old_text, "revenue served"], [r.total.new_text, "with the draft"],
      [r.total.change_text, "(" + percent(r.total.relative) + ")", r.total.change.startsWith("-") ? "down" : "up"]]));
    box.appendChild(figures("", [[String(r.up), "up", "up"], [String(r.down), "down", "down"], [String(r.unchanged), "unchanged"],
      [String(r.newly_priced), "newly priced"], [String(r.newly_undefined), "newly unpriced"],
      [String(r.never_priced), "without a price in either"], [String(r.not_read), "not read"]]));
    for (const e of r.errors) box.appendChild(el("p", "error", e.rows + " × " + e.kind));
    const revenue = [["orders", (x) => x.rows, "num"], ["served", (x) => x.old_text, "num"], ["draft", (x) => x.new_text, "num"],
      ["change", (x) => x.change_text, "num"], ["%", (x) => percent(x.relative), "num"]];
    for (const [column, rows] of Object.entries(r.by_column))
      box.appendChild(grid("revenue by " + column, [[column, (x) => x.label], ...revenue], rows));
    if (r.largest.length)
      box.appendChild(grid("largest changes (identical ones grouped)", [["served", (c) => c.old_text, "num"],
        ["draft", (c) => c.new_text, "num"], ["change", (c) => c.change_text, "num"], ["orders", (c) => c.rows, "num"],
        ["the first of them", (c) => c.example]], r.largest));
    if (r.held.length)
      box.appendChild(grid("unchanged orders, held by", [["held by", (h) => h.step], ["orders", (h) => h.rows, "num"],
        ["the first of them", (h) => h.example]], r.held));
  }

  function showTests(r) {
    const box = $("test-result");
    box.replaceChildren(figures(r.file + ":", [[String(r.cases), "cases"], [String(r.passed), "passed", "down"],
      [String(r.failed), "failed", r.failed ? "up" : ""]]));
    const failed = new Map(r.failures.map((f) => [f.row, f]));
    box.appendChild(grid("cases", [["", (c) => c.passed ? "passed" : "FAILED", "status"], ["row", (c) => c.row, "num"],
      ["case", (c) => inputsText(c.inputs)], ["expected", (c) => c.expected_text, "num"],
      ["got", (c) => c.passed ? c.expected_text : failed.get(c.row).got_text, "num"],
      ["why", (c) => [c.reason, ...(failed.has(c.row) ? [failed.get(c.row).title, ...failed.get(c.row).steps] : [])]
        .filter((x) => x).join("\n"), "steps"]], r.listed, (c) => c.passed ? "passed" : "failed"));
  }

  function wireImpact() {
    if (!$("impact-tables")) return;
    $("impact-tables").addEventListener("click", () => running($("impact-result"), async () =>
      showTableImpact(await call(draftPath("/impact"), product ? { product: product } : {}))));
    const orders = () => {
      const file = $("impact-file").files[0];
      if (!file || !draft.id) return;
      const query = new URLSearchParams({ name: file.name });
      if (product) query.set("product", product);
      for (const by of $("impact-by").value.split(",").map((x) => x.trim()).filter((x) => x)) query.append("by", by);
      running($("orders-result"), async () => showOrdersImpact(await upload(draftPath("/impact/orders?" + query), file)));
    };
    $("impact-file").addEventListener("change", () => { $("impact-orders").disabled = !$("impact-file").files.length; orders(); });
    $("impact-orders").addEventListener("click", orders);
    $("draft-test").addEventListener("click", () => running($("test-result"), async () => {
      const file = $("test-file").files[0];
      showTests(file ? await upload(draftPath("/expectations?" + new URLSearchParams({ name: file.name })), file)
        : await call(draftPath("/expectations"), undefined, "POST"));
    }));
  }

  // ---- the chart ---------------------------------------------------------------------------

  const COLOURS = ["#1f5fbf", "#c2410c", "#15803d", "#7e22ce", "#be123c", "#0e7490", "#4d7c0f", "#a16207"];

  function svg(tag, attrs, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // How an axis places x values: numbers and date-times by value, anything else one slot each.
  function axisOf(xs) {
    if (xs.length && xs.every((v) => typeof v === "number")) return { kind: "number", at: (v) => v };
    if (xs.length && xs.every((v) => typeof v === "string" && /^\d{4}-\d\d-\d\dT/.test(v)))
      return { kind: "datetime", at: (v) => Date.parse(v + "Z") };
    const slots = new Map(xs.map((v, i) => [JSON.stringify(v), i]));
    return { kind: "category", at: (v) => slots.get(JSON.stringify(v)) };
  }

  // Ticks a reader can name: the first of a month (every so many months) on a date axis, round
  // numbers on a number axis; seven or so either way.
  function ticks(kind, lo, hi) {
    const out = [];
    if (kind === "datetime") {
      const months = (hi - lo) / (30.44 * 864e5);
      const every = [1, 2, 3, 6, 12, 24, 60, 120].find((m) => months / m <= 8) || Math.ceil(months / 8);
      const d = new Date(lo);
      let at = Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + (d.getUTCDate() > 1 ? 1 : 0), 1);
      while (at <= hi) {
        const m = new Date(at);
        if ((m.getUTCFullYear() * 12 + m.getUTCMonth()) % every === 0) out.push(at);
        at = Date.UTC(m.getUTCFullYear(), m.getUTCMonth() + 1, 1);
      }
      return out.length >= 2 ? out : [lo, hi];
    }
    const raw = (hi - lo) / 6 || 1;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 2.5, 5, 10].map((f) => f * power).find((s) => s >= raw);
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(v);
    return out;
  }

  function tickText(kind, v) {
    if (kind === "datetime") return new Date(v).toISOString().slice(0, 10);
    return number(Math.round(v * 1000) / 1000);
  }

  async function drawChart() {
    const box = $("chart");
    if (!box || !$("chart-x") || !$("chart-x").value) return;
    const x = $("chart-x").value;
    const series = $("chart-series").value;
    const d = demand();
    const params = new URLSearchParams({ x: x, demand: JSON.stringify(d) });
    if (series) params.set("series", series);
    const ticket = ++latest.chart;
    let data;
    try {
      data = await call("/v1/products/" + encodeURIComponent(product) + "/chart?" + params);
    } catch (e) {
      if (ticket === latest.chart) {
        box.replaceChildren(el("p", "error", e.message));
        $("chart-note").textContent = "";
      }
      return;
    }
    if (ticket !== latest.chart) return;
    const W = 900, H = 330, L = 60, R = 150, T = 14, B = 50;
    const root = svg("svg", { viewBox: "0 0 " + W + " " + H, role: "img", "aria-label": "price by " + x });
    const xs = data.series.length ? data.series[0].x : [];
    const axis = axisOf(xs);
    const at = xs.map(axis.at);
    const x0 = Math.min(...at), x1 = Math.max(...at);
    const prices = data.series.flatMap((s) => s.prices.filter((p) => typeof p === "number"));
    const lo = prices.length ? Math.min(0, ...prices) : 0;
    const hi = prices.length ? Math.max(...prices) : 1;
    const px = (v) => L + (x1 > x0 ? (v - x0) * (W - L - R) / (x1 - x0) : (W - L - R) / 2);
    const py = (p) => T + (H - T - B) * (1 - (p - lo) / ((hi - lo) || 1));
    root.appendChild(svg("line", { x1: L, y1: H - B, x2: W - R, y2: H - B, class: "axis" }));
    root.appendChild(svg("line", { x1: L, y1: T, x2: L, y2: H - B, class: "axis" }));
    for (let k = 0; k <= 4; k++) {
      const p = lo + (hi - lo) * k / 4;
      root.appendChild(svg("text", { x: L - 6, y: py(p) + 4, "text-anchor": "end" }, number(Math.round(p * 100) / 100)));
    }
    if (axis.kind === "category") {
      const every = Math.max(1, Math.ceil(xs.length / 12));
      xs.forEach((v, i) => {
        if (i % every === 0) root.appendChild(svg("text", { x: px(i), y: H - B + 16, "text-anchor": "middle" }, showValue(v)));
      });
    } else {
      for (const v of ticks(axis.kind, x0, x1)) {
        root.appendChild(svg("line", { x1: px(v), y1: H - B, x2: px(v), y2: H - B + 4, class: "axis" }));
        root.appendChild(svg("text", { x: px(v), y: H - B + 16, "text-anchor": "middle" }, tickText(axis.kind, v)));
      }
    }
    root.appendChild(svg("text", { x: (L + W - R) / 2, y: H - 4, "text-anchor": "middle" }, x));
    // Where the demand itself lies on the x axis.
    const own = x in d.attrs ? d.attrs[x] : d[x];
    if (own !== undefined && axis.kind !== "category") {
      const v = axis.kind === "datetime" ? Date.parse((own.length === 10 ? own + "T00:00:00" : own) + "Z") : Number(own);
      if (v >= x0 && v <= x1) root.appendChild(svg("line", { x1: px(v), y1: T, x2: px(v), y2: H - B, class: "demand-mark" }));
    }
    data.series.forEach((s, n) => {
      const colour = COLOURS[n % COLOURS.length];
      const xAt = s.x.map(axis.at);
      const next = (i) => (i + 1 < xAt.length ? xAt[i + 1] : xAt[i]);
      // A price holds until the next x value, so the line steps where the price changes and
      // breaks where there is none; each stretch without a price is a band with its reason.
      let path = "";
      let pen = false;
      let gap = null;
      const band = (from, to, reason) => {
        const x = px(from), w = Math.max(2, px(to) - px(from));
        const rect = svg("rect", { x: x, y: T, width: w, height: H - T - B, fill: colour, class: "undefined" });
        rect.appendChild(svg("title", {}, s.label + ": no price" + (reason ? " (" + reason + ")" : "")));
        root.appendChild(rect);
        if (w > 70) root.appendChild(svg("text", { x: x + 4, y: T + 12 + n * 13, fill: colour, class: "reason" },
          "no price" + (reason ? ": " + reason : "")));
      };
      s.prices.forEach((p, i) => {
        if (typeof p !== "number") {
          pen = false;
          if (gap && gap.reason === s.reasons[i]) gap.to = next(i);
          else { if (gap) band(gap.from, gap.to, gap.reason); gap = { from: xAt[i], to: next(i), reason: s.reasons[i] }; }
          return;
        }
        if (gap) { band(gap.from, gap.to, gap.reason); gap = null; }
        path += (pen ? "L" : "M") + px(xAt[i]) + "," + py(p) + "H" + px(next(i));
        pen = true;
      });
      if (gap) band(gap.from, gap.to, gap.reason);
      if (path) root.appendChild(svg("path", { d: path, fill: "none", stroke: colour, "stroke-width": 2, class: "line" }));
      root.appendChild(svg("text", { x: W - R + 10, y: T + 14 + n * 16, fill: colour }, s.label));
    });
    box.replaceChildren(root);
    const held = Object.entries(data.fixed).map(([k, v]) => k + " = " + showValue(v)).join(", ");
    $("chart-note").textContent = (held ? "held: " + held + ". " : "") + "Shaded: no price" +
      (data.reasons.length ? " (" + data.reasons.join("; ") + ")" : "") + "; dashed: the demand.";
  }

  // ---- the table browser ---------------------------------------------------------------------

  async function loadTables() {
    const select = $("table-n");
    if (!select || !product) return;
    const info = await call("/v1/products/" + encodeURIComponent(product));
    if (!info.table) return;
    select.replaceChildren();
    for (const t of info.table.tables) {
      const label = Object.entries(t.key).map(([k, v]) => k + " = " + showValue(v)).join(", ") || "the table";
      const option = el("option", "", label);
      option.value = t.n;
      select.appendChild(option);
    }
    tableStart = 0;
    await loadRows();
  }

  // The table's view: a filter per column and one sort column, sent to the server, which keeps
  // and orders the rows as it prices them.
  const view = { columns: [], filters: {}, sort: "", order: "asc" };

  function viewQuery() {
    const q = new URLSearchParams();
    for (const [name, text] of Object.entries(view.filters)) if (text.trim()) q.set("filter." + name, text);
    if (view.sort) { q.set("sort", view.sort); q.set("order", view.order); }
    return q;
  }

  function tablePath() {
    return "/v1/products/" + encodeURIComponent(product) + "/tables/" + $("table-n").value;
  }

  function showDownloads() {
    for (const link of document.querySelectorAll("#downloads a")) {
      const q = viewQuery();
      q.set("format", link.dataset.format);
      link.href = tablePath() + "?" + q;
    }
  }

  function tableHead(columns) {
    const same = columns.length === view.columns.length && columns.every((c, i) => c === view.columns[i]);
    if (same && $("table").tHead.rows.length) return;
    view.columns = columns;
    for (const name of Object.keys(view.filters)) if (!columns.includes(name)) delete view.filters[name];
    if (view.sort && !columns.includes(view.sort)) view.sort = "";
    const names = el("tr");
    const filters = el("tr", "filters");
    names.appendChild(el("th", "", "row"));
    filters.appendChild(el("th"));
    for (const name of columns) {
      const th = el("th", "sortable", name);
      th.dataset.column = name;
      th.title = "sort by " + name;
      th.addEventListener("click", () => {
        if (view.sort === name) view.order = view.order === "asc" ? "desc" : "asc";
        else { view.sort = name; view.order = "asc"; }
        tableStart = 0;
        loadRows();
      });
      names.appendChild(th);
      const cell = el("th");
      const input = el("input");
      input.type = "search";
      input.placeholder = "filter";
      input.dataset.column = name;
      input.title = "text in the cell, or = 5, >= 5, < 2027-07, != eu, 2 .. 5";
      input.value = view.filters[name] || "";
      input.addEventListener("input", () => { view.filters[name] = input.value; tableStart = 0; loadRows(); });
      cell.appendChild(input);
      filters.appendChild(cell);
    }
    $("table").tHead.replaceChildren(names, filters);
  }

  async function loadRows() {
    const n = $("table-n").value;
    if (n === "") return;
    const size = Number($("table-page").value);
    const ticket = ++latest.rows;
    const q = viewQuery();
    q.set("format", "json");
    q.set("start", tableStart);
    q.set("stop", tableStart + size);
    showDownloads();
    let data;
    try {
      data = await call(tablePath() + "?" + q);
    } catch (e) {
      if (ticket === latest.rows) $("table-where").textContent = e.message;
      return;
    }
    if (ticket !== latest.rows) return;
    const filtered = data.matched !== undefined && data.matched !== null;
    tableSize = filtered ? data.matched : data.size;
    tableHead(data.columns);
    for (const th of $("table").tHead.rows[0].cells) {
      th.classList.toggle("asc", th.dataset.column === view.sort && view.order === "asc");
      th.classList.toggle("desc", th.dataset.column === view.sort && view.order === "desc");
    }
    const body = $("table").tBodies[0];
    body.replaceChildren();
    data.rows.forEach((cells, k) => {
      const tr = el("tr");
      // Rows are numbered from 1 by their place in the table, filtered or sorted as they may be.
      tr.appendChild(el("td", "num", String(filtered ? data.numbers[k] : data.start + k + 1)));
      for (const cell of cells) tr.appendChild(el("td", typeof cell === "number" ? "num" : "", showValue(cell)));
      body.appendChild(tr);
    });
    const shown = data.rows.length;
    const first = shown ? tableStart + 1 : 0;
    $("table-where").textContent = "rows " + first + "–" + (tableStart + shown) + " of " + tableSize +
      (filtered ? " matching (" + data.size + " in the table)" : "");
    $("table-prev").disabled = tableStart === 0;
    $("table-next").disabled = tableStart + shown >= tableSize;
  }

  // A download with the token: the link cannot carry it, so the file is fetched and handed over.
  async function download(event) {
    const token = $("token") && $("token").value;
    if (!token) return;
    event.preventDefault();
    const link = event.currentTarget;
    const response = await fetch(link.href, { headers: headers() });
    if (!response.ok) {
      $("table-where").textContent = (await response.json()).error || response.statusText;
      return;
    }
    const url = URL.createObjectURL(await response.blob());
    const save = el("a");
    save.href = url;
    save.download = link.dataset.format === "xlsx" ? "table.xlsx" : "table." + link.dataset.format;
    document.body.appendChild(save);
    save.click();
    save.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // ---- health: reloads and failed reloads ------------------------------------------------------

  async function watchHealth() {
    try {
      const health = await call("/healthz");
      const banner = $("banner");
      if (health.status === "degraded") {
        banner.textContent = "The last edit of the description did not compile; the prices still come from version " +
          health.version + ". See the problems below.";
        banner.hidden = false;
      } else {
        banner.hidden = true;
      }
      if (health.problems || health.warnings) {
        const list = el("ul");
        for (const p of health.problems || []) list.appendChild(el("li", "problem", p.text));
        for (const w of health.warnings || []) list.appendChild(el("li", "warning", w));
        $("problems").replaceChildren(list.children.length ? list : el("p", "quiet", "The description has no problems and no warnings."));
      }
      if (health.version !== version) {
        version = health.version;
        $("version").textContent = String(version);
        explainDemand();
        loadTables();
      }
    } catch (e) {
      // The server may be restarting; the next look will tell.
    }
  }

  // ---- wiring ----------------------------------------------------------------------------------

  const form = $("demand");
  if (form) {
    restore();
    const changed = () => { keep(); explainDemand(); };
    form.addEventListener("input", changed);
    form.addEventListener("change", changed);
    form.addEventListener("submit", (e) => { e.preventDefault(); changed(); });
  }
  for (const id of KEPT) if ($(id)) $(id).addEventListener("change", () => { keep(); drawChart(); });
  if ($("table-n")) {
    $("table-n").addEventListener("change", () => { tableStart = 0; loadRows(); });
    for (const link of document.querySelectorAll("#downloads a")) link.addEventListener("click", download);
    $("table-page").addEventListener("change", () => { tableStart = 0; loadRows(); });
    $("table-prev").addEventListener("click", () => { tableStart = Math.max(0, tableStart - Number($("table-page").value)); loadRows(); });
    $("table-next").addEventListener("click", () => {
      const next = tableStart + Number($("table-page").value);
      if (next < tableSize) { tableStart = next; loadRows(); }
    });
  }
  if ($("token")) {
    // Kept for the tab by the page that asked for it (unlock.js).
    if (!$("token").value) $("token").value = sessionStorage.getItem("calvora-token") || "";
    $("token").addEventListener("change", () => {
      sessionStorage.setItem("calvora-token", $("token").value);
      explainDemand();
      loadTables();
    });
  }
  wireDraft();
  wireImpact();
  explainDemand();
  loadTables().catch(() => {});
  setInterval(watchHealth, Number(document.body.dataset.poll || 1000));
})();
