// The team workspace: the team card above the transcript and the project
// inspector on the right. Until the team screens exist this keeps the team
// entry hidden and offers the calls the page makes.
'use strict';

window.TeamWorkspace = {
  init() {
    document.getElementById('team-entry').hidden = true;
  },
  render() {},
  closeInspector() {
    document.getElementById('inspector').hidden = true;
  },
};
