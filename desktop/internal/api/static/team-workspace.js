// The team workspace: the team card above the transcript and the project
// inspector on the right. Until the team screens exist this stand-in keeps
// the team entry hidden and offers the calls the page makes:
//   init({state, api})  once, before boot (app/boot.js)
//   render()            when the screen is drawn
//   closeInspector()    Escape, when no dialog is open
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
