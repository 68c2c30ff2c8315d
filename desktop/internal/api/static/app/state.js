// The page state: one record in memory, read and written by every script of
// the page (the shell, the conversation screen, the team and cloud views),
// plus the local-storage keys, read through `store` so that an unavailable
// storage reads as the default.
'use strict';

const store = {
  get(key, fallback = '') {
    try {
      const value = window.localStorage.getItem(key);
      return value === null ? fallback : value;
    } catch (e) {
      return fallback;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(key, String(value));
    } catch (e) {
      // Storage unavailable: the value lives only until the page closes.
    }
  },
  remove(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (e) {
      // Nothing to remove.
    }
  },
};

// A stored value when it is one of `allowed`, else the fallback.
function storedChoice(key, allowed, fallback) {
  const value = store.get(key, fallback);
  return allowed.includes(value) ? value : fallback;
}

const storedMode = storedChoice('mode', ['normal', 'plan', 'auto', 'team'], 'normal');

const state = {
  workspace: null,
  workspaceName: null,
  sessionId: null,
  // The conversation the restore at boot is reading, until it is shown.
  opening: null,
  messages: [],
  runs: new Map(),
  nextRunId: 1,
  finished: new Set(),
  planMode: storedMode === 'plan',
  autoMode: storedMode === 'auto' || storedMode === 'team',
  teamMode: storedMode === 'team',
  teamWorkerModel: store.get('teamWorkerModel', ''),
  model: store.get('model', ''),
  models: [],
  modelsStatus: 'loading',
  modelsError: '',
  effort: storedChoice('effort', ['minimal', 'low', 'medium', 'high', 'default'], 'medium'),
  webSearch: storedChoice('webSearch', ['off', 'always', 'auto'], 'off'),
  theme: storedChoice('theme', ['light', 'dark', 'system'], 'system'),
  projects: [],
  projectsError: '',
  chats: {},
  chatErrors: {},
  expanded: {},
  shown: {},
  setup: null,
  signedIn: false,
  account: null,
  accounts: [],
  storage: '',
  storageProblem: '',  // why the sign-in could not be kept, from the auth status
  storageProblemKind: '',  // its kind: "locked", "missing", "refused" or "other"
  approvalQueue: [],
  activeApproval: null,
  streamNode: null,
  // Shell-only fields.
  panelUrl: '',
};

// The active profile's id and accountId joined by "|", or "" without an
// accountId; a profile without an id gives "|" and the accountId, as the
// back end composes it.
function accountKey() {
  const a = state.account;
  if (!a || a.accountId === undefined || a.accountId === null || a.accountId === '') return '';
  const id = a.id === undefined || a.id === null ? '' : a.id;
  return `${id}|${a.accountId}`;
}

// The draft key of a folder.
function draftKey(workspace) {
  return `draft:${workspace}`;
}
