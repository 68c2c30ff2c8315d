// The team workspace: the team card above the transcript and the project
// inspector on the right (Preview, Plan, Activity, Settings and the gate
// footer). The view only presents the team status that GET /api/team reads;
// the page's own decisions are which gate to offer, what a stage shows, the
// order of tasks, the approval with the gate's current value and the team
// continuation turns it starts.
//
// What the page calls:
//   init({state, api})   once, before boot (app/boot.js)
//   render()             whenever the screen is drawn (the card update)
//   setVisible(on)       the composer's mode changed to or from team
//   refresh()            read the status again (after a team-mode turn)
//   status()             the status of the open folder, or null
//   openInspector(tab)   open the inspector on "preview", "plan",
//                        "activity" or "settings"
//   closeInspector()     Escape, when no dialog is open
//   continueTeam(prompt, execute)  a team continuation (execute defaults on)
//
// Every text that comes from the API or a model is placed as text, never as
// mark-up.
(function (root) {
  'use strict';

  const doc = root.document;

  // ---- texts -----------------------------------------------------------

  const LABELS = {
    brief: 'Product brief', design: 'Design direction', spec: 'Application specification',
    release: 'Release handoff', review: 'Review', integration: 'Integration',
  };
  const STAGES = {
    discovery: ['Let’s shape your idea',
      'Start with what you want to make. We’ll work out the details together.'],
    design: ['Find the right direction', 'Your team is turning the brief into a design you can try.'],
    awaiting_design_approval: ['Your design is ready',
      'Try the preview and request changes, or approve the direction.'],
    specification: ['Turn the idea into a build plan',
      'Your team is defining behavior, edge cases, and small executable tasks.'],
    awaiting_spec_approval: ['Your build plan is ready',
      'Review the scope and checks before giving workers the go-ahead.'],
    foundation: ['Build a working foundation',
      'The team starts with one complete journey, then builds on it.'],
    implementation: ['Bring the details to life',
      'Ready tasks run on separate branches, followed by independent QA.'],
    delivery: ['Prepare your first release',
      'Review the working application and the team’s verification evidence.'],
    awaiting_release_approval: ['Your first release is ready',
      'Inspect the application and review the handoff before accepting delivery.'],
    complete: ['Your first release is complete',
      'The handoff and verification evidence are here whenever you need them.'],
  };
  const OTHER_STAGE = ['Your project', 'Continue the conversation to refine the next step.'];
  const STEPS = ['Discover', 'Design', 'Plan', 'Build'];
  const TABS = ['preview', 'plan', 'activity', 'settings'];
  const DETAIL_TITLES = {
    spec: 'Scope, behavior & edge cases', release: 'Setup, verification & limitations',
    brief: 'Users, scope & decisions',
  };
  const GATE_TEXT = {
    design: 'Approve this direction to prepare the specification. You can still refine details in chat.',
    'release:flexible': 'Accept to apply the verified source to your project. Original edits are ' +
      'checked for conflicts first. Runtime setup is described in the handoff.',
    'release:scoped': 'Accept the handoff after inspecting the working application and verification ' +
      'evidence.',
    'retry:flexible': 'Review failure evidence and preserved branches. Approval resets failed attempt ' +
      'budgets before retrying.',
    'retry:scoped': 'A retry refreshes input fingerprints and resets failed attempts. Review the ' +
      'affected files and failure evidence first.',
    'spec:flexible': 'Approve these outcomes to start the build. Ready tasks run in parallel on ' +
      'separate branches; independent QA verifies the combined result. Your project receives ' +
      'changes on release acceptance.',
    'spec:scoped': 'Approval authorizes the listed file changes and checks, then starts the workers.',
  };
  const GATE_BUTTON = {
    design: 'Approve design & continue', 'release:flexible': 'Accept & apply source',
    'release:scoped': 'Accept release', retry: 'Approve retry', spec: 'Approve plan & start build',
  };
  const APPROACH_TEXT = {
    flexible: 'Workers choose their tools and files from approved outcomes. Up to three tasks run in ' +
      'parallel on separate branches. Each attempt allows up to 100 model calls; the coordinator ' +
      'diagnoses budget stops before a bounded continuation.',
    scoped: 'Legacy Laravel workers follow approved file lists and runner checks, one task at a time. ' +
      'Switching approach requires plan reapproval.',
  };
  const CONTINUE_BUILD_PROMPT = 'Run the next batch of approved tasks.';

  // ---- rules -----------------------------------------------------------

  const list = (v) => (Array.isArray(v) ? v : []);
  const record = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const humanise = (key) => {
    const text = String(key ?? '').replace(/_/g, ' ');
    return text.charAt(0).toUpperCase() + text.slice(1);
  };
  const label = (kind) => LABELS[kind] || humanise(kind);
  const count = (n) => Number(n || 0).toLocaleString('en-US');
  const stageText = (stage) => STAGES[stage] || OTHER_STAGE;
  const failedStatus = (s) => s === 'failed' || s === 'interrupted';

  function tasksOf(status) {
    return list(status && status.artifacts).filter((a) => a && a.kind === 'task');
  }

  function runsOf(status) {
    return record(status && status.runs);
  }

  function anyRun(status, test) {
    return Object.values(runsOf(status)).some((r) => r && test(r.status));
  }

  // Which approval gate the status asks for, or "".
  function teamGate(status) {
    if (!status) return '';
    if (status.stage === 'awaiting_design_approval') return 'design';
    if (status.stage === 'awaiting_spec_approval') return 'spec';
    if (status.stage === 'awaiting_release_approval') return 'release';
    const spec = record(status.gates).spec;
    if (spec && record(status.approvals).spec === spec && anyRun(status, failedStatus)) return 'spec';
    return '';
  }

  // Whether the spec gate is offered as a retry.
  function isRetry(status, gate) {
    return gate === 'spec' && anyRun(status, failedStatus);
  }

  // The current step of the card (0 Discover … 3 Build).
  function teamPhase(stage) {
    const s = String(stage || '');
    if (s.includes('design')) return 1;
    if (s.includes('spec')) return 2;
    if (['foundation', 'implementation', 'delivery', 'awaiting_release_approval', 'complete']
      .includes(s)) return 3;
    return 0;
  }

  // Tasks in dependency order: repeatedly the first task whose depends_on
  // ids are placed or are not tasks of this list; a cycle keeps the rest in
  // their given order. dependsOn(task) gives a task's ids.
  function teamOrderTasks(tasks, dependsOn) {
    const ids = new Set(tasks.map((t) => t.id));
    const placed = new Set();
    const rest = tasks.slice();
    const out = [];
    while (rest.length) {
      const i = rest.findIndex((t) => list(dependsOn(t)).every((d) => placed.has(d) || !ids.has(d)));
      if (i < 0) {
        out.push(...rest);
        break;
      }
      const [task] = rest.splice(i, 1);
      placed.add(task.id);
      out.push(task);
    }
    return out;
  }

  // Trimmed text cut at the limit without its partial last word, with "…".
  function teamShort(text, limit = 150) {
    const t = String(text ?? '').trim();
    if (t.length <= limit) return t;
    let cut = t.slice(0, limit);
    if (!/\s/.test(t.charAt(limit))) {
      const blank = cut.search(/\s\S*$/);
      if (blank > 0) cut = cut.slice(0, blank);
    }
    return cut.replace(/\s+$/, '') + '…';
  }

  // The running app's address: {url} in its normalised form, or {error}.
  function localPreviewURL(value, pageLocation) {
    const where = pageLocation || root.location;
    let url;
    try {
      url = new URL(String(value || '').trim());
    } catch (e) {
      url = null;
    }
    const hosts = ['localhost', '127.0.0.1', '[::1]'];
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') ||
        !hosts.includes(url.hostname) || url.username || url.password) {
      return {error: 'Use an http or https URL on localhost or 127.0.0.1.'};
    }
    // Only a page served over http(s) has a port that the preview could
    // collide with; the window serves it on a scheme of its own.
    const portOf = (u) => u.port || (u.protocol === 'https:' ? '443' : '80');
    const pageUrl = where ? new URL(where.href) : null;
    if (pageUrl && (pageUrl.protocol === 'http:' || pageUrl.protocol === 'https:') &&
        portOf(url) === portOf(pageUrl)) {
      return {error: 'Use your application’s port, rather than the desktop app’s port.'};
    }
    return {url: url.href};
  }

  // ---- view state --------------------------------------------------------

  const view = {
    services: null,
    folder: undefined,      // the folder the view last showed
    status: null,
    readSeq: 0,
    renderSeq: 0,
    tab: 'preview',
    open: false,
    source: 'design',
    size: 'desktop',
    appUrl: '',
    cache: new Map(),       // folder, kind, id, hash → content
    evidenceOpened: false,
  };

  const page = () => (view.services && view.services.state) || root.state || {};
  const callApi = (path, options) => (view.services && view.services.api ? view.services.api
    : root.api)(path, options);
  const $ = (id) => doc.getElementById(id);
  const q = (sel, scope) => (scope || doc).querySelector(sel);
  const errText = (err) => (err && err.message ? err.message : String(err));
  const announce = (text) => (typeof root.announce === 'function' ? root.announce(text) : undefined);
  const qs = (values) => '?' + Object.entries(values)
    .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(v ?? '')).join('&');

  // A path that wraps only after its separators (never inside a name or a
  // number): its parts with a line-break chance after each "/".
  function pathPieces(path) {
    const out = [];
    for (const part of String(path).split(/(?<=\/)/)) out.push(part, doc.createElement('wbr'));
    out.pop();
    return out;
  }

  // A small element builder: attributes, then children (strings as text).
  function h(tag, attrs, ...children) {
    const node = doc.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat(Infinity)) {
      if (child === null || child === undefined || child === false) continue;
      node.append(typeof child === 'string' ? doc.createTextNode(child) : child);
    }
    return node;
  }

  function disclosure(title, ...body) {
    return h('details', {class: 'team-disclosure'}, h('summary', {text: title}), ...body);
  }

  // Whether a turn of the folder runs.
  function folderRuns(folder) {
    const runs = page().runs;
    if (!runs || !folder) return false;
    for (const run of runs.values()) if (run.workspace === folder) return true;
    return false;
  }

  function modeOf(status) {
    return status && status.execution_mode === 'flexible' ? 'flexible' : 'scoped';
  }

  // ---- artifact contents -------------------------------------------------

  const cacheKey = (folder, a) => [folder, a.kind, a.id, a.hash].join('\u0000');

  // The content of an artifact, asked once per folder, kind, id and hash; a
  // failed request is not kept.
  function content(folder, artifact) {
    const key = cacheKey(folder, artifact);
    if (!view.cache.has(key)) {
      const pending = callApi('/api/team/artifact' +
        qs({workspace: folder, kind: artifact.kind, id: artifact.id}));
      view.cache.set(key, pending);
      pending.catch(() => {
        if (view.cache.get(key) === pending) view.cache.delete(key);
      });
    }
    return view.cache.get(key);
  }

  function evictCache(folder, status) {
    const keep = new Set(list(status.artifacts).map((a) => cacheKey(folder, a)));
    for (const key of [...view.cache.keys()]) if (!keep.has(key)) view.cache.delete(key);
  }

  // ---- mark-up of the card and the inspector ----------------------------

  function mount() {
    const card = $('team-card');
    if (card && !q('.team-card-head', card)) {
      card.append(
        h('div', {class: 'team-card-head'},
          h('span', {class: 'team-eyebrow'}, 'DEVUVOVIDU TEAM ', h('span', {class: 'team-badge', text: 'BETA'})),
          h('button', {type: 'button', id: 'team-open', class: 'team-open', 'aria-controls': 'inspector',
            'aria-expanded': 'false', onclick: () => (view.open ? closeInspector() : openInspector(view.tab))},
          'Open workspace ', h('span', {'aria-hidden': 'true', text: '→'}))),
        h('h2', {id: 'team-title', class: 'team-title'}),
        h('p', {id: 'team-description', class: 'team-description'}),
        h('div', {id: 'team-action', class: 'team-action'}),
        h('ol', {id: 'team-steps', class: 'team-steps'}),
        h('p', {id: 'team-progress', class: 'team-progress'}),
        h('p', {id: 'team-notice', class: 'team-notice', role: 'alert', hidden: true}));
    }
    const inspector = $('inspector');
    if (inspector && !q('.inspector-head', inspector)) {
      inspector.setAttribute('aria-label', 'Project workspace');
      const tabs = TABS.map((tab) => h('button', {
        type: 'button', role: 'tab', id: 'team-tab-' + tab, class: 'team-tab', 'data-tab': tab,
        'aria-controls': 'team-pane-' + tab, 'aria-selected': 'false', tabindex: '-1',
        'aria-label': tab === 'settings' ? 'Project settings' : null,
        title: tab === 'settings' ? 'Project settings' : null,
        text: tab === 'settings' ? '⚙' : humanise(tab),
      }));
      const panes = TABS.map((tab) => h('section', {
        role: 'tabpanel', id: 'team-pane-' + tab, class: 'team-pane', 'data-pane': tab,
        'aria-labelledby': 'team-tab-' + tab, hidden: true,
      }));
      inspector.append(
        h('header', {class: 'inspector-head'},
          h('div', {}, h('div', {class: 'team-eyebrow', text: 'PROJECT WORKSPACE'}),
            h('h2', {id: 'inspector-title', class: 'inspector-title', text: 'Your project'})),
          h('button', {type: 'button', id: 'inspector-close', class: 'icon-button', title: 'Close workspace',
            'aria-label': 'Close workspace', text: '×', onclick: () => closeInspector()})),
        h('div', {role: 'tablist', class: 'team-tabs', 'aria-label': 'Project workspace'}, tabs),
        h('div', {class: 'team-panes'}, panes),
        h('footer', {id: 'team-gate', class: 'team-gate', hidden: true},
          h('p', {id: 'team-gate-text', class: 'team-gate-text'}),
          h('button', {type: 'button', id: 'team-gate-button', class: 'primary-button'})));
      q('.team-tabs', inspector).addEventListener('click', (event) => {
        const tab = event.target.closest('[data-tab]');
        if (tab) openTab(tab.dataset.tab);
      });
      q('.team-tabs', inspector).addEventListener('keydown', onTabKey);
      buildPreviewPane($('team-pane-preview'));
    }
  }

  function onTabKey(event) {
    const i = TABS.indexOf(view.tab);
    let next = null;
    if (event.key === 'ArrowRight') next = TABS[(i + 1) % TABS.length];
    else if (event.key === 'ArrowLeft') next = TABS[(i + TABS.length - 1) % TABS.length];
    else if (event.key === 'Home') next = TABS[0];
    else if (event.key === 'End') next = TABS[TABS.length - 1];
    if (!next) return;
    event.preventDefault();
    openTab(next);
    $('team-tab-' + next).focus();
  }

  function buildPreviewPane(pane) {
    const source = h('div', {class: 'segmented', role: 'group', 'aria-label': 'Preview source'},
      h('button', {type: 'button', 'data-source': 'design', 'aria-pressed': 'true', text: 'Design'}),
      h('button', {type: 'button', 'data-source': 'app', 'aria-pressed': 'false', text: 'Running app'}));
    const size = h('div', {class: 'segmented', role: 'group', 'aria-label': 'Preview size'},
      h('button', {type: 'button', 'data-size': 'desktop', 'aria-pressed': 'true', text: 'Desktop'}),
      h('button', {type: 'button', 'data-size': 'mobile', 'aria-pressed': 'false', text: 'Mobile'}));
    const form = h('form', {id: 'team-app-form', class: 'team-app-form', hidden: true, novalidate: true},
      h('label', {for: 'team-app-url', text: 'Local app URL'}),
      h('div', {class: 'team-app-row'},
        h('input', {id: 'team-app-url', type: 'text', placeholder: 'http://127.0.0.1:8000',
          autocomplete: 'off', spellcheck: 'false'}),
        h('button', {type: 'submit', class: 'secondary-button', text: 'Preview'})),
      h('p', {id: 'team-app-hint', class: 'team-hint',
        text: 'Start your app’s development server, then enter its local URL.'}));
    pane.append(
      h('div', {class: 'team-preview-controls'}, source, size,
        h('button', {type: 'button', id: 'team-reload', class: 'chip-button', text: 'Reload'})),
      form,
      h('div', {id: 'team-frame', class: 'team-frame'}),
      h('div', {id: 'team-notes', class: 'team-notes'}));
    source.addEventListener('click', (event) => {
      const b = event.target.closest('[data-source]');
      if (!b) return;
      view.source = b.dataset.source;
      syncPreviewControls();
      renderTeamView();
    });
    size.addEventListener('click', (event) => {
      const b = event.target.closest('[data-size]');
      if (!b) return;
      view.size = b.dataset.size;
      syncPreviewControls();
    });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const hint = $('team-app-hint');
      const answer = localPreviewURL($('team-app-url').value);
      if (answer.error) {
        hint.textContent = answer.error;
        hint.classList.add('is-error');
        return;
      }
      view.appUrl = answer.url;
      $('team-app-url').value = answer.url;
      hint.textContent = 'Previewing ' + answer.url;
      hint.classList.remove('is-error');
      renderTeamView();
    });
    $('team-reload').addEventListener('click', () => {
      const frame = q('iframe', $('team-frame'));
      if (frame) frame.src = frame.dataset.address;
    });
  }

  function syncPreviewControls() {
    doc.querySelectorAll('#team-pane-preview [data-source]').forEach((b) =>
      b.setAttribute('aria-pressed', String(b.dataset.source === view.source)));
    doc.querySelectorAll('#team-pane-preview [data-size]').forEach((b) =>
      b.setAttribute('aria-pressed', String(b.dataset.size === view.size)));
    const form = $('team-app-form');
    if (form) form.hidden = view.source !== 'app';
    const frame = $('team-frame');
    if (frame) frame.classList.toggle('is-mobile', view.size === 'mobile');
  }

  // ---- the card ----------------------------------------------------------

  function emptyState(title, text) {
    return h('div', {class: 'team-empty'}, h('h3', {text: title}), h('p', {text: text}));
  }

  // Forgets what belongs to the folder the view showed last.
  function resetForFolder() {
    view.status = null;
    view.appUrl = '';
    view.source = 'design';
    view.cache.clear();
    view.readSeq += 1;
    view.renderSeq += 1;
    if ($('team-app-url')) {
      $('team-app-url').value = '';
      $('team-app-hint').textContent = 'Start your app’s development server, then enter its local URL.';
      $('team-app-hint').classList.remove('is-error');
    }
    syncPreviewControls();
    for (const id of ['team-frame', 'team-notes', 'team-pane-plan', 'team-pane-activity', 'team-action',
      'team-steps', 'team-progress']) {
      if ($(id)) $(id).replaceChildren();
    }
    const settings = $('team-pane-settings');
    if (settings) settings.replaceChildren();
    hideGate();
    setCardText('Your project', 'Loading the next step…');
    setNotice('');
  }

  function setCardText(title, description) {
    if ($('team-title')) $('team-title').textContent = title;
    if ($('team-description')) $('team-description').textContent = description;
  }

  // `note` draws the text as something to know rather than a failure.
  function setNotice(text, note = false) {
    const notice = $('team-notice');
    if (!notice) return;
    notice.textContent = text || '';
    notice.hidden = !text;
    notice.classList.toggle('team-notice-note', !!text && note);
  }

  // A release refused because the one before it was cut off and undone: the
  // undo did what it should (the project is as it was, the person's edits
  // and the kept originals named), so its words are not a failure.
  const UNDONE_RELEASE = 'A release was cut off while it was being applied and has been undone';
  const isUndoneRelease = (gate, text) => gate === 'release' && String(text).startsWith(UNDONE_RELEASE);

  // The card update, on every render of the page (`syncTeamPanel`).
  function render() {
    mount();
    const s = page();
    const card = $('team-card');
    if (card) card.hidden = !s.teamMode;
    if (s.workspace !== view.folder) {
      view.folder = s.workspace;
      resetForFolder();
      if (s.teamMode) refreshTeam();
    } else if (view.status) {
      drawCard();
      syncBusy();
    }
    const inspector = $('inspector');
    const shown = !!(s.teamMode && view.open);
    if (inspector) inspector.hidden = !shown;
    if ($('team-open')) $('team-open').setAttribute('aria-expanded', String(shown));
    if ($('inspector-title')) {
      $('inspector-title').textContent = s.workspaceName ||
        (s.workspace ? String(s.workspace).replace(/\/+$/, '').split('/').pop() : '') || 'Your project';
    }
  }

  function drawCard() {
    const s = page();
    const status = view.status;
    const action = $('team-action');
    const steps = $('team-steps');
    const progress = $('team-progress');
    if (!action) return;
    if (!s.workspace || !s.teamMode || !status) {
      if (!s.workspace || !s.teamMode) {
        setCardText('Choose a project to begin', 'Open a folder, then describe what you want to build.');
        action.replaceChildren();
        steps.replaceChildren();
        progress.replaceChildren();
      }
      return;
    }
    const tasks = tasksOf(status);
    const runs = runsOf(status);
    const paused = tasks.some((t) => runs[t.id] && runs[t.id].status === 'paused');
    const failed = tasks.some((t) => runs[t.id] && failedStatus(runs[t.id].status));
    if (paused) {
      setCardText('Paused · quota',
        'Branches, setup and checks are saved. Resume when allowance is available.');
    } else if (failed) {
      setCardText('A task needs your attention',
        'Review what happened before approving a retry. Completed work is preserved.');
    } else {
      setCardText(...stageText(status.stage));
    }
    const phase = teamPhase(status.stage);
    const complete = status.stage === 'complete';
    steps.replaceChildren(...STEPS.map((name, i) => {
      const done = complete || i < phase;
      const current = !complete && i === phase;
      return h('li', {class: 'team-step' + (done ? ' is-done' : '') + (current ? ' is-current' : ''),
        'aria-current': current ? 'step' : null, 'data-state': done ? 'done' : current ? 'current' : 'later'},
      h('span', {class: 'team-step-mark', text: done ? '✓' : String(i + 1)}), h('span', {text: name}));
    }));
    if (tasks.length) {
      const passed = tasks.filter((t) => runs[t.id] && runs[t.id].status === 'passed').length;
      const running = Object.values(runs).filter((r) => r && (r.status === 'running' ||
        r.status === 'checking')).length;
      progress.textContent = passed + ' of ' + tasks.length + ' tasks verified' +
        (running ? ' · ' + running + ' running' : '');
    } else {
      progress.textContent = 'Any stack · guided from idea to release';
    }
    action.replaceChildren(...cardAction(status, tasks, paused, failed));
  }

  function cardAction(status, tasks, paused, failed) {
    const folder = page().workspace;
    const gate = teamGate(status);
    const primary = (text, run) => h('button', {type: 'button', class: 'primary-button team-action-button',
      text, onclick: run});
    const secondary = (text, run) => h('button', {type: 'button',
      class: 'secondary-button team-action-button', text, onclick: run});
    if (gate === 'design') return [primary('Review design', () => openInspector('preview'))];
    if (gate === 'release') return [primary('Review release', () => openInspector('plan'))];
    if (gate === 'spec') {
      return [primary(failed ? 'Review & retry' : 'Review build plan', () => openInspector('plan'))];
    }
    if (list(status.ready).length && !folderRuns(folder)) {
      if (paused) {
        return [primary('Resume build', (event) => {
          const resume = root.TurnClient && root.TurnClient.resumeQuotaTurn;
          if (resume) resume({pause: {teamMode: true, teamExecute: true}}, event.currentTarget);
        })];
      }
      return [primary('Continue build', () => continueTeam(CONTINUE_BUILD_PROMPT, true))];
    }
    if (tasks.length) {
      return status.stage === 'complete' ? [secondary('View handoff', () => openInspector('plan'))]
        : [secondary('View progress', () => openInspector('activity'))];
    }
    return [];
  }

  // Controls that a running turn of the folder disables.
  function syncBusy() {
    const busy = folderRuns(page().workspace);
    const approach = $('team-approach');
    if (approach) approach.disabled = busy;
    const button = $('team-gate-button');
    if (button && !$('team-gate').hidden && !button.dataset.sending) {
      button.disabled = busy || (button.dataset.gate !== 'design' && list(view.status &&
        view.status.errors).length > 0);
    }
  }

  // ---- reading the status (`refreshTeam`) -------------------------------

  async function refreshTeam() {
    mount();
    const s = page();
    if (!s.workspace || !s.teamMode) {
      setCardText('Choose a project to begin', 'Open a folder, then describe what you want to build.');
      for (const id of ['team-action', 'team-steps', 'team-progress']) if ($(id)) $(id).replaceChildren();
      return;
    }
    const seq = ++view.readSeq;
    const folder = s.workspace;
    let status;
    try {
      status = await callApi('/api/team' + qs({workspace: folder}));
    } catch (err) {
      if (seq === view.readSeq && page().workspace === folder && page().teamMode) {
        setNotice('Could not load project: ' + errText(err));
      }
      return;
    }
    if (seq !== view.readSeq || page().workspace !== folder || !page().teamMode) return;
    view.status = status;
    setNotice('');
    drawCard();
    drawSettings();
    evictCache(folder, status);
    const messages = page().messages;
    if ((!messages || !messages.length) && root.Transcript && root.Transcript.renderTranscript) {
      root.Transcript.renderTranscript();
    }
    if (view.open) renderTeamView();
  }

  // ---- the inspector -----------------------------------------------------

  function openInspector(tab) {
    mount();
    view.open = true;
    render();
    openTab(TABS.includes(tab) ? tab : view.tab);
  }

  function closeInspector() {
    if (!view.open) return;
    view.open = false;
    view.renderSeq += 1;
    render();
    if ($('team-open')) $('team-open').focus();
  }

  function openTab(tab) {
    view.tab = tab;
    for (const t of TABS) {
      const button = $('team-tab-' + t);
      if (!button) continue;
      button.setAttribute('aria-selected', String(t === tab));
      button.tabIndex = t === tab ? 0 : -1;
      $('team-pane-' + t).hidden = t !== tab;
    }
    renderTeamView();
  }

  function hideGate() {
    const gate = $('team-gate');
    if (gate) gate.hidden = true;
  }

  // Draws the open tab (`renderTeamView`).
  async function renderTeamView() {
    hideGate();
    const s = page();
    const status = view.status;
    if (!status || !view.open || !s.teamMode) return;
    const token = ++view.renderSeq;
    const folder = s.workspace;
    const tab = view.tab;
    const valid = () => token === view.renderSeq && page().workspace === folder && view.open &&
      view.tab === tab && page().teamMode;
    try {
      if (tab === 'preview') await drawPreview(status, folder, valid);
      else if (tab === 'plan') await drawPlan(status, folder, valid);
      else if (tab === 'activity') await drawActivity(status, folder, valid);
      else drawSettings();
    } catch (err) {
      if (!valid()) return;
      hideGate();
      if (tab === 'preview') {
        $('team-frame').replaceChildren(emptyState('Preview unavailable', errText(err)));
        $('team-notes').replaceChildren();
      } else {
        $('team-pane-' + tab).replaceChildren(emptyState('Could not load this view', errText(err)));
      }
    }
  }

  // The address a running app's frame loads. The page's frame policy cannot
  // name [::1] (a policy's host has no form for an IPv6 address), so an app
  // on [::1] is framed as localhost, the same loopback host.
  function frameAddress(address) {
    const url = new URL(address);
    if (url.hostname !== '[::1]') return address;
    url.hostname = 'localhost';
    return url.href;
  }

  // A frame on the address, kept when it already shows that address. The
  // window lets a page's frame load a loopback address only while the
  // page's one frame is named "running-app", so only the running app's frame
  // has that name; the design preview never does.
  function showFrame(address, title, sandbox, name) {
    const holder = $('team-frame');
    const old = q('iframe', holder);
    if (old && old.dataset.address === address && old.title === title) return;
    const frame = h('iframe', {title, sandbox, name, src: address, 'data-address': address});
    holder.replaceChildren(frame);
  }

  // The line the running app's notes add when the window's way to the
  // server the team's commands started on that port stood down.
  const FORWARD_LINES = {
    held_elsewhere: (port) => 'Another program on this computer listens on port ' + port +
      ', so this frame shows that program, not the server the team’s commands started.',
    not_allowed: (port) => 'This system does not let the desktop app listen on port ' + port +
      ', so this frame cannot show the server the team’s commands started there.',
  };

  // Asks the server whether the frame's address reaches the commands'
  // server (GET /api/team/app) and adds the line when it does not. Only a
  // plain http address is led to the commands' server at all.
  async function drawForwardLine(address, valid) {
    const url = new URL(address);
    if (url.protocol !== 'http:') return;
    const port = url.port || '80';
    let answer;
    try {
      answer = await callApi('/api/team/app' + qs({port}));
    } catch (err) {
      return;  // the notes stay as they are
    }
    if (!valid() || view.source !== 'app' || view.appUrl !== address) return;
    const line = FORWARD_LINES[answer && answer.notForwarded];
    const old = $('team-app-forward');
    if (old) old.remove();
    if (line) $('team-notes').append(h('p', {id: 'team-app-forward', class: 'team-line', text: line(port)}));
  }

  async function drawPreview(status, folder, valid) {
    const notes = $('team-notes');
    if (view.source === 'app') {
      if (!view.appUrl) {
        $('team-frame').replaceChildren(emptyState('See the working application',
          'Start the development server and enter its local URL above.'));
        notes.replaceChildren();
        return;
      }
      const address = view.appUrl;
      showFrame(frameAddress(address), 'Running application',
        'allow-scripts allow-forms allow-same-origin allow-modals', 'running-app');
      notes.replaceChildren(h('h3', {text: 'Running application'}),
        h('p', {text: 'This is your local app. Changes here affect its data. If embedding is blocked, ' +
          'open its URL in your browser.'}));
      await drawForwardLine(address, valid);
      return;
    }
    const designs = list(status.artifacts).filter((a) => a && a.kind === 'design');
    const design = designs[designs.length - 1];
    if (!design) {
      $('team-frame').replaceChildren(emptyState('A direction before the details',
        'Your design preview will appear here after discovery. Share any inspiration in the conversation.'));
      notes.replaceChildren();
      return;
    }
    const data = await content(folder, design);
    if (!valid()) return;
    const address = '/api/team/preview' + qs({workspace: folder, kind: 'design', id: design.id, v: design.hash});
    showFrame(address, 'Design preview', 'allow-scripts');
    const summary = typeof record(data).summary === 'string' && data.summary ? data.summary : design.summary;
    notes.replaceChildren(h('h3', {text: 'Design direction'}), h('p', {text: summary || ''}),
      h('p', {class: 'team-muted',
        text: 'This is the proposed design. Request changes in the conversation before approving.'}),
      disclosure('Design notes & states', artifactDocument(design, data)));
    renderTeamGate('design', status, folder, valid);
  }

  async function loadAll(folder, artifacts) {
    return Promise.all(artifacts.map((a) => content(folder, a)));
  }

  function taskContents(tasks, contents) {
    const byId = new Map();
    tasks.forEach((t, i) => byId.set(t.id, record(contents[i])));
    return byId;
  }

  async function drawPlan(status, folder, valid) {
    const pane = $('team-pane-plan');
    if (!pane.childNodes.length) {
      pane.replaceChildren(emptyState('Loading your plan',
        'Preparing the scope, task steps, and checks for review.'));
    }
    const wanted = list(status.artifacts).filter((a) => a &&
      ['brief', 'spec', 'release', 'review', 'integration', 'task'].includes(a.kind));
    const loaded = await loadAll(folder, wanted);
    if (!valid()) return;
    const of = (kind) => wanted.map((a, i) => [a, loaded[i]]).filter(([a]) => a.kind === kind);
    if (!wanted.length) {
      pane.replaceChildren(emptyState('Start with the idea',
        'The brief, scope, and build plan will take shape as you answer a few questions.'));
    } else {
      const parts = [];
      if (status.stage === 'complete' && status.execution && status.execution.applied_commit) {
        parts.push(h('p', {id: 'team-released', class: 'team-line', text: 'The released files are in ' +
          'your project folder and left uncommitted: review them and commit them yourself when ready.'}));
      }
      for (const kind of ['release', 'brief', 'spec']) {
        for (const [a, c] of of(kind)) parts.push(artifactDocument(a, c));
      }
      const tasks = of('task').map(([a]) => a);
      if (tasks.length) {
        parts.push(h('h3', {class: 'team-heading', text: 'A build in small steps'}),
          h('p', {class: 'team-muted', text: 'Each task has a defined scope, acceptance criteria, and checks. ' +
            'Expand a step to review it.'}),
          taskRows(status, tasks, taskContents(tasks, of('task').map(([, c]) => c))));
      }
      for (const [a, c] of [...of('review'), ...of('integration')]) {
        const summary = typeof record(c).summary === 'string' && c.summary ? c.summary : a.summary;
        parts.push(disclosure(teamShort(summary || label(a.kind)), artifactDocument(a, c)));
      }
      const errors = list(status.errors);
      if (errors.length) {
        parts.push(h('div', {class: 'team-doc team-errors'}, h('h3', {text: 'Resolve before continuing'}),
          h('ul', {}, errors.map((e) => h('li', {text: String(e)})))));
      }
      pane.replaceChildren(...parts);
    }
    const hasRelease = of('release').length > 0;
    renderTeamGate(hasRelease && teamGate(status) === 'release' ? 'release' : 'spec', status, folder, valid);
  }

  async function drawActivity(status, folder, valid) {
    const pane = $('team-pane-activity');
    const tasks = tasksOf(status);
    const loaded = await loadAll(folder, tasks);
    if (!valid()) return;
    const parts = [h('h3', {class: 'team-heading', text: 'Build activity'}),
      h('p', {class: 'team-muted', text: 'Runner checks and independent reviews are recorded with each task.'})];
    if (!tasks.length) {
      parts.push(emptyState('No workers started yet',
        'Your team will begin implementation after you approve the design and build plan.'));
    } else {
      parts.push(taskRows(status, tasks, taskContents(tasks, loaded)));
    }
    const evidence = list(status.artifacts).filter((a) => a && a.kind === 'evidence');
    if (evidence.length) {
      const body = h('div', {class: 'team-evidence'});
      const details = disclosure('Research & sources · ' + evidence.length, body);
      let loading = false;
      details.addEventListener('toggle', async () => {
        if (!details.open || loading || body.dataset.loaded) return;
        loading = true;
        body.replaceChildren(h('p', {class: 'team-muted', text: 'Loading…'}));
        try {
          const docs = await loadAll(folder, evidence);
          body.replaceChildren(...evidence.map((a, i) => artifactDocument(a, docs[i])));
          body.dataset.loaded = '1';
        } catch (err) {
          body.replaceChildren(h('p', {class: 'team-error', text: errText(err)}));
        } finally {
          loading = false;
        }
      });
      parts.push(details);
    }
    // Drawn again while a wave runs: the task rows the user opened stay
    // open.
    const opened = new Set(Array.from(pane.querySelectorAll('.team-task[data-task] > details[open]'))
      .map((d) => d.parentElement.dataset.task));
    pane.replaceChildren(...parts);
    for (const row of pane.querySelectorAll('.team-task[data-task]')) {
      if (opened.has(row.dataset.task)) row.querySelector(':scope > details').open = true;
    }
  }

  // ---- the gate footer (`renderTeamGate`) --------------------------------

  function renderTeamGate(want, status, folder, valid) {
    const gate = teamGate(status);
    if (gate !== want || !valid()) return;
    const mode = modeOf(status);
    const retry = isRetry(status, gate);
    const key = retry ? 'retry' : gate;
    const footer = $('team-gate');
    const button = $('team-gate-button');
    const text = GATE_TEXT[key === 'design' ? key : key + ':' + mode];
    // A release apply that was cut off (a crash, a kill) says what became of
    // it before the usual words.
    const notice = gate === 'release' && typeof status.apply_notice === 'string' ? status.apply_notice : '';
    $('team-gate-text').textContent = notice ? notice + ' ' + text : text;
    button.textContent = GATE_BUTTON[key] || GATE_BUTTON[key + ':' + mode];
    button.dataset.gate = gate;
    delete button.dataset.sending;
    button.disabled = folderRuns(folder) || (gate !== 'design' && list(status.errors).length > 0);
    button.onclick = () => approve(gate, status, folder, valid, button);
    footer.hidden = false;
  }

  async function approve(gate, status, folder, valid, button) {
    if (status !== view.status || !valid()) return;
    button.disabled = true;
    button.dataset.sending = '1';
    try {
      await callApi('/api/team/approve', {method: 'POST',
        body: {workspace: folder, gate, expected: record(status.gates)[gate]}});
    } catch (err) {
      delete button.dataset.sending;
      button.disabled = false;
      // A stale gate (409: the plan changed since it was shown) is read
      // again, so that the footer offers what can be approved now; the
      // refusal stays in the notice.
      if (err && err.status === 409 && page().workspace === folder) await refreshTeam();
      if (page().workspace === folder) setNotice(errText(err), isUndoneRelease(gate, errText(err)));
      return;
    }
    delete button.dataset.sending;
    announce('Approved ' + gate + '.');
    const reading = refreshTeam();
    if (gate === 'design' || gate === 'spec') {
      continueTeam(root.TeamPrompts.continuationPrompt(gate), gate === 'spec');
    }
    await reading;
  }

  // ---- team continuation (`teamContinuation`) ----------------------------

  function continueTeam(prompt, execute = true) {
    const s = page();
    if (!s.workspace || !root.TurnClient) return undefined;
    return root.TurnClient.startPrompt({
      workspace: s.workspace, sessionId: s.sessionId, messages: s.messages, prompt, followUps: [],
      planMode: false, autoMode: true, teamMode: true, teamExecute: !!execute,
      workerModel: s.teamWorkerModel || '', effort: s.effort, model: s.model, webSearch: s.webSearch,
      written: true,
    });
  }

  // ---- artifacts and tasks -----------------------------------------------

  function valueNode(value, depth) {
    if (value === null || value === undefined || value === '') return h('span', {text: '—'});
    if (Array.isArray(value)) {
      if (!value.length) return h('span', {text: 'None'});
      if (depth >= 4) return h('pre', {class: 'team-json', text: JSON.stringify(value, null, 2)});
      return h('ul', {}, value.map((v) => h('li', {}, valueNode(v, depth + 1))));
    }
    if (typeof value === 'object') {
      if (depth >= 4) return h('pre', {class: 'team-json', text: JSON.stringify(value, null, 2)});
      const rows = Object.entries(value).filter(([k]) => k !== 'prototype_html' && k !== 'content_hash');
      return h('dl', {}, rows.map(([k, v]) => [h('dt', {text: humanise(k)}),
        h('dd', {}, valueNode(v, depth + 1))]));
    }
    return h('span', {text: String(value)});
  }

  // The document of an artifact: its card, its fields and the saved JSON.
  function artifactDocument(artifact, data) {
    const c = record(data);
    const summary = typeof c.summary === 'string' && c.summary ? c.summary : artifact.summary || '';
    const fields = [];
    if (summary.length > 220) fields.push(h('p', {class: 'team-summary', text: summary}));
    for (const [key, value] of Object.entries(c)) {
      if (['summary', 'prototype_html', 'content', 'content_hash'].includes(key)) continue;
      if (Array.isArray(value) && !value.length) continue;
      fields.push(h('section', {class: 'team-field'}, h('h4', {text: humanise(key)}), valueNode(value, 1)));
    }
    const saved = Object.assign({}, c);
    delete saved.prototype_html;
    const node = h('article', {class: 'team-doc', 'data-kind': artifact.kind, 'data-id': artifact.id},
      h('div', {class: 'team-doc-label', text: label(artifact.kind)}),
      h('h3', {class: 'team-doc-title', text: teamShort(summary, 220)}));
    if (artifact.kind === 'task') node.append(...fields);
    else if (fields.length) node.append(disclosure(DETAIL_TITLES[artifact.kind] || 'Read details', ...fields));
    node.append(disclosure('Saved brief (JSON)', h('pre', {class: 'team-json', text: JSON.stringify(saved, null, 2)})));
    return node;
  }

  function taskRows(status, tasks, contents) {
    const ordered = teamOrderTasks(tasks, (t) => record(contents.get(t.id)).depends_on);
    return h('ol', {class: 'team-tasks'}, ordered.map((task, i) => taskRow(status, task,
      contents.get(task.id), i + 1)));
  }

  function usageLine(u) {
    const input = Number(u.input_tokens || 0);
    const cached = Number(u.cached_input_tokens || 0);
    const share = input > 0 ? Math.round((cached / input) * 100) : 0;
    return count(input) + ' input · ' + count(u.output_tokens) + ' output tokens · ' + count(cached) +
      ' cached (' + share + '%) · ' + count(u.calls) + ' model calls';
  }

  function taskRow(status, task, data, position) {
    const c = record(data);
    const run = runsOf(status)[task.id];
    const result = run && run.status ? run.status : list(status.ready).includes(task.id) ? 'ready' : 'pending';
    const dot = result === 'passed' ? '✓' : failedStatus(result) ? '!' : '·';
    const summary = typeof c.summary === 'string' && c.summary ? c.summary : task.summary || task.id;
    const how = modeOf(status) === 'flexible' ? (c.serial ? 'runs alone' : 'parallel when ready')
      : list(c.write).length + ' files';
    const failure = lastFailedCheck(run);
    const body = failure ? [failedCheckNode(failure)] : [];
    body.push(artifactDocument(task, c));
    if (run) {
      if (run.branch) {
        body.push(h('p', {class: 'team-line', text: 'Branch: ' + run.branch +
          (run.merged ? ' · merged into build' : ' · preserved')}));
      }
      if (run.workspace) body.push(h('p', {class: 'team-line', text: 'Working folder: .quarnel/team/' + run.workspace}));
      if (list(run.qa_test_files).length) {
        body.push(h('p', {class: 'team-line', text: 'QA regression tests: ' + run.qa_test_files.join(', ')}));
      }
      if (run.repair_from) body.push(h('p', {class: 'team-line', text: 'Repair requested by QA: ' + run.repair_from}));
      if (run.qa_repair_rounds) {
        body.push(h('p', {class: 'team-line', text: 'QA repair rounds: ' + run.qa_repair_rounds + ' of 3'}));
      }
      const recoveries = [...list(run.recovery_trail), ...(run.recovery ? [run.recovery] : [])];
      if (recoveries.length) {
        body.push(disclosure('Coordinator recovery · ' + recoveries.length +
          (recoveries.length === 1 ? ' diagnosis' : ' diagnoses'), recoveries.map(recoveryNode)));
      }
      if (run.step_limit) {
        body.push(h('p', {class: 'team-line', text: 'Attempt ' + (run.attempts || 0) + ' · ' +
          (run.steps_used || 0) + ' of ' + run.step_limit + ' model calls'}));
      }
      const checks = list(run.checks);
      let lastFinal = -1;
      checks.forEach((ch, i) => {
        if (ch && ch.final && ch.passed) lastFinal = i;
      });
      checks.forEach((ch, i) => {
        const check = record(ch);
        const prefix = !check.passed && i < lastFinal ? 'Earlier failed attempt · '
          : check.final ? 'Final verification · ' : '';
        body.push(h('div', {class: 'team-check', 'data-passed': String(!!check.passed)},
          h('span', {class: 'team-dot', text: check.passed ? '✓' : '!'}),
          disclosure(prefix + (check.command || ''), h('pre', {class: 'team-json',
            text: check.output || 'No output.'}), check.log ? h('p', {class: 'team-line',
            text: 'Saved log: ' + check.log}) : null)));
      });
      if (run.usage) body.push(h('p', {class: 'team-line team-usage', text: usageLine(record(run.usage))}));
      if (run.output) body.push(disclosure('Worker report', h('pre', {class: 'team-json', text: String(run.output)})));
    }
    return h('li', {class: 'team-task', 'data-task': task.id, 'data-result': result},
      h('details', {class: 'team-disclosure'},
        h('summary', {},
          h('span', {class: 'team-dot', text: dot}),
          h('span', {class: 'team-task-text'},
            h('span', {class: 'team-task-title', text: teamShort(summary, 120)}),
            h('span', {class: 'team-task-line', text: position + '. ' + humanise(result) + ' · ' +
              (c.role || 'worker') + ' · ' + how}))),
        body));
  }

  // Why a failed run was refused: its last failed verify call (one the
  // verification rules refused records no check, so its reason is only
  // among the run's recent actions), else its last failed check. An
  // interrupted run names none: the check a Stop ended did not fail.
  function lastFailedCheck(run) {
    if (!run || run.status !== 'failed') return null;
    const actions = list(run.recent_actions);
    for (let i = actions.length - 1; i >= 0; i--) {
      const a = record(actions[i]);
      if (a.tool === 'verify' && a.failed) return {command: String(a.target || ''), reason: String(a.output || '')};
    }
    const checks = list(run.checks);
    for (let i = checks.length - 1; i >= 0; i--) {
      const ch = record(checks[i]);
      if (!ch.passed) return {command: String(ch.command || ''), reason: String(ch.output || '')};
    }
    return null;
  }

  function failedCheckNode(failure) {
    return h('div', {class: 'team-failure', role: 'note'},
      h('strong', {text: 'Last failed check'}),
      failure.command ? h('code', {class: 'team-failure-command', text: failure.command}) : null,
      h('pre', {class: 'team-json', text: failure.reason || 'No output.'}));
  }

  function recoveryNode(recovery) {
    const r = record(recovery);
    const plan = record(r.plan);
    const u = record(r.usage);
    return h('div', {class: 'team-recovery'},
      h('strong', {text: plan.action === 'continue' ? 'Continue preserved work' : 'Needs review'}),
      plan.summary ? h('p', {text: String(plan.summary)}) : null,
      list(plan.next_steps).length ? h('ol', {}, plan.next_steps.map((s) => h('li', {text: String(s)}))) : null,
      r.usage ? h('p', {class: 'team-line', text: count(u.calls) + ' diagnostic model calls · ' +
        count(u.input_tokens) + ' input · ' + count(u.output_tokens) + ' output tokens'}) : null,
      r.archive ? h('p', {class: 'team-line', text: 'Saved diagnosis: ' + r.archive}) : null);
  }

  // ---- settings ----------------------------------------------------------

  function drawSettings() {
    const pane = $('team-pane-settings');
    const status = view.status;
    if (!pane || !status) return;
    const s = page();
    const folder = s.workspace;
    const mode = modeOf(status);
    const stored = s.teamWorkerModel || '';
    const models = list(s.models).map((m) => m && m.id).filter(Boolean);
    const worker = h('select', {id: 'team-worker-model'},
      h('option', {value: ''}, 'Same as planner'),
      models.map((id) => h('option', {value: id}, id)),
      stored && !models.includes(stored) ? h('option', {value: stored}, stored) : null);
    worker.value = stored;
    worker.addEventListener('change', () => {
      page().teamWorkerModel = worker.value;
      try {
        root.localStorage.setItem('teamWorkerModel', worker.value);
      } catch (e) {
        // Storage unavailable: the choice lives for this page only.
      }
    });
    const approach = h('select', {id: 'team-approach'},
      h('option', {value: 'flexible'}, 'Flexible · outcome focused'),
      h('option', {value: 'scoped'}, 'Scoped · legacy Laravel'));
    approach.value = mode;
    approach.disabled = folderRuns(folder);
    approach.addEventListener('change', () => changeMode(folder, approach.value));
    const execution = record(status.execution);
    const location = status.execution && execution.path
      ? [h('span', {class: 'team-path'}, 'Combined build: ',
        pathPieces(String(folder).replace(/\/+$/, '') + '/.quarnel/team/' + execution.path)),
      h('br'), h('span', {text: 'Branch: ' + (execution.branch || '')})]
      : [mode === 'flexible' ? 'Each worker gets its own branch. Merges and verification happen before ' +
        'release acceptance.' : 'Legacy workers edit the project directly after plan approval.'];
    const refField = h('input', {id: 'team-reference-path', type: 'text', autocomplete: 'off'});
    const refButton = h('button', {type: 'submit', class: 'secondary-button', text: 'Use folder'});
    const refForm = h('form', {class: 'team-reference-form', novalidate: true},
      h('label', {for: 'team-reference-path', text: 'Design folder'}), refField, refButton);
    refForm.addEventListener('submit', (event) => {
      event.preventDefault();
      addReference(folder, refField, refButton);
    });
    const errors = list(status.errors);
    pane.replaceChildren(
      h('div', {class: 'team-eyebrow', text: 'YOUR TEAM'}),
      h('h3', {text: 'Execution preferences'}),
      h('label', {for: 'team-worker-model', text: 'Worker model'}), worker,
      h('p', {class: 'team-muted', text: 'Keep the planner model in the chat controls. Choose a different ' +
        'model here for implementation and QA.'}),
      h('label', {for: 'team-approach', text: 'Worker approach'}), approach,
      h('p', {class: 'team-muted', text: APPROACH_TEXT[mode]}),
      h('p', {id: 'team-build-location', class: 'team-line'}, location),
      h('div', {class: 'team-eyebrow', text: 'OPTIONAL'}),
      h('h3', {text: 'Design inspiration'}),
      h('p', {class: 'team-muted', text: 'Have an existing design? Share a link or folder path in chat. ' +
        'We can use its style as a starting point.'}),
      disclosure('Add a folder manually', refForm),
      h('ul', {id: 'team-references', class: 'team-references'},
        Object.entries(record(status.references)).map(([id, p]) => h('li', {text: id + ' · ' + p}))),
      h('h3', {text: 'Technical details'}),
      h('p', {id: 'team-revision', class: 'team-line', text: 'Plan revision ' + (status.revision ?? 0) + ' · ' +
        humanise(status.stage || '')}),
      h('button', {type: 'button', class: 'secondary-button', text: 'Refresh project state',
        onclick: () => refreshTeam()}),
      disclosure('Readiness checks', errors.length ? h('ul', {}, errors.map((e) => h('li', {text: String(e)})))
        : h('p', {text: 'All readiness checks pass.'})));
  }

  async function changeMode(folder, mode) {
    try {
      await callApi('/api/team/mode', {method: 'POST', body: {workspace: folder, mode}});
    } catch (err) {
      // The refusal stays in the notice over the status read again.
      await refreshTeam();
      if (page().workspace === folder) setNotice(errText(err));
      return;
    }
    await refreshTeam();
    announce('Worker approach changed. Review and approve the plan again before building.');
  }

  async function addReference(folder, field, button) {
    button.disabled = true;
    try {
      await callApi('/api/team/reference', {method: 'POST', body: {workspace: folder, path: field.value.trim()}});
    } catch (err) {
      if (page().workspace === folder) setNotice(errText(err));
      return;
    } finally {
      button.disabled = false;
    }
    if (page().workspace !== folder) return;
    field.value = '';
    await refreshTeam();
  }

  // ---- wiring ------------------------------------------------------------

  // The card's action, the gate button and the approach follow the turns of
  // the folder: redrawn when a turn starts and when it ends.
  function onRunsChanged() {
    if (!view.status || !page().teamMode) return;
    drawCard();
    syncBusy();
  }

  // While a team turn of the open folder works, its tool calls and diffs
  // are when the workers' progress changes: the status is read again then,
  // at most once a second (a burst gets one read at its start and one a
  // second later); an answer overtaken by a later read is dropped by the
  // read counter. Nothing is read while no turn reports.
  const PROGRESS_READ_MS = 1000;
  const progress = {last: -Infinity, timer: null};
  function onTurnProgress(run) {
    const s = page();
    if (!run || !run.teamMode || run.workspace !== s.workspace || !s.teamMode) return;
    if (progress.timer) return;
    const wait = progress.last + PROGRESS_READ_MS - Date.now();
    const read = () => {
      progress.timer = null;
      progress.last = Date.now();
      const now = page();
      if (now.workspace === run.workspace && now.teamMode) refreshTeam();
    };
    if (wait <= 0) read();
    else progress.timer = setTimeout(read, wait);
  }

  let turnsFollowed = false;
  function followTurns() {
    if (turnsFollowed || typeof pageEvents === 'undefined') return;  // eslint-disable-line no-undef
    turnsFollowed = true;
    pageEvents.on('turnStart', onRunsChanged);  // eslint-disable-line no-undef
    pageEvents.on('turnEnd', onRunsChanged);  // eslint-disable-line no-undef
    pageEvents.on('turnProgress', onTurnProgress);  // eslint-disable-line no-undef
  }

  // Keeps --composer-clearance at the height the composer takes from the
  // window's bottom (and a small gap), which the inspector leaves free when
  // it overlays the main column (team-workspace.css). The property is the
  // inspector's own: set on the document's root, every element of the page
  // would have its style worked out again each time the composer grows a
  // line, which in a long conversation held up the frame for 140-210 ms.
  function keepComposerClear() {
    const composer = $('composer');
    const inspector = $('inspector');
    if (!composer || !inspector || composer.dataset.clearance) return;
    composer.dataset.clearance = '1';
    const update = () => {
      const box = composer.getBoundingClientRect();
      const clearance = box.height > 0 ? Math.max(0, Math.ceil(root.innerHeight - box.top) + 8) : 0;
      const value = clearance + 'px';
      if (inspector.style.getPropertyValue('--composer-clearance') !== value) {
        inspector.style.setProperty('--composer-clearance', value);
      }
    };
    if (typeof root.ResizeObserver === 'function') new root.ResizeObserver(update).observe(composer);
    root.addEventListener('resize', update);
    update();
  }

  function init(services) {
    view.services = services || null;
    mount();
    keepComposerClear();
    followTurns();
    // The top bar's team entry picks the team mode and opens the workspace.
    const entry = $('team-entry');
    if (entry && !entry.dataset.wired) {
      entry.dataset.wired = '1';
      entry.hidden = false;
      entry.addEventListener('click', () => {
        if (!page().teamMode && root.Conv && root.Conv.pickMode) root.Conv.pickMode('team');
        openInspector(view.tab);
      });
    }
  }

  function setVisible(on) {
    const card = $('team-card');
    if (card) card.hidden = !on;
    if (!on && $('inspector')) $('inspector').hidden = true;
  }

  root.TeamWorkspace = {
    init, render, setVisible, refresh: refreshTeam, status: () => view.status, openInspector,
    closeInspector, continueTeam,
    // The running-app address the card previews for `folder`, or '': the
    // server lets the commands reach it, or leaves it out of the turn and
    // says why.
    appUrl: (folder) => (folder && folder === page().workspace ? view.appUrl || '' : ''),
    // The rules, for the tests.
    rules: {teamGate, teamPhase, teamOrderTasks, teamShort, localPreviewURL, frameAddress, stageText, label},
  };
})(window);
