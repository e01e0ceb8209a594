// The page a server with a token answers without one: the token typed (or kept for this tab from
// before) loads the workbench with it, which then replaces this page. The token is kept in the
// tab's session storage, so that choosing another product does not ask again.
"use strict";

(function () {
  const input = document.getElementById("token");
  const note = document.getElementById("token-note");
  const KEY = "calvora-token";

  async function unlock(token, typed) {
    let response;
    try {
      response = await fetch(location.href, { headers: { Authorization: "Bearer " + token }, cache: "no-store" });
    } catch (e) {
      note.textContent = "The server cannot be reached.";
      return;
    }
    if (!response.ok) {
      sessionStorage.removeItem(KEY);
      if (typed) note.textContent = "The server does not accept this token.";
      return;
    }
    const page = await response.text();
    sessionStorage.setItem(KEY, token);
    document.open();
    document.write(page);
    document.close();
  }

  input.addEventListener("change", () => { if (input.value) unlock(input.value, true); });
  const kept = sessionStorage.getItem(KEY);
  if (kept) unlock(kept, false);
})();
