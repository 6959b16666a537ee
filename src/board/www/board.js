// The task board: the service's own API, read every few seconds. Everything that comes from the
// database is put on the page as text (textContent), never as markup.
"use strict";

(function () {
  const REFRESH_MS = 3000;
  const KNOWN_STATUSES = ["WAITTING", "RUNNING", "FINIASHED", "ERROR"];
  const api = (path) => new URL("../api/monkey/v1/" + path, window.location.href).toString();

  const state = {
    tasks: [],
    selected: null,  // task id shown in the side panel
    history: new Map(),  // task id -> [{status, crash, at}] as seen by this board
    timer: null,
    busy: false,
    rerun: false,  // something changed during a refresh: run it again when it ends
  };

  // The list reads by cursor (task/recent), never the counted listing, so a refresh costs the
  // page and not the table. A page is the tasks below `before` (null: the newest tasks).
  const pager = {
    size: 20,
    before: null,
    newer: [],  // the cursors of the pages above this one, the nearest last
    older: null,  // next_before_id of this page: the cursor of the page below
    estimate: 0,
    newest: null,  // newest_id in the last answer
    seen: null,  // the highest id this board has shown at the top; newer ones are "new"
    fresh: 0,  // how many tasks above `seen`, from a read of the newest page
    freshFor: null,  // the newest_id that `fresh` was counted for
    reload: true,  // read the page by cursor next, rather than re-read its ids
    view: 0,  // bumped by every page change; an answer for an older view is dropped
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  // A failure that says what went wrong: "network" (no answer), "service" (code 500 and its msg)
  // or "answer" (something that is not the service's envelope).
  class ApiError extends Error {
    constructor(kind, message) {
      super(message);
      this.kind = kind;
    }
  }

  // A farm with tokens refuses with 401: the board then asks for one and keeps it for this tab
  // only (sessionStorage: no cookie, so no other site's page can send it).
  const TOKEN_KEY = "monkey-board-token";

  function askToken(refused) {
    $("token-note").textContent = refused ? "The service refused this token; enter another."
                                          : "This farm needs a token.";
    $("token-form").hidden = false;
    if (document.activeElement !== $("token-input")) $("token-input").focus();
  }

  // `quiet`: a refusal (401) does not ask for a token; for an optional part of the page.
  async function call(url, options, quiet) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    const headers = Object.assign({}, options && options.headers,
                                  token ? { Authorization: "Bearer " + token } : {});
    let response;
    try {
      response = await fetch(url, Object.assign({ cache: "no-store" }, options, { headers }));
    } catch (e) {
      throw new ApiError("network", "the service cannot be reached");
    }
    if (response.status === 401) {
      if (!quiet) askToken(token !== null);
      throw new ApiError("token", token === null ? "a token is needed" : "the token was refused");
    }
    let body;
    try {
      body = await response.json();
    } catch (e) {
      throw new ApiError("answer", "HTTP " + response.status + " without a JSON answer");
    }
    if (!body || typeof body !== "object" || !("code" in body)) {
      throw new ApiError("answer", "HTTP " + response.status + " with an unexpected answer");
    }
    if (body.code !== 200) throw new ApiError("service", String(body.msg));
    return body.data;
  }

  // ---- formatting

  function exactTime(seconds) {
    if (!seconds) return "";
    return new Date(seconds * 1000).toLocaleString();
  }

  function relativeTime(seconds) {
    if (!seconds) return "–";
    const diff = Math.round(Date.now() / 1000 - seconds);
    const abs = Math.abs(diff);
    let text;
    if (abs < 5) return "just now";
    if (abs < 60) text = abs + " s";
    else if (abs < 3600) text = Math.floor(abs / 60) + " min";
    else if (abs < 86400) text = Math.floor(abs / 3600) + " h";
    else text = Math.floor(abs / 86400) + " d";
    return diff >= 0 ? text + " ago" : "in " + text;
  }

  function duration(seconds) {
    const s = Number(seconds);
    if (!Number.isFinite(s)) return String(seconds);
    if (s < 60) return s + " s";
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = s % 60;
    const parts = [];
    if (h) parts.push(h + " h");
    if (m) parts.push(m + " min");
    if (rest) parts.push(rest + " s");
    return parts.join(" ");
  }

  function badge(status) {
    const known = KNOWN_STATUSES.includes(status);
    return el("span", status === "" ? "(empty)" : status, "badge " + (known ? status : "other"));
  }

  function timeCell(seconds) {
    const td = el("td", relativeTime(seconds));
    td.title = exactTime(seconds);
    return td;
  }

  // ---- notice

  function showNotice(text) {
    const notice = $("notice");
    notice.textContent = text;
    notice.hidden = false;
  }

  function clearNotice() {
    $("notice").hidden = true;
    $("notice").textContent = "";
  }

  function noticeFor(error, what) {
    if (error.kind === "network") {
      return "Cannot reach the service at " + window.location.host + " (" + what +
             "). Retrying every " + REFRESH_MS / 1000 + " seconds.";
    }
    if (error.kind === "service") return "The service answered an error (" + what + "): " + error.message;
    if (error.kind === "token") return "Not allowed (" + what + "): " + error.message + ".";
    return "Unexpected answer (" + what + "): " + error.message;
  }

  // ---- history

  function observe(task) {
    let seen = state.history.get(task.id);
    if (!seen) {
      seen = [];
      state.history.set(task.id, seen);
    }
    const last = seen[seen.length - 1];
    if (!last || last.status !== task.status || last.crash !== task.crash_count) {
      seen.push({ status: task.status, crash: task.crash_count, at: Date.now() });
    }
  }

  // ---- list

  function renderList() {
    const body = document.querySelector("#tasks tbody");
    const rows = document.createDocumentFragment();
    for (const t of state.tasks) {
      const tr = document.createElement("tr");
      tr.dataset.id = String(t.id);
      if (t.id === state.selected) tr.className = "selected";
      tr.appendChild(el("td", t.id, "num id"));
      tr.appendChild(el("td", t.project, "project"));
      const pkg = el("td", t.package_name, "package");
      pkg.title = t.package_name;
      tr.appendChild(pkg);
      const st = el("td", null, "status");
      st.appendChild(badge(t.status));
      tr.appendChild(st);
      tr.appendChild(el("td", t.crash_count, "num crash" + (t.crash_count > 0 ? " crashes" : "")));
      tr.appendChild(el("td", t.device_amount, "num devices"));
      tr.appendChild(el("td", duration(t.run_time), "num runtime"));
      tr.appendChild(el("td", t.creator, "creator"));
      tr.appendChild(timeCell(t.create_time));
      tr.appendChild(timeCell(t.update_time));
      tr.addEventListener("click", () => openPanel(t.id));
      rows.appendChild(tr);
    }
    // Replaced in one step: the page's scroll position stays where the reader left it.
    body.replaceChildren(rows);
    $("empty").hidden = state.tasks.length > 0;
    const about = "about " + pager.estimate + (pager.estimate === 1 ? " task" : " tasks");
    const span = state.tasks.length > 0
        ? "#" + state.tasks[0].id + "–#" + state.tasks[state.tasks.length - 1].id + " · " : "";
    $("page-info").textContent = (pager.before === null ? "Newest · " : "") + span + about;
    $("newer").disabled = pager.before === null;
    $("older").disabled = pager.older === null;
    const fresh = $("new-tasks");
    fresh.hidden = pager.fresh === 0;
    fresh.textContent = pager.fresh >= 100 ? "100+ new tasks"
                                           : pager.fresh + (pager.fresh === 1 ? " new task" : " new tasks");
    $("updated").textContent = "Updated " + new Date().toLocaleTimeString();
  }

  function recent(query) {
    return call(api("task/recent?" + query));
  }

  // Takes the figures every answer of task/recent carries.
  function takeFigures(page) {
    pager.estimate = Math.max(0, Number(page.estimated_total) || 0);
    pager.newest = page.newest_id === null ? null : Number(page.newest_id);
  }

  // Counts the tasks above the highest id shown, once per newest id: one read of the newest
  // page, only when something newer exists.
  async function countFresh(view) {
    if (pager.newest === null || pager.seen === null || pager.newest <= pager.seen) {
      pager.fresh = 0;
      return true;
    }
    if (pager.freshFor === pager.newest) return true;
    const top = await recent("limit=100");
    if (view !== pager.view) return false;
    const list = Array.isArray(top.list) ? top.list : [];
    pager.fresh = list.filter((t) => t.id > pager.seen).length;
    pager.freshFor = pager.newest;
    return true;
  }

  // Reads the list; false when the reader changed pages meanwhile (the answer is dropped and
  // the refresh runs again for the new page).
  async function loadList() {
    const view = pager.view;
    const ids = state.tasks.map((t) => t.id);
    let page;
    if (pager.reload || ids.length === 0) {
      const query = "limit=" + pager.size + (pager.before === null ? "" : "&before_id=" + pager.before);
      page = await recent(query);
      if (view !== pager.view) return false;
      pager.older = page.next_before_id === null ? null : Number(page.next_before_id);
      pager.reload = false;
    } else {
      // A refresh re-reads the rows on show; the page's cursor stays.
      page = await recent("ids=" + ids.join(","));
      if (view !== pager.view) return false;
    }
    takeFigures(page);
    state.tasks = Array.isArray(page.list) ? page.list : [];
    if (pager.before === null && state.tasks.length > 0) {
      pager.seen = Math.max(pager.seen === null ? 0 : pager.seen, state.tasks[0].id);
    } else if (pager.seen === null) {
      pager.seen = pager.newest === null ? 0 : pager.newest;
    }
    if (!(await countFresh(view))) return false;
    state.tasks.forEach(observe);
    renderList();
    return true;
  }

  function showPage(before, newer) {
    pager.before = before;
    pager.newer = newer;
    pager.reload = true;
    pager.view++;
    tick();
  }

  function showNewest() {
    pager.seen = null;
    pager.fresh = 0;
    pager.freshFor = null;
    showPage(null, []);
  }

  function showOlder() {
    if (pager.older === null || pager.older === pager.before) return;
    showPage(pager.older, pager.newer.concat([pager.before]));
  }

  function showNewer() {
    if (pager.newer.length === 0) return showNewest();
    showPage(pager.newer[pager.newer.length - 1], pager.newer.slice(0, -1));
  }

  // ---- the address: "#task-ID" opens that task's panel (the CI reports and webhooks link
  // there), "#devices" the devices view

  const TASK_HASH = /^#task-([1-9][0-9]{0,17})$/;

  function taskFromHash() {
    const m = TASK_HASH.exec(window.location.hash);
    return m ? Number(m[1]) : null;
  }

  function setHash(hash) {
    if (window.location.hash === hash) return;
    window.history.replaceState(null, "", hash || window.location.pathname + window.location.search);
  }

  // ---- side panel

  const TIME_FIELDS = ["create_time", "update_time"];

  function renderPanel(task, note) {
    $("panel").hidden = false;
    $("panel-title").textContent = "Task #" + state.selected;
    $("panel-note").hidden = !note;
    $("panel-note").textContent = note || "";
    const body = document.querySelector("#panel-fields tbody");
    const rows = document.createDocumentFragment();
    if (task) {
      for (const [key, value] of Object.entries(task)) {
        const tr = document.createElement("tr");
        tr.appendChild(el("th", key));
        const td = document.createElement("td");
        if (key === "status") {
          td.appendChild(badge(value));
        } else if (TIME_FIELDS.includes(key)) {
          td.textContent = value ? exactTime(value) + " (" + relativeTime(value) + ")" : String(value);
        } else if (key === "run_time") {
          td.textContent = value + " s (" + duration(value) + ")";
        } else {
          td.textContent = value === null ? "null" : String(value);
        }
        td.dataset.field = key;
        tr.appendChild(td);
        rows.appendChild(tr);
      }
    }
    body.replaceChildren(rows);
    // Only a task that has not ended can be cancelled; the runner then ends it CANCELLED.
    const running = !!task && (task.status === "RUNNING" || task.status === "WAITTING");
    $("panel-cancel").hidden = !running;
    $("panel-cancel").dataset.task = running ? String(task.id) : "";
    if (!running) $("panel-cancel-note").textContent = "";
    const history = document.createDocumentFragment();
    for (const h of state.history.get(state.selected) || []) {
      const li = document.createElement("li");
      li.appendChild(badge(h.status));
      li.appendChild(el("span", " " + h.crash + (h.crash === 1 ? " crash" : " crashes") + ", seen " +
                               new Date(h.at).toLocaleTimeString()));
      history.appendChild(li);
    }
    $("panel-history").replaceChildren(history);
  }

  async function loadPanel() {
    if (state.selected === null) return;
    const id = state.selected;
    const fromList = state.tasks.find((t) => t.id === id) || null;
    try {
      const task = await call(api("task/detail?task_id=" + encodeURIComponent(id)));
      if (state.selected !== id) return;
      if (task && typeof task === "object") observe(task);
      renderPanel(task, "");
      loadProblems(id, task && task.package_name);
      loadActivities(id);
    } catch (e) {
      if (state.selected !== id) return;
      if (e.kind === "service") {
        renderPanel(fromList, "The service answered: " + e.message);
      } else if (e.kind === "answer") {
        // A service without the detail route: the list's copy is all there is.
        renderPanel(fromList, "This service has no task detail (" + e.message +
                              "); showing the list's copy.");
      } else {
        renderPanel(fromList, "The service cannot be reached; showing the last copy seen.");
      }
    }
  }

  function openPanel(id) {
    state.selected = id;
    if (!devicesView.shown) setHash("#task-" + id);
    $("create").hidden = true;
    renderList();
    renderPanel(state.tasks.find((t) => t.id === id) || null, "Loading…");
    loadPanel();
  }

  function closePanel() {
    state.selected = null;
    if (!devicesView.shown) setHash("");
    $("panel").hidden = true;
    renderList();
  }

  // ---- problems of a task and of its package (crash reports), as text only

  // The stacks opened and read, by signature, for the task the panel shows; the evidence
  // shown, by task, signature and device.
  const problems = { shown: "", pkg: null, task: null, open: new Set(), texts: new Map(),
                     evidence: new Set() };

  // Monkey writes its blocks as "// " lines; shown without that prefix. Copied as received.
  function withoutPrefixes(text) {
    return String(text).split("\n").map((line) => line.startsWith("// ") ? line.slice(3)
                                               : line === "//" ? "" : line).join("\n");
  }

  // A box of text: wrapped by default (no frame cut at the panel's edge), one line per line on
  // request; its copy button copies `received`, the text as the service gave it.
  function textBox(received, className, copyLabel) {
    const box = el("div", null, "text-box");
    const pre = el("pre", withoutPrefixes(received), className + " wrap");
    const tools = el("div", null, "text-tools");
    const copy = el("button", copyLabel);
    copy.type = "button";
    copy.className = "copy";
    copy.addEventListener("click", () => copyText(copy, received, pre));
    const wrap = el("button", "Wrap lines");
    wrap.type = "button";
    wrap.className = "wrap-toggle";
    wrap.setAttribute("aria-pressed", "true");
    wrap.addEventListener("click", () => {
      const wrapped = pre.classList.toggle("wrap");
      wrap.setAttribute("aria-pressed", String(wrapped));
    });
    tools.appendChild(copy);
    tools.appendChild(wrap);
    box.appendChild(pre);
    box.appendChild(tools);
    return box;
  }

  function replayText(p) {
    const r = p.replay;
    return "replay: reproduced " + r.reproduced + " of " + r.runs + " (task #" + r.task_id + ")";
  }

  function occurrenceText(d) {
    return d.device + ": seed " + d.seed + ", round " + d.round + ", event " + d.event_index +
           ", " + (d.model || "?") + " SDK " + (d.sdk || "?");
  }

  function problemNode(p, taskId) {
    const box = el("div", null, "problem");
    const head = el("div", null, "problem-head");
    head.appendChild(el("span", p.known ? "seen in " + p.known + " earlier task" +
                                (p.known === 1 ? "" : "s") : "NEW",
                        "badge " + (p.known ? "KNOWN" : "NEW")));
    head.appendChild(el("span", p.count + "×"));
    head.appendChild(el("span", String(p.kind), "muted"));
    head.appendChild(el("span", String(p.title), "problem-title"));
    box.appendChild(head);
    const devices = (p.devices || []).map((d) => d.device + " (" + d.count + ")").join(", ");
    box.appendChild(el("div", "Devices: " + devices, "muted problem-devices"));
    if (p.replay && typeof p.replay === "object") {
      const score = el("div", null, "problem-replay");
      score.appendChild(el("span", replayText(p), "replay-score"));
      if (p.flaky) score.appendChild(el("span", "FLAKY", "badge FLAKY"));
      box.appendChild(score);
    }
    if (p.mapping) {
      box.appendChild(el("div", "Retraced with the mapping of version " + p.mapping.version_code +
                                " (" + String(p.mapping.sha256).slice(0, 12) + ")",
                         "muted problem-mapping"));
    } else if (p.obfuscated) {
      box.appendChild(el("div", "Obfuscated: no mapping uploaded for this build",
                         "muted problem-mapping"));
    }
    // The stack is asked for when the problem is opened, and kept while the panel shows the task.
    const stack = el("details", null, "problem-stack");
    stack.appendChild(el("summary", "Stack"));
    const holder = el("div", null, "stack-holder");
    stack.appendChild(holder);
    const signature = String(p.signature);
    // A retraced stack shows first; the stack as the device printed it is one click away.
    let showRaw = false;
    // Drawn again only when the other text is asked for: a box opened again keeps its wrapping
    // and any selection in it.
    let painted = null;
    const paint = () => {
      const got = problems.texts.get(signature);
      if (!got) return;
      const want = showRaw && got.mapping ? "raw" : "retraced";
      if (painted === want && holder.querySelector("pre.stack")) return;
      painted = want;
      holder.replaceChildren(textBox(want === "raw" ? got.raw_text : got.text, "stack",
                                     "Copy stack"));
    };
    if (p.mapping) {
      const raw = el("button", "Show raw stack", "raw-toggle");
      raw.type = "button";
      raw.addEventListener("click", () => {
        showRaw = !showRaw;
        raw.textContent = showRaw ? "Show retraced stack" : "Show raw stack";
        paint();
      });
      stack.appendChild(raw);
    }
    const show = async () => {
      if (!stack.open) {
        problems.open.delete(signature);
        return;
      }
      problems.open.add(signature);
      if (!problems.texts.has(signature)) {
        const task = state.selected;
        holder.replaceChildren(el("p", "Loading…", "muted"));
        try {
          const got = await call(api("task/crash/text?task_id=" + encodeURIComponent(task) +
                                     "&signature=" + encodeURIComponent(signature)));
          if (state.selected !== task) return;
          problems.texts.set(signature, {
            text: String((got && got.text) || ""),
            raw_text: String((got && got.raw_text) || ""),
            mapping: Boolean(got && got.mapping),
          });
        } catch (e) {
          holder.replaceChildren(el("p", "(" + (e.kind === "service" ? e.message
                                                                     : "not available") + ")",
                                    "muted"));
          return;
        }
      }
      paint();
    };
    stack.addEventListener("toggle", show);
    if (problems.open.has(signature)) stack.open = true;
    box.appendChild(stack);
    for (const d of p.devices || []) {
      if (d.seed === undefined) continue;
      const run = el("div", null, "occurrence");
      run.appendChild(el("span", occurrenceText(d), "muted"));
      const show = el("button", "Evidence");
      show.type = "button";
      const holder = el("div", null, "evidence-holder");
      const key = taskId + "|" + p.signature + "|" + d.device;
      show.addEventListener("click", () => {
        if (problems.evidence.delete(key)) {
          holder.replaceChildren();
        } else {
          problems.evidence.add(key);
          loadEvidence(taskId, p.signature, d.device, holder);
        }
      });
      run.appendChild(show);
      box.appendChild(run);
      box.appendChild(holder);
      if (problems.evidence.has(key)) loadEvidence(taskId, p.signature, d.device, holder);
    }
    return box;
  }

  // One occurrence's evidence (the device's log around it) under the stack, as text.
  async function loadEvidence(taskId, signature, device, holder) {
    holder.replaceChildren(el("p", "Loading evidence…", "muted"));
    let found;
    try {
      found = await call(api("task/crash/evidence?task_id=" + encodeURIComponent(taskId) +
                             "&signature=" + encodeURIComponent(signature) +
                             "&device=" + encodeURIComponent(device)));
    } catch (e) {
      holder.replaceChildren(el("p", noticeFor(e, "evidence"), "muted"));
      return;
    }
    const text = found && typeof found === "object" ? String(found.evidence || "") : "";
    const nodes = document.createDocumentFragment();
    nodes.appendChild(el("div", "Evidence from " + device + (text ? "" : ": none stored"),
                         "muted evidence-title"));
    if (text) nodes.appendChild(textBox(text, "evidence", "Copy evidence"));
    holder.replaceChildren(nodes);
  }

  function copyText(button, text, pre) {
    const done = () => { button.textContent = "Copied"; };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, () => selectText(pre));
    } else {
      selectText(pre);
    }
  }

  function selectText(node) {
    const range = document.createRange();
    range.selectNodeContents(node);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  // ---- activities a task reached

  const activities = { shown: "" };

  async function loadActivities(id) {
    let found;
    try {
      found = await call(api("task/activities?task_id=" + encodeURIComponent(id)));
    } catch (e) {
      if (state.selected !== id) return;
      $("activities-note").textContent = "(" + (e.kind === "service" ? e.message
                                                                     : "not available") + ")";
      $("panel-activities").replaceChildren();
      activities.shown = "";
      return;
    }
    if (state.selected !== id) return;
    const key = id + ":" + JSON.stringify(found);
    if (key === activities.shown) return;
    activities.shown = key;
    found = found && typeof found === "object" ? found : {};
    $("activities-note").textContent = "(" + String(found.summary || "none reported") + ")";
    const nodes = document.createDocumentFragment();
    const list = el("ul", null, "activity-devices");
    for (const d of Array.isArray(found.devices) ? found.devices : []) {
      const names = Array.isArray(d.activities) ? d.activities : [];
      list.appendChild(el("li", d.device + ": " + (names.length ? names.join(", ") : "none")));
    }
    nodes.appendChild(list);
    if (Array.isArray(found.lost) && found.lost.length) {
      nodes.appendChild(el("div", "Reached by task #" + found.previous_task_id + " and not now: " +
                                  found.lost.join(", "), "activities-lost"));
    }
    $("panel-activities").replaceChildren(nodes);
  }

  async function loadProblems(id, pkg) {
    if (problems.task !== id) {
      problems.task = id;
      problems.open.clear();
      problems.texts.clear();
    }
    if (problems.pkg !== (pkg || null)) $("package-problems").hidden = true;
    problems.pkg = pkg || null;
    $("show-package-problems").hidden = !problems.pkg;
    let list;
    try {
      list = await call(api("task/crashes?task_id=" + encodeURIComponent(id)));
    } catch (e) {
      if (state.selected !== id) return;
      $("problems-note").textContent = "(" + (e.kind === "service" ? e.message
                                                                   : "not available") + ")";
      return;
    }
    if (state.selected !== id) return;
    // Redrawn only when something changed, so that a selection in a stack survives a refresh.
    const key = id + ":" + JSON.stringify(list);
    if (key === problems.shown) return;
    problems.shown = key;
    list = Array.isArray(list) ? list : [];
    const fresh = list.filter((p) => !p.known).length;
    $("problems-note").textContent = list.length ? "(" + list.length + ", " + fresh + " new)"
                                                 : "(none reported)";
    const nodes = document.createDocumentFragment();
    for (const p of list) nodes.appendChild(problemNode(p, id));
    $("panel-problems").replaceChildren(nodes);
  }

  async function loadPackageProblems() {
    const pkg = problems.pkg;
    if (!pkg) return;
    $("package-problems").hidden = false;
    $("package-problems-title").textContent = "Problems of " + pkg + " across runs";
    let page;
    try {
      page = await call(api("crashes?page_size=50&package_name=" + encodeURIComponent(pkg)));
    } catch (e) {
      $("package-problems-list").replaceChildren(el("li", noticeFor(e, "package problems")));
      return;
    }
    const items = document.createDocumentFragment();
    for (const p of (page && page.list) || []) {
      items.appendChild(el("li", p.count + "× in " + p.tasks + " task" + (p.tasks === 1 ? "" : "s") +
                                 " (#" + p.first_task_id + "–#" + p.last_task_id + "), last " +
                                 relativeTime(p.last_seen) + ": " + p.title));
    }
    if (!items.childNodes.length) items.appendChild(el("li", "none reported"));
    $("package-problems-list").replaceChildren(items);
  }

  // ---- refresh loop

  async function refresh() {
    // A refresh asked for while one runs (a page change, most often) is not dropped: the
    // running one goes round again once it ends.
    if (state.busy) {
      state.rerun = true;
      return;
    }
    state.busy = true;
    try {
      do {
        state.rerun = false;
        try {
          if (await loadList()) {
            clearNotice();
            await loadPanel();
          } else {
            state.rerun = true;
          }
        } catch (e) {
          showNotice(noticeFor(e, "task list"));
        }
      } while (state.rerun);
    } finally {
      state.busy = false;
    }
  }

  function schedule() {
    clearTimeout(state.timer);
    state.timer = null;
    // A hidden tab asks nothing; it catches up as soon as it is shown again.
    if (document.hidden) return;
    state.timer = setTimeout(tick, REFRESH_MS);
  }

  async function tick() {
    await refresh();
    await refreshDeliveries();
    schedule();
  }

  // ---- create form

  // The rule the runner applies: the name reaches a device's shell.
  const PACKAGE_NAME = /^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$/;

  async function submitCreate(event) {
    event.preventDefault();
    const form = $("create-form");
    const result = $("create-result");
    const fields = new URLSearchParams();
    for (const [key, value] of new FormData(form)) fields.append(key, String(value));
    if (!PACKAGE_NAME.test(fields.get("package_name") || "")) {
      result.className = "fail";
      result.textContent = "Not created: the package name must be an Android application id " +
          "such as com.example.app (two or more parts joined by dots; each starts with a letter " +
          "and has only letters, digits and _).";
      return;
    }
    $("create-submit").disabled = true;
    result.className = "";
    result.textContent = "Creating…";
    try {
      const task = await call(api("create_task"), {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: fields.toString(),
      });
      result.className = "ok";
      result.textContent = "Created task #" + task.id + ".";
      showNewest();
    } catch (e) {
      result.className = "fail";
      result.textContent = e.kind === "service" ? "The service answered: " + e.message
                                                : "Not created: " + e.message + ".";
    } finally {
      $("create-submit").disabled = false;
    }
  }

  // ---- failed webhook deliveries: the route exists only on a service with a hooks file, so
  // the section shows only where it answers

  const DELIVERIES_MS = 15000;
  const DELIVERIES_READ = 100;  // the most the route gives at once
  const deliveries = { absent: false, busy: false, at: 0 };

  function deliveryRow(d) {
    const tr = document.createElement("tr");
    tr.dataset.id = String(d.id);
    tr.appendChild(el("td", d.id, "num"));
    tr.appendChild(el("td", d.hook, "hook"));
    tr.appendChild(el("td", d.event, "event"));
    const task = el("td", null, "task");
    if (d.task_id > 0) task.appendChild(taskLink(d.task_id));
    tr.appendChild(task);
    tr.appendChild(el("td", d.tries, "num"));
    tr.appendChild(timeCell(d.last_try));
    tr.appendChild(el("td", d.last_error, "error"));
    return tr;
  }

  function renderDeliveries(list) {
    const failed = list.filter((d) => d && d.state === "failed");
    $("deliveries").hidden = false;
    $("deliveries-table").hidden = failed.length === 0;
    $("deliveries-note").textContent = list.length === 0 ? "(no deliveries yet)" :
        "(" + (failed.length || "none") + " of the last " + list.length +
        (list.length === 1 ? " delivery)" : " deliveries)");
    document.querySelector("#deliveries-table tbody").replaceChildren(...failed.map(deliveryRow));
  }

  async function refreshDeliveries() {
    if (deliveries.absent || deliveries.busy || Date.now() - deliveries.at < DELIVERIES_MS) return;
    deliveries.busy = true;
    try {
      const page = await call(api("webhooks/deliveries?limit=" + DELIVERIES_READ), undefined, true);
      renderDeliveries(page && Array.isArray(page.list) ? page.list : []);
      deliveries.at = Date.now();
    } catch (e) {
      if (e.kind === "answer") {
        deliveries.absent = true;  // no such route: a service without hooks
        $("deliveries").hidden = true;
      } else if (e.kind === "token") {
        $("deliveries").hidden = true;  // asked again after the next token
      } else {
        deliveries.at = Date.now();
        $("deliveries").hidden = false;
        $("deliveries-note").textContent = "(cannot be read: " + e.message + ")";
      }
    } finally {
      deliveries.busy = false;
    }
  }

  // ---- devices view (the farm's inventory, grouped by host)

  const devicesView = { shown: false, timer: null, busy: false };
  const DEVICE_STATES = ["device", "offline", "unauthorized", "gone"];

  function deviceBadge(device) {
    const held = device.task_id !== 0 && device.state === "device";
    const known = DEVICE_STATES.includes(device.state);
    const text = held ? "busy" : device.state === "" ? "(empty)" : device.state;
    return el("span", text, "badge " + (held ? "dev-busy" : known ? "dev-" + device.state : "other"));
  }

  function taskLink(id) {
    const a = el("a", "#" + id, "task-link");
    a.href = "#task-" + encodeURIComponent(String(id));
    a.dataset.task = String(id);
    a.addEventListener("click", (event) => {
      event.preventDefault();
      showView("tasks");
      openPanel(id);
    });
    return a;
  }

  // What a device is good for, as the service counts it: free, busy or unusable.
  function availability(device, host) {
    if (host.silent || device.state !== "device") return "unusable";
    return device.task_id !== 0 ? "busy" : "free";
  }

  function countDevices(hosts) {
    const counts = { free: 0, busy: 0, unusable: 0 };
    for (const host of hosts) {
      for (const d of Array.isArray(host.devices) ? host.devices : []) counts[availability(d, host)]++;
    }
    return counts;
  }

  function renderHost(host) {
    const section = el("section", null, "device-host" + (host.silent ? " host-silent" : ""));
    section.dataset.host = String(host.host);
    const head = el("h2");
    head.appendChild(el("span", host.host, "host-name"));
    if (host.silent) {
      const silent = el("span", "silent", "badge dev-silent");
      silent.title = "No scan for more than three periods: its devices are not counted free.";
      head.appendChild(silent);
    }
    head.appendChild(el("span", host.public_url, "host-url muted"));
    const counts = countDevices([host]);
    const scan = el("span", "scanned " + relativeTime(host.last_scan) + " · " + counts.free +
                            " free, " + counts.busy + " busy, " + counts.unusable + " unusable",
                    "host-scan muted");
    scan.title = exactTime(host.last_scan);
    head.appendChild(scan);
    section.appendChild(head);

    const table = el("table", null, "device-table");
    const headRow = document.createElement("tr");
    for (const name of ["Serial", "Model", "State", "Task", "Last seen"]) headRow.appendChild(el("th", name));
    table.appendChild(document.createElement("thead")).appendChild(headRow);
    const body = table.appendChild(document.createElement("tbody"));
    for (const d of Array.isArray(host.devices) ? host.devices : []) {
      const tr = document.createElement("tr");
      tr.dataset.serial = String(d.serial);
      tr.appendChild(el("td", d.serial, "serial"));
      const model = el("td", d.model, "model");
      model.title = String(d.model);
      tr.appendChild(model);
      const st = el("td", null, "state");
      st.appendChild(deviceBadge(d));
      tr.appendChild(st);
      const task = el("td", null, "task");
      if (d.task_id > 0) task.appendChild(taskLink(d.task_id));
      else task.textContent = d.task_id < 0 ? "held" : "–";
      tr.appendChild(task);
      tr.appendChild(timeCell(d.last_seen));
      body.appendChild(tr);
    }
    section.appendChild(table);
    return section;
  }

  function renderDevices(inventory) {
    const hosts = Array.isArray(inventory.hosts) ? inventory.hosts : [];
    const totals = inventory.totals || {};
    const listed = hosts.reduce((n, h) => n + (Array.isArray(h.devices) ? h.devices.length : 0), 0);
    $("device-hosts").replaceChildren(...hosts.map(renderHost));
    $("devices-empty").hidden = hosts.length > 0;
    $("devices-totals").textContent = hosts.length + (hosts.length === 1 ? " host, " : " hosts, ") +
        listed + " devices: " + (totals.free || 0) + " free, " + (totals.busy || 0) +
        " busy, " + (totals.unusable || 0) + " unusable";
    $("updated").textContent = "Updated " + new Date().toLocaleTimeString();
  }

  async function refreshDevices() {
    if (devicesView.busy) return;
    devicesView.busy = true;
    try {
      renderDevices(await call(api("devices")));
      clearNotice();
    } catch (e) {
      showNotice(noticeFor(e, "devices"));
    } finally {
      devicesView.busy = false;
    }
  }

  // Refreshes like the task list: every few seconds while shown, nothing in a hidden tab.
  function scheduleDevices() {
    clearTimeout(devicesView.timer);
    devicesView.timer = null;
    if (!devicesView.shown || document.hidden) return;
    devicesView.timer = setTimeout(async () => {
      await refreshDevices();
      scheduleDevices();
    }, REFRESH_MS);
  }

  function showView(name) {
    devicesView.shown = name === "devices";
    $("devices").hidden = !devicesView.shown;
    $("list").hidden = devicesView.shown;
    $("view-devices").setAttribute("aria-pressed", String(devicesView.shown));
    $("view-tasks").setAttribute("aria-pressed", String(!devicesView.shown));
    setHash(devicesView.shown ? "#devices" : state.selected !== null ? "#task-" + state.selected : "");
    if (devicesView.shown) refreshDevices().then(scheduleDevices);
    else scheduleDevices();
  }

  $("view-tasks").addEventListener("click", () => showView("tasks"));
  $("view-devices").addEventListener("click", () => showView("devices"));
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && devicesView.shown) refreshDevices();
    scheduleDevices();
  });
  function followHash() {
    const id = taskFromHash();
    if (id !== null) {
      if (devicesView.shown) showView("tasks");
      if (state.selected !== id) openPanel(id);
    } else if (window.location.hash === "#devices") {
      showView("devices");
    }
  }
  window.addEventListener("hashchange", followHash);
  followHash();

  // ---- wiring

  $("newer").addEventListener("click", showNewer);
  $("older").addEventListener("click", showOlder);
  $("new-tasks").addEventListener("click", showNewest);
  $("page-size").addEventListener("change", (e) => {
    pager.size = Number(e.target.value) || 20;
    showNewest();
  });
  $("panel-close").addEventListener("click", closePanel);
  $("show-package-problems").addEventListener("click", loadPackageProblems);
  $("show-create").addEventListener("click", () => {
    $("create").hidden = false;
    $("panel").hidden = true;
    state.selected = null;
    renderList();
    $("create-form").querySelector("input").focus();
  });
  $("create-close").addEventListener("click", () => { $("create").hidden = true; });
  $("create-form").addEventListener("submit", submitCreate);
  $("panel-cancel").addEventListener("click", async () => {
    const id = $("panel-cancel").dataset.task;
    if (!id) return;
    $("panel-cancel-note").textContent = "cancelling…";
    try {
      await call(api("task/cancel"), {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: "task_id=" + encodeURIComponent(id),
      });
      $("panel-cancel-note").textContent = "cancel requested; the runner stops the task";
    } catch (e) {
      $("panel-cancel-note").textContent = "not cancelled: " + e.message;
    }
  });

  $("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, $("token-input").value.trim());
    deliveries.at = 0;
    $("token-input").value = "";
    $("token-form").hidden = true;
    tick();
  });
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) tick();
    else schedule();
  });
  pager.size = Number($("page-size").value) || 20;
  tick();
})();
