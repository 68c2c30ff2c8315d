// Wires the page's controls and runs `boot`. Loaded last.
//
// The shell calls into the conversation screen only through the entry
// points of `conversationScreen` (hooks.js): init(), render(), loadModels(),
// restoreDraft(), focusComposer(), runningRun(workspace, sessionId),
// anyRunning(), messageForReview(review), closePopovers(),
// accountChanged(). The conversation screen calls the shell's
// openConversation(workspace, sessionId), newConversation(),
// refreshChatsOf(workspace), renderSidebar(), renderScreen(), showNotice(),
// openSignIn(), openUsage(), reconnect() and loadModels().
'use strict';

// Loads the models, unless the setup offers OAuth, nobody is signed in and
// there is no API-key fallback: then the status is "signin" and nothing is
// asked.
async function loadModels() {
  const setup = state.setup || {};
  if (setup.oauthAvailable && !state.signedIn && !setup.apiKeyFallback) {
    state.models = [];
    state.modelsStatus = 'signin';
    state.modelsError = '';
  } else {
    state.modelsStatus = 'loading';
    renderConnectionButton();
    await conversationScreen.loadModels();
  }
  renderConnectionButton();
  if (state.workspace) conversationScreen.render();
}

function wireShell() {
  const layout = document.getElementById('layout');
  layout.classList.toggle('sidebar-collapsed', store.get('sidebarCollapsed', 'false') === 'true');
  document.getElementById('sidebar-toggle').addEventListener('click', () => {
    const collapsed = !layout.classList.contains('sidebar-collapsed');
    layout.classList.toggle('sidebar-collapsed', collapsed);
    store.set('sidebarCollapsed', collapsed ? 'true' : 'false');
  });
  document.getElementById('new-chat').addEventListener('click', () => newConversation());
  document.getElementById('projects-retry').addEventListener('click', async () => {
    await readProjects();
    renderSidebar();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    // A modal dialog (the cloud workspace) takes its own Escape: one Escape
    // closes one dialog, not also the panel behind it.
    if (document.querySelector('dialog[open]')) return;
    conversationScreen.closePopovers();
    closeAccountMenu();
    const usageOpen = usageIsOpen();
    const signInOpen = signInIsOpen();
    if (usageOpen) closeUsage();
    if (signInOpen) cancelSignIn();
    const approvalOpen = !!state.activeApproval;
    if (!usageOpen && !signInOpen && !approvalOpen && window.TeamWorkspace && TeamWorkspace.closeInspector) {
      TeamWorkspace.closeInspector();
    }
  });
  wireAccount();
  wireSignIn();
  wireUsage();
}

// While the first API answers are slow, asks GET /api/keyring (answered at
// once) whether the keyring's unlock prompt waits for the user, and says so
// in the notice, naming what waits (the API key, the sign-in), until the
// answers come.
function keyringWaitText(waitingFor) {
  const what = Array.isArray(waitingFor) ? waitingFor : [];
  const key = what.includes('apiKey');
  const signIn = what.includes('signIn');
  let saved = '';
  if (key && signIn) saved = 'API key and sign-in';
  else if (key) saved = 'API key';
  else if (signIn) saved = 'sign-in';
  const lead = 'Waiting for the keyring to be unlocked… Unlock it in the keyring’s window';
  return saved ? `${lead} to use your saved ${saved}.` : `${lead} to go on.`;
}

function watchKeyring() {
  let stopped = false;
  let shown = '';
  let timer = null;
  const ask = async () => {
    timer = null;
    let answer = {};
    try {
      answer = await api('/api/keyring');
    } catch (err) {
      answer = {};
    }
    if (stopped) return;
    const text = answer.waitingForUnlock ? keyringWaitText(answer.waitingFor) : '';
    if (text && text !== shown) showNotice(text);
    if (!text && shown) clearNotice();
    shown = text;
    timer = setTimeout(ask, 500);
  };
  timer = setTimeout(ask, 300);
  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      if (shown && document.getElementById('notice-text').textContent === shown) clearNotice();
    },
  };
}

// Tells on the main screen a saved sign-in or API key the keyring did not
// give up, with the way to sign in.
function tellUnreadKeyring() {
  if (!signInUnread() && !apiKeyUnread()) return;
  showNotice(signInProblemText(), { label: 'Sign in', run: () => { clearNotice(); openSignIn(); } });
}

async function boot() {
  // 1. Appearance, the composer's modes, a first render.
  applyTheme(state.theme, false);
  conversationScreen.init();
  renderScreen();
  renderSidebar();
  renderAccountButton();
  // The last folder and conversation are read from here on, beside what
  // follows: a conversation waits for no other answer before it is drawn.
  const restored = restoreLastWorkspace();
  // 2. Setup, config and auth status together; they wait while the
  // keyring's unlock prompt is on screen, and the page says so.
  const keyring = watchKeyring();
  await Promise.all([readSetup(), readConfig(), readAuthStatus()]);
  keyring.stop();
  // Both answers known: the footer and the menu name what went unread.
  renderAccountButton();
  renderAccountMenu();
  // A saved sign-in or API key that could not be read is told on the main
  // screen.
  tellUnreadKeyring();
  // 3. The setup status again, now that the sign-in is known.
  await readSetup();
  renderScreen();
  // 4. Projects and models together. Models that load clear the notice
  // bar; the keyring's word comes back unless another notice took its place.
  await Promise.all([readProjects(), loadModels()]);
  if (!document.getElementById('notice-text').textContent) tellUnreadKeyring();
  // 5. The last folder and conversation.
  await restored;
  // 6. Screen, sidebar, the open folder's draft.
  renderScreen();
  renderSidebar();
  conversationScreen.restoreDraft();
  document.documentElement.dataset.booted = 'true';
}

wireShell();
if (window.TeamWorkspace && TeamWorkspace.init) TeamWorkspace.init({ state, api });
if (window.QuarnelWorkspace && QuarnelWorkspace.mount) {
  QuarnelWorkspace.mount({
    getState: () => state,
    api,
    displayName,
    openSignIn,
    closeAccountMenu,
    openConversation: (workspace, sessionId) => openConversation(workspace, sessionId),
  });
}
boot();
