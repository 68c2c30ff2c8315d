// The account: reading the auth status, the account button, the account
// menu, the connection button and the appearance setting.
'use strict';

// Reads the auth status; a failure leaves the page signed out with a notice.
async function readAuthStatus() {
  try {
    const answer = await api('/api/auth/status');
    state.account = answer.account || null;
    state.signedIn = !!answer.signedIn;
    state.storage = answer.storage || '';
    state.storageProblem = typeof answer.storageProblem === 'string' ? answer.storageProblem : '';
    state.storageProblemKind = typeof answer.storageProblemKind === 'string'
      ? answer.storageProblemKind : '';
    state.accounts = Array.isArray(answer.accounts) ? answer.accounts : [];
  } catch (err) {
    state.account = null;
    state.signedIn = false;
    state.storage = '';
    state.storageProblem = '';
    state.storageProblemKind = '';
    state.accounts = [];
    showNotice(`Account status is unavailable: ${err.message}`,
      { label: 'Retry', run: () => { clearNotice(); readAuthStatus(); } });
  }
  renderAccountButton();
  renderAccountMenu();
  renderConnectionButton();
  if (window.QuarnelWorkspace && QuarnelWorkspace.setAccountKey) {
    QuarnelWorkspace.setAccountKey(accountKey());
  }
  conversationScreen.accountChanged();
}

// Reads the setup status; a failure reads as configured, with its error.
async function readSetup() {
  try {
    state.setup = await api('/api/setup');
  } catch (err) {
    state.setup = { configured: true, error: err.message };
  }
}

async function readConfig() {
  try {
    const answer = await api('/api/config');
    state.panelUrl = typeof answer.panelUrl === 'string' ? answer.panelUrl : '';
  } catch (err) {
    state.panelUrl = '';
  }
  renderAccountMenu();
}

function profileLabel(account) {
  return account.accountName || account.name || '';
}

function renderAccountButton() {
  const a = state.account;
  const name = state.signedIn && a ? (profileLabel(a) || a.email || 'Signed in') : 'Not signed in';
  const initial = state.signedIn && a && profileLabel(a) ? profileLabel(a).charAt(0).toUpperCase() : '?';
  let plan = 'Sign in to continue';
  if (state.signedIn) {
    const p = a || {};
    if (p.billingMode === 'pay_as_you_go') {
      plan = `Pay as you go · $${Number(p.creditBalanceUsd || 0).toFixed(2)} balance`;
    } else if (p.billingMode === 'subscription') {
      plan = p.plan || 'Subscription';
    } else {
      plan = p.plan || p.email || 'Signed in';
    }
  }
  // A saved sign-in or API key the keyring could not read says so here
  // too, where it stays in view (the notice bar shows one message at a time).
  const unread = signInUnread() || apiKeyUnread();
  if (unread) plan = signInUnreadShort();
  document.getElementById('account-avatar').textContent = initial;
  document.getElementById('account-name').textContent = name;
  const planLine = document.getElementById('account-plan');
  planLine.textContent = plan;
  planLine.title = unread ? signInProblemText() : '';
}

// The footer's short form of signInProblemText.
function signInUnreadShort() {
  const what = savedUnread() || 'sign-in';
  switch (state.storageProblemKind) {
    case 'locked': return `Keyring locked: ${what} not read`;
    case 'refused': return `Keyring refused: ${what} not read`;
    case 'missing': return `No keyring: ${what} not read`;
    default: return `Saved ${what} could not be read`;
  }
}

// The connection button's label, tooltip and look.
function connectionButtonState() {
  const setup = state.setup || { configured: true };
  if (state.signedIn) {
    const a = state.account || {};
    return { label: `Switch account · ${profileLabel(a) || 'Account'}`,
      title: 'Switch between Personal and Work accounts', look: 'ready' };
  }
  if (setup.oauthAvailable && !setup.apiKeyFallback) {
    return { label: 'Sign in', title: 'Sign in with your Varnoc AI account', look: 'plain' };
  }
  if (state.modelsStatus === 'loading') return { label: 'Connecting…', look: 'plain' };
  if (state.modelsStatus === 'error' || setup.configured === false) {
    return { label: 'Connection needed', look: 'error' };
  }
  return { label: setup.apiKeyFallback ? 'API key' : 'Sign in',
    title: 'Connect a Varnoc AI account', look: 'ready' };
}

