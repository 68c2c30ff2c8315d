// The cloud workspace dialog ("Your workspace"): shared project files, MCP
// connections and their use in the current coding chat, and the schedules
// (local tasks and cloud tasks). It also keeps the cloud selection of each
// account, folder and conversation, which every turn sends, and the
// composer's Tools button that shows it.
//
// The page mounts it with six services:
//   QuarnelWorkspace.mount({getState, api, displayName, openSignIn,
//                           closeAccountMenu, openConversation});
// and calls syncAccount() when the sign-in changed, selection(folder,
// conversation) and bindSession(...) around a turn, newChat(folder) on New
// Chat. The pure helpers (selectionFor, csvPreview, taskPayload, taskStatus,
// formatZoned, zonedInstant) need no page and also load under Node.
//
// Every request carries "X-Quarnel-Account"; an answer that arrives after
// the account, the chosen project or the action changed is refused, and a
// load overtaken by a newer load or by an action is dropped whole.
(function (root) {
  'use strict';

  const SELECTION_PREFIX = 'quarnel:cloud-selection:';
  const MAX_CONNECTIONS = 10;
  const UPLOAD_LIMIT = 1048576;
  const CSV_ROWS = 21;
  const CSV_CELLS = 30;
  const WORKSPACE_CHANGED = 'The workspace changed. Open it again.';
  const NO_SUCH_TIME = 'This time does not exist in the selected timezone. Choose another time.';
  const TICK_MS = 3000;

  // ---- pure helpers ---------------------------------------------------------

  function emptySelection() {
    return {projectId: '', connectionIds: [], useProjectFiles: false};
  }

  // A cloud selection from what storage holds (JSON text or a record): a
  // missing or unreadable value is the empty record; ids are kept as
  // distinct non-empty strings, at most 10.
  function selectionFor(stored) {
    let value = stored;
    if (typeof value === 'string') {
      try {
        value = JSON.parse(value);
      } catch (e) {
        value = null;
      }
    }
    const out = emptySelection();
    if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
    if (typeof value.projectId === 'string') out.projectId = value.projectId;
    if (Array.isArray(value.connectionIds)) {
      for (const id of value.connectionIds) {
        if (typeof id === 'string' && id && !out.connectionIds.includes(id) &&
            out.connectionIds.length < MAX_CONNECTIONS) {
          out.connectionIds.push(id);
        }
      }
    }
    out.useProjectFiles = value.useProjectFiles === true;
    return out;
  }

  // The first rows of a CSV text as lists of cells: quotes group, two
  // quotes inside quotes are one, a comma ends a cell, LF, CR or CRLF ends
  // a row; at most 21 rows of at most 30 cells.
  function csvPreview(text) {
    const s = String(text ?? '');
    const rows = [];
    let row = [];
    let cell = '';
    let quoted = false;
    const endCell = () => {
      if (row.length < CSV_CELLS) row.push(cell);
      cell = '';
    };
    for (let i = 0; i < s.length && rows.length < CSV_ROWS; i++) {
      const c = s[i];
      if (quoted) {
        if (c === '"') {
          if (s[i + 1] === '"') {
            cell += '"';
            i++;
          } else {
            quoted = false;
          }
        } else {
          cell += c;
        }
      } else if (c === '"') {
        quoted = true;
      } else if (c === ',') {
        endCell();
      } else if (c === '\n' || c === '\r') {
        if (c === '\r' && s[i + 1] === '\n') i++;
        endCell();
        rows.push(row);
        row = [];
      } else {
        cell += c;
      }
    }
    if (rows.length < CSV_ROWS && (cell !== '' || row.length > 0)) {
      endCell();
      rows.push(row);
    }
    return rows;
  }

  const pad = (n) => String(n).padStart(2, '0');

  // An instant as "YYYY-MM-DDTHH:MM" on a 24-hour clock in `zone`.
  function formatZoned(instant, zone) {
    const date = instant instanceof Date ? instant : new Date(instant);
    const parts = {};
    const format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone || 'UTC', hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit',
    });
    for (const part of format.formatToParts(date)) parts[part.type] = part.value;
    const hour = parts.hour === '24' ? '00' : parts.hour;
    return `${parts.year}-${parts.month}-${parts.day}T${hour}:${parts.minute}`;
  }

  // "YYYY-MM-DDTHH:MM[:SS]" read as if it were UTC, in milliseconds; NaN
  // when it is not such a text.
  function wallAsUtc(wall) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?$/.exec(String(wall ?? ''));
    if (!m) return NaN;
    return Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  }

  // The instant at which the clocks of `zone` show the wall time `wall`
  // ("YYYY-MM-DDTHH:MM"). A wall time that the zone skips (a daylight-saving
  // gap) throws; one that occurs twice gives one of its two instants.
  function zonedInstant(wall, zone) {
    const target = wallAsUtc(wall);
    if (Number.isNaN(target)) throw new Error(NO_SUCH_TIME);
    let candidate = target;
    for (let i = 0; i < 4; i++) {
      const shown = wallAsUtc(formatZoned(new Date(candidate), zone));
      const difference = target - shown;
      if (difference === 0) break;
      candidate += difference;
    }
    const date = new Date(candidate);
    if (formatZoned(date, zone) !== String(wall).slice(0, 16)) throw new Error(NO_SUCH_TIME);
    return date;
  }

  const LATEST_RUN_STATUS = {
    completed: 'Completed', needs_attention: 'Needs attention', failed: 'Failed', cancelled: 'Cancelled',
  };

  // The runs of `task` among `runs`, in the order listed.
  function runsOf(task, runs) {
    return (Array.isArray(runs) ? runs : []).filter((r) => r && r.task_id !== undefined && r.task_id === task.id);
  }

  // The status badge of a task from its first listed run.
  function taskStatus(task, runs) {
    const t = task || {};
    const latest = runsOf(t, runs)[0];
    if (latest && latest.status === 'running') return 'Running';
    if (latest && latest.status === 'queued') return 'Queued';
    if (t.frequency === 'once' && latest && (!t.enabled || !t.next_run_at)) {
      return LATEST_RUN_STATUS[latest.status] || 'Paused';
    }
    if (!t.enabled) return 'Paused';
    if (t.trigger_type === 'webhook') return 'Listening';
    if (t.frequency === 'after_task') return 'Waiting';
    return 'Scheduled';
  }

  // The body of a task saved from the task form. `target` is "local" or
  // "cloud"; `draft` the task being edited ({} for a new one, with
  // `enabled`); `form` the form's values: name, prompt, model, frequency,
  // timezone, firstRun (wall time), and for a local task workspace,
  // allowFileWrites, mcpTools {connection id: [tool names]}, projectId; for
  // a cloud task trigger, filters (the conditions' text), webEnabled,
  // writeFiles, connectionIds. Throws the parser's message for conditions
  // that are not JSON and NO_SUCH_TIME for a first run the zone skips.
  function taskPayload(target, draft, form) {
    const d = draft || {};
    const f = form || {};
    const timezone = f.timezone || d.timezone || 'UTC';
    const body = {
      name: f.name ?? '',
      prompt: f.prompt ?? '',
      model: f.model ?? '',
      frequency: f.frequency ?? '',
      timezone,
      enabled: d.enabled !== false,
    };
    if (target === 'local') {
      const tools = {};
      for (const [id, names] of Object.entries(f.mcpTools || {})) tools[id] = [...names];
      const anyTools = Object.keys(tools).length > 0;
      body.workspace = f.workspace ?? '';
      body.allow_file_writes = f.allowFileWrites === true;
      body.mcp_tools = tools;
      body.cloud_project_id = anyTools ? (f.projectId || '') : '';
      body.next_run_at = zonedInstant(f.firstRun, timezone).toISOString();
      body.revision = d.revision ?? 0;
      return body;
    }
    let filters = Array.isArray(d.webhook_filters) ? d.webhook_filters : [];
    const text = String(f.filters ?? '').trim();
    if (text !== '') {
      filters = JSON.parse(text);
      if (!Array.isArray(filters)) throw new Error('Payload conditions must be a JSON array.');
    }
    body.trigger_type = f.trigger || d.trigger_type || 'schedule';
    // A scheduled first run must exist in its zone, as for a local task
    // (the account service takes the wall time as typed).
    if (body.trigger_type !== 'webhook') zonedInstant(f.firstRun, timezone);
    body.webhook_filters = filters;
    body.starts_at = String(f.firstRun ?? '');
    body.memory_enabled = d.memory_enabled === true;
    body.web_enabled = f.webEnabled === true;
    body.write_files = f.writeFiles === true;
    body.connection_ids = [...(f.connectionIds || [])];
    return body;
  }

  const pure = {selectionFor, csvPreview, taskPayload, taskStatus, formatZoned, zonedInstant};

  if (typeof root.document === 'undefined') {
    root.QuarnelWorkspace = Object.assign(root.QuarnelWorkspace || {}, pure);
    if (typeof module !== 'undefined' && module.exports) module.exports = pure;
    return;
  }

  // ---- the dialog -----------------------------------------------------------

  const doc = root.document;
  let services = null;

  const ws = {
    accountKey: '',
    projectId: '',
    tab: 'files',          // files, connections or tasks
    target: 'cloud',       // the schedules' target: cloud or local
    projects: [],
    files: [],
    connections: [],
    cloudTasks: [],
    cloudRuns: [],
    localTasks: [],
    localRuns: [],
    draft: null,
    busy: false,
    loadCounter: 0,
    actionCounter: 0,
    runKeys: new Map(),    // cloud task id -> Idempotency-Key of a pending Run now
    oauthView: new Set(),  // connection ids shown in their OAuth view
    shownResults: new Set(),  // local run ids whose result is shown
    newProject: false,
    notice: '',
    error: '',
    timer: null,
    ticks: 0,
  };

  let dialog = null;
  const part = {};

  function pageState() {
    return services && services.getState ? services.getState() || {} : {};
  }

  function currentAccountKey() {
    const a = pageState().account;
    if (!a || a.accountId === undefined || a.accountId === null || a.accountId === '') return '';
    return `${a.id}|${a.accountId}`;
  }

  function label(id) {
    return services && services.displayName ? services.displayName(id) : String(id ?? '');
  }

  function h(tag, attrs = {}, ...children) {
    const node = doc.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else if (key === 'value') node.value = value;
      else if (key === 'checked') node.checked = !!value;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(typeof child === 'string' ? doc.createTextNode(child) : child);
    }
    return node;
  }

  const enc = (s) => encodeURIComponent(String(s));

  // ---- selections -----------------------------------------------------------

  function selectionKey(account, workspace, sessionId) {
    return `${SELECTION_PREFIX}${account || ''}:${workspace || ''}:${sessionId || 'new'}`;
  }

  function readStorage(key) {
    try {
      return root.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function writeStorage(key, value) {
    try {
      if (value === null) root.localStorage.removeItem(key);
      else root.localStorage.setItem(key, value);
    } catch (e) {
      // Storage unavailable: the selection lasts until the page closes.
    }
  }

  // The stored selection of a folder and conversation of the current account.
  function selection(workspace, sessionId) {
    return selectionFor(readStorage(selectionKey(currentAccountKey(), workspace, sessionId)));
  }

  function currentSelection() {
    const s = pageState();
    return selection(s.workspace, s.sessionId);
  }

  function storeCurrentSelection(value) {
    const s = pageState();
    writeStorage(selectionKey(currentAccountKey(), s.workspace, s.sessionId),
      JSON.stringify(selectionFor(value)));
    updateToolsButton();
  }

  // Stores `value` under a folder and a conversation id that a turn just
  // learned; `account` is the key the turn started with (default: now).
  function bindSession(workspace, sessionId, value, account) {
    const clean = selectionFor(value);
    if (!sessionId) return;
    if (clean.projectId || clean.connectionIds.length || clean.useProjectFiles) {
      writeStorage(selectionKey(account === undefined ? currentAccountKey() : account, workspace, sessionId),
        JSON.stringify(clean));
    }
    updateToolsButton();
  }

  function newChat(workspace) {
    writeStorage(selectionKey(currentAccountKey(), workspace, null), null);
    updateToolsButton();
  }

  function toolsLabel(sel) {
    if (!sel.connectionIds.length && !sel.useProjectFiles) return 'Tools';
    return `Tools · ${sel.connectionIds.length}${sel.useProjectFiles ? ' + files' : ''}`;
  }

  function toolsButton() {
    let button = doc.getElementById('cloudToolsButton');
    if (button) return button;
    const slot = doc.getElementById('cloudToolsSlot');
    if (!slot) return null;
    button = h('button', {
      type: 'button', id: 'cloudToolsButton', class: 'composer-chip cw-tools-button',
      title: 'Cloud project, MCP connections and shared files for this chat',
      onclick: () => open('connections'),
    }, h('i', {class: 'bi bi-tools', 'aria-hidden': 'true'}), h('span', {class: 'cw-tools-label', text: 'Tools'}));
    slot.append(button);
    return button;
  }

  function updateToolsButton() {
    const button = toolsButton();
    if (!button) return;
    const sel = currentSelection();
    button.querySelector('.cw-tools-label').textContent = toolsLabel(sel);
    button.classList.toggle('is-on', sel.connectionIds.length > 0 || sel.useProjectFiles);
  }

  // ---- requests -------------------------------------------------------------

  // One dialog request: "/api/..." paths go as they are, others to the
  // cloud proxy. The answer is refused when the account, the project or the
  // action changed meanwhile.
  async function request(path, options = {}) {
    const account = ws.accountKey;
    const project = ws.projectId;
    const action = ws.actionCounter;
    const headers = {'Content-Type': 'application/json', 'X-Quarnel-Account': account};
    if (options.idempotencyKey) headers['Idempotency-Key'] = options.idempotencyKey;
    const url = path.startsWith('/api/') ? path : `/api/cloud/${path}`;
    const answer = await services.api(url, {method: options.method || 'GET', body: options.body, headers});
    if (account !== ws.accountKey || project !== ws.projectId || action !== ws.actionCounter) {
      const err = new Error(WORKSPACE_CHANGED);
      err.changed = true;
      throw err;
    }
    return answer || {};
  }

  // "projects/<id>/" when a project is chosen, else "" (the account's own
  // connections).
  function pp() {
    return ws.projectId ? `projects/${enc(ws.projectId)}/` : '';
  }

  function projectPath() {
    return `projects/${enc(ws.projectId)}`;
  }

  const record = (answer) => (answer && answer.data && typeof answer.data === 'object' &&
    !Array.isArray(answer.data) ? answer.data : answer || {});

  async function load() {
    const counter = ++ws.loadCounter;
    const project = ws.projectId;
    const account = ws.accountKey;
    const action = ws.actionCounter;
    ws.error = '';
    drawStatus();
    const none = Promise.resolve({items: [], runs: []});
    const list = (promise) => promise.then(
      (a) => ({items: Array.isArray(a.data) ? a.data : [], runs: Array.isArray(a.runs) ? a.runs : []}),
      (err) => ({items: [], runs: [], error: err}));
    const [projects, connections, files, tasks, local] = await Promise.all([
      account ? list(request('projects')) : none,
      account ? list(request(`${pp()}connections`)) : none,
      project ? list(request(`${projectPath()}/files`)) : none,
      project ? list(request(`${projectPath()}/tasks`)) : none,
      list(request('/api/local-tasks')),
    ]);
    // A load overtaken by a newer load, another project, another account or
    // an action (whose own load follows) is dropped whole: its lists, some
    // refused as answers of a changed workspace, are not the workspace's.
    if (counter !== ws.loadCounter || project !== ws.projectId || account !== ws.accountKey ||
        action !== ws.actionCounter) return;
    ws.projects = projects.items;
    ws.connections = connections.items;
    ws.files = files.items;
    ws.cloudTasks = tasks.items;
    ws.cloudRuns = tasks.runs;
    ws.localTasks = local.items;
    ws.localRuns = local.runs;
    const failed = [projects, connections, files, tasks, local].find((r) => r.error);
    ws.error = failed ? failed.error.message : '';
    draw();
  }

  // Runs one change: one at a time; its notice and a new load follow unless
  // the account, the project or a newer action overtook it.
  async function act(run, notice) {
    if (ws.busy) return;
    const counter = ++ws.actionCounter;
    const account = ws.accountKey;
    const project = ws.projectId;
    const overtaken = () => account !== ws.accountKey || project !== ws.projectId || counter !== ws.actionCounter;
    ws.busy = true;
    ws.error = '';
    ws.notice = '';
    drawStatus();
    try {
      const outcome = await run();
      if (overtaken()) return;
      if (outcome && outcome.error) ws.error = outcome.error;
      else ws.notice = notice || '';
      const error = ws.error;
      await load();
      if (error && !ws.error) ws.error = error;
    } catch (err) {
      if (!overtaken()) ws.error = err.message;
    } finally {
      if (counter === ws.actionCounter) ws.busy = false;
      if (!overtaken()) draw();
    }
  }

  function fail(text) {
    ws.error = text;
    ws.notice = '';
    drawStatus();
  }

  // ---- opening, closing, reset ----------------------------------------------

  const TABS = {files: 'files', mcp: 'connections', connections: 'connections', schedules: 'tasks', tasks: 'tasks'};

  function open(tab) {
    syncAccount();
    if (services && services.closeAccountMenu) services.closeAccountMenu();
    ws.tab = TABS[tab] || 'files';
    ws.projectId = currentSelection().projectId || '';
    ws.draft = null;
    ws.newProject = false;
    ws.notice = '';
    ws.error = '';
    draw();
    if (!dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }
    load();
    startTimer();
  }

  function close() {
    ws.loadCounter++;
    ws.actionCounter++;
    ws.busy = false;
    ws.draft = null;
    stopTimer();
    if (dialog && dialog.open) dialog.close();
  }

  function reset() {
    ws.loadCounter++;
    ws.actionCounter++;
    ws.accountKey = currentAccountKey();
    ws.projectId = '';
    ws.projects = [];
    ws.files = [];
    ws.connections = [];
    ws.cloudTasks = [];
    ws.cloudRuns = [];
    ws.localTasks = [];
    ws.localRuns = [];
    ws.draft = null;
    ws.busy = false;
    ws.runKeys.clear();
    ws.oauthView.clear();
    ws.shownResults.clear();
    ws.notice = '';
    ws.error = '';
    stopTimer();
    if (dialog && dialog.open) dialog.close();
    updateToolsButton();
  }

  function syncAccount() {
    if (currentAccountKey() !== ws.accountKey) reset();
    updateToolsButton();
  }

  function startTimer() {
    stopTimer();
    ws.ticks = 0;
    ws.timer = root.setInterval(tick, TICK_MS);
  }

  function stopTimer() {
    if (ws.timer) root.clearInterval(ws.timer);
    ws.timer = null;
  }

  function tick() {
    if (!dialog || !dialog.open || ws.draft || ws.busy) return;
    ws.ticks++;
    if (ws.tab === 'tasks' && ws.ticks % 5 === 0) {
      load();
    } else if (ws.tab === 'connections' && ws.connections.some((c) => c.oauth_status === 'pending' ||
        (c.oauth_status === 'connected' && !c.checked_at))) {
      load();
    }
  }

  // Asks before an open draft is dropped; true when there is none or the
  // user agreed.
  function discardDraft(question) {
    if (!ws.draft) return true;
    return root.confirm(question);
  }

  // ---- drawing --------------------------------------------------------------

  function build() {
    part.project = h('select', {id: 'cw-project', 'aria-label': 'Cloud project', onchange: changeProject});
    part.notice = h('p', {class: 'cw-notice', role: 'status', hidden: true});
    part.error = h('p', {class: 'cw-error', role: 'alert', hidden: true});
    part.newProject = h('div', {class: 'cw-new-project', hidden: true});
    part.tabs = h('div', {class: 'cw-tabs', role: 'tablist'},
      tabButton('files', 'Project files', 'bi-folder2-open'),
      tabButton('connections', 'MCP', 'bi-plug'),
      tabButton('tasks', 'Schedules', 'bi-calendar-check'));
    part.body = h('div', {class: 'cw-body'});
    dialog = h('dialog', {id: 'cloud-workspace', class: 'cw-dialog', 'aria-labelledby': 'cw-title'},
      h('div', {class: 'cw-head'},
        h('h2', {id: 'cw-title', text: 'Your workspace'}),
        h('button', {type: 'button', class: 'secondary-button cw-close', onclick: close}, 'Close')),
      h('div', {class: 'cw-toolbar'},
        h('label', {class: 'cw-project-label', for: 'cw-project'}, 'Cloud project'),
        part.project,
        h('button', {type: 'button', class: 'chip-button', onclick: reviewAccess}, 'Review access'),
        h('button', {type: 'button', class: 'chip-button', onclick: toggleNewProject},
          h('i', {class: 'bi bi-plus-lg', 'aria-hidden': 'true'}), ' New project'),
        h('button', {type: 'button', class: 'chip-button', onclick: refresh},
          h('i', {class: 'bi bi-arrow-clockwise', 'aria-hidden': 'true'}), ' Refresh')),
      part.newProject, part.tabs, part.notice, part.error, part.body);
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      if (ws.draft && !root.confirm('Discard this editor draft?')) return;
      close();
    });
    doc.body.append(dialog);
  }

  function tabButton(tab, text, icon) {
    return h('button', {
      type: 'button', role: 'tab', class: 'cw-tab', 'data-tab': tab,
      onclick: () => switchTab(tab),
    }, h('i', {class: `bi ${icon}`, 'aria-hidden': 'true'}), ` ${text}`);
  }

  function drawStatus() {
    if (!dialog) return;
    part.notice.textContent = ws.notice;
    part.notice.hidden = !ws.notice;
    part.error.textContent = ws.error;
    part.error.hidden = !ws.error;
    dialog.classList.toggle('is-busy', ws.busy);
  }

  function draw() {
    if (!dialog) return;
    const chooser = part.project;
    chooser.replaceChildren(h('option', {value: ''}, 'Account connections'),
      ...ws.projects.map((p) => h('option', {value: p.id}, String(p.name ?? p.id))));
    if (ws.projectId && !ws.projects.some((p) => p.id === ws.projectId)) {
      chooser.append(h('option', {value: ws.projectId}, ws.projectId));
    }
    chooser.value = ws.projectId;
    for (const button of part.tabs.querySelectorAll('.cw-tab')) {
      const on = button.getAttribute('data-tab') === ws.tab;
      button.classList.toggle('is-active', on);
      button.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    drawNewProject();
    const body = ws.tab === 'files' ? filesTab() : ws.tab === 'connections' ? connectionsTab() : tasksTab();
    part.body.replaceChildren(body);
    drawStatus();
    updateToolsButton();
  }

  function section(title, lead, action) {
    return h('div', {class: 'cw-section-head'},
      h('div', {}, h('h3', {text: title}), h('p', {class: 'cw-lead', text: lead})), action || null);
  }

  function empty(title, text) {
    return h('div', {class: 'cw-empty'}, h('strong', {text: title}), h('p', {text: text}));
  }

  function field(text, control, extra) {
    return h('label', {class: 'cw-field'}, h('span', {class: 'cw-field-label', text}), control, extra || null);
  }

  // A check box with its label; `attrs` go to the box, except `class`,
  // which the label takes.
  function check(text, checked, onchange, attrs = {}) {
    const {class: extra, ...rest} = attrs;
    const box = h('input', {type: 'checkbox', checked, ...rest});
    box.addEventListener('change', () => onchange(box.checked, box));
    return h('label', {class: extra ? `cw-check ${extra}` : 'cw-check'}, box, h('span', {text}));
  }

  // ---- toolbar --------------------------------------------------------------

  function changeProject() {
    const chosen = part.project.value;
    if (ws.busy) {
      part.project.value = ws.projectId;
      return;
    }
    if (ws.draft && !root.confirm('Change projects and discard this editor draft?')) {
      part.project.value = ws.projectId;
      return;
    }
    ws.actionCounter++;
    ws.busy = false;
    ws.draft = null;
    ws.projectId = chosen;
    const sel = currentSelection();
    if (sel.projectId !== chosen || !sel.projectId) {
      storeCurrentSelection({projectId: chosen, connectionIds: [], useProjectFiles: false});
    }
    ws.files = [];
    ws.cloudTasks = [];
    ws.cloudRuns = [];
    draw();
    load();
  }

  function reviewAccess() {
    close();
    if (services && services.openSignIn) services.openSignIn();
  }

  function toggleNewProject() {
    ws.newProject = !ws.newProject;
    drawNewProject();
  }

  function drawNewProject() {
    part.newProject.hidden = !ws.newProject;
    if (!ws.newProject) {
      part.newProject.replaceChildren();
      return;
    }
    if (part.newProject.firstChild) return;
    const name = h('input', {type: 'text', required: true, id: 'cw-new-project-name', maxlength: 160});
    const form = h('form', {class: 'cw-inline-form'},
      field('Project name', name),
      h('button', {type: 'submit', class: 'primary-button'}, 'Create project'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const text = name.value.trim();
      if (!text) return fail('Enter a project name.');
      act(async () => {
        await request('projects', {method: 'POST', body: {name: text, instructions: '', use_global_memory: false}});
        ws.newProject = false;
      }, 'Project created.');
    });
    part.newProject.replaceChildren(form);
  }

  function refresh() {
    if (ws.draft && !root.confirm('Refresh and discard the open editor?')) return;
    ws.draft = null;
    load();
  }

  function switchTab(tab) {
    if (tab === ws.tab && !ws.draft) return;
    if (ws.draft && !root.confirm('Leave this editor and discard unsaved changes?')) return;
    ws.tab = tab;
    ws.draft = null;
    ws.notice = '';
    ws.error = '';
    draw();
  }

  // ---- files ----------------------------------------------------------------

  function filesTab() {
    const node = h('div', {class: 'cw-tab-body', id: 'cw-files'});
    node.append(section('Project files', 'Shared with your cloud project. Local folders remain on this device.',
      ws.projectId ? h('button', {type: 'button', class: 'secondary-button', onclick: newFile}, 'New file') : null));
    if (!ws.projectId) {
      node.append(empty('Choose a cloud project',
        'Select or create a project above to share files between desktop, web chats, and scheduled tasks.'));
      return node;
    }
    if (ws.draft && ws.draft.kind === 'file') {
      node.append(fileEditor(ws.draft));
      return node;
    }
    const input = h('input', {type: 'file', accept: '.csv,.md,.txt,.json', class: 'cw-upload-input', id: 'cw-upload'});
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      input.value = '';
      if (file) upload(file);
    });
    node.append(h('label', {class: 'secondary-button cw-upload'},
      h('i', {class: 'bi bi-upload', 'aria-hidden': 'true'}), ' Upload a text file', input));
    if (!ws.files.length) {
      node.append(empty('A shared place for your work',
        'Add CSV, Markdown, JSON, or text files. Changes keep revision history.'));
      return node;
    }
    node.append(h('ul', {class: 'cw-list'}, ws.files.map((file) => h('li', {class: 'cw-row cw-file'},
      h('div', {class: 'cw-row-text'},
        h('span', {class: 'cw-row-title', text: String(file.name ?? '')}),
        h('span', {class: 'cw-row-meta', text: `Revision ${file.revision} · ${file.bytes} bytes`})),
      h('button', {type: 'button', class: 'chip-button', onclick: () => openFile(file.id)}, 'Open')))));
    return node;
  }

  async function upload(file) {
    if (ws.busy) return;
    const account = ws.accountKey;
    const project = ws.projectId;
    const counter = ws.actionCounter;
    if (file.size > UPLOAD_LIMIT) return fail('Choose a UTF-8 text file up to 1 MB.');
    let text;
    try {
      text = new TextDecoder('utf-8', {fatal: true}).decode(await file.arrayBuffer());
    } catch (err) {
      return fail(err.message);
    }
    if (account !== ws.accountKey || project !== ws.projectId || counter !== ws.actionCounter || ws.busy) return;
    act(() => request(`${projectPath()}/files`, {method: 'POST', body: {name: file.name, content: text}}),
      'File uploaded.');
  }

  function newFile() {
    if (!discardDraft('Leave this editor and discard unsaved changes?')) return;
    ws.draft = {kind: 'file', id: '', name: '', content: '', revision: 0, versions: [], selected: 0, preview: false};
    draw();
  }

  function fileDraft(answer) {
    const f = record(answer);
    return {
      kind: 'file', id: f.id || '', name: String(f.name ?? ''), content: String(f.content ?? ''),
      revision: f.revision ?? 0, versions: Array.isArray(f.versions) ? f.versions : [],
      selected: f.selected_revision ?? f.revision ?? 0, preview: false,
    };
  }

  function openFile(id, revision) {
    act(async () => {
      const suffix = revision === undefined ? '' : `?revision=${enc(revision)}`;
      const answer = await request(`${projectPath()}/files/${enc(id)}${suffix}`);
      ws.draft = fileDraft(answer);
    });
  }

  function fileEditor(draft) {
    const name = h('input', {type: 'text', required: true, maxlength: 160, value: draft.name, id: 'cw-file-name'});
    name.addEventListener('input', () => {
      draft.name = name.value;
      csvButton.hidden = !/\.csv$/i.test(draft.name);
    });
    const contents = h('textarea', {rows: 14, id: 'cw-file-contents', spellcheck: 'false'});
    contents.value = draft.content;
    contents.addEventListener('input', () => {
      draft.content = contents.value;
    });
    const preview = h('div', {class: 'cw-csv'});
    const csvButton = h('button', {type: 'button', class: 'chip-button', hidden: !/\.csv$/i.test(draft.name),
      onclick: () => {
        draft.preview = true;
        drawPreview();
      }}, 'Preview CSV');
    const drawPreview = () => {
      preview.replaceChildren();
      if (!draft.preview) return;
      preview.append(h('table', {class: 'cw-csv-table'},
        h('tbody', {}, csvPreview(draft.content).map((row) => h('tr', {}, row.map((cell) => h('td', {text: cell})))))));
    };
    drawPreview();
    const form = h('form', {class: 'cw-editor', id: 'cw-file-editor'},
      field('File name', name), field('Contents', contents));
    if (draft.versions.length) {
      const chooser = h('select', {id: 'cw-file-revision'}, draft.versions.map((v) => h('option', {value: v.revision},
        `Revision ${v.revision}${v.revision === draft.revision ? ' · current' : ''}`)));
      chooser.value = String(draft.selected);
      chooser.addEventListener('change', () => {
        const wanted = Number(chooser.value);
        if (!root.confirm('Load this revision? Unsaved file edits will be discarded.')) {
          chooser.value = String(draft.selected);
          return;
        }
        openFile(draft.id, wanted === draft.revision ? undefined : wanted);
      });
      form.append(field('Revision history', chooser));
    }
    form.append(h('div', {class: 'cw-actions'},
      h('button', {type: 'submit', class: 'primary-button'}, 'Save file'),
      csvButton,
      h('button', {type: 'button', class: 'chip-button', onclick: () => download(draft)}, 'Download'),
      h('button', {type: 'button', class: 'chip-button', onclick: () => {
        ws.draft = null;
        draw();
      }}, 'Close editor'),
      draft.id ? h('button', {type: 'button', class: 'chip-button cw-danger', onclick: () => deleteFile(draft)},
        'Delete') : null));
    form.append(preview);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!draft.name.trim()) return fail('Enter a file name.');
      act(async () => {
        const answer = draft.id
          ? await request(`${projectPath()}/files/${enc(draft.id)}`, {method: 'PATCH',
            body: {name: draft.name, content: draft.content, revision: draft.revision}})
          : await request(`${projectPath()}/files`, {method: 'POST', body: {name: draft.name, content: draft.content}});
        const saved = fileDraft(answer);
        ws.draft = {...saved, name: saved.name || draft.name,
          content: record(answer).content === undefined ? draft.content : saved.content};
      }, 'File saved.');
    });
    return form;
  }

  function download(draft) {
    const blob = new Blob([draft.content], {type: 'text/plain;charset=utf-8'});
    const address = URL.createObjectURL(blob);
    const link = h('a', {href: address, download: draft.name || 'project.txt'});
    doc.body.append(link);
    link.click();
    link.remove();
    root.setTimeout(() => URL.revokeObjectURL(address), 1000);
  }

  function deleteFile(draft) {
    if (!root.confirm('Delete this shared file and its revisions?')) return;
    act(async () => {
      await request(`${projectPath()}/files/${enc(draft.id)}`, {method: 'DELETE', body: {revision: draft.revision}});
      ws.draft = null;
    }, 'File deleted.');
  }

  // ---- MCP connections ------------------------------------------------------

  function connectionsTab() {
    const node = h('div', {class: 'cw-tab-body', id: 'cw-connections'});
    node.append(section('MCP connections',
      'Choose only the connections this coding chat needs. Nothing is selected by default.',
      ws.accountKey ? h('button', {type: 'button', class: 'secondary-button', onclick: addServer}, 'Add server') : null));
    if (!ws.accountKey) {
      node.append(empty('Sign in to manage connections', 'Your MCP credentials stay in your Varnoc AI account.'));
      return node;
    }
    if (ws.draft && ws.draft.kind === 'connection') node.append(connectionForm(ws.draft));
    const sel = currentSelection();
    if (ws.projectId) {
      node.append(check('Allow this coding chat to read and update shared project files',
        sel.projectId === ws.projectId && sel.useProjectFiles, (on) => {
          const now = currentSelection();
          storeCurrentSelection({projectId: ws.projectId, connectionIds: now.connectionIds, useProjectFiles: on});
        }, {id: 'cw-use-files'}));
    }
    if (!ws.connections.length) {
      node.append(empty('Connect your tools',
        'Connect a public HTTPS MCP server once. All its tools become available automatically.'));
    } else {
      node.append(h('div', {class: 'cw-cards'}, ws.connections.map((c) => connectionCard(c, sel))));
    }
    const known = new Set(ws.connections.map((c) => c.id));
    for (const id of sel.connectionIds.filter((x) => !known.has(x))) {
      node.append(check('Unavailable connection · remove from this chat', true, (on, box) => {
        if (on) return;
        const now = currentSelection();
        storeCurrentSelection({...now, projectId: ws.projectId, connectionIds: now.connectionIds.filter((x) => x !== id)});
        box.closest('label').remove();
      }, {'data-connection': id, class: 'cw-unavailable'}));
    }
    return node;
  }

  function toggleConnection(id, on, box) {
    const now = currentSelection();
    let ids = now.connectionIds.filter((x) => x !== id);
    if (on) {
      if (ids.length >= MAX_CONNECTIONS) {
        box.checked = false;
        fail('Choose up to 10 connections for a chat.');
        return;
      }
      ids = [...ids, id];
    }
    const files = now.projectId === ws.projectId && now.useProjectFiles;
    storeCurrentSelection({projectId: ws.projectId, connectionIds: ids, useProjectFiles: files});
    draw();
  }

  function connectionCard(c, sel) {
    const selected = sel.connectionIds.includes(c.id);
    const oauth = c.auth_type === 'oauth' || ws.oauthView.has(c.id);
    const card = h('div', {class: 'cw-card', 'data-connection': c.id},
      h('div', {class: 'cw-card-head'},
        h('span', {class: 'cw-row-title', text: String(c.name ?? '')}),
        h('span', {class: `cw-badge ${c.enabled ? 'is-ok' : ''}`, text: c.enabled ? 'Connected' : 'Not connected'})),
      h('div', {class: 'cw-row-meta', text: String(c.url ?? '')}),
      check(`Use in this coding chat · ${c.name ?? ''}`, selected, (on, box) => toggleConnection(c.id, on, box),
        {disabled: !c.enabled && !selected, class: 'cw-use'}));
    if (c.connection_error) card.append(h('p', {class: 'cw-card-error', text: String(c.connection_error)}));
    if (selected) {
      const tools = Array.isArray(c.tools) ? c.tools : [];
      card.append(h('details', {class: 'cw-tools'},
        h('summary', {}, `${tools.length} tools available`),
        h('ul', {}, tools.map((t) => h('li', {}, `${t.name ?? ''} — ${t.description ?? ''}`)))));
    }
    if (oauth) card.append(oauthView(c));
    card.append(h('p', {class: 'cw-note', text: 'Allowing this server gives access to all its tools, including future ' +
      'tools, for chats and tasks where you select it. Tools may receive content and make changes or publish on ' +
      'connected services.'}));
    const base = `${pp()}connections/${enc(c.id)}`;
    card.append(h('div', {class: 'cw-actions'},
      h('button', {type: 'button', class: 'chip-button', onclick: () => act(async () => {
        const answer = record(await request(`${base}/test`, {method: 'POST', body: {approve_all_tools: true}}));
        return answer.connection_error ? {error: String(answer.connection_error)} : null;
      }, 'Connected. All tools are available.')}, c.enabled ? 'Refresh tools' : 'Connect all tools'),
      c.enabled ? h('button', {type: 'button', class: 'chip-button', onclick: () => act(
        () => request(base, {method: 'PATCH', body: {enabled: false}}), 'Connection paused.')}, 'Pause connection')
        : null,
      !oauth ? h('button', {type: 'button', class: 'chip-button', onclick: () => {
        ws.oauthView.add(c.id);
        draw();
      }}, 'Use OAuth instead') : null,
      h('button', {type: 'button', class: 'chip-button cw-danger', onclick: () => {
        if (!root.confirm('Remove this connection and its stored credentials?')) return;
        act(() => request(base, {method: 'DELETE'}), 'Connection removed.');
      }}, 'Remove')));
    return card;
  }

  async function openLaunch(answer) {
    const url = record(answer).launch_url;
    if (url) await services.api('/api/open', {method: 'POST', body: {url}});
  }

  function oauthView(c) {
    const status = c.oauth_status === 'connected'
      ? 'Signed in · credentials renew automatically for selected chats and schedules.'
      : c.oauth_status === 'pending' ? 'Finish signing in in your browser, then refresh connections.'
        : 'Sign in to grant access to this service.';
    const clientId = h('input', {type: 'text', autocomplete: 'off', class: 'cw-client-id'});
    const secret = h('input', {type: 'password', autocomplete: 'off', class: 'cw-client-secret'});
    const scope = h('input', {type: 'text', autocomplete: 'off', class: 'cw-scope'});
    const base = `${pp()}connections/${enc(c.id)}/oauth`;
    const signIn = () => {
      const value = secret.value;
      secret.value = '';
      const body = {approve_all_tools: true, client_id: clientId.value.trim() || null,
        client_secret: value || null, scope: scope.value.trim() || null};
      act(async () => {
        let answer;
        try {
          answer = await request(`${base}/authorize`, {method: 'POST', body});
        } finally {
          delete body.client_secret;
        }
        await openLaunch(answer);
      }, 'Complete sign-in in your browser, all tools activate automatically after sign-in.');
    };
    return h('div', {class: 'cw-oauth'},
      h('p', {class: 'cw-oauth-status', text: status}),
      h('details', {class: 'cw-oauth-settings'},
        h('summary', {}, 'OAuth client settings (only if the service requires them)'),
        h('p', {class: 'cw-row-meta', text: `Callback: ${c.oauth_callback_url ?? ''}`}),
        field('Client ID', clientId), field('Client secret', secret), field('Scopes (optional)', scope)),
      h('div', {class: 'cw-actions'},
        h('button', {type: 'button', class: 'chip-button', onclick: signIn},
          c.oauth_status === 'connected' ? 'Reconnect' : 'Sign in with OAuth'),
        c.auth_type === 'oauth' ? h('button', {type: 'button', class: 'chip-button', onclick: () => {
          if (!root.confirm('Remove this service’s OAuth credentials from Varnoc AI? Chats and tasks will lose access. ' +
            'You may also revoke Varnoc AI in the service’s account settings.')) return;
          act(() => request(`${base}/disconnect`, {method: 'POST'}), 'Disconnected. Saved OAuth credentials removed.');
        }}, 'Disconnect') : null));
  }

  function addServer() {
    if (!discardDraft('Leave this editor and discard unsaved changes?')) return;
    ws.draft = {kind: 'connection', name: '', url: '', auth_type: 'bearer', protocol: '2025-11-25'};
    draw();
  }

  function connectionForm(draft) {
    const name = h('input', {type: 'text', required: true, value: draft.name, id: 'cw-connection-name'});
    name.addEventListener('input', () => { draft.name = name.value; });
    const url = h('input', {type: 'url', required: true, value: draft.url, id: 'cw-connection-url'});
    url.addEventListener('input', () => { draft.url = url.value; });
    const auth = h('select', {id: 'cw-connection-auth'},
      h('option', {value: 'bearer'}, 'API key / public server'), h('option', {value: 'oauth'}, 'Sign in with OAuth'));
    auth.value = draft.auth_type;
    const token = h('input', {type: 'password', autocomplete: 'off', id: 'cw-connection-token'});
    const tokenField = field('API key / bearer token', token);
    tokenField.hidden = draft.auth_type === 'oauth';
    auth.addEventListener('change', () => {
      draft.auth_type = auth.value;
      if (auth.value === 'oauth') token.value = '';
      tokenField.hidden = auth.value === 'oauth';
    });
    const protocol = h('select', {id: 'cw-connection-protocol'},
      h('option', {value: '2025-11-25'}, 'MCP 2025-11-25'), h('option', {value: '2026-07-28'}, 'MCP 2026-07-28'));
    protocol.value = draft.protocol;
    protocol.addEventListener('change', () => { draft.protocol = protocol.value; });
    const form = h('form', {class: 'cw-editor', id: 'cw-connection-form'},
      field('Connection name', name), field('MCP endpoint', url), field('Authentication', auth), tokenField,
      field('Protocol', protocol),
      h('p', {class: 'cw-note', text: 'Allow all tools from this server, including future tools. Chats and scheduled ' +
        'tasks where you select it can share content and perform actions, including changes or publishing.'}),
      h('div', {class: 'cw-actions'},
        h('button', {type: 'submit', class: 'primary-button'}, 'Allow & connect'),
        h('button', {type: 'button', class: 'chip-button', onclick: () => {
          token.value = '';
          ws.draft = null;
          draw();
        }}, 'Cancel')));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const secret = token.value;
      token.value = '';
      if (!draft.name.trim() || !draft.url.trim()) return fail('Enter a connection name and an MCP endpoint.');
      const oauth = draft.auth_type === 'oauth';
      const body = {approve_all_tools: true, auth_type: draft.auth_type, name: draft.name.trim(), url: draft.url.trim(),
        token: oauth || !secret ? null : secret, protocol: draft.protocol};
      act(async () => {
        let added;
        try {
          added = record(await request(`${pp()}connections`, {method: 'POST', body}));
        } finally {
          body.token = null;
        }
        ws.draft = null;
        if (added.connection_error) return {error: String(added.connection_error)};
        if (added.auth_type === 'oauth' && added.id) {
          await openLaunch(await request(`${pp()}connections/${enc(added.id)}/oauth/authorize`,
            {method: 'POST', body: {approve_all_tools: true}}));
        }
        return null;
      }, 'All tools connect automatically. Finish browser sign-in if requested.');
    });
    return form;
  }

  // ---- schedules ------------------------------------------------------------

  function systemZone() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
    } catch (e) {
      return 'UTC';
    }
  }

  function localTime(value) {
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? '' : date.toLocaleString();
  }

  function tasksTab() {
    const node = h('div', {class: 'cw-tab-body', id: 'cw-tasks'});
    // A cloud task belongs to a cloud project: without one chosen there is
    // nothing to create it in.
    const canCreate = ws.target === 'local' || !!ws.projectId;
    node.append(section('Cloud and local tasks',
      'Choose where each task runs. Local and cloud tasks never switch execution locations automatically.',
      canCreate ? h('button', {type: 'button', class: 'secondary-button', onclick: newTask}, 'New task') : null));
    const target = (value, text, lead) => h('button', {
      type: 'button', class: `cw-target ${ws.target === value ? 'is-active' : ''}`, 'data-target': value,
      'aria-pressed': ws.target === value ? 'true' : 'false', onclick: () => switchTarget(value),
    }, h('strong', {text}), h('span', {text: lead}));
    node.append(h('div', {class: 'cw-targets'},
      target('local', 'Local only', 'Runs in your folder while Varnoc AI Desktop is open.'),
      target('cloud', 'Cloud only', 'Runs in your cloud project, even when desktop is closed.')));
    const draft = ws.draft;
    if (draft && draft.kind === 'task') {
      node.append(taskForm(draft));
      return node;
    }
    if (draft && draft.kind === 'webhook') node.append(webhookPanel(draft));
    if (draft && draft.kind === 'result') node.append(resultView(draft));
    if (ws.target === 'cloud' && !ws.projectId) {
      node.append(empty('Choose a cloud project',
        'Cloud tasks use shared project files and explicitly selected MCP tools.'));
      return node;
    }
    const local = ws.target === 'local';
    const tasks = local ? ws.localTasks : ws.cloudTasks;
    const runs = local ? ws.localRuns : ws.cloudRuns;
    if (!tasks.length) {
      node.append(empty('Make time for recurring work', local
        ? 'Schedule coding work for the currently selected local folder.'
        : 'Schedule research, file updates, or publishing with selected tools.'));
      return node;
    }
    node.append(h('div', {class: 'cw-cards'}, tasks.map((task) => taskCard(task, runsOf(task, runs), local))));
    return node;
  }

  function switchTarget(value) {
    if (value === ws.target) return;
    if (ws.draft && !root.confirm('Change execution location and discard this task draft?')) return;
    ws.target = value;
    ws.draft = null;
    draw();
  }

  function taskMeta(task, local) {
    let text = local ? 'Local only · ' : 'Cloud only · ';
    if (task.trigger_type === 'webhook') {
      text += 'Webhook';
    } else {
      if (task.trigger_type === 'both') text += 'Webhook + ';
      text += `${task.frequency ?? ''} · ${task.timezone || 'UTC'}`;
    }
    const next = task.next_run_at ? localTime(task.next_run_at) : '';
    if (next) text += ` · Next ${next}`;
    return text;
  }

  function toolCount(tools) {
    let n = 0;
    for (const names of Object.values(tools || {})) n += Array.isArray(names) ? names.length : 0;
    return n;
  }

  function taskCard(task, runs, local) {
    const card = h('div', {class: 'cw-card cw-task', 'data-task': task.id},
      h('div', {class: 'cw-card-head'},
        h('span', {class: 'cw-row-title', text: String(task.name ?? '')}),
        h('span', {class: 'cw-badge cw-status', text: taskStatus(task, runs)})),
      h('div', {class: 'cw-row-meta', text: taskMeta(task, local)}));
    if (local) {
      card.append(h('div', {class: 'cw-row-meta', text: `${task.workspace ?? ''} · ${task.allow_file_writes
        ? 'File writes allowed' : 'File writes require approval'} · ${toolCount(task.mcp_tools)} MCP tools selected`}));
    }
    const taskPath = local ? `/api/local-tasks/${enc(task.id)}` : `${projectPath()}/tasks/${enc(task.id)}`;
    const webhook = !local && (task.trigger_type === 'webhook' || task.trigger_type === 'both');
    card.append(h('div', {class: 'cw-actions'},
      h('button', {type: 'button', class: 'chip-button', onclick: () => editTask(task, local)}, 'Edit'),
      h('button', {type: 'button', class: 'chip-button', onclick: () => act(() => request(taskPath, {method: 'PATCH',
        body: local ? {enabled: !task.enabled, revision: task.revision} : {enabled: !task.enabled}}),
      'Schedule updated.')}, task.enabled ? 'Pause' : 'Enable'),
      webhook ? h('button', {type: 'button', class: 'chip-button', onclick: () => openWebhook(task)}, 'Webhook') : null,
      !local && task.trigger_type !== 'webhook'
        ? h('button', {type: 'button', class: 'chip-button', onclick: () => runNow(task)}, 'Run now') : null,
      h('button', {type: 'button', class: 'chip-button cw-danger', onclick: () => {
        if (!root.confirm('Delete this scheduled task?')) return;
        act(() => request(taskPath, {method: 'DELETE', body: local ? {revision: task.revision} : undefined}),
          'Task deleted.');
      }}, 'Delete')));
    const list = runs.slice(0, 5);
    if (list.length) card.append(h('ul', {class: 'cw-runs'}, list.map((run) => runRow(task, run, local, taskPath))));
    return card;
  }

  function runRow(task, run, local, taskPath) {
    const status = String(run.status ?? '');
    const row = h('li', {class: 'cw-run', 'data-run': run.id},
      h('span', {class: 'cw-run-status', text: status.replace(/_/g, ' ')}),
      h('span', {class: 'cw-row-meta', text: localTime(run.started_at || run.scheduled_for)}));
    if (run.event_id) row.append(h('span', {class: 'cw-row-meta', text: `Event: ${run.event_id}`}));
    if (run.skip_reason) row.append(h('span', {class: 'cw-row-meta', text: String(run.skip_reason)}));
    if (run.error || status === 'failed' || status === 'needs_attention') {
      row.append(h('span', {class: 'cw-run-error', text: run.error ? String(run.error)
        : 'Varnoc AI could not complete this task.'}));
    }
    const actions = h('span', {class: 'cw-actions'});
    if (status === 'running' || status === 'queued') {
      actions.append(h('button', {type: 'button', class: 'chip-button', onclick: () => act(() => request(local
        ? `${taskPath}/cancel` : `${taskPath}/runs/${enc(run.id)}/cancel`, {method: 'POST'}), 'Stop requested.')},
      'Stop run'));
    }
    actions.append(h('button', {type: 'button', class: 'chip-button', onclick: () => {
      if (local) {
        if (ws.shownResults.has(run.id)) ws.shownResults.delete(run.id);
        else ws.shownResults.add(run.id);
        draw();
      } else {
        act(async () => {
          ws.draft = {kind: 'result', run: record(await request(`${taskPath}/runs/${enc(run.id)}`))};
        });
      }
    }}, 'View result'));
    if (local && run.session_id) {
      actions.append(h('button', {type: 'button', class: 'chip-button', onclick: () => {
        close();
        if (services && services.openConversation) services.openConversation(task.workspace, run.session_id);
      }}, 'Open coding history'));
    }
    row.append(actions);
    if (local && ws.shownResults.has(run.id)) {
      row.append(h('pre', {class: 'cw-run-result', text: run.text || run.error || 'No text result yet.'}));
    }
    return row;
  }

  function runNow(task) {
    let key = ws.runKeys.get(task.id);
    if (!key) {
      key = root.crypto.randomUUID();
      ws.runKeys.set(task.id, key);
    }
    act(async () => {
      await request(`${projectPath()}/tasks/${enc(task.id)}/run`, {method: 'POST', idempotencyKey: key});
      ws.runKeys.delete(task.id);
    }, 'Run queued.');
  }

  function resultView(draft) {
    const run = draft.run || {};
    const node = h('div', {class: 'cw-panel', id: 'cw-result'}, h('h4', {text: 'Task result'}));
    if (run.payload !== undefined && run.payload !== null) {
      node.append(h('p', {class: 'cw-row-meta', text: run.event_id ? String(run.event_id) : 'Webhook payload'}),
        h('pre', {class: 'cw-pre', text: JSON.stringify(run.payload, null, 2)}));
    }
    if (run.skip_reason) node.append(h('p', {text: String(run.skip_reason)}));
    for (const m of Array.isArray(run.messages) ? run.messages : []) {
      node.append(h('div', {class: 'cw-message'}, h('strong', {text: String(m.role ?? '')}),
        h('pre', {class: 'cw-pre', text: typeof m.content === 'string' ? m.content : JSON.stringify(m.content)})));
    }
    node.append(h('div', {class: 'cw-actions'}, h('button', {type: 'button', class: 'chip-button', onclick: () => {
      ws.draft = null;
      draw();
    }}, 'Close')));
    return node;
  }

  function openWebhook(task) {
    if (!discardDraft('Leave this editor and discard unsaved changes?')) return;
    ws.draft = {kind: 'webhook', task, secret: '', payload: JSON.stringify({status: 'approved'}, null, 2), result: ''};
    draw();
  }

  function webhookPanel(draft) {
    const task = ws.cloudTasks.find((t) => t.id === draft.task.id) || draft.task;
    const base = `${projectPath()}/tasks/${enc(task.id)}/webhook`;
    const address = h('input', {type: 'text', readonly: true, value: String(task.webhook_url ?? ''), id: 'cw-webhook-url'});
    address.addEventListener('click', () => address.select());
    const node = h('div', {class: 'cw-panel', id: 'cw-webhook'},
      h('h4', {text: 'Webhook connection'}),
      field('Webhook URL', address),
      h('p', {class: 'cw-note', text: 'POST a JSON object up to 64 KB, with Authorization: Bearer YOUR_WEBHOOK_KEY and ' +
        'a unique Idempotency-Key per event. Retry the same event and payload to retrieve its original run. Busy ' +
        'tasks return 409: retry later. Limit: 100 events per task per UTC day, 60 requests/minute.'}));
    const rotate = () => {
      if (task.has_webhook_secret &&
          !root.confirm('Replace the webhook key? The old key will stop working immediately.')) return;
      act(async () => {
        const answer = record(await request(`${base}/rotate`, {method: 'POST'}));
        draft.secret = String(answer.secret ?? answer.webhook_secret ?? answer.key ?? '');
      }, 'Copy your key now. It is only shown once.');
    };
    node.append(h('div', {class: 'cw-actions'},
      h('button', {type: 'button', class: 'chip-button', onclick: rotate}, task.has_webhook_secret ? 'Rotate key' : 'Create key'),
      task.has_webhook_secret ? h('button', {type: 'button', class: 'chip-button cw-danger', onclick: () => {
        if (!root.confirm('Revoke this key? New external events will be rejected.')) return;
        act(async () => {
          await request(`${base}/revoke`, {method: 'POST'});
          draft.secret = '';
        }, 'Webhook key revoked.');
      }}, 'Revoke key') : null));
    if (draft.secret) {
      const key = h('input', {type: 'password', readonly: true, value: draft.secret, id: 'cw-webhook-key', autocomplete: 'off'});
      node.append(field('Copy this key now', key), h('div', {class: 'cw-actions'},
        h('button', {type: 'button', class: 'chip-button', onclick: () => {
          key.type = key.type === 'password' ? 'text' : 'password';
        }}, 'Show / hide'),
        h('button', {type: 'button', class: 'chip-button', onclick: async () => {
          try {
            await root.navigator.clipboard.writeText(draft.secret);
          } catch (e) {
            key.type = 'text';
            key.select();
          }
        }}, 'Copy key')));
    }
    const payload = h('textarea', {rows: 5, maxlength: 65536, id: 'cw-webhook-payload', spellcheck: 'false'});
    payload.value = draft.payload;
    payload.addEventListener('input', () => { draft.payload = payload.value; });
    node.append(field('Test JSON payload', payload),
      h('p', {class: 'cw-note', text: 'Sending a test is a real task run. It may use quota and perform the permitted ' +
        'actions. Event payloads are encrypted in run history. Avoid sending passwords or API keys.'}));
    if (draft.result) node.append(h('p', {class: 'cw-row-meta', id: 'cw-webhook-result', text: draft.result}));
    node.append(h('div', {class: 'cw-actions'},
      h('button', {type: 'button', class: 'primary-button', onclick: () => act(async () => {
        const answer = record(await request(`${base}/test`, {method: 'POST', body: {payload: draft.payload}}));
        draft.result = `${answer.status ?? ''}${answer.skip_reason ? `: ${answer.skip_reason}` : ''}`;
      }, 'Test received. Follow its outcome in run history.')}, 'Send test event'),
      h('button', {type: 'button', class: 'chip-button', onclick: () => {
        ws.draft = null;
        draw();
      }}, 'Close')));
    return node;
  }

  function newTask() {
    if (ws.target === 'cloud' && !ws.projectId) return;
    if (!discardDraft('Leave this editor and discard unsaved changes?')) return;
    ws.draft = taskDraft(ws.target, null);
    draw();
  }

  function taskDraft(target, task) {
    const t = task || {enabled: true, frequency: 'hourly', model: pageState().model || ''};
    const zone = t.timezone || systemZone();
    const next = t.next_run_at ? new Date(t.next_run_at) : null;
    const first = next && !Number.isNaN(next.getTime()) ? next : new Date(Date.now() + 3600 * 1000);
    const tools = {};
    for (const [id, names] of Object.entries(t.mcp_tools || {})) tools[id] = Array.isArray(names) ? [...names] : [];
    return {
      kind: 'task', target, task: task ? {...task} : {enabled: true},
      form: {
        name: t.name || '', prompt: t.prompt || '', model: t.model || pageState().model || '',
        frequency: t.frequency || 'hourly', timezone: zone, firstRun: formatZoned(first, zone),
        trigger: t.trigger_type || 'schedule',
        filters: Array.isArray(t.webhook_filters) && t.webhook_filters.length
          ? JSON.stringify(t.webhook_filters, null, 2) : '',
        workspace: t.workspace || pageState().workspace || '',
        allowFileWrites: t.allow_file_writes === true, mcpTools: tools,
        webEnabled: t.web_enabled === true, writeFiles: t.write_files === true,
        connectionIds: Array.isArray(t.connection_ids) ? [...t.connection_ids] : [],
      },
    };
  }

  function editTask(task, local) {
    if (!discardDraft('Leave this editor and discard unsaved changes?')) return;
    ws.draft = taskDraft(local ? 'local' : 'cloud', task);
    const other = local && toolCount(task.mcp_tools) > 0 && task.cloud_project_id &&
      task.cloud_project_id !== ws.projectId;
    if (other) {
      ws.actionCounter++;
      ws.busy = false;
      ws.projectId = task.cloud_project_id;
      ws.connections = [];
    }
    draw();
    if (other) load();
  }

  function taskForm(draft) {
    const f = draft.form;
    const local = draft.target === 'local';
    const bind = (node, key, read = (n) => n.value) => {
      node.addEventListener('input', () => { f[key] = read(node); });
      node.addEventListener('change', () => { f[key] = read(node); });
      return node;
    };
    const form = h('form', {class: 'cw-editor', id: 'cw-task-form'});
    form.append(field('Task name', bind(h('input', {type: 'text', required: true, value: f.name, id: 'cw-task-name'}), 'name')));
    const prompt = h('textarea', {rows: 4, required: true, id: 'cw-task-prompt'});
    prompt.value = f.prompt;
    form.append(field('Task instructions', bind(prompt, 'prompt')));
    const scheduled = h('div', {class: 'cw-scheduled'});
    const conditions = h('div', {class: 'cw-conditions'});
    const showTrigger = () => {
      scheduled.hidden = !local && f.trigger === 'webhook';
      conditions.hidden = local || f.trigger === 'schedule';
      firstRun.required = local || f.trigger !== 'webhook';
    };
    if (!local) {
      const trigger = h('select', {id: 'cw-task-trigger'},
        h('option', {value: 'schedule'}, 'On a schedule'), h('option', {value: 'webhook'}, 'When a webhook arrives'),
        h('option', {value: 'both'}, 'Schedule and webhook'));
      trigger.value = f.trigger;
      bind(trigger, 'trigger');
      trigger.addEventListener('change', showTrigger);
      form.append(field('Start this task', trigger));
    }
    const models = Array.isArray(pageState().models) ? pageState().models : [];
    const model = h('select', {required: true, id: 'cw-task-model'},
      models.map((m) => h('option', {value: m.id}, label(m.id))));
    if (f.model && !models.some((m) => m.id === f.model)) model.append(h('option', {value: f.model}, label(f.model)));
    model.value = f.model;
    if (!model.value && model.options.length) f.model = model.options[0].value;
    form.append(field('Model', bind(model, 'model')));
    const frequencies = [['once', 'Once'], ['hourly', 'Hourly'], ['daily', 'Daily'], ['weekly', 'Weekly']];
    if (!frequencies.some(([v]) => v === f.frequency)) frequencies.push([f.frequency, label(f.frequency)]);
    const frequency = h('select', {id: 'cw-task-frequency'}, frequencies.map(([v, t]) => h('option', {value: v}, t)));
    frequency.value = f.frequency;
    const firstRun = h('input', {type: 'datetime-local', required: true, value: f.firstRun, id: 'cw-task-first-run'});
    scheduled.append(field('Frequency', bind(frequency, 'frequency')),
      field(`First run · ${f.timezone}`, bind(firstRun, 'firstRun')));
    form.append(scheduled);
    if (!local) {
      const text = h('textarea', {rows: 4, id: 'cw-task-conditions', spellcheck: 'false'});
      text.value = f.filters;
      conditions.append(field('Payload conditions (JSON array)', bind(text, 'filters')),
        h('p', {class: 'cw-note', text: 'Optional conditions: [{"field":"status","operator":"eq","value":"approved"}]. ' +
          'All must match. Other operators: exists, ne, gt, gte, lt, lte, contains. Use task instructions for ' +
          'additional exit criteria.'}));
      form.append(conditions);
    }
    showTrigger();
    if (local) localTaskFields(form, f);
    else cloudTaskFields(form, f);
    form.append(h('div', {class: 'cw-actions'},
      h('button', {type: 'submit', class: 'primary-button'}, draft.task && draft.task.id ? 'Save task' : 'Create task'),
      h('button', {type: 'button', class: 'chip-button', onclick: () => {
        ws.draft = null;
        draw();
      }}, 'Cancel')));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      submitTask(draft);
    });
    return form;
  }

  function scheduledConnections(chosenIds) {
    const offered = ws.connections.filter((c) => (c.enabled && c.allow_scheduled) || chosenIds.includes(c.id));
    const known = new Set(ws.connections.map((c) => c.id));
    return {offered, gone: chosenIds.filter((id) => !known.has(id))};
  }

  function localTaskFields(form, f) {
    form.append(h('p', {class: 'cw-row-meta', id: 'cw-task-folder',
      text: f.workspace ? `Local folder: ${f.workspace}` : 'Choose a coding folder first.'}));
    form.append(check('Allow file writes in this folder', f.allowFileWrites, (on) => { f.allowFileWrites = on; },
      {id: 'cw-task-writes'}));
    form.append(h('p', {class: 'cw-note', text: 'Allows this task to create and edit files in the selected folder ' +
      'without asking each time. Shell commands and other actions keep their approval checks.'}));
    const box = h('fieldset', {class: 'cw-mcp'}, h('legend', {text: 'MCP access for this task'}),
      h('p', {class: 'cw-note', text: 'Choose a project above to see its connections, or use account connections. ' +
        'Nothing is selected by default. Selected tools may run unattended, including changes on connected ' +
        'services. The task runs on this device; MCP calls use the network.'}));
    const {offered, gone} = scheduledConnections(Object.keys(f.mcpTools));
    if (!offered.length && !gone.length) {
      box.append(h('p', {class: 'cw-row-meta', text: 'No MCP connections are enabled for scheduled use in this ' +
        'workspace. Add or enable them in MCP connections.'}));
    }
    const redraw = () => draw();
    for (const c of offered) box.append(localConnection(f, c, redraw));
    for (const id of gone) {
      box.append(check('Unavailable connection — deselect to remove', true, (on) => {
        if (!on) delete f.mcpTools[id];
      }, {'data-connection': id}));
    }
    form.append(box);
  }


  function localConnection(f, c, redraw) {
    const chosen = Object.prototype.hasOwnProperty.call(f.mcpTools, c.id);
    const names = chosen ? f.mcpTools[c.id] : [];
    const catalogue = new Map((Array.isArray(c.tools) ? c.tools : []).map((t) => [t.name, t.description ?? '']));
    const allowed = Array.isArray(c.allowed_tools) ? c.allowed_tools : [...catalogue.keys()];
    const node = h('div', {class: 'cw-mcp-connection', 'data-connection': c.id},
      check(`Use ${c.name ?? ''}`, chosen, (on) => {
        if (on) f.mcpTools[c.id] = [];
        else delete f.mcpTools[c.id];
        redraw();
      }));
    const tools = h('div', {class: 'cw-mcp-tools'});
    const listed = [...allowed, ...names.filter((n) => !allowed.includes(n))];
    for (const name of listed) {
      let text;
      if (!allowed.includes(name)) text = `${name} — unavailable; deselect to remove`;
      else text = `${name} — ${catalogue.has(name) ? catalogue.get(name) : 'Unavailable tool — deselect to remove'}`;
      tools.append(check(text, names.includes(name), (on, box) => {
        if (!Object.prototype.hasOwnProperty.call(f.mcpTools, c.id)) {
          box.checked = false;
          return;
        }
        const list = f.mcpTools[c.id].filter((n) => n !== name);
        if (on) list.push(name);
        f.mcpTools[c.id] = list;
      }, {disabled: !chosen, 'data-tool': name}));
    }
    node.append(tools);
    return node;
  }

  function cloudTaskFields(form, f) {
    form.append(check('Allow web browsing', f.webEnabled, (on) => { f.webEnabled = on; }, {id: 'cw-task-web'}));
    form.append(check('Allow changes to shared project files', f.writeFiles, (on) => { f.writeFiles = on; },
      {id: 'cw-task-files'}));
    const box = h('fieldset', {class: 'cw-mcp'}, h('legend', {text: 'MCP tools · select explicitly for this task'}));
    const {offered, gone} = scheduledConnections(f.connectionIds);
    const toggle = (id) => (on) => {
      f.connectionIds = f.connectionIds.filter((x) => x !== id);
      if (on) f.connectionIds.push(id);
    };
    for (const c of offered) {
      box.append(check(String(c.name ?? c.id), f.connectionIds.includes(c.id), toggle(c.id), {'data-connection': c.id}));
    }
    for (const id of gone) {
      box.append(check('Unavailable connection — deselect to remove', true, toggle(id), {'data-connection': id}));
    }
    form.append(box);
  }

  function submitTask(draft) {
    const local = draft.target === 'local';
    const f = draft.form;
    if (!f.name.trim() || !f.prompt.trim() || !f.model) return fail('Enter a task name, instructions and a model.');
    let body;
    try {
      body = taskPayload(draft.target, draft.task, {...f, projectId: ws.projectId});
    } catch (err) {
      return fail(err.message);
    }
    const id = draft.task && draft.task.id;
    const path = local ? (id ? `/api/local-tasks/${enc(id)}` : '/api/local-tasks')
      : (id ? `${projectPath()}/tasks/${enc(id)}` : `${projectPath()}/tasks`);
    act(async () => {
      await request(path, {method: id ? 'PATCH' : 'POST', body});
      ws.draft = null;
    }, `Task saved for ${local ? 'local-only execution while desktop is open.' : 'cloud-only execution.'}`);
  }

  // ---- mounting -------------------------------------------------------------

  let redrawHeard = false;

  function mount(given) {
    services = given || {};
    if (!dialog) build();
    ws.accountKey = currentAccountKey();
    toolsButton();
    // The composer's Tools button follows the conversation on screen.
    if (!redrawHeard && typeof pageEvents !== 'undefined') {  // eslint-disable-line no-undef
      redrawHeard = true;
      pageEvents.on('redraw', updateToolsButton);  // eslint-disable-line no-undef
    }
    updateToolsButton();
  }

  root.QuarnelWorkspace = {
    mount,
    open,
    reset,
    syncAccount,
    selection,
    accountKey: () => ws.accountKey,
    bindSession,
    newChat,
    updateToolsButton,
    ...pure,
    // The names the page's scripts call.
    setAccountKey: () => syncAccount(),
    bindSelection: (workspace, sessionId, value, account) => bindSession(workspace, sessionId, value, account),
    forgetNewSelection: (workspace) => newChat(workspace),
  };
})(typeof window !== 'undefined' ? window : globalThis);
