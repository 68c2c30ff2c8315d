// The conversation screen: the composer with its mode menu, model and effort
// popover and web grounding popover, sending and steering, drafts per
// folder, and the model list.
//
// Conv.host is where this screen meets the rest of the page (the shell's
// state, request helper, sidebar, notices and dialogs). Every entry has a
// stand-in that works on its own, so the screen's scripts can also run
// without the shell (the unit tests use that).
(function (root) {
  'use strict';

  const doc = root.document;
  const $ = (id) => doc && doc.getElementById(id);
  const esc = (v) => root.escapeMarkdownText(v);
  const Conv = (root.Conv = root.Conv || {});

  // ---- choices -------------------------------------------------------------

  const MODES = [
    {id: 'normal', label: 'Chat', description: 'Ask a question or make a change'},
    {id: 'plan', label: 'Plan', description: 'Explore before changing code'},
    {id: 'auto', label: 'Auto', description: 'Continue safe work with fewer prompts'},
    {id: 'team', label: 'Rarivivuro team', badge: 'BETA',
      description: 'From idea to verified application, with a team'},
  ];
  const MODE_HINTS = {
    team: 'Describe your idea, or tell us what to refine next',
    plan: 'Plan mode · workspace changes are refused',
    auto: 'Auto · routine project work proceeds; meaningful risks ask',
    normal: 'Enter to send · Shift+Enter for a new line',
  };
  const EFFORTS = [
    {id: 'minimal', label: 'Minimal', description: 'Answers directly. Fastest.'},
    {id: 'low', label: 'Low', description: 'A little reasoning.'},
    {id: 'medium', label: 'Medium', description: 'Balanced. The default.'},
    {id: 'high', label: 'High', description: 'Thinks harder on difficult work.'},
    {id: 'default', label: 'Auto', description: 'Let the model decide.'},
  ];
  const WEB_MODES = [
    {id: 'off', label: 'Off', description: 'Answer from what it already knows.'},
    {id: 'always', label: 'Every message', description: 'Search before answering, every time. ' +
      'Predictable, and pays for a search even about local code.'},
    {id: 'auto', label: 'When needed', description: 'The model searches if it decides it must, ' +
      'and may search more than once. Cheaper and usually better.'},
  ];
  const DEFAULT_HINT = 'Enter to send · Shift+Enter for a new line';

  function modeIdOf(flags) {
    if (flags.teamMode) return 'team';
    if (flags.planMode) return 'plan';
    if (flags.autoMode) return 'auto';
    return 'normal';
  }

  function flagsOfMode(id) {
    return {planMode: id === 'plan', autoMode: id === 'auto' || id === 'team', teamMode: id === 'team'};
  }

  function displayName(id) {
    return String(id || '').split(/[-_\s]+/).filter(Boolean)
      .map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join(' ');
  }

  function modelButtonLabel(state) {
    const effort = EFFORTS.find((e) => e.id === state.effort);
    const base = state.modelsStatus === 'signin' ? 'Model'
      : state.model ? host().displayName(state.model) : 'Default';
    return base + (state.effort && state.effort !== 'medium' && effort ? ' · ' + effort.label : '');
  }

  function webButtonLabel(mode) {
    const web = WEB_MODES.find((w) => w.id === mode);
    return !web || web.id === 'off' ? 'Web' : 'Web · ' + web.label;
  }

  // The hint under the composer.
  function composerHint(state, run) {
    if (run) {
      const n = run.pendingSteering;
      if (n > 0) {
        return n + (n === 1 ? ' direction' : ' directions') +
          ' waiting for a safe boundary · Enter redirects again · Stop interrupts';
      }
      return 'Enter redirects after the current operation · Shift+Enter for a new line · ' +
        'Stop interrupts';
    }
    return state.teamMode ? MODE_HINTS.team : DEFAULT_HINT;
  }

  // ---- storage -------------------------------------------------------------

  function readStored(key, fallback) {
    try {
      const v = root.localStorage.getItem(key);
      return v == null ? fallback : v;
    } catch (e) {
      return fallback;
    }
  }
  function writeStored(key, value) {
    try {
      if (value == null) root.localStorage.removeItem(key);
      else root.localStorage.setItem(key, value);
    } catch (e) {
      // Storage unavailable: the choice lives for this page only.
    }
  }

  // ---- the host ------------------------------------------------------------

  const shellFn = (name) => (typeof root[name] === 'function' ? root[name] : null);
  const callShell = (name, ...args) => {
    const fn = shellFn(name);
    return fn ? fn(...args) : undefined;
  };

  // The shell's globals: `state`, `store` and `conversationScreen` are
  // lexical globals of its scripts; functions are properties of the window.
  function pageState() {
    if (typeof state !== 'undefined') return state;  // eslint-disable-line no-undef
    if (!root.state) root.state = {};
    return root.state;
  }

  async function standInApi(path, options) {
    const init = {method: options.method || 'GET', headers: {}};
    if (options.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(options.body);
    }
    const response = await fetch(path, init);
    const text = await response.text();
    let record = {};
    if (text) {
      try {
        record = JSON.parse(text);
      } catch (e) {
        record = {error: text};
      }
    }
    if (!response.ok) {
      const e = record && record.error;
      const message = typeof e === 'string' ? e
        : e && (e.message || e.code) ? String(e.message || e.code)
          : response.statusText || 'Request failed (' + response.status + ')';
      const err = new Error(message);
      err.status = response.status;
      throw err;
    }
    return record;
  }

  function standInAnnounce(text) {
    const region = $('announcer');
    if (!region) return;
    region.textContent = '';
    (root.requestAnimationFrame || setTimeout)(() => { region.textContent = text; });
  }

  const host = () => Conv.host;
  Conv.host = Object.assign({
    state: pageState,
    api: (method, path, body) => (shellFn('api') || standInApi)(path, {method, body}),
    announce: (text) => (shellFn('announce') || standInAnnounce)(text),
    displayName: (id) => (shellFn('displayName') || displayName)(id),
    friendlyPreview: (text) => (shellFn('friendlyChatPreview') || ((t) => t))(text),
    renderSidebar: () => callShell('renderSidebar'),
    renderScreen: () => (shellFn('renderScreen') ? root.renderScreen() : renderConversation()),
    renderConnection: () => callShell('renderConnectionButton'),
    refreshConversations: (workspace) => callShell('refreshChatsOf', workspace),
    rememberSession: (workspace, sessionId) => {
      writeStored('lastWorkspace', workspace);
      if (sessionId) writeStored('lastSession', sessionId);
    },
    setNotice: (message, actionLabel, action) => {
      const show = shellFn('showNotice');
      if (show) show(message, actionLabel ? {label: actionLabel, run: action} : undefined);
    },
    openUsageDialog: () => callShell('openUsage'),
    openSignIn: () => (shellFn('reconnect') ? root.reconnect() : callShell('openSignIn')),
    accountKey: () => {
      const fn = shellFn('accountKey');
      if (fn) return fn() || '';
      const a = host().state().account;
      return a && a.accountId ? a.id + '|' + a.accountId : '';
    },
    storedCloudSelection: (workspace, sessionId) => {
      const q = root.QuarnelWorkspace;
      if (q && typeof q.selection === 'function') return q.selection(workspace, sessionId);
      const raw = readStored('quarnel:cloud-selection:' + host().accountKey() + ':' + workspace +
        ':' + (sessionId || 'new'), '');
      try {
        return raw ? JSON.parse(raw) : null;
      } catch (e) {
        return null;
      }
    },
    bindCloudSelection: (workspace, sessionId, selection, accountKey) => {
      const q = root.QuarnelWorkspace;
      if (q && typeof q.bindSelection === 'function') {
        return q.bindSelection(workspace, sessionId, selection, accountKey);
      }
      if (selection && Object.keys(selection).length) {
        writeStored('quarnel:cloud-selection:' + (accountKey || '') + ':' + workspace + ':' +
          sessionId, JSON.stringify(selection));
      }
    },
    teamStatus: () => {
      const t = root.TeamWorkspace;
      return t && typeof t.status === 'function' ? t.status() : null;
    },
    teamStageComplete: (team) => !!(team && (team.complete || team.stage === 'complete')),
    refreshTeamStatus: () => {
      const t = root.TeamWorkspace;
      if (t && typeof t.refresh === 'function') t.refresh();
    },
    onTeamModeChanged: (on) => {
      const t = root.TeamWorkspace;
      if (t && typeof t.setVisible === 'function') t.setVisible(on);
      if (t && typeof t.render === 'function') t.render();
      if (on) host().refreshTeamStatus();
    },
    openTeamWorkspace: (tab) => {
      const t = root.TeamWorkspace;
      if (t && typeof t.openInspector === 'function') t.openInspector(tab);
    },
    startTeamContinuation: (prompt) => {
      const t = root.TeamWorkspace;
      if (t && typeof t.continueTeam === 'function') return t.continueTeam(prompt);
      const state = host().state();
      return root.TurnClient.startPrompt(Object.assign(composerSettings(state), {
        workspace: state.workspace, sessionId: state.sessionId, messages: state.messages,
        prompt, teamExecute: true, written: true,
      }));
    },
    // Tells the page's other views of a redraw or of a turn's start and end
    // (pageEvents, hooks.js).
    emit: (name, detail) => {
      if (typeof pageEvents !== 'undefined') pageEvents.emit(name, detail);  // eslint-disable-line no-undef
    },
    // Screen hooks offered to the rest of the page.
    renderTranscript: () => root.Transcript.renderTranscript(),
    paint: (run) => root.Transcript.paint(run),
    queueApproval: (event, run, row) => root.Approvals.queueApproval(event, run, row),
    updateComposer: () => updateComposer(),
    composerText: () => ($('composer-input') ? $('composer-input').value : ''),
    setComposerText: (text) => setComposerText(text),
    storeDraft: (workspace, text) => storeDraft(workspace, text),
    focusComposer: () => focusComposer(),
    putInComposer: (text) => {
      setComposerText(text);
      focusComposer();
    },
    send: () => send(),
    sendPrompt: (text) => sendPrompt(text),
    retryEntry: (entry) => root.TurnClient.retryEntry(entry),
    resumeQuotaTurn: (entry, button) => root.TurnClient.resumeQuotaTurn(entry, button),
    setModeFlags: (flags) => setModeFlags(flags),
  }, Conv.host || {});

  // ---- state ---------------------------------------------------------------

  // Fills in what this screen keeps in the page state, from storage.
  function ensureState() {
    const state = host().state();
    if (!state.runs) state.runs = new Map();
    if (!state.nextRunId) state.nextRunId = 1;
    if (!state.messages) state.messages = [];
    if (!state.approvalQueue) state.approvalQueue = [];
    if (state.activeApproval === undefined) state.activeApproval = null;
    if (state.planMode === undefined) {
      const stored = readStored('mode', 'normal');
      Object.assign(state, flagsOfMode(MODES.some((m) => m.id === stored) ? stored : 'normal'));
    }
    if (state.effort === undefined) {
      const e = readStored('effort', 'medium');
      state.effort = EFFORTS.some((x) => x.id === e) ? e : 'medium';
    }
    if (state.webSearch === undefined) {
      const w = readStored('webSearch', 'off');
      state.webSearch = WEB_MODES.some((x) => x.id === w) ? w : 'off';
    }
    if (state.model === undefined) state.model = readStored('model', '');
    if (state.teamWorkerModel === undefined) state.teamWorkerModel = readStored('teamWorkerModel', '');
    if (!state.models) state.models = [];
    if (!state.modelsStatus) state.modelsStatus = 'loading';
    return state;
  }

  function composerSettings(state) {
    return {
      planMode: state.planMode, autoMode: state.autoMode, teamMode: state.teamMode,
      workerModel: state.teamWorkerModel || '', effort: state.effort, model: state.model,
      webSearch: state.webSearch, followUps: [],
    };
  }

  // ---- composer ------------------------------------------------------------

  function draftKey(workspace) {
    return 'draft:' + workspace;
  }

  function storeDraft(workspace, text) {
    if (!workspace) return;
    writeStored(draftKey(workspace), text ? text : null);
  }

  // The composer's text when it was last measured.
  let grownText = '';

  function growPrompt() {
    const prompt = $('composer-input');
    if (!prompt) return;
    grownText = prompt.value;
    prompt.style.height = 'auto';
    prompt.style.height = Math.min(prompt.scrollHeight, 190) + 'px';
  }

  // A typed key resizes the composer in the next frame, once for all the
  // keys of that frame: measuring it at each key would lay the page out
  // again before the key could be drawn. While the text only grows at its
  // end, the composer is measured as it is (it can only need more room);
  // any other change is measured from its natural height.
  let growQueued = false;
  function growPromptSoon() {
    if (growQueued) return;
    growQueued = true;
    (root.requestAnimationFrame || ((f) => setTimeout(f, 16)))(() => {
      growQueued = false;
      const prompt = $('composer-input');
      if (!prompt) return;
      const text = prompt.value;
      const appended = text.startsWith(grownText);
      grownText = text;
      if (!appended || !prompt.style.height) {
        growPrompt();
      } else if (prompt.scrollHeight > prompt.clientHeight && prompt.clientHeight < 190) {
        prompt.style.height = Math.min(prompt.scrollHeight, 190) + 'px';
      }
    });
  }

  // Keeps the composer's room (#composer-room) at the composer's height, and
  // from then on lays the composer out on its own at the room's foot
  // (conversation.css). A change of the composer's height reaches the room in
  // a frame after the one that drew it: the frame of a key that grows the
  // composer by a line draws the composer alone, and the conversation, its
  // transcript shorter and kept at its end, follows in the next (meanwhile
  // the composer covers the transcript's last line). The room takes its
  // first height at once.
  function keepComposerRoom() {
    const composer = $('composer');
    const room = $('composer-room');
    if (!composer || !room || room.dataset.kept || typeof root.ResizeObserver !== 'function') return;
    room.dataset.kept = '1';
    let kept = 0;  // the room's height
    let wanted = 0;  // the composer's, as last observed
    let due = false;
    const apply = () => {
      due = false;
      if (wanted === kept) return;
      kept = wanted;
      room.style.height = kept + 'px';
      room.classList.add('is-kept');
    };
    const pacing = root.PaintPacing;
    new root.ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const box = entry.borderBoxSize && entry.borderBoxSize[0];
      const height = box ? box.blockSize : composer.offsetHeight;
      // A hidden conversation's composer has no height: the room keeps its
      // own for when it shows again.
      if (!(height > 0)) return;
      wanted = height;
      if (kept === 0) return apply();
      if (due) return;
      due = true;
      const later = () => root.requestAnimationFrame(apply);
      if (pacing && pacing.afterFrame) pacing.afterFrame(later);
      else later();
    }).observe(composer);
  }

  function setComposerText(text) {
    const prompt = $('composer-input');
    if (!prompt) return;
    prompt.value = text;
    growPrompt();
    storeDraft(host().state().workspace, text);
  }

  // Loads the open folder's draft into the composer.
  function restoreDraft() {
    const prompt = $('composer-input');
    const state = host().state();
    if (!prompt) return;
    prompt.value = state.workspace ? readStored(draftKey(state.workspace), '') : '';
    growPrompt();
  }

  function focusComposer() {
    const prompt = $('composer-input');
    if (prompt) prompt.focus();
  }

  function setHint(text) {
    const hint = $('composerHint');
    if (hint) hint.textContent = text;
  }

  const SEND_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M8 13V3M3.5 7.5L8 3l4.5 4.5"/>' +
    '</svg>';
  const STOP_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="4" y="4" width="8" ' +
    'height="8" rx="1.5"/></svg>';

  function updateComposer() {
    const state = ensureState();
    const run = root.TurnClient.currentRun();
    const button = $('sendButton');
    if (button) {
      const stop = !!run;
      if (button.dataset.mode !== (stop ? 'stop' : 'send')) {
        button.dataset.mode = stop ? 'stop' : 'send';
        button.innerHTML = stop ? STOP_ICON : SEND_ICON;
      }
      button.title = stop ? 'Stop' : 'Send';
      button.setAttribute('aria-label', stop ? 'Stop current task' : 'Send message');
      button.classList.toggle('is-stop', stop);
    }
    setHint(composerHint(state, run));
    const prompt = $('composer-input');
    if (prompt) {
      prompt.placeholder = state.teamMode ? 'Describe your idea, or refine the next step…'
        : 'Ask anything about your project…';
    }
    const modeButton = $('modeButton');
    if (modeButton) {
      const mode = MODES.find((m) => m.id === modeIdOf(state));
      modeButton.querySelector('.mode-label').textContent = mode.label;
    }
  }

  function send() {
    const state = ensureState();
    const prompt = $('composer-input');
    const text = prompt ? prompt.value.trim() : '';
    if (!text) return;
    if (!state.workspace) {
      setHint('Open a folder first.');
      host().announce('Open a folder first.');
      return;
    }
    // A stored conversation still on its way (the restore at boot): the
    // text waits in the composer rather than starting a new conversation.
    if (state.opening) {
      setHint('Opening the conversation…');
      return;
    }
    prompt.value = '';
    growPrompt();
    storeDraft(state.workspace, '');
    sendPrompt(text, true);
    // What the person sent, and its answer, come in sight.
    if (root.Transcript && root.Transcript.showEnd) root.Transcript.showEnd();
  }

  // Sends a prompt that is not the composer's (Retry, Resume), leaving the
  // composer and its draft as they are: a new turn of the conversation on
  // screen, or a direction while it runs. `typed` marks the composer's own
  // text (Send), which a failed start gives back to the composer.
  function sendPrompt(text, typed = false) {
    const state = ensureState();
    if (!text || !state.workspace) return;
    const run = root.TurnClient.currentRun();
    if (run) {
      root.TurnClient.queueDirection(run, text);
      updateComposer();
      host().announce('Direction received. It will apply after the current operation.');
      return;
    }
    root.TurnClient.startPrompt(Object.assign(composerSettings(state), {
      workspace: state.workspace, sessionId: state.sessionId, messages: state.messages,
      prompt: text, teamExecute: false, written: !typed,
    }));
  }

  // Keys and clicks reach the page on separate paths: the window hands the
  // page one key press at a time, each once the page has taken the one
  // before, and a click on its own. While the page is slow to take keys, a
  // click on Send can arrive before the last keys typed ahead of it. So a
  // click sends once those keys have come: at the first key pressed after
  // the click (its time stamp is later; the text is taken before that key
  // lands), or once no key has come for a while with the page free to take
  // one, and at the latest kClickWaitMs after the click. That while is
  // kKeysSettledMs, or longer once keys typed before the click are seen
  // arriving late: as long as the latest of them took to arrive (at most
  // kLongestSettleMs), since the window then hands keys on slowly too.
  const kKeysSettledMs = 60;
  const kLongestSettleMs = 1000;
  const kClickWaitMs = 5000;

  // A gate over the clock `now()` (ms) and a timer `later(f, ms)`.
  // `click(stamp, go)` holds `go` for a click of time stamp `stamp` (one at a
  // time: a second click while one waits is dropped); `key(stamp)` tells of
  // a key press, before it changes the text; `busy()` whether a click
  // waits.
  function createSendGate(now, later) {
    let pending = null;  // {stamp, go, at, quietSince, generation}

    function finish() {
      const go = pending.go;
      pending = null;
      go();
    }

    // The page is free again once the handler of the event at hand is
    // done: from then on a key still on its way would come at once.
    function markQuiet() {
      const held = pending;
      const generation = held.generation;
      later(() => {
        if (pending === held && held.generation === generation) held.quietSince = now();
      }, 0);
    }

    function tick() {
      if (!pending) return;
      const t = now();
      if (t - pending.quietSince >= pending.settle || t - pending.at >= kClickWaitMs) {
        finish();
        return;
      }
      const wait = Math.max(1, Math.min(pending.settle - (t - pending.quietSince),
                                        kClickWaitMs - (t - pending.at)));
      later(tick, Number.isFinite(wait) ? wait : pending.settle);
    }

    function click(stamp, go) {
      if (pending) return;
      pending = {stamp, go, at: now(), quietSince: Infinity, generation: 0, settle: kKeysSettledMs};
      markQuiet();
      later(tick, kKeysSettledMs);
    }

    function key(stamp) {
      if (!pending) return;
      if (stamp > pending.stamp) {
        finish();
        return;
      }
      const late = now() - stamp;
      if (Number.isFinite(late)) {
        pending.settle = Math.max(pending.settle, Math.min(kLongestSettleMs, late));
      }
      pending.generation += 1;
      pending.quietSince = Infinity;
      markQuiet();
    }

    return {click, key, busy: () => !!pending};
  }

  const sendGate = createSendGate(() => (root.performance ? root.performance.now() : Date.now()),
                                  (f, ms) => setTimeout(f, ms));

  // The button changes its meaning when it acts (Send becomes Stop, Stop
  // becomes Send), so the keys go back to the composer: a Space typed next
  // must not press it again.
  function onSendButton(event) {
    const run = root.TurnClient.currentRun();
    if (run) {
      root.TurnClient.interruptRun(run);
    } else {
      const stamp = event && Number.isFinite(event.timeStamp) ? event.timeStamp : Infinity;
      sendGate.click(stamp, () => send());
    }
    focusComposer();
  }

  // ---- mode menu -----------------------------------------------------------

  function buildModeMenu() {
    const menu = $('modeMenu');
    if (!menu) return;
    menu.innerHTML = MODES.map((m) => '<button type="button" role="menuitemradio" class="conv-item"' +
      ' data-mode="' + m.id + '" aria-checked="false"><span class="conv-item-label">' +
      esc(m.label) + (m.badge ? ' <span class="conv-badge">' + esc(m.badge) + '</span>' : '') +
      '</span><span class="conv-item-description">' + esc(m.description) + '</span></button>')
      .join('');
    markMode();
  }

  function markMode() {
    const id = modeIdOf(host().state());
    doc.querySelectorAll('#modeMenu [data-mode]').forEach((b) => {
      b.setAttribute('aria-checked', String(b.dataset.mode === id));
      b.classList.toggle('is-selected', b.dataset.mode === id);
    });
  }

  function setModeMenuOpen(open) {
    const menu = $('modeMenu');
    const button = $('modeButton');
    if (!menu || !button) return;
    menu.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
  }

  // Sets the three mode flags without storing the mode.
  function setModeFlags(flags) {
    const state = host().state();
    const wasTeam = !!state.teamMode;
    Object.assign(state, {planMode: !!flags.planMode, autoMode: !!flags.autoMode,
      teamMode: !!flags.teamMode});
    if (wasTeam !== state.teamMode || state.teamMode) host().onTeamModeChanged(state.teamMode);
    markMode();
    updateComposer();
  }

  function pickMode(id) {
    const state = host().state();
    setModeFlags(flagsOfMode(id));
    writeStored('mode', id);
    setModeMenuOpen(false);
    if (!state.messages || !state.messages.length) host().renderTranscript();
    setHint(MODE_HINTS[id]);
  }

  // ---- popovers ------------------------------------------------------------

  // Places a popover above its button (8 pixels apart), or below it when it
  // would start less than 12 pixels from the window's top; kept 12 pixels
  // from both side edges.
  function placeAbove(popover, button, alignLeft) {
    const b = button.getBoundingClientRect();
    popover.style.left = '0px';
    popover.style.top = '0px';
    const p = popover.getBoundingClientRect();
    const width = root.innerWidth;
    let top = b.top - 8 - p.height;
    if (!alignLeft && top < 12) top = b.bottom + 8;
    let left = alignLeft ? Math.max(12, b.left) : b.left;
    if (left + p.width > width - 12) left = width - 12 - p.width;
    if (left < 12) left = 12;
    popover.style.left = Math.round(left) + 'px';
    popover.style.top = Math.round(top) + 'px';
  }

  function modelPopoverHtml(state) {
    let models = '';
    if (state.models && state.models.length) {
      models = state.models.map((m) => '<button type="button" class="conv-item" role="menuitemradio"' +
        ' data-model="' + esc(m.id) + '" aria-checked="' + (m.id === state.model) + '">' +
        '<span class="conv-item-label">' + esc(host().displayName(m.id)) + '</span>' +
        (m.description ? '<span class="conv-item-description">' + esc(m.description) + '</span>' : '') +
        '<span class="conv-tick" aria-hidden="true">' + (m.id === state.model ? '✓' : '') + '</span>' +
        '</button>').join('');
    } else if (state.modelsStatus === 'signin') {
      models = '<div class="conv-note">Sign in to load your available models.</div>';
    } else if (state.modelsStatus === 'error') {
      models = '<div class="conv-note">Could not load models: ' + esc(state.modelsError) + '</div>' +
        '<button type="button" class="conv-retry" data-action="retry-models">Retry model connection' +
        '</button>';
    } else if (state.modelsStatus === 'loading') {
      models = '<div class="conv-note">Loading models…</div>';
    } else {
      models = '<div class="conv-note">No enabled models are available.</div>';
    }
    const efforts = EFFORTS.map((e) => '<button type="button" class="conv-item" ' +
      'role="menuitemradio" data-effort="' + e.id + '" aria-checked="' + (e.id === state.effort) +
      '"><span class="conv-item-label">' + esc(e.label) + '</span><span class="conv-item-description">' +
      esc(e.description) + '</span><span class="conv-tick" aria-hidden="true">' +
      (e.id === state.effort ? '✓' : '') + '</span></button>').join('');
    return '<div class="popover-title">Model &amp; effort</div><div class="popover-section">Model</div>' +
      models + '<div class="popover-section">Effort</div>' + efforts;
  }

  function renderModelControls() {
    const state = ensureState();
    const button = $('modelButton');
    if (button) button.querySelector('.model-label').textContent = modelButtonLabel(state);
    const popover = $('modelPopover');
    if (popover && !popover.hidden) popover.innerHTML = modelPopoverHtml(state);
    host().renderConnection();
  }

  function openModelPopover() {
    const popover = $('modelPopover');
    const button = $('modelButton');
    closeWebPopover();
    popover.innerHTML = modelPopoverHtml(host().state());
    popover.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    placeAbove(popover, button, false);
    const chosen = popover.querySelector('[aria-checked="true"]') || popover.querySelector('button');
    if (chosen) chosen.focus();
  }

  function closeModelPopover() {
    const popover = $('modelPopover');
    if (popover && !popover.hidden) {
      popover.hidden = true;
      $('modelButton').setAttribute('aria-expanded', 'false');
    }
  }

  function onModelPopoverClick(event) {
    const state = host().state();
    const item = event.target.closest('button');
    if (!item) return;
    if (item.dataset.action === 'retry-models') {
      loadModels();
      return;
    }
    if (item.dataset.model !== undefined) {
      state.model = item.dataset.model;
      writeStored('model', state.model);
    } else if (item.dataset.effort !== undefined) {
      state.effort = item.dataset.effort;
      writeStored('effort', state.effort);
    } else {
      return;
    }
    const popover = $('modelPopover');
    popover.innerHTML = modelPopoverHtml(state);
    renderModelControls();
  }

  function buildWebMenu() {
    const state = ensureState();
    const popover = $('webPopover');
    if (popover) {
      popover.innerHTML = '<div class="popover-title">Web grounding</div>' +
        WEB_MODES.map((w) => '<button type="button" class="conv-item" role="menuitemradio" ' +
          'data-web="' + w.id + '" aria-checked="' + (w.id === state.webSearch) + '">' +
          '<span class="conv-item-label">' + esc(w.label) + '</span><span class="conv-item-description">' +
          esc(w.description) + '</span><span class="conv-tick" aria-hidden="true">' +
          (w.id === state.webSearch ? '✓' : '') + '</span></button>').join('');
    }
    const button = $('webButton');
    if (button) {
      button.querySelector('.web-label').textContent = webButtonLabel(state.webSearch);
      button.classList.toggle('is-on', state.webSearch !== 'off');
    }
  }

  function openWebPopover() {
    const popover = $('webPopover');
    const button = $('webButton');
    closeModelPopover();
    buildWebMenu();
    popover.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    placeAbove(popover, button, true);
    const chosen = popover.querySelector('[aria-checked="true"]');
    if (chosen) chosen.focus();
  }

  function closeWebPopover() {
    const popover = $('webPopover');
    if (popover && !popover.hidden) {
      popover.hidden = true;
      $('webButton').setAttribute('aria-expanded', 'false');
    }
  }

  function onWebPopoverClick(event) {
    const item = event.target.closest('button[data-web]');
    if (!item) return;
    const state = host().state();
    state.webSearch = item.dataset.web;
    writeStored('webSearch', state.webSearch);
    buildWebMenu();
    closeWebPopover();
    setHint(state.webSearch !== 'off' ? 'Web grounding on · searches are billed to your quota'
      : composerHint(state, root.TurnClient.currentRun()));
  }

  // Closes the popovers and the mode menu (Escape, a click elsewhere).
  function closeConversationPopups() {
    closeModelPopover();
    closeWebPopover();
    setModeMenuOpen(false);
  }

  // ---- models --------------------------------------------------------------

  // Reads the model list (the sign-in rule is the caller's).
  async function fetchModels() {
    const h = host();
    const state = ensureState();
    try {
      const answer = await h.api('GET', '/api/models');
      state.models = Array.isArray(answer.models) ? answer.models : [];
      state.modelsStatus = state.models.length ? 'ready' : 'empty';
      state.modelsError = '';
      h.setNotice('');
      if (state.models.length && !state.models.some((m) => m.id === state.model)) {
        state.model = state.models[0].id;
        writeStored('model', state.model);
      }
    } catch (err) {
      const text = err && err.message ? err.message : String(err);
      state.models = [];
      state.modelsStatus = 'error';
      state.modelsError = text;
      if (state.signedIn && text.includes('403')) {
        h.setNotice('Your OAuth session is missing model access. Reconnect to grant the current ' +
          'permissions.', 'Reconnect', () => h.openSignIn());
      } else {
        h.setNotice('Models are unavailable: ' + text, 'Retry', () => loadModels());
      }
    }
    renderModelControls();
  }

  // Loads the models: no request while the setup offers OAuth, nobody is
  // signed in and there is no API-key fallback.
  async function loadModels() {
    if (shellFn('loadModels')) return root.loadModels();
    const state = ensureState();
    const setup = state.setup || {};
    if (setup.oauthAvailable && !state.signedIn && !setup.apiKeyFallback) {
      state.models = [];
      state.modelsStatus = 'signin';
      renderModelControls();
      return;
    }
    state.modelsStatus = 'loading';
    renderModelControls();
    await fetchModels();
  }

  // ---- the screen ----------------------------------------------------------

  // Draws the conversation on screen and the composer.
  function renderConversation() {
    ensureState();
    // The cloud dialog follows the account; the team card its status.
    const cloud = root.QuarnelWorkspace;
    if (cloud && typeof cloud.setAccountKey === 'function') cloud.setAccountKey(host().accountKey());
    const team = root.TeamWorkspace;
    if (team && typeof team.render === 'function') team.render();
    root.Transcript.renderTranscript();
    updateComposer();
    renderModelControls();
    host().emit('redraw');
  }

  function initConversation() {
    const state = ensureState();
    root.Transcript.mountTranscript();
    buildModeMenu();
    buildWebMenu();
    keepComposerRoom();
    const prompt = $('composer-input');
    if (prompt && !prompt.dataset.wired) {
      prompt.dataset.wired = '1';
      prompt.addEventListener('input', () => {
        growPromptSoon();
        storeDraft(host().state().workspace, prompt.value);
      });
      // Before any key's own handling: a click on Send that waits for the
      // keys typed ahead of it learns of each one.
      doc.addEventListener('keydown', (event) => {
        if (sendGate.busy() && !event.isComposing) sendGate.key(event.timeStamp);
      }, {capture: true});
      prompt.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
          event.preventDefault();
          send();
        }
      });
      $('composer').addEventListener('submit', (event) => {
        event.preventDefault();
        send();
      });
      $('sendButton').addEventListener('click', (event) => {
        event.preventDefault();
        onSendButton(event);
      });
      // A press of the mouse leaves the focus in the composer, so that keys
      // still on their way while the click is handled land there.
      $('sendButton').addEventListener('mousedown', (event) => {
        if (event.button === 0 && doc.activeElement === prompt) event.preventDefault();
      });
      $('modeButton').addEventListener('click', () => setModeMenuOpen($('modeMenu').hidden));
      $('modeMenu').addEventListener('click', (event) => {
        const item = event.target.closest('[data-mode]');
        if (item) pickMode(item.dataset.mode);
      });
      $('modelButton').addEventListener('click', () => {
        if ($('modelPopover').hidden) openModelPopover();
        else closeModelPopover();
      });
      $('modelPopover').addEventListener('click', onModelPopoverClick);
      $('webButton').addEventListener('click', () => {
        if ($('webPopover').hidden) openWebPopover();
        else closeWebPopover();
      });
      $('webPopover').addEventListener('click', onWebPopoverClick);
      doc.addEventListener('click', (event) => {
        // The path as it was when the click happened: a popover redraws
        // itself on a click, which detaches the clicked element.
        const path = event.composedPath();
        const inside = (selector) => path.some((n) => n.matches && n.matches(selector));
        if (!inside('#modelPopover, #modelButton')) closeModelPopover();
        if (!inside('#webPopover, #webButton')) closeWebPopover();
        if (!inside('#modeMenu, #modeButton')) setModeMenuOpen(false);
      });
      doc.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && !state.activeApproval) closeConversationPopups();
      });
    }
    markMode();
    updateComposer();
    renderModelControls();
  }

  const exported = {
    MODES, EFFORTS, WEB_MODES, modeIdOf, flagsOfMode, modelButtonLabel, webButtonLabel,
    composerHint, initConversation, renderConversation, updateComposer, restoreDraft,
    focusComposer, send, sendPrompt, loadModels, fetchModels, buildModeMenu, buildWebMenu, pickMode,
    setModeFlags, closeConversationPopups, setComposerText, ensureState, createSendGate,
    kKeysSettledMs, kLongestSettleMs, kClickWaitMs,
  };
  Object.assign(Conv, exported);

  // The entry points the shell calls.
  if (typeof conversationScreen !== 'undefined') {  // eslint-disable-line no-undef
    Object.assign(conversationScreen, {  // eslint-disable-line no-undef
      init: initConversation,
      render: renderConversation,
      loadModels: fetchModels,
      restoreDraft,
      focusComposer,
      runningRun: (workspace, sessionId) =>
        (sessionId ? root.TurnClient.runFor(workspace, sessionId) : null),
      anyRunning: () => root.TurnClient.anyRunActive(),
      messageForReview: (review) => ({role: 'assistant', text: '', blocks: [], review}),
      closePopovers: closeConversationPopups,
      accountChanged: () => {},
    });
  }
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
