// The vantrel viewer page. Every text of the capture is put into the page
// with textContent (never as markup); the server is asked for pages of rows
// by position in the current filter result, and only a few pages are kept.
"use strict";

(function () {
  const TOKEN = document.querySelector('meta[name="vantrel-token"]').content;
  const ROW_H = 22;                 // must match .row height in viewer.css
  const PAGE = 200;                 // rows per request
  const KEEP_PAGES = 6;             // pages kept in the browser
  const MAX_SCROLL_PX = 4000000;    // taller lists scroll proportionally
  const POLL_MS = 200;
  const DEFAULT_COLUMNS = ["timestamp", "process_name", "pid", "operation", "path",
                           "result", "detail"];
  const WIDTHS = {timestamp: 130, process_name: 150, pid: 64, operation: 150, path: 380,
                  result: 130, detail: 420, event_index: 84, tid: 64, event_class: 96,
                  duration: 90, parent_pid: 72, session: 64, category: 96};
  const CLASS_COLOURS = {"File System": "#3b82c4", "Registry": "#2f9e6e", "Network": "#d9822b",
                         "Process": "#9b59b6", "Profiling": "#9aa5b1"};
  const HIGHLIGHTS = 5;             // .hl0 ... .hl4 in viewer.css

  const $ = (id) => document.getElementById(id);

  const state = {
    info: null, fields: {}, columns: DEFAULT_COLUMNS.slice(),
    parts: [],        // active filters: {kind, label, expr, exclude}
    highlights: [],   // highlight rules: {expr, job}
    job: null,        // status of the current filter run
    pages: new Map(), // page number -> rows
    pending: new Map(), // page number -> AbortController
    first: 0, sel: -1, selIndex: null, follow: null, programmaticTop: -1,
    hist: null, tree: [], propsTab: "event", props: null, generation: 0,
  };

  // -- helpers ------------------------------------------------------------------

  // Characters that change how the text around them is shown while staying
  // unseen (C1 controls, bidi marks, embeddings, overrides and isolates,
  // zero-width ones, line separators, the byte order mark) and lone
  // surrogates are shown as \u escapes: "evil\u202egnp.exe" cannot pass
  // for "evilexe.png", nor turn the text after it around.
  const INVISIBLE = /[\u0080-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

  function showable(text) {
    return String(text).replace(INVISIBLE, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  }

  // Every text the viewer shows goes through here (or `showable`).
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = showable(text);
    return e;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  async function api(path, body, signal) {
    const options = {headers: {"X-Vantrel-Token": TOKEN}};
    if (body !== undefined) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    if (signal) options.signal = signal;
    const response = await fetch(path, options);
    const data = await response.json();
    if (!response.ok) {
      const err = new Error(data.error || response.statusText);
      err.data = data;
      throw err;
    }
    return data;
  }

  const fmt = (n) => Number(n).toLocaleString("en-US");

  function quote(text) {
    return '"' + String(text).split('"').join('""') + '"';
  }

  function detailText(value) {
    if (value === null || value === undefined) return "";
    if (typeof value !== "object") return String(value);
    return Object.keys(value).map((k) => k + ": " + valueText(value[k])).join(", ");
  }

  function valueText(value) {
    if (value === null || value === undefined) return "";
    if (Array.isArray(value)) return value.map(valueText).join(", ");
    if (typeof value === "object") return detailText(value);
    if (typeof value === "boolean") return value ? "True" : "False";
    return String(value);
  }

  function cellText(field, value) {
    if (field === "timestamp" && typeof value === "string" && value.charAt(10) === "T") {
      return value.slice(11);
    }
    if (field === "detail") return detailText(value);
    if (field === "stacktrace") return Array.isArray(value) ? value.length + " frames" : "";
    return valueText(value);
  }

  // The filter expression that keeps events whose field has this value.
  function ruleFor(field, value) {
    const info = state.fields[field];
    if (!info || !info.filter || field === "detail") return null;
    if (info.filter === "text") return field + " == " + quote(value);
    if (typeof value === "boolean") return field + " == " + (value ? "true" : "false");
    if (typeof value === "number") return field + " == " + value;
    if (field === "duration" && /^[0-9.]+$/.test(value)) return field + " == " + value;
    return field + " == " + quote(value);
  }

  // -- filters ------------------------------------------------------------------

  async function applyFilter(parts, errorPart) {
    const gen = ++state.generation;
    let status;
    try {
      status = await api("/api/filter", {parts: parts.map(p => ({expr: p.expr, exclude: !!p.exclude}))});
    } catch (err) {
      showError(err, parts, errorPart);
      return false;
    }
    if (gen !== state.generation) return true;
    hideError();
    const keep = state.selIndex;
    state.parts = parts;
    setJob(status);
    renderChips();
    // stay with the selected event (or the next one the filter keeps)
    state.follow = keep;
    if (keep !== null && status.state !== "running") followSelection();
    return true;
  }

  async function followSelection() {
    const index = state.follow;
    state.follow = null;
    if (index === null || index === undefined || !state.job || !count()) return;
    try {
      const data = await api("/api/locate?filter=" + encodeURIComponent(state.job.id) +
                             "&index=" + index);
      if (data.id !== state.job.id) return;
      const pos = Math.min(data.position, count() - 1);
      scrollToRow(pos - Math.floor(rowsInView() / 2));
      select(pos);
    } catch (err) { /* the filter was replaced meanwhile */ }
  }

  function setJob(status) {
    for (const ctl of state.pending.values()) ctl.abort();
    state.pending.clear();
    state.pages.clear();
    state.job = status;
    state.sel = -1;
    state.selIndex = null;
    updateCount();
    layout();
    scrollToRow(0);
    poll();
  }

  function showError(err, parts, errorPart) {
    const box = $("filter-error");
    const data = err.data || {};
    const which = (data.part !== null && data.part !== undefined) ? data.part : errorPart;
    const part = parts[which];
    const exprNode = $("filter-error-expr");
    clear(exprNode);
    if (part && typeof data.position === "number") {
      const text = part.expr;
      const pos = Math.min(data.position, text.length);
      exprNode.appendChild(document.createTextNode(text.slice(0, pos)));
      exprNode.appendChild(el("mark", "at", text.slice(pos, pos + 1) || " "));
      exprNode.appendChild(document.createTextNode(text.slice(pos + 1)));
      exprNode.appendChild(document.createTextNode("\n" + " ".repeat(pos) + "^"));
      exprNode.hidden = false;
    } else {
      exprNode.hidden = true;
    }
    $("filter-error-text").textContent = showable(err.message);
    box.hidden = false;
  }

  function hideError() {
    $("filter-error").hidden = true;
  }

  function addPart(part, replaceKind) {
    let parts = state.parts.slice();
    if (replaceKind) parts = parts.filter((p) => p.kind !== replaceKind);
    parts.push(part);
    return applyFilter(parts, parts.length - 1);
  }

  function removePart(i) {
    const parts = state.parts.slice();
    parts.splice(i, 1);
    applyFilter(parts);
  }

  async function addHighlight(expr) {
    if (state.highlights.length >= HIGHLIGHTS) state.highlights.shift();
    let status;
    try {
      status = await api("/api/filter", {parts: [{expr: expr}], highlight: true});
    } catch (err) {
      showError(err, [{expr: expr}], 0);
      return false;
    }
    hideError();
    state.highlights.push({expr: expr, job: status});
    refreshPages();
    renderChips();
    poll();
    return true;
  }

  function renderChips() {
    const box = $("chips");
    clear(box);
    if (!state.parts.length && !state.highlights.length) {
      box.appendChild(el("span", "chips-empty", "No filter: every event is shown."));
    }
    state.parts.forEach((p, i) => {
      const chip = el("span", "chip" + (p.exclude ? " exclude" : ""));
      chip.appendChild(el("span", "chip-kind", p.exclude ? "exclude" : (p.kind === "box" ? "filter" : p.kind)));
      chip.appendChild(el("span", "chip-text", p.label || p.expr));
      chip.title = showable(p.exclude ? "not (" + p.expr + ")" : p.expr);
      const x = el("button", "chip-x", "×");
      x.type = "button";
      x.title = "Remove this filter";
      x.addEventListener("click", () => removePart(i));
      chip.appendChild(x);
      box.appendChild(chip);
    });
    state.highlights.forEach((h, i) => {
      const chip = el("span", "chip highlight hl" + (i % HIGHLIGHTS));
      chip.appendChild(el("span", "chip-kind", "highlight"));
      chip.appendChild(el("span", "chip-text", h.expr));
      const x = el("button", "chip-x", "×");
      x.type = "button";
      x.title = "Remove this highlight rule";
      x.addEventListener("click", () => {
        state.highlights.splice(i, 1);
        refreshPages();
        renderChips();
      });
      chip.appendChild(x);
      box.appendChild(chip);
    });
  }

  // Follow running filter and highlight runs until they are done.
  let pollTimer = null;
  function poll() {
    if (pollTimer) return;
    pollTimer = setTimeout(async () => {
      pollTimer = null;
      let again = false;
      const job = state.job;
      if (job && job.state === "running") {
        try {
          const st = await api("/api/filter/" + job.id);
          if (state.job && state.job.id === st.id) {
            const grew = st.count !== job.count;
            state.job = st;
            if (grew || st.state !== "running") {
              dropPartialPages();
              layout();
              render();
            }
            if (st.state !== "running" && state.follow !== null) followSelection();
            updateCount();
            again = again || st.state === "running";
          }
        } catch (err) { /* a superseded run: the next one reports */ }
      }
      for (const h of state.highlights) {
        if (h.job.state !== "running") continue;
        try {
          h.job = await api("/api/filter/" + h.job.id);
          if (h.job.state === "running") again = true;
          else refreshPages();
        } catch (err) { /* dropped by the server */ }
      }
      if (again) poll();
    }, POLL_MS);
  }

  function updateCount() {
    const job = state.job;
    if (!job) return;
    const total = state.info.events;
    const noFilter = !state.parts.length;
    $("row-count").textContent = noFilter
      ? fmt(total) + " events"
      : fmt(job.count) + " of " + fmt(total) + " events";
    const progress = $("progress");
    if (job.state === "running") {
      progress.textContent = "filtering… " + Math.floor(100 * job.scanned / Math.max(1, job.total)) + " %";
      progress.className = "busy";
    } else if (job.state === "error") {
      progress.textContent = showable("filter failed: " + job.error);
      progress.className = "failed";
    } else {
      progress.textContent = noFilter ? "" : "filtered in " + job.seconds.toFixed(2) + " s";
      progress.className = "";
    }
  }

  // -- the table ------------------------------------------------------------------

  function count() {
    return state.job ? state.job.count : 0;
  }

  function rowsInView() {
    return Math.max(1, Math.floor($("scroller").clientHeight / ROW_H));
  }

  function maxFirst() {
    return Math.max(0, count() - rowsInView());
  }

  function virtualHeight() {
    return Math.min(count() * ROW_H, MAX_SCROLL_PX);
  }

  function layout() {
    const scroller = $("scroller");
    const height = Math.max(virtualHeight(), scroller.clientHeight);
    $("spacer").style.height = Math.max(0, height - scroller.clientHeight) + "px";
    const template = state.columns.map((f) => (WIDTHS[f] || 140) + "px").join(" ");
    $("table-head").style.gridTemplateColumns = template;
    $("rows").style.setProperty("--columns", template);
    $("rows").style.height = scroller.clientHeight + "px";
  }

  function topFor(first) {
    const scroller = $("scroller");
    const room = scroller.scrollHeight - scroller.clientHeight;
    if (room <= 0) return 0;
    if (count() * ROW_H <= MAX_SCROLL_PX) return first * ROW_H;
    return Math.round(first / Math.max(1, maxFirst()) * room);
  }

  function scrollToRow(first) {
    state.first = Math.max(0, Math.min(maxFirst(), first));
    const top = topFor(state.first);
    state.programmaticTop = top;
    $("scroller").scrollTop = top;
    render();
  }

  function onScroll() {
    const scroller = $("scroller");
    const top = scroller.scrollTop;
    $("table-head").scrollLeft = scroller.scrollLeft;
    if (Math.abs(top - state.programmaticTop) < 1) return;
    state.programmaticTop = -1;
    const room = scroller.scrollHeight - scroller.clientHeight;
    if (count() * ROW_H <= MAX_SCROLL_PX) {
      state.first = Math.min(maxFirst(), Math.floor(top / ROW_H));
    } else {
      state.first = room > 0 ? Math.round(top / room * maxFirst()) : 0;
    }
    render();
  }

  function onWheel(event) {
    // Proportional scrolling moves many rows per pixel: step by rows instead.
    if (count() * ROW_H <= MAX_SCROLL_PX) return;
    event.preventDefault();
    const rows = event.deltaMode === 1 ? event.deltaY : event.deltaY / ROW_H;
    scrollToRow(state.first + Math.round(rows || Math.sign(event.deltaY)));
  }

  function columnsKey() {
    return state.columns.join(",");
  }

  function fetchFields() {
    const fields = state.columns.slice();
    for (const f of ["pid", "process_index", "process_name"]) {
      if (!fields.includes(f)) fields.push(f);
    }
    return fields.join(",");
  }

  function ensurePages(first, last) {
    const job = state.job;
    if (!job) return;
    const need = new Set();
    for (let p = Math.floor(first / PAGE); p <= Math.floor(last / PAGE); p++) need.add(p);
    for (const [p, ctl] of state.pending) {
      if (!need.has(p)) { ctl.abort(); state.pending.delete(p); }
    }
    for (const p of need) {
      if (state.pages.has(p) || state.pending.has(p)) continue;
      loadPage(job.id, p);
    }
  }

  async function loadPage(jobId, p) {
    const ctl = new AbortController();
    state.pending.set(p, ctl);
    const hl = state.highlights.map((h) => h.job.id).join(",");
    const url = "/api/rows?filter=" + encodeURIComponent(jobId) + "&start=" + p * PAGE +
      "&count=" + PAGE + "&fields=" + encodeURIComponent(fetchFields()) +
      "&highlight=" + encodeURIComponent(hl);
    const key = columnsKey() + "|" + hl;
    let data;
    try {
      data = await api(url, undefined, ctl.signal);
    } catch (err) {
      if (state.pending.get(p) === ctl) state.pending.delete(p);
      return;
    }
    if (state.pending.get(p) === ctl) state.pending.delete(p);
    if (!state.job || state.job.id !== jobId ||
        key !== columnsKey() + "|" + state.highlights.map((h) => h.job.id).join(",")) return;
    state.pages.set(p, {rows: data.rows, complete: data.rows.length === PAGE || data.state !== "running"});
    if (data.count > state.job.count) {
      state.job.count = data.count;
      layout();
      updateCount();
    }
    evictPages();
    render();
  }

  function evictPages() {
    if (state.pages.size <= KEEP_PAGES) return;
    const here = Math.floor(state.first / PAGE);
    const far = Array.from(state.pages.keys()).sort((a, b) => Math.abs(b - here) - Math.abs(a - here));
    while (state.pages.size > KEEP_PAGES) state.pages.delete(far.shift());
  }

  function dropPartialPages() {
    for (const [p, page] of state.pages) {
      if (!page.complete) state.pages.delete(p);
    }
  }

  function refreshPages() {
    for (const ctl of state.pending.values()) ctl.abort();
    state.pending.clear();
    state.pages.clear();
    render();
  }

  function rowAt(pos) {
    const page = state.pages.get(Math.floor(pos / PAGE));
    return page ? page.rows[pos % PAGE] : undefined;
  }

  function renderHead() {
    const head = $("table-head");
    clear(head);
    for (const f of state.columns) {
      const info = state.fields[f];
      const cell = el("div", "cell", f === "event_index" ? "Index" : (info ? info.title : f));
      head.appendChild(cell);
    }
  }

  function render() {
    const box = $("rows");
    const n = count();
    const inView = rowsInView() + 1;
    const first = Math.min(state.first, maxFirst());
    const last = Math.min(n, first + inView) - 1;
    ensurePages(first, Math.max(first, last));
    const frag = document.createDocumentFragment();
    for (let pos = first; pos <= last; pos++) {
      const row = rowAt(pos);
      const line = el("div", "row");
      line.dataset.pos = pos;
      if (pos === state.sel) line.classList.add("selected");
      if (row === undefined) {
        line.classList.add("loading");
        line.appendChild(el("div", "cell", "…"));
      } else {
        line.dataset.index = row.event_index;
        if (row.highlight) line.classList.add("hl" + (row.highlight[0] % HIGHLIGHTS));
        if (row.unreadable) line.classList.add("unreadable");
        for (const f of state.columns) {
          const text = row.unreadable && f === "path" ? "(unreadable event: " + row.unreadable + ")"
                                                      : cellText(f, row[f]);
          const cell = el("div", "cell c-" + f, text);
          cell.dataset.field = f;
          if (f === "detail" || f === "path" || f === "command_line") cell.title = showable(text);
          line.appendChild(cell);
        }
      }
      frag.appendChild(line);
    }
    clear(box);
    box.appendChild(frag);
    if (n === 0 && state.job && state.job.state !== "running") {
      box.appendChild(el("div", "empty", "No event matches the filter."));
    }
  }

  function select(pos, open) {
    const n = count();
    if (!n) return;
    pos = Math.max(0, Math.min(n - 1, pos));
    state.sel = pos;
    const view = rowsInView();
    if (pos < state.first) scrollToRow(pos);
    else if (pos >= state.first + view) scrollToRow(pos - view + 1);
    else markSelected();
    const row = rowAt(pos);
    state.selIndex = row ? row.event_index : null;
    if (open || !$("props").hidden) {
      if (row) openProps(row.event_index);
      else if (open) setTimeout(() => select(pos, true), 60);
    }
  }

  // The selection moved within the rows shown: the same row elements stay
  // (so that the second click of a double click lands on the row the first
  // one hit, and the browser sends the double click).
  function markSelected() {
    for (const line of $("rows").children) {
      line.classList.toggle("selected", Number(line.dataset.pos) === state.sel);
    }
  }

  function onKey(event) {
    if (event.target.tagName === "INPUT") return;
    const view = rowsInView();
    const keys = {
      ArrowDown: () => select(state.sel < 0 ? state.first : state.sel + 1),
      ArrowUp: () => select(state.sel < 0 ? state.first : state.sel - 1),
      PageDown: () => select((state.sel < 0 ? state.first : state.sel) + view - 1),
      PageUp: () => select((state.sel < 0 ? state.first : state.sel) - view + 1),
      Home: () => select(0),
      End: () => select(count() - 1),
      Enter: () => { if (state.sel >= 0) select(state.sel, true); },
      Escape: () => { hideMenu(); $("props").hidden = true; $("dialog").hidden = true; },
    };
    if (keys[event.key]) {
      event.preventDefault();
      keys[event.key]();
    } else if (event.key === "/" ) {
      event.preventDefault();
      $("filter-input").focus();
    }
  }

  // -- context menu ---------------------------------------------------------------

  function hideMenu() {
    $("menu").hidden = true;
  }

  function menuItem(menu, label, action) {
    const item = el("button", "menu-item", label);
    item.type = "button";
    item.addEventListener("click", () => { hideMenu(); action(); });
    menu.appendChild(item);
  }

  function short(text) {
    text = String(text);
    return text.length > 48 ? text.slice(0, 47) + "…" : text;
  }

  function onContextMenu(event) {
    const cell = event.target.closest(".cell");
    const line = event.target.closest(".row");
    if (!cell || !line || line.dataset.index === undefined) return;
    event.preventDefault();
    const pos = Number(line.dataset.pos);
    const row = rowAt(pos);
    if (!row) return;
    select(pos);
    const field = cell.dataset.field;
    const value = row[field];
    const rule = ruleFor(field, value);
    const menu = $("menu");
    clear(menu);
    const title = (state.fields[field] || {}).title || field;
    if (rule) {
      const shown = title + " is " + short(cellText(field, value) || "(empty)");
      menuItem(menu, "Include  " + shown, () => addPart({kind: "include", label: shown, expr: rule}));
      menuItem(menu, "Exclude  " + shown, () => addPart({kind: "exclude", label: shown, expr: rule, exclude: true}));
      menuItem(menu, "Highlight  " + shown, () => addHighlight(rule));
    }
    if (typeof row.pid === "number") {
      const name = short(row.process_name) + " (PID " + row.pid + ")";
      menuItem(menu, "Filter on this process: " + name,
               () => filterProcess(row.process_index, row.pid, row.process_name, false));
      menuItem(menu, "Filter on this process and its descendants",
               () => filterProcess(row.process_index, row.pid, row.process_name, true));
    }
    menuItem(menu, "Event properties", () => select(pos, true));
    menu.hidden = false;
    const x = Math.min(event.clientX, window.innerWidth - menu.offsetWidth - 8);
    const y = Math.min(event.clientY, window.innerHeight - menu.offsetHeight - 8);
    menu.style.left = x + "px";
    menu.style.top = y + "px";
  }

  function filterProcess(processIndex, pid, name, descendants) {
    let pids = [pid];
    if (descendants) {
      const children = new Map();
      for (const p of state.tree) {
        if (p.parent === null) continue;
        if (!children.has(p.parent)) children.set(p.parent, []);
        children.get(p.parent).push(p);
      }
      const seen = new Set([pid]);
      const todo = (children.get(processIndex) || []).slice();
      while (todo.length) {
        const p = todo.pop();
        seen.add(p.pid);
        todo.push(...(children.get(p.process_index) || []));
      }
      pids = Array.from(seen).sort((a, b) => a - b);
    }
    const expr = pids.map((p) => "pid == " + p).join(" or ");
    const label = name + " (PID " + pid + ")" + (descendants && pids.length > 1 ? " and " + (pids.length - 1) + " descendants" : "");
    return addPart({kind: "process", label: label, expr: pids.length > 1 ? "(" + expr + ")" : expr}, "process");
  }

  // -- process tree -----------------------------------------------------------------

  // The tree comes in pages; at most TREE_SHOWN processes are listed.
  const TREE_SHOWN = 50000;

  async function loadTree() {
    let data = await api("/api/processes?start=0");
    state.tree = data.processes;
    while (data.processes.length && state.tree.length < Math.min(data.total, TREE_SHOWN)) {
      data = await api("/api/processes?start=" + state.tree.length);
      state.tree = state.tree.concat(data.processes);
    }
    const box = $("tree");
    clear(box);
    if (data.total > state.tree.length) {
      box.appendChild(el("div", "tree-more", fmt(data.total - state.tree.length) + " more processes not listed"));
    }
    for (const p of state.tree) {
      const item = el("div", "tree-item");
      item.style.paddingLeft = (6 + 14 * Math.min(p.depth, 20)) + "px";
      item.appendChild(el("span", "tree-name", p.process_name || "(no name)"));
      item.appendChild(el("span", "tree-pid", p.pid));
      item.title = showable(p.command_line || p.image_path || "");
      item.addEventListener("click", () => {
        for (const other of box.querySelectorAll(".tree-item.active")) other.classList.remove("active");
        item.classList.add("active");
        filterProcess(p.process_index, p.pid, p.process_name, $("with-descendants").checked);
      });
      box.appendChild(item);
    }
  }

  // -- histogram ------------------------------------------------------------------

  async function loadHistogram() {
    for (let i = 0; i < 600; i++) {
      const data = await api("/api/histogram");
      if (data.state === "done") {
        state.hist = data.histogram;
        drawHistogram();
        return;
      }
      await new Promise((r) => setTimeout(r, 300));
    }
  }

  function drawHistogram() {
    const canvas = $("histogram");
    const wrap = $("histogram-wrap");
    const legend = $("histogram-legend");
    const width = wrap.clientWidth - legend.offsetWidth - 12;
    const height = canvas.clientHeight || 56;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.floor(width * ratio));
    canvas.height = Math.floor(height * ratio);
    canvas.style.width = width + "px";
    const ctx = canvas.getContext("2d");
    ctx.scale(ratio, ratio);
    ctx.clearRect(0, 0, width, height);
    const h = state.hist;
    if (!h) return;
    const names = Object.keys(h.classes);
    const buckets = h.starts.length;
    const totals = new Array(buckets).fill(0);
    for (const name of names) h.classes[name].forEach((v, k) => { totals[k] += v; });
    const peak = Math.max(1, ...totals);
    const bw = width / buckets;
    for (let k = 0; k < buckets; k++) {
      let y = height;
      for (const name of names) {
        const v = h.classes[name][k];
        if (!v) continue;
        const bh = v / peak * (height - 4);
        ctx.fillStyle = CLASS_COLOURS[name] || "#888";
        ctx.fillRect(k * bw + 0.5, y - bh, Math.max(1, bw - 1), bh);
        y -= bh;
      }
    }
    clear(legend);
    for (const name of names) {
      const item = el("span", "legend-item");
      const swatch = el("span", "swatch");
      swatch.style.background = CLASS_COLOURS[name] || "#888";
      item.appendChild(swatch);
      item.appendChild(el("span", null, name));
      legend.appendChild(item);
    }
    const sameDay = h.start.slice(0, 10) === h.end.slice(0, 10);
    legend.appendChild(el("div", "legend-span", h.start.replace("T", " ").slice(0, 19) + " → " +
                          (sameDay ? h.end.slice(11, 19) : h.end.replace("T", " ").slice(0, 19))));
  }

  function bucketAt(clientX) {
    const canvas = $("histogram");
    const rect = canvas.getBoundingClientRect();
    const k = Math.floor((clientX - rect.left) / rect.width * state.hist.starts.length);
    return Math.max(0, Math.min(state.hist.starts.length - 1, k));
  }

  function setupBrush() {
    const canvas = $("histogram");
    const brush = $("histogram-brush");
    let from = null;
    const show = (a, b) => {
      const rect = canvas.getBoundingClientRect();
      const wrapRect = $("histogram-wrap").getBoundingClientRect();
      const bw = rect.width / state.hist.starts.length;
      brush.style.left = (rect.left - wrapRect.left + Math.min(a, b) * bw) + "px";
      brush.style.width = ((Math.abs(b - a) + 1) * bw) + "px";
      brush.hidden = false;
    };
    canvas.addEventListener("mousedown", (e) => {
      if (!state.hist) return;
      from = bucketAt(e.clientX);
      show(from, from);
      e.preventDefault();
    });
    window.addEventListener("mousemove", (e) => {
      if (from !== null) show(from, bucketAt(e.clientX));
    });
    window.addEventListener("mouseup", (e) => {
      if (from === null) return;
      const to = bucketAt(e.clientX);
      const a = Math.min(from, to), b = Math.max(from, to);
      from = null;
      const start = state.hist.starts[a], end = state.hist.ends[b];
      const label = start.slice(11, 23) + " – " + end.slice(11, 23);
      addPart({kind: "time", label: label,
               expr: "timestamp >= " + quote(start) + " and timestamp <= " + quote(end)}, "time")
        .then(() => { brush.hidden = true; });
    });
  }

  // -- event properties -----------------------------------------------------------

  function table(rows, headers, cls) {
    const t = el("table", "kv" + (cls ? " " + cls : ""));
    if (headers) {
      const tr = el("tr");
      for (const h of headers) tr.appendChild(el("th", null, h));
      t.appendChild(tr);
    }
    for (const r of rows) {
      const tr = el("tr");
      r.forEach((v, i) => tr.appendChild(el(i === 0 && !headers ? "th" : "td", null, v)));
      t.appendChild(tr);
    }
    return t;
  }

  function section(body, title, node) {
    body.appendChild(el("h3", null, title));
    body.appendChild(node);
  }

  async function openProps(index) {
    const panel = $("props");
    panel.hidden = false;
    $("props-title").textContent = "Event #" + fmt(index);
    if (!state.props || state.props.event.event_index !== index) {
      try {
        state.props = await api("/api/event/" + index);
      } catch (err) {
        clear($("props-body"));
        $("props-body").appendChild(el("p", "failed", err.message));
        return;
      }
    }
    renderProps();
  }

  function renderProps() {
    const data = state.props;
    const body = $("props-body");
    clear(body);
    for (const tab of document.querySelectorAll(".tab")) {
      tab.classList.toggle("active", tab.dataset.tab === state.propsTab);
    }
    if (!data) return;
    const ev = data.event;
    if (state.propsTab === "event") {
      if (ev.unreadable) body.appendChild(el("p", "failed", ev.unreadable));
      const title = (k) => (state.fields[k] || {}).title || k;
      const main = ["timestamp", "event_class", "operation", "result", "path", "category",
                    "duration", "tid", "process_name", "pid"].filter((k) => k in ev);
      section(body, "Event", table(main.map((k) => [title(k), valueText(ev[k])])));
      const detail = ev.detail;
      if (detail && typeof detail === "object") {
        section(body, "Detail", table(Object.keys(detail).map((k) => [k, valueText(detail[k])])));
      } else if (detail) {
        section(body, "Detail", el("pre", "text", detail));
      }
      const rest = Object.keys(ev).filter((k) => !main.includes(k) && k !== "detail" && k !== "stacktrace");
      section(body, "Other fields", table(rest.map((k) => [title(k), valueText(ev[k])])));
    } else if (state.propsTab === "process") {
      const info = data.process;
      if (!info) { body.appendChild(el("p", null, "The event names no known process.")); return; }
      const p = info.process;
      const keys = ["process_name", "pid", "parent_pid", "image_path", "command_line", "user",
                    "integrity", "session", "authentication_id", "is_64_bit", "virtualized",
                    "company", "version", "description", "start_time", "end_time", "process_index"];
      section(body, "Process", table(keys.filter((k) => k in p)
        .map((k) => [(state.fields[k] || {}).title || k.replace("_", " "), valueText(p[k])])));
      const chain = info.parents.map((q) => [q.process_name, "PID " + q.pid, q.command_line]);
      if (info.more_parents) chain.push(["… " + fmt(info.more_parents) + " more", "", ""]);
      section(body, "Parents", chain.length ? table(chain, ["Process", "PID", "Command Line"])
                                             : el("p", null, "No known parent."));
      const modulesTotal = info.modules_total === undefined ? info.modules.length : info.modules_total;
      section(body, "Modules (" + fmt(modulesTotal) + (modulesTotal > info.modules.length ? ", first " + fmt(info.modules.length) + " shown" : "") + ")", table(info.modules.map((m) => [
        "0x" + m.base_address.toString(16), "0x" + m.size.toString(16), m.path, m.version]),
        ["Base", "Size", "Path", "Version"], "modules"));
    } else {
      // with symbols: the function's source line, and the functions inlined there
      const named = data.stack.some((f) => f.function);
      const frames = data.stack.map((f, i) => {
        const where = f.inlined && f.inlined.length
          ? f.location + " (inlined: " + f.inlined.join(", ") + ")" : f.location;
        return named ? [i, where, f.source || "", f.address, f.module_path || ""]
                     : [i, where, f.address, f.module_path || ""];
      });
      const titles = named ? ["#", "Location", "Source", "Address", "Module Path"]
                           : ["#", "Location", "Address", "Module Path"];
      const framesTotal = data.stack_total === undefined ? frames.length : data.stack_total;
      section(body, "Stack (" + fmt(framesTotal) + " frames" + (framesTotal > frames.length ? ", first " + fmt(frames.length) + " shown" : "") + ")",
              frames.length ? table(frames, titles, "stack")
                            : el("p", null, "No stack trace."));
    }
  }

  // -- column chooser, summaries ------------------------------------------------------

  function openDialog(title) {
    $("dialog-title").textContent = title;
    const body = $("dialog-body");
    clear(body);
    $("dialog").hidden = false;
    return body;
  }

  function openColumns() {
    const body = openDialog("Columns");
    const chosen = new Set(state.columns);
    const list = el("div", "column-list");
    for (const f of state.info.fields) {
      const label = el("label", "column-choice");
      const box = el("input");
      box.type = "checkbox";
      box.checked = chosen.has(f.name);
      box.dataset.field = f.name;
      label.appendChild(box);
      label.appendChild(el("span", null, f.title));
      list.appendChild(label);
    }
    body.appendChild(list);
    const apply = el("button", "primary", "Apply");
    apply.type = "button";
    apply.addEventListener("click", () => {
      const picked = Array.from(list.querySelectorAll("input:checked")).map((b) => b.dataset.field);
      if (!picked.length) return;
      // keep the current order, new columns at the end
      state.columns = state.columns.filter((f) => picked.includes(f))
        .concat(picked.filter((f) => !state.columns.includes(f)));
      $("dialog").hidden = true;
      renderHead();
      layout();
      refreshPages();
    });
    body.appendChild(apply);
  }

  async function openSummaries(kind) {
    kind = kind || state.info.summaries[0];
    const body = openDialog("Summary: " + kind);
    const tabs = el("div", "tabs");
    for (const k of state.info.summaries) {
      const b = el("button", "tab" + (k === kind ? " active" : ""), k);
      b.type = "button";
      b.addEventListener("click", () => openSummaries(k));
      tabs.appendChild(b);
    }
    body.appendChild(tabs);
    const holder = el("div", "summary", "Computing…");
    body.appendChild(holder);
    try {
      const data = await api("/api/summary/" + encodeURIComponent(kind));
      clear(holder);
      const rows = data.rows;
      if (!rows.length) { holder.textContent = "Nothing to show."; return; }
      const keys = Object.keys(rows[0]);
      holder.appendChild(table(rows.map((r) => keys.map((k) => valueText(r[k]))), keys));
    } catch (err) {
      holder.textContent = showable(err.message);
    }
  }

  // -- jumping ----------------------------------------------------------------------

  async function jump(text) {
    text = text.trim();
    if (!text || !state.job) return;
    const m = /^#?(\d+)$/.exec(text);
    const query = m ? "index=" + m[1] : "time=" + encodeURIComponent(text);
    try {
      const data = await api("/api/locate?filter=" + encodeURIComponent(state.job.id) + "&" + query);
      $("jump-input").classList.remove("invalid");
      const pos = Math.min(data.position, count() - 1);
      scrollToRow(pos - Math.floor(rowsInView() / 2));  // the event in the middle
      select(pos);
      $("scroller").focus();
    } catch (err) {
      $("jump-input").classList.add("invalid");
      $("jump-input").title = err.message;
    }
  }

  // -- start ------------------------------------------------------------------------

  async function start() {
    const info = await api("/api/info");
    state.info = info;
    for (const f of info.fields) state.fields[f.name] = f;
    const name = info.path.split(/[\\/]/).pop();
    $("capture-name").textContent = showable(name);
    $("capture-name").title = showable(info.path + " — " + (info.system["Computer Name"] || ""));
    document.title = showable(name) + " — vantrel viewer";
    $("summaries-button").hidden = !info.summaries.length;
    renderHead();
    renderChips();
    state.job = {id: info.everything, count: info.events, state: "done", scanned: info.events,
                 total: info.events, seconds: 0};
    layout();
    updateCount();
    scrollToRow(0);

    const scroller = $("scroller");
    scroller.addEventListener("scroll", onScroll);
    scroller.addEventListener("wheel", onWheel, {passive: false});
    scroller.addEventListener("click", (e) => {
      const line = e.target.closest(".row");
      if (line) select(Number(line.dataset.pos));
      scroller.focus();
    });
    scroller.addEventListener("dblclick", (e) => {
      const line = e.target.closest(".row");
      if (line) select(Number(line.dataset.pos), true);
    });
    scroller.addEventListener("contextmenu", onContextMenu);
    document.addEventListener("keydown", onKey);
    document.addEventListener("click", (e) => { if (!e.target.closest("#menu")) hideMenu(); });
    window.addEventListener("resize", () => drawHistogram());
    new ResizeObserver(() => {
      layout();
      if (state.sel >= 0 && state.sel >= state.first + rowsInView()) {
        scrollToRow(state.sel - rowsInView() + 1);
      } else {
        render();
      }
    }).observe(scroller);

    const input = $("filter-input");
    input.addEventListener("keydown", async (e) => {
      if (e.key === "Enter" && input.value.trim()) {
        const expr = input.value.trim();
        if (await addPart({kind: "box", label: expr, expr: expr})) input.value = "";
      } else if (e.key === "Escape") {
        input.value = "";
        hideError();
      }
    });
    input.addEventListener("input", () => { if (!input.value) hideError(); });
    $("highlight-button").addEventListener("click", async () => {
      const expr = input.value.trim();
      if (expr && await addHighlight(expr)) input.value = "";
    });
    $("jump-input").addEventListener("keydown", (e) => {
      if (e.key === "Enter") jump($("jump-input").value);
    });
    $("columns-button").addEventListener("click", openColumns);
    $("summaries-button").addEventListener("click", () => openSummaries());
    $("dialog-close").addEventListener("click", () => { $("dialog").hidden = true; });
    $("props-close").addEventListener("click", () => { $("props").hidden = true; });
    for (const tab of document.querySelectorAll(".tab[data-tab]")) {
      tab.addEventListener("click", () => { state.propsTab = tab.dataset.tab; renderProps(); });
    }
    setupBrush();
    scroller.focus();
    loadTree();
    loadHistogram();
  }

  window.addEventListener("DOMContentLoaded", () => {
    start().catch((err) => {
      const box = $("filter-error");
      $("filter-error-text").textContent = "The viewer could not start: " + err.message;
      box.hidden = false;
    });
  });
})();