function renderConnectionButton() {
  const button = document.getElementById('connection-button');
  const s = connectionButtonState();
  button.textContent = s.label;
  if (s.title !== undefined) button.title = s.title;
  button.classList.remove('look-plain', 'look-ready', 'look-error');
  button.classList.add(`look-${s.look}`);
}

function clickConnectionButton() {
  const setup = state.setup || { configured: true };
  if (state.signedIn) {
    toggleAccountMenu(document.getElementById('topbar'));
  } else if (setup.oauthAvailable) {
    openSignIn();
  } else if (state.modelsStatus === 'error') {
    loadModels();
  } else if (setup.configured === false) {
    state.workspace = null;
    state.workspaceName = null;
    state.sessionId = null;
    state.messages = [];
    renderScreen();
    renderSidebar();
  } else {
    toggleAccountMenu(document.getElementById('topbar'));
  }
}

function accountDetail(account) {
  const work = account.type === 'organization';
  const parts = work
    ? [account.plan, account.organizationId ? `Organization #${account.organizationId}` : '']
    : [account.email, account.plan];
  const present = parts.filter(Boolean);
  return present.length ? present.join(' · ') : (account.email || '');
}

function accountTitle(account) {
  return account.name || (account.type === 'organization' ? 'Work account' : 'Personal');
}

// True when a saved account's sign-in could not be read from the keyring:
// accounts are listed, none is signed in, and the storage failed.
function signInUnread() {
  return !!state.storageProblem && !state.signedIn && state.accounts.length > 0;
}

// True when the API key saved in the keyring could not be read at start
// (the keyring stayed locked or its unlock was refused), the program runs
// without a key and nobody is signed in (a sign-in makes the key moot).
function apiKeyUnread() {
  return !!(state.setup && state.setup.apiKeyUnread) && !!state.storageProblem && !state.signedIn;
}

// What the keyring holds that could not be read: 'API key', 'sign-in',
// 'API key and sign-in', or ''.
function savedUnread() {
  const key = apiKeyUnread();
  const signIn = signInUnread();
  if (key && signIn) return 'API key and sign-in';
  if (key) return 'API key';
  return signIn ? 'sign-in' : '';
}

// What the page says when the protected storage failed, in plain words:
// what could not be read (or that a sign-in cannot be kept), why, and what
// to do about it. Empty while the sign-in is kept. `inDialog`: the
// sign-in dialog, which speaks of the sign-in about to be made unless a
// saved one went unread.
function signInProblemText(inDialog = false) {
  if (!state.storageProblem) return '';
  const saved = savedUnread();
  const lead = saved && !(inDialog && !signInUnread())
    ? `Your saved ${saved} could not be read` : 'Your sign-in could not be kept';
  const use = `to use your saved ${saved || 'sign-in'}`;
  const again = apiKeyUnread() && !signInUnread() ? '' : ' again';
  const meanwhile = `or sign in${again} (until then, a new sign-in lasts only while the program runs).`;
  switch (state.storageProblemKind) {
    case 'locked':
      return `${lead}: the keyring stayed locked. ` +
        `Unlock your keyring and restart the program ${use}, ${meanwhile}`;
    case 'refused':
      return `${lead}: unlocking the keyring was refused. ` +
        `Restart the program and unlock the keyring when it asks, ${meanwhile}`;
    case 'missing':
      return `${lead}: no keyring (Secret Service) is running on this desktop. ` +
        `Start one, such as GNOME Keyring, and restart the program, ${meanwhile}`;
    default:
      return `${lead}: ${state.storageProblem}. ` +
        `Unlock your keyring and restart the program ${use}, or sign in${again} ` +
        '(until the keyring works, a new sign-in lasts only while the program runs).';
  }
}

