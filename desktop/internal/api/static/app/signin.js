// The sign-in dialog (the OAuth device grant through the local API),
// switching and removing accounts, and opening outside links.
'use strict';

const signIn = {
  timer: null,     // the one repeating poll timer
  target: '',      // where "Open it again" points
  attempt: 0,      // counts grants asked for and cancellations
};

function stopPolling() {
  if (signIn.timer !== null) clearInterval(signIn.timer);
  signIn.timer = null;
}

function signInShowStart() {
  document.getElementById('signin-start').hidden = false;
  document.getElementById('signin-code-step').hidden = true;
  document.getElementById('signin-manual').hidden = true;
}

function openSignIn() {
  closeAccountMenu();
  document.getElementById('signin-title').textContent = state.signedIn ? 'Add account' : 'Sign in';
  document.getElementById('signin-lead').textContent = state.signedIn
    ? 'Choose Personal or a Work organization in your browser. Each account stays separately authorized.'
    : 'Open the panel in your browser and choose Personal or a Work organization.';
  const storage = document.getElementById('signin-storage');
  storage.textContent = signInStorageText(state.storage);
  storage.hidden = !storage.textContent;
  const problem = document.getElementById('signin-problem');
  problem.textContent = signInProblemText(true);
  problem.hidden = !problem.textContent;
  signInShowStart();
  document.getElementById('signin-error').hidden = true;
  document.getElementById('signin-backdrop').hidden = false;
  document.getElementById('signin-dialog').focus();
}

// Where a new sign-in goes, in true words: the auth status names the
// sign-in file ("file at PATH"), whose tokens live in the keyring, or in
// memory only while the keyring cannot be used.
function signInStorageText(storage) {
  if (!storage) return '';
  const memoryNote = ' (tokens kept in memory only)';
  const memoryOnly = storage.endsWith(memoryNote);
  const where = memoryOnly ? storage.slice(0, -memoryNote.length) : storage;
  const list = where.startsWith('file at ') ? `the ${where}` : where;
  if (memoryOnly) {
    return `Your session will be kept in memory only, until the program ends; the account list is stored in ${list}.`;
  }
  return `Your session will be stored in your keyring; the account list is stored in ${list}.`;
}

function signInIsOpen() {
  return !document.getElementById('signin-backdrop').hidden;
}

// Puts a message into the error line and returns to the start step.
function signInError(text) {
  const line = document.getElementById('signin-error');
  line.textContent = text;
  line.hidden = false;
  signInShowStart();
}

function cancelSignIn() {
  signIn.attempt += 1;
  stopPolling();
  document.getElementById('signin-backdrop').hidden = true;
  signInShowStart();
  document.getElementById('signin-error').hidden = true;
  document.getElementById('account-button').focus();
}

async function startDeviceGrant() {
  document.getElementById('signin-error').hidden = true;
  document.getElementById('signin-start').hidden = true;
  document.getElementById('signin-code-step').hidden = false;
  document.getElementById('signin-manual').hidden = true;
  document.getElementById('signin-code').textContent = '········';
  signIn.attempt += 1;
  const attempt = signIn.attempt;
  let grant;
  try {
    grant = await api('/api/auth/device/start', { method: 'POST', body: {} });
  } catch (err) {
    // The back end's text already says what failed: "reaching the gateway: ...".
    const cause = err.message.replace(/^reaching the gateway: /, '');
    if (attempt === signIn.attempt) signInError(`Could not reach the gateway: ${cause}`);
    return;
  }
  // A grant that arrives after the dialog was cancelled is not used.
  if (attempt !== signIn.attempt) return;
  document.getElementById('signin-code').textContent = grant.user_code || '';
  signIn.target = grant.verification_uri_complete || grant.verification_uri || state.panelUrl || '';
  document.getElementById('signin-open-again').setAttribute('href', signIn.target || '#');
  await openSignInTarget(attempt);
  if (attempt !== signIn.attempt) return;
  const interval = Math.max(1, Number(grant.interval) || 5);
  const deadline = Date.now() + (Number(grant.expires_in) || 600) * 1000;
  stopPolling();
  const code = grant.device_code;
  signIn.timer = setInterval(() => pollTick(code, deadline), interval * 1000);
}

