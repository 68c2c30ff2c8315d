// The cloud workspace dialog (project files, MCP connections, schedules).
// Until it exists this stand-in keeps the calls the page makes, doing
// nothing. What the page calls (app/boot.js, account.js, sidebar.js):
//   mount(services)            once, before boot; services: getState(),
//                              api, displayName, openSignIn,
//                              closeAccountMenu, openConversation(w, id)
//   open(tab)                  the account menu: "files", "mcp", "schedules"
//   setAccountKey(key)         after every read of the auth status
//   forgetNewSelection(folder) New Chat
// and what the conversation screen may call: selectionFor(folder, id),
// bindSelection(folder, id).
'use strict';

window.QuarnelWorkspace = {
  mount() {},
  open() {},
  setAccountKey() {},
  selectionFor() { return null; },
  bindSelection() {},
  forgetNewSelection() {},
};
