// The seam between the shell (boot, sidebar, start screens, account) and the
// conversation screen (transcript, composer, turn client, approvals).
//
// The shell calls only the entry points of `conversationScreen` below. The
// conversation scripts (conversation.js and the files beside it, loaded
// between this file and boot.js) replace them with
//
//   Object.assign(conversationScreen, { render() { ... }, ... });
//
// The defaults here keep the page working without them.
//
// What the shell offers the conversation screen, as globals:
//   state, store, accountKey(), draftKey(w)             state.js
//   api(path, {method, body, headers, signal}), query(), el(), escapeHtml(),
//   displayName(), folderName()                         request.js
//   showNotice(text, action), clearNotice(), announce(text)   chrome.js
//   renderScreen(), renderTopBar(), renderConnectionButton()  screens.js
//   renderSidebar(), readChats(project), refreshChatsOf(workspace)  sidebar.js
//   openConversation(workspace, sessionId), newConversation()  sidebar.js
//   openSignIn(), reconnect(), openExternal(url)        signin.js
//   openUsage(), loadUsage()                            usage.js
//   loadModels()  (the shell's wrapper: the sign-in rule, then the entry
//                  point below, then the connection button)   boot.js
//
// What the other views of the page (the team workspace, the cloud
// workspace) hear of the conversation screen, through `pageEvents` below
// and never by replacing another script's function:
//   pageEvents.on('redraw', fn)      the conversation screen was drawn
//   pageEvents.on('turnStart', fn)   a turn was started; fn(run)
//   pageEvents.on('turnEnd', fn)     a turn's run ended (its follow-ups
//                                    start after); fn(run)
//   pageEvents.on('turnProgress', fn)  a running turn reported a tool call
//                                    or a diff; fn(run)
// The conversation scripts announce them with pageEvents.emit(name, run).
//
// The page's Content-Security-Policy allows scripts from the page's own
// files only: no inline scripts or handlers in mark-up; styles may be set
// through element.style.
'use strict';

const pageEvents = (() => {
  const listeners = new Map();
  return {
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
    // A listener that fails is reported on its own and stops neither the
    // others nor the caller.
    emit(name, detail) {
      for (const fn of listeners.get(name) || []) {
        try {
          fn(detail);
        } catch (err) {
          setTimeout(() => { throw err; });
        }
      }
    },
  };
})();

const conversationScreen = {
  // Boot step 1: press the stored mode in the mode menu, set the mode label
  // and the composer's placeholder, build the web grounding menu, wire the
  // composer.
  init() {},

  // Draws the transcript of state.messages and the composer; called whenever
  // the screen is drawn with a folder open.
  render() {
    const transcript = document.getElementById('transcript');
    if (transcript && state.messages.length === 0) transcript.textContent = '';
  },

  // Reads GET /api/models into state.models, state.modelsStatus ("ready",
  // "empty" or "error") and state.modelsError.
  async loadModels() {
    try {
      const answer = await api('/api/models');
      state.models = Array.isArray(answer.models) ? answer.models : [];
      state.modelsStatus = state.models.length ? 'ready' : 'empty';
      state.modelsError = '';
    } catch (err) {
      state.models = [];
      state.modelsStatus = 'error';
      state.modelsError = err.message;
    }
  },

  // Puts the open folder's draft (draftKey(state.workspace)) into the
  // composer.
  restoreDraft() {
    const input = document.getElementById('composer-input');
    if (input) input.value = state.workspace ? store.get(draftKey(state.workspace), '') : '';
  },

  focusComposer() {
    const input = document.getElementById('composer-input');
    if (input) input.focus();
  },

  // The run record of a turn in flight for that folder and conversation, or
  // null; its `messages` is the run's live message list.
  runningRun(workspace, sessionId) {
    if (!sessionId) return null;
    for (const run of state.runs.values()) {
      if (run.workspace === workspace && run.sessionId === sessionId && !run.done) return run;
    }
    return null;
  },

  // True while any turn of the page is in flight.
  anyRunning() {
    for (const run of state.runs.values()) if (!run.done) return true;
    return false;
  },

  // The message-list entry that stands for a review no message carries.
  messageForReview(review) {
    return { role: 'assistant', content: [], review };
  },

  // Escape was pressed: close the conversation's own popovers (model, web
  // and mode menus).
  closePopovers() {},

  // The account changed (sign-in, switch, removal).
  accountChanged() {},
};