function renderAccountMenu() {
  const problem = document.getElementById('menu-sign-in-problem');
  problem.textContent = signInProblemText();
  problem.hidden = !problem.textContent;
  const list = document.getElementById('account-menu-accounts');
  // The check marks the account in use: none while nobody is signed in
  // (the active account's sign-in could not be read).
  list.replaceChildren(...state.accounts.map((account) => el('button', {
    type: 'button',
    class: `menu-item account-entry${account.active && state.signedIn ? ' is-active' : ''}`,
    role: 'menuitem', dataset: { accountId: account.id },
    onclick: () => switchAccount(account.id),
  },
  el('span', { class: `account-badge${account.type === 'organization' ? ' is-work' : ''}`,
    text: account.type === 'organization' ? 'WORK' : 'YOU' }),
  el('span', { class: 'account-entry-lines' },
    el('span', { class: 'account-entry-name', text: accountTitle(account) }),
    el('span', { class: 'menu-hint', text: accountDetail(account) })),
  account.active && state.signedIn ? el('span', { class: 'account-check', text: '✓' }) : null)));
  document.getElementById('account-menu-accounts-divider').hidden = state.accounts.length === 0;
  document.getElementById('menu-add-account').hidden = !state.signedIn;
  document.getElementById('menu-usage').hidden = !state.signedIn;
  document.getElementById('menu-settings').hidden = !state.panelUrl;
  document.getElementById('menu-remove-account').hidden = !state.signedIn;
  document.getElementById('menu-sign-in').hidden = state.signedIn;
  for (const button of document.querySelectorAll('[data-theme-choice]')) {
    button.setAttribute('aria-pressed', button.dataset.themeChoice === state.theme ? 'true' : 'false');
  }
}

// Opens the menu under `anchor` (the top bar or the account button), or
// closes it when it is open.
function toggleAccountMenu(anchor) {
  const menu = document.getElementById('account-menu');
  if (!menu.hidden) {
    closeAccountMenu();
    return;
  }
  renderAccountMenu();
  menu.hidden = false;
  const box = anchor.getBoundingClientRect();
  menu.classList.toggle('from-sidebar', anchor.id === 'account-button');
  if (anchor.id === 'account-button') {
    menu.style.left = `${box.left + 8}px`;
    menu.style.top = '';
    menu.style.right = '';
    menu.style.bottom = `${window.innerHeight - box.top + 6}px`;
  } else {
    menu.style.left = '';
    menu.style.bottom = '';
    menu.style.right = '12px';
    menu.style.top = `${box.bottom + 4}px`;
  }
}

function closeAccountMenu() {
  document.getElementById('account-menu').hidden = true;
}

// Appearance: applies a preference; `save` stores it.
function applyTheme(preference, save) {
  state.theme = ['light', 'dark', 'system'].includes(preference) ? preference : 'system';
  if (save) store.set('theme', state.theme);
  const dark = state.theme === 'dark' ||
    (state.theme === 'system' && window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  document.documentElement.dataset.themePreference = state.theme;
  renderAccountMenu();
}

function wireAccount() {
  document.getElementById('account-button').addEventListener('click', (event) => {
    event.stopPropagation();
    toggleAccountMenu(event.currentTarget);
  });
  document.getElementById('connection-button').addEventListener('click', (event) => {
    event.stopPropagation();
    clickConnectionButton();
  });
  const menu = document.getElementById('account-menu');
  menu.addEventListener('click', (event) => event.stopPropagation());
  document.addEventListener('click', () => closeAccountMenu());
  for (const button of document.querySelectorAll('[data-theme-choice]')) {
    button.addEventListener('click', () => applyTheme(button.dataset.themeChoice, true));
  }
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    if (state.theme === 'system') applyTheme('system', false);
  });
  const cloudTab = (tab) => () => {
    closeAccountMenu();
    if (window.QuarnelWorkspace && QuarnelWorkspace.open) QuarnelWorkspace.open(tab);
  };
  document.getElementById('menu-add-account').addEventListener('click', () => openSignIn());
  document.getElementById('menu-sign-in').addEventListener('click', () => openSignIn());
  document.getElementById('menu-project-files').addEventListener('click', cloudTab('files'));
  document.getElementById('menu-mcp').addEventListener('click', cloudTab('mcp'));
  document.getElementById('menu-schedules').addEventListener('click', cloudTab('schedules'));
  document.getElementById('menu-usage').addEventListener('click', () => openUsage());
  document.getElementById('menu-settings').addEventListener('click', () => {
    closeAccountMenu();
    openExternal(`${state.panelUrl.replace(/\/+$/, '')}/settings`);
  });
  document.getElementById('menu-remove-account').addEventListener('click', () => removeAccount());
}
