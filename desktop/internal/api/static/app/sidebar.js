// The sidebar: projects and their conversations, opening a project or a
// conversation, New Chat, and restoring the last folder at boot.
'use strict';

const kFirstShown = 5;
const kMoreStep = 10;

// Counts what the screen was asked to show; an answer that returns after
// the screen moved on is dropped (and a conversation the restore at boot
// was opening is no longer on its way).
let screenRequest = 0;
function nextScreenRequest() {
  screenRequest += 1;
  state.opening = null;
  return screenRequest;
}

// Reads the project list; a failure keeps the previous list.
async function readProjects() {
  try {
    const answer = await api('/api/projects');
    state.projects = Array.isArray(answer.projects) ? answer.projects : [];
    state.projectsError = '';
  } catch (err) {
    state.projectsError = err.message || 'Projects unavailable.';
  }
}

// Reads one project's conversations; a late answer still replaces the
// cached list and redraws.
async function readChats(project) {
  try {
    const answer = await api(`/api/sessions${query({ workspace: project.workspace })}`);
    state.chats[project.id] = Array.isArray(answer.sessions) ? answer.sessions : [];
    delete state.chatErrors[project.id];
  } catch (err) {
    state.chatErrors[project.id] = err.message;
  }
  renderSidebar();
}

// Reads again the conversations of the project of `workspace` (when a turn
// there ended).
function refreshChatsOf(workspace) {
  const project = state.projects.find((p) => p.workspace === workspace);
  if (project) return readChats(project);
  return readProjects().then(renderSidebar);
}

function projectOfWorkspace(workspace) {
  return state.projects.find((p) => p.workspace === workspace) || null;
}

// The label of a conversation from its listing preview.
function friendlyChatPreview(preview) {
  const original = String(preview ?? '');
  let text = original;
  const team = '[Vidoririre RIV Ezov (Beta):';
  if (text.startsWith(team)) {
    const close = text.indexOf(']');
    text = close < 0 ? '' : text.slice(close + 1).replace(/^\s+/, '');
  }
  const marker = '[team:instructions:v1] Rarivivuro workflow instructions are in the system policy for this mode.';
  if (text.startsWith(marker)) text = text.slice(marker.length).replace(/^\s+/, '');
  if (text.startsWith('Continue Vidoririre RIV Ezov from the approved spec')) return 'Build approved plan';
  if (text.startsWith('Continue Vidoririre RIV Ezov from the approved design')) return 'Refine the build plan';
  if (text.startsWith('Run the next batch of approved tasks')) return 'Continue build';
  if (text) return text;
  return original ? 'Rarivivuro team' : 'Untitled';
}

