// The screens without an open folder (the OAuth welcome, the connection
// form, the folder picker), the top bar, and opening a folder.
'use strict';

const kDefaultEndpoints = {
  authUrl: 'https://account.varnoc.ai',
  baseUrl: 'https://gateway.varnoc.ai/v1',
  panelUrl: 'https://account.varnoc.ai',
};

// Draws the screen of the current state: the conversation of the open
// folder, or a start screen.
function renderScreen() {
  renderTopBar();
  renderConnectionButton();
  if (window.TeamWorkspace && TeamWorkspace.render) TeamWorkspace.render();
  const start = document.getElementById('start-screen');
  const conversation = document.getElementById('conversation');
  if (state.workspace) {
    start.hidden = true;
    start.textContent = '';
    conversation.hidden = false;
    conversationScreen.render();
    return;
  }
  conversation.hidden = true;
  start.hidden = false;
  const setup = state.setup || { configured: true };
  if (!setup.configured && setup.oauthAvailable && !state.signedIn) {
    start.replaceChildren(welcomeScreen());
  } else if (!setup.configured) {
    start.replaceChildren(connectionForm(setup));
  } else {
    start.replaceChildren(folderScreen());
  }
}

function renderTopBar() {
  document.getElementById('top-title').textContent = state.workspaceName || 'Varnoc AI Desktop';
  document.getElementById('top-path').textContent = state.workspace || '';
}

function markImage() {
  return el('img', { src: 'images/varnoc-ai-mark.svg', alt: '', class: 'start-mark' });
}

function welcomeScreen() {
  return el('div', { class: 'start-card', id: 'welcome-screen' },
    markImage(),
    el('h2', { text: 'Sign in to Varnoc AI Desktop' }),
    el('p', { class: 'start-lead', text: 'OAuth keeps your account and billing in sync without exposing an API key.' }),
    el('button', { type: 'button', class: 'primary-button', id: 'welcome-continue', onclick: () => openSignIn() },
      'Continue with OAuth'),
    el('p', { class: 'start-note', text: 'An existing API key remains available internally as a fallback when configured.' }));
}

function connectionForm(setup) {
  const field = (id, label, value, placeholder, type) => el('label', { class: 'field' },
    el('span', { class: 'field-label', text: label }),
    el('input', { id, type, value: value || '', placeholder, spellcheck: 'false', autocomplete: 'off' }));
  const status = el('span', { class: 'form-status', id: 'setup-status', role: 'status' });
  const save = el('button', { type: 'submit', class: 'primary-button', id: 'setup-save' }, 'Save connection');
  const form = el('form', { class: 'start-card setup-form', id: 'setup-form' },
    markImage(),
    el('h2', { text: 'Connect Varnoc AI Desktop' }),
    el('p', { class: 'start-lead', text: 'OAuth is the default. Add the Gateway endpoints once, then restart the app and sign in.' }),
    field('setup-auth-url', 'Gateway and OAuth URL', setup.authUrl, kDefaultEndpoints.authUrl, 'url'),
    field('setup-base-url', 'API-key fallback URL', setup.baseUrl, kDefaultEndpoints.baseUrl, 'url'),
    field('setup-panel-url', 'Account panel URL', setup.panelUrl, kDefaultEndpoints.panelUrl, 'url'),
    field('setup-model', 'Fallback model', setup.defaultModel, 'worker', 'text'),
    el('div', { class: 'form-actions' }, save, status));
  form.noValidate = true;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveSetup(form, status);
  });
  return form;
}

async function saveSetup(form, status) {
  const value = (id) => form.querySelector(`#${id}`).value.trim();
  const input = {
    baseUrl: value('setup-base-url'),
    authUrl: value('setup-auth-url'),
    panelUrl: value('setup-panel-url'),
    defaultModel: value('setup-model'),
  };
  status.textContent = 'Saving…';
  try {
    const answer = await api('/api/setup', { method: 'POST', body: input });
    status.textContent = answer.restartRequired
      ? 'Saved. Restart the app to connect with these settings.'
      : 'Saved.';
    state.setup = Object.assign({}, state.setup, input,
      { configured: true, restartRequired: !!answer.restartRequired });
    renderConnectionButton();
  } catch (err) {
    status.textContent = `Could not save: ${err.message}`;
  }
}