async function pollTick(code, deadline) {
  if (Date.now() > deadline) {
    stopPolling();
    signInError('The code expired before it was approved. Try again.');
    return;
  }
  let answer;
  try {
    answer = await api('/api/auth/device/poll', { method: 'POST', body: { deviceCode: code } });
  } catch (err) {
    stopPolling();
    signInError(`Sign in failed: ${err.message}`);
    return;
  }
  if (answer.state === 'pending' || answer.state === 'slow_down') return;
  stopPolling();
  if (answer.state === 'denied') {
    signInError('The request was denied in the browser.');
    return;
  }
  if (answer.state !== 'approved') {
    signInError('Sign in did not complete.');
    return;
  }
  cancelSignIn();
  await readAuthStatus();
  await readSetup();
  renderScreen();
  renderSidebar();
  await loadModels();
  await loadUsage();
}

// Opens the verification address. When the browser cannot be opened the
// code stays on screen with a way to copy it, and the address too, so that
// the user can enter the code in a browser of their own; an address the
// local API refused (403: not on the account service's or the panel's
// origin) is not offered for copying.
async function openSignInTarget(attempt) {
  if (!signIn.target) return;
  try {
    await api('/api/open', { method: 'POST', body: { url: signIn.target } });
  } catch (err) {
    if (attempt !== signIn.attempt) return;
    document.getElementById('signin-open-error').textContent = `Could not open the browser: ${err.message}`;
    const offered = err.status !== 403;
    document.getElementById('signin-address').textContent = offered ? signIn.target : '';
    document.getElementById('signin-manual-address').hidden = !offered;
    document.getElementById('signin-copy-address').hidden = !offered;
    document.getElementById('signin-manual').hidden = false;
  }
}

async function copySignInText(text, button, label) {
  const copied = window.Transcript && Transcript.copyText
    ? await Transcript.copyText(text)
    : await navigator.clipboard.writeText(text).then(() => true, () => false);
  button.textContent = copied ? 'Copied' : 'Copy failed';
  setTimeout(() => { button.textContent = label; }, 1500);
}

// Hands an outside address to the system browser through the local API.
async function openExternal(url) {
  if (!url) return;
  try {
    await api('/api/open', { method: 'POST', body: { url } });
  } catch (err) {
    // The sign-in dialog keeps the error; a user elsewhere sees it too.
    const text = `Could not open the browser: ${err.message}`;
    const open = signInIsOpen();
    signInError(text);
    if (!open) showNotice(text);
  }
}

async function switchAccount(accountId) {
  const account = state.accounts.find((a) => a.id === accountId);
  if (!account || account.active) {
    closeAccountMenu();
    return;
  }
  if (conversationScreen.anyRunning()) {
    closeAccountMenu();
    showNotice('Finish or stop the active run before switching accounts.');
    return;
  }
  try {
    await api('/api/auth/switch', { method: 'POST', body: { accountId } });
  } catch (err) {
    showNotice(`Could not switch accounts: ${err.message}`,
      { label: 'Retry', run: () => switchAccount(accountId) });
    return;
  }
  closeAccountMenu();
  await readAuthStatus();
  await readSetup();
  renderScreen();
  renderSidebar();
  await loadModels();
  await loadUsage();
  await readAuthStatus();
  const now = state.accounts.find((a) => a.id === accountId);
  if (now && now.active) {
    showNotice(`Now using ${accountTitle(now)}.`);
  } else {
    showNotice('That account is no longer available. It was removed from this device.');
  }
}

// Removes the active account; a failing sign-out is ignored. False when a
// turn runs.
async function removeAccount() {
  closeAccountMenu();
  if (conversationScreen.anyRunning()) {
    showNotice('Finish or stop the active run before removing this account.');
    return false;
  }
  try {
    await api('/api/auth/logout', { method: 'POST' });
  } catch (err) {
    // Removal works without a network.
  }
  await readAuthStatus();
  await readSetup();
  renderScreen();
  renderSidebar();
  await loadModels();
  return true;
}

async function reconnect() {
  await removeAccount();
  openSignIn();
}

function wireSignIn() {
  document.getElementById('signin-continue').addEventListener('click', () => startDeviceGrant());
  document.getElementById('signin-cancel').addEventListener('click', () => cancelSignIn());
  document.getElementById('signin-open-again').addEventListener('click', (event) => {
    event.preventDefault();
    openSignInTarget(signIn.attempt);
  });
  document.getElementById('signin-copy-code').addEventListener('click', (event) => {
    copySignInText(document.getElementById('signin-code').textContent, event.currentTarget, 'Copy code');
  });
  document.getElementById('signin-copy-address').addEventListener('click', (event) => {
    copySignInText(signIn.target, event.currentTarget, 'Copy address');
  });
  const backdrop = document.getElementById('signin-backdrop');
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) cancelSignIn();
  });
}
