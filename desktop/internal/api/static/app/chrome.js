// The global notice under the top bar and the polite announcer.
'use strict';

// Shows a one-line notice with an optional action {label, run}; an empty
// text hides it.
function showNotice(text, action) {
  const notice = document.getElementById('notice');
  const button = document.getElementById('notice-action');
  document.getElementById('notice-text').textContent = text || '';
  notice.hidden = !text;
  if (text && action) {
    button.textContent = action.label;
    button.hidden = false;
    button.onclick = () => action.run();
  } else {
    button.hidden = true;
    button.onclick = null;
  }
}

function clearNotice() {
  showNotice('');
}

// Announces a sentence: the region is cleared, and the text set on the next
// frame, so that a repeated sentence is announced again.
function announce(text) {
  const region = document.getElementById('announcer');
  region.textContent = '';
  requestAnimationFrame(() => {
    region.textContent = text;
  });
}
