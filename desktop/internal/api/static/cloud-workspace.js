// The cloud workspace dialog (project files, MCP connections, schedules).
// Until it exists this keeps the calls the page makes, doing nothing.
'use strict';

window.QuarnelWorkspace = {
  mount() {},
  open() {},
  setAccountKey() {},
  selectionFor() { return null; },
  bindSelection() {},
  forgetNewSelection() {},
};
