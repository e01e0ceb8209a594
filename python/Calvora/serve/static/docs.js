// The API's documentation page: each operation of /openapi.json with its parameters, an
// example body and a button that sends the request, all drawn from the document itself.
"use strict";

(async function () {
  const box = document.getElementById("operations");
  const doc = await (await fetch("/openapi.json")).json();
  const el = (tag, cls, text) => {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const resolve = (schema) => {
    if (schema && schema.$ref) return doc.components.schemas[schema.$ref.split("/").pop()];
    return schema;
  };
  box.replaceChildren();
  const intro = el("section");
  intro.appendChild(el("p", "", doc.info.description));
  box.appendChild(intro);
  for (const [path, ops] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      const section = el("section", "op");
      const title = el("h2");
      title.appendChild(el("span", "method", method.toUpperCase()));
      title.appendChild(el("code", "", path));
      section.appendChild(title);
      section.appendChild(el("p", "", op.summary + (op.description ? ". " + op.description : "")));
      const inputs = {};
      if (op.parameters && op.parameters.length) {
        const table = el("table");
        for (const p of op.parameters) {
          const row = el("tr");
          row.appendChild(el("td", "", p.name + (p.required ? " *" : "")));
          row.appendChild(el("td", "note", p.in));
          const cell = el("td");
          const input = el("input");
          input.placeholder = p.schema && p.schema.default !== undefined ? String(p.schema.default) : "";
          inputs[p.name] = [p, input];
          cell.appendChild(input);
          row.appendChild(cell);
          row.appendChild(el("td", "note", p.description || ""));
          table.appendChild(row);
        }
        section.appendChild(table);
      }
      let body = null;
      if (op.requestBody) {
        const json = op.requestBody.content["application/json"];
        const schema = resolve(json && json.schema);
        body = el("textarea");
        // A file sent as the body (an order file, expected prices) is pasted as its text.
        body.dataset.type = json ? "application/json" : Object.keys(op.requestBody.content)[0];
        body.value = json ? JSON.stringify((schema && schema.example) || {}, null, 2) : "";
        if (!json) body.placeholder = "the file's text (" + body.dataset.type + ")";
        section.appendChild(body);
      }
      const send = el("button", "", "send");
      send.type = "button";
      const out = el("pre");
      out.hidden = true;
      send.addEventListener("click", async () => {
        let url = path;
        const query = new URLSearchParams();
        for (const [name, [p, input]] of Object.entries(inputs)) {
          if (!input.value) continue;
          if (p.in === "path") url = url.replace("{" + name + "}", encodeURIComponent(input.value));
          else query.set(name, input.value);
        }
        if ([...query].length) url += "?" + query;
        const headers = {};
        const token = document.getElementById("token").value;
        if (token) headers["Authorization"] = "Bearer " + token;
        const init = { method: method.toUpperCase(), headers: headers };
        if (body) { headers["Content-Type"] = body.dataset.type; init.body = body.value; }
        const response = await fetch(url, init);
        const text = await response.text();
        let shown = text;
        try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* not JSON */ }
        out.textContent = response.status + " " + response.statusText + "\n" + shown.slice(0, 20000);
        out.hidden = false;
      });
      section.appendChild(send);
      section.appendChild(out);
      box.appendChild(section);
    }
  }
})();