function folderScreen() {
  const hint = el('p', { class: 'start-hint', id: 'folder-hint', role: 'status' });
  const pathInput = el('input', {
    id: 'folder-path', type: 'text', placeholder: '/path/to/project', spellcheck: 'false',
    value: store.get('lastWorkspace', ''), 'aria-label': 'Folder path',
  });
  const openTyped = () => {
    const path = pathInput.value.trim();
    if (path) openFolderPath(path, hint);
  };
  pathInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      openTyped();
    }
  });
  const pathRow = el('div', { class: 'path-row', id: 'folder-path-row', hidden: true },
    pathInput, el('button', { type: 'button', class: 'secondary-button', id: 'folder-path-open', onclick: openTyped }, 'Open'));
  const cards = state.projects.slice(0, 4).map((project) => el('button', {
    type: 'button', class: 'project-card', title: project.workspace,
    onclick: () => clickProject(project),
  }, el('span', { class: 'project-card-name', text: project.name }),
  el('span', { class: 'project-card-path', text: project.workspace })));
  return el('div', { class: 'start-card folder-screen', id: 'folder-screen' },
    markImage(),
    el('h2', { text: state.projects.length ? 'Resume a project' : 'Open a folder to begin' }),
    el('p', { class: 'start-lead', text: 'Conversations and review history stay with each project.' }),
    cards.length ? el('div', { class: 'project-cards' }, cards) : null,
    el('div', { class: 'folder-actions' },
      el('button', { type: 'button', class: 'primary-button', id: 'folder-open', onclick: () => pickFolder(hint) },
        el('i', { class: 'bi bi-folder2-open', 'aria-hidden': 'true' }), ' Open folder…'),
      el('button', {
        type: 'button', class: 'secondary-button', id: 'folder-enter-path',
        onclick: () => { pathRow.hidden = false; pathInput.focus(); },
      }, 'Enter path')),
    pathRow,
    hint);
}

async function pickFolder(hint) {
  try {
    const answer = await api('/api/folder', { method: 'POST' });
    if (answer.path) await openFolderPath(answer.path, hint);
  } catch (err) {
    hint.textContent = `Could not open the folder picker: ${err.message}`;
  }
}

// Opens a folder by its path, once the store has a project for it.
async function openFolderPath(path, hint) {
  const ticket = nextScreenRequest();
  if (hint) hint.textContent = 'Opening…';
  try {
    await api(`/api/sessions${query({ workspace: path })}`);
  } catch (err) {
    // A folder that is not there is kept nowhere (the route registers no
    // project for it).
    if (hint) {
      hint.textContent = err.status === 404 && err.message === 'not a folder'
        ? 'That is a file, not a folder.'
        : err.status === 404 ? 'That folder does not exist.'
          : `Could not open that folder: ${err.message}`;
    }
    return;
  }
  await readProjects();
  if (ticket !== screenRequest) return;
  // The store names the folder without trailing "/": take its spelling, so
  // that the sidebar, the drafts and the turns agree on one path.
  const trimmed = path.replace(/(.)\/+$/, '$1');
  const project = state.projects.find((p) => p.workspace === path || p.workspace === trimmed);
  state.workspace = project ? project.workspace : path;
  state.workspaceName = project ? project.name : folderName(path);
  state.sessionId = null;
  state.messages = [];
  // The opened folder's conversations show at once in the sidebar.
  if (project) state.expanded[project.id] = true;
  store.set('lastWorkspace', state.workspace);
  conversationScreen.restoreDraft();
  renderScreen();
  renderSidebar();
  conversationScreen.focusComposer();
  if (project) readChats(project);
}