// The age of an RFC 3339 time, relative to now; "" when unreadable.
function chatAge(updated, now = Date.now()) {
  const time = Date.parse(updated);
  if (!updated || Number.isNaN(time)) return '';
  const minutes = Math.floor((now - time) / 60000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  if (minutes < 10080) return `${Math.floor(minutes / 1440)}d ago`;
  return new Date(time).toLocaleDateString();
}

function renderSidebar() {
  const list = document.getElementById('project-list');
  const foot = document.getElementById('sidebar-foot');
  document.getElementById('projects-notice').hidden = !state.projectsError;
  foot.textContent = state.projectsError || (state.projects.length ? '' : 'No projects yet.');
  list.replaceChildren(...state.projects.map(projectNode));
}

function projectNode(project) {
  const open = project.workspace === state.workspace;
  const expanded = !!state.expanded[project.id];
  const toggle = el('button', {
    type: 'button', class: `project-toggle${open ? ' is-open' : ''}`, title: project.workspace,
    'aria-expanded': expanded ? 'true' : 'false', dataset: { projectId: project.id },
    onclick: () => clickProject(project),
  }, el('i', { class: `bi ${expanded ? 'bi-chevron-down' : 'bi-chevron-right'}`, 'aria-hidden': 'true' }),
  el('span', { class: 'project-name', text: project.name }));
  const node = el('div', { class: 'project', dataset: { workspace: project.workspace } }, toggle);
  if (expanded) node.append(projectBody(project));
  return node;
}

// The conversations of a running turn that the project's list does not
// hold yet (a new conversation, from its "started" event until the list is
// read again after its turn), newest first, as listing entries.
function runningChatsMissingFrom(project, chats) {
  const listed = new Set((chats || []).map((c) => c.id));
  const missing = [];
  for (const run of state.runs ? state.runs.values() : []) {
    if (run.done || run.workspace !== project.workspace || !run.sessionId || listed.has(run.sessionId)) continue;
    listed.add(run.sessionId);
    const first = (run.messages || []).find((m) => m.role === 'user');
    missing.unshift({ id: run.sessionId, updated: new Date().toISOString(), preview: first ? first.text : '' });
  }
  return missing;
}

function projectBody(project) {
  const body = el('div', { class: 'project-body' });
  const error = state.chatErrors[project.id];
  const listed = state.chats[project.id];
  const chats = listed ? [...runningChatsMissingFrom(project, listed), ...listed] : listed;
  if (error) {
    body.append(el('button', {
      type: 'button', class: 'chat-row chat-status chat-error', title: error,
      onclick: () => readChats(project),
    }, 'Could not load chats'));
    return body;
  }
  if (!chats) {
    body.append(el('div', { class: 'chat-row chat-status' }, 'Loading…'));
    return body;
  }
  if (chats.length === 0) {
    body.append(el('div', { class: 'chat-row chat-status' }, 'No chats yet'));
    return body;
  }
  const shown = state.shown[project.id] || kFirstShown;
  for (const chat of chats.slice(0, shown)) body.append(chatRow(project, chat));
  const remaining = chats.length - shown;
  if (remaining > 0) {
    body.append(el('button', {
      type: 'button', class: 'show-more',
      onclick: () => {
        state.shown[project.id] = shown + kMoreStep;
        renderSidebar();
      },
    }, `Show ${Math.min(remaining, kMoreStep)} more`));
  }
  return body;
}

function chatRow(project, chat) {
  const current = project.workspace === state.workspace && chat.id === state.sessionId;
  const running = conversationScreen.runningRun(project.workspace, chat.id);
  const status = running
    ? el('span', { class: 'chat-age chat-working' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), 'working…')
    : el('span', { class: 'chat-age', text: chatAge(chat.updated) });
  const finished = !running && state.finished.has(chat.id)
    ? el('i', { class: 'bi bi-check2 chat-finished', title: 'Finished', 'aria-label': 'Finished' })
    : null;
  return el('button', {
    type: 'button', class: `chat-row${current ? ' is-current' : ''}`, dataset: { sessionId: chat.id },
    'aria-current': current ? 'true' : null,
    onclick: () => openConversation(project.workspace, chat.id),
  }, el('span', { class: 'chat-label', text: friendlyChatPreview(chat.preview) }), finished, status);
}

// A click on a project: opens its folder when it is not open, and flips its
// expanded state.
function clickProject(project) {
  if (project.workspace !== state.workspace) {
    nextScreenRequest();
    state.workspace = project.workspace;
    state.workspaceName = project.name;
    state.sessionId = null;
    state.messages = [];
    store.set('lastWorkspace', project.workspace);
    conversationScreen.restoreDraft();
  }
  state.expanded[project.id] = !state.expanded[project.id];
  const unread = state.expanded[project.id] && !state.chats[project.id];
  renderScreen();
  renderSidebar();
  if (unread) readChats(project);
}

// Reads a stored conversation: a promise of {answer} or {error}, which
// never rejects (a read started ahead of its use is never left unhandled).
function readConversation(workspace, sessionId) {
  return api(`/api/sessions/${encodeURIComponent(sessionId)}${query({ workspace })}`)
    .then((answer) => ({ answer }), (error) => ({ error }));
}

// Shows a conversation of a folder: the live list of a running turn, else
// the stored conversation. The restore at boot gives its own screen ticket
// and the read it started ahead.
async function openConversation(workspace, sessionId, ahead = {}) {
  const project = projectOfWorkspace(workspace);
  const name = project ? project.name : folderName(workspace);
  const ticket = ahead.ticket || nextScreenRequest();
  const run = conversationScreen.runningRun(workspace, sessionId);
  if (run) {
    showConversation(workspace, name, sessionId, run.messages);
    return;
  }
  const read = await (ahead.read || readConversation(workspace, sessionId));
  const answer = read.answer;
  if (read.error) {
    const err = read.error;
    if (ticket !== screenRequest) return;
    if (state.opening === sessionId) {
      state.opening = null;
      renderScreen();
    }
    showNotice(`Could not open this conversation: ${err.message}`,
      { label: 'Retry', run: () => openConversation(workspace, sessionId) });
    return;
  }
  if (ticket !== screenRequest) return;
  state.opening = null;
  state.finished.delete(sessionId);
  const messages = placeUnattachedReviews(Array.isArray(answer.messages) ? answer.messages : [],
    answer.unattachedReviews || []);
  clearNotice();
  showConversation(workspace, name, sessionId, messages);
  if (Array.isArray(answer.recoveries) && answer.recoveries.length) {
    showNotice('A turn was interrupted when the app closed. Its completed work is preserved below.');
  }
}

// The stored messages with one entry per review that no message carries
// (a stopped or interrupted turn without a reply of its own). A review that
// knows its turn's first event ("firstSeq") goes after the last message of
// its turn, before the first message of the next turn (the turns' starts
// are the first events the reviews name); an older one goes at the end.
function placeUnattachedReviews(messages, unattached) {
  const starts = new Set();
  const firstOf = (review) => (review && Number.isInteger(review.firstSeq) && review.firstSeq >= 0
    ? review.firstSeq : null);
  for (const message of messages) {
    if (firstOf(message.review) !== null) starts.add(message.review.firstSeq);
  }
  for (const review of unattached) if (firstOf(review) !== null) starts.add(review.firstSeq);
  const ordered = Array.from(starts).sort((a, b) => a - b);
  // Each placed review with the event number its turn ends before.
  const pending = [];
  const atEnd = [];
  for (const review of unattached) {
    const first = firstOf(review);
    if (first === null) {
      atEnd.push(review);
      continue;
    }
    const next = ordered.find((start) => start > first);
    pending.push({ review, before: next === undefined ? Infinity : next });
  }
  const out = [];
  const flush = (upTo) => {
    while (pending.length) {
      const at = pending.findIndex((p) => p.before <= upTo);
      if (at < 0) break;
      out.push(conversationScreen.messageForReview(pending.splice(at, 1)[0].review));
    }
  };
  for (const message of messages) {
    if (typeof message.seq === 'number') flush(message.seq);
    out.push(message);
  }
  flush(Infinity);
  for (const review of atEnd) out.push(conversationScreen.messageForReview(review));
  return out;
}

function showConversation(workspace, name, sessionId, messages) {
  state.workspace = workspace;
  state.workspaceName = name;
  state.sessionId = sessionId;
  state.messages = messages;
  store.set('lastWorkspace', workspace);
  store.set('lastSession', sessionId);
  conversationScreen.restoreDraft();
  renderScreen();
  renderSidebar();
}

// New Chat: a new conversation in the open folder; running turns go on.
function newConversation() {
  nextScreenRequest();
  if (state.workspace && window.QuarnelWorkspace && QuarnelWorkspace.forgetNewSelection) {
    QuarnelWorkspace.forgetNewSelection(state.workspace);
  }
  state.sessionId = null;
  state.messages = [];
  store.remove('lastSession');
  conversationScreen.restoreDraft();
  renderScreen();
  renderSidebar();
  conversationScreen.focusComposer();
}

// Boot: reopens the last folder and conversation when its project exists.
// It runs from the start of boot, beside the other answers, so that the
// conversation is drawn as soon as it has been read, whatever the keyring,
// the setup status or the gateway's model list still wait for. The folder
// is shown at once, its transcript saying that the conversation opens (and
// the folder screen again when no project has that folder); the
// conversation is read beside the project list and the folder's list, and
// shown when the folder's list holds it. A folder or conversation the
// person opens meanwhile wins.
async function restoreLastWorkspace() {
  if (state.workspace) return;
  const last = store.get('lastWorkspace', '');
  if (!last) return;
  const ticket = nextScreenRequest();
  const lastSession = store.get('lastSession', '');
  state.workspace = last;
  state.workspaceName = folderName(last);
  state.sessionId = null;
  state.messages = [];
  state.opening = lastSession || null;
  renderScreen();
  if (!projectOfWorkspace(last)) await readProjects();
  if (ticket !== screenRequest) return;
  const project = projectOfWorkspace(last);
  // The conversation is read only once its folder is known to be a project:
  // reading a session of a folder registers it, and a read sent beside the
  // project list could make a folder that is gone a project again.
  const read = project && lastSession ? readConversation(last, lastSession) : null;
  if (!project) {
    state.workspace = null;
    state.workspaceName = null;
    state.opening = null;
    renderScreen();
    return;
  }
  state.workspaceName = project.name;
  state.expanded[project.id] = true;
  renderScreen();
  renderSidebar();
  await readChats(project);
  const chats = state.chats[project.id] || [];
  if (ticket !== screenRequest) return;
  if (lastSession && chats.some((c) => c.id === lastSession)) {
    await openConversation(project.workspace, lastSession, { ticket, read });
    return;
  }
  if (state.opening) {
    state.opening = null;
    renderScreen();
  }
}
