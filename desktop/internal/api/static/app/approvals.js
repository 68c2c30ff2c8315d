// The page-wide approval queue and its dialog.
//
// Approval events of every running turn join one queue in arrival order;
// one dialog is shown at a time. Each item keeps the folder and conversation
// of the turn that asked, so the dialog names those (not the folder that
// happens to be open) and the answer goes to the event's own turn.
(function (root) {
  'use strict';

  const host = () => root.Conv.host;
  const esc = (v) => root.escapeMarkdownText(v);

  function folderName(path) {
    const trimmed = String(path || '').replace(/\/+$/, '');
    const last = trimmed.slice(trimmed.lastIndexOf('/') + 1);
    return last || trimmed;
  }

  // The label of a run's conversation: its latest request (the one being
  // approved), shortened.
  function conversationLabel(messages) {
    const latest = (messages || []).filter((m) => m.role === 'user' && m.text).pop();
    if (!latest) return 'New conversation';
    const friendly = host().friendlyPreview(latest.text);
    const line = String(friendly || latest.text).split('\n')[0].trim();
    return line.length > 80 ? line.slice(0, 77) + '…' : line;
  }

  // The dialog's texts for one queued approval (pure: tested on its own).
  function approvalView(item) {
    const e = item.event || {};
    const tool = String(e.tool || '');
    const always = e.oneTimeOnly ? null
      : tool === 'bash' ? 'Always allow similar Bash commands for this task'
        : 'Always allow for this task';
    return {
      title: 'Approve workspace action?',
      folder: item.workspaceName || 'Current project',
      conversation: item.conversation || '',
      tool,
      preview: String(e.preview || ''),
      command: e.command ? String(e.command) : '',
      warning: e.oneTimeOnly
        ? 'Review required: ' + (e.riskReason || 'the command’s effects need review') : '',
      always,
    };
  }

  // `row`: the tool row of the call asked about, when it has one.
  function queueApproval(event, run, row) {
    const state = host().state();
    if (!state.approvalQueue) state.approvalQueue = [];
    const workspace = run ? run.workspace : state.workspace;
    const project = (state.projects || []).find((p) => p.workspace === workspace);
    state.approvalQueue.push({
      event: event || {},
      workspace,
      workspaceName: project && project.name ? project.name : folderName(workspace),
      sessionId: run ? run.sessionId : state.sessionId,
      conversation: conversationLabel(run ? run.messages : state.messages),
      run: run || null,
      row: row || null,
    });
    showNextApproval();
  }

  function dialogHtml(v) {
    return '<div class="approval-dialog" role="dialog" aria-modal="true" ' +
      'aria-labelledby="approvalTitle">' +
      '<h2 id="approvalTitle">' + esc(v.title) + '</h2>' +
      '<p class="approval-lead"><strong>' + esc(v.folder) + '</strong> requested this action. ' +
      'Review it before allowing the task to continue.</p>' +
      (v.conversation ? '<p class="approval-conversation">Conversation: <span>' +
        esc(v.conversation) + '</span></p>' : '') +
      '<div class="approval-action"><span class="approval-tool">' + esc(v.tool) + '</span>' +
      (v.preview ? ' <span class="approval-preview">' + esc(v.preview) + '</span>' : '') + '</div>' +
      (v.command ? '<details class="approval-command"><summary>View full command</summary>' +
        '<pre>' + esc(v.command) + '</pre></details>' : '') +
      (v.warning ? '<div class="approval-warning">' + esc(v.warning) + '</div>' : '') +
      '<div class="approval-error" role="alert" hidden></div>' +
      '<div class="approval-buttons">' +
      '<button type="button" data-answer="deny">Deny</button>' +
      '<button type="button" class="primary" data-answer="once">Allow once</button>' +
      (v.always ? '<button type="button" data-answer="always">' + esc(v.always) + '</button>' : '') +
      '<button type="button" class="approval-stop" data-answer="stop">Stop task</button>' +
      '</div></div>';
  }

  // What Tab goes round: the "View full command" disclosure and the enabled
  // buttons, in the dialog's order.
  function focusables(dialog) {
    return Array.from(dialog.querySelectorAll('summary, button')).filter((b) => !b.disabled);
  }

  function setBusy(overlay, busy) {
    overlay.querySelectorAll('button').forEach((b) => { b.disabled = busy; });
  }

  function showError(overlay, text) {
    const line = overlay.querySelector('.approval-error');
    line.textContent = text;
    line.hidden = !text;
  }

  function closeApproval() {
    const state = host().state();
    const overlay = root.document.getElementById('approvalOverlay');
    if (overlay) overlay.remove();
    state.activeApproval = null;
    host().focusComposer();
    showNextApproval();
  }

  async function answer(overlay, item, which, button) {
    const h = host();
    const turnId = encodeURIComponent(item.event.turnId || '');
    setBusy(overlay, true);
    showError(overlay, '');
    try {
      if (which === 'stop') {
        await h.api('POST', '/api/turns/' + turnId + '/interrupt');
      } else {
        await h.api('POST', '/api/turns/' + turnId + '/approve',
          {approved: which !== 'deny', always: which === 'always'});
      }
      closeApproval();
      rowAnswered(item, which);
    } catch (err) {
      if (err && err.status === 404) {
        // The turn is gone: nothing can answer this question any more.
        closeApproval();
        settleEndedTurn(item);
        return;
      }
      const text = err && err.message ? err.message : String(err);
      setBusy(overlay, false);
      showError(overlay, (which === 'stop' ? 'Could not stop this task: '
        : 'Could not submit this decision: ') + text);
      button.focus();
    }
  }

  // The row of the call asked about no longer waits: denied, or running.
  function rowAnswered(item, which) {
    const tc = root.TurnClient;
    if (item.row && tc && tc.approvalAnswered) tc.approvalAnswered(item.run, item.row, which);
  }

  // The entry of a turn that ended while its question was open shows how
  // the turn was stored; once its run is over, an entry that still reads as
  // working reads "failed" when nothing was stored.
  function settleEndedTurn(item) {
    const run = item.run;
    if (!run || !root.StoredTurn) return;
    if (run.done) root.StoredTurn.settleRun(run, true);
    else run.questionGone = true;  // settled when its stream ends
  }

  // Keys while a dialog is open, wherever the focus is: Escape denies, Tab
  // and Shift+Tab go round the dialog's disclosure and enabled buttons.
  let keysWired = false;
  function wireKeys() {
    if (keysWired) return;
    keysWired = true;
    root.document.addEventListener('keydown', (event) => {
      const doc = root.document;
      const overlay = doc.getElementById('approvalOverlay');
      const item = host().state().activeApproval;
      if (!overlay || !item) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
        const deny = overlay.querySelector('button[data-answer="deny"]');
        if (!deny.disabled) answer(overlay, item, 'deny', deny);
        return;
      }
      if (event.key !== 'Tab') return;
      const dialog = overlay.querySelector('.approval-dialog');
      const buttons = focusables(dialog);
      if (!buttons.length) return;
      const first = buttons[0];
      const last = buttons[buttons.length - 1];
      if (!dialog.contains(doc.activeElement)) {
        event.preventDefault();
        first.focus();
      } else if (!event.shiftKey && doc.activeElement === last) {
        event.preventDefault();
        first.focus();
      } else if (event.shiftKey && doc.activeElement === first) {
        event.preventDefault();
        last.focus();
      }
    }, true);
  }

  function showNextApproval() {
    const h = host();
    const state = h.state();
    if (state.activeApproval || !state.approvalQueue || !state.approvalQueue.length) return;
    const item = state.approvalQueue.shift();
    state.activeApproval = item;
    const doc = root.document;
    const overlay = doc.createElement('div');
    overlay.id = 'approvalOverlay';
    overlay.className = 'approval-overlay';
    const view = approvalView(item);
    overlay.innerHTML = dialogHtml(view);
    doc.body.appendChild(overlay);
    overlay.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-answer]');
      if (button && !button.disabled) answer(overlay, item, button.dataset.answer, button);
    });
    // A press on the backdrop keeps the focus where it is.
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) event.preventDefault();
    });
    wireKeys();
    overlay.querySelector('button[data-answer="deny"]').focus();
    h.announce('Approval required for ' + view.tool + '.');
  }

  const exported = {approvalView, queueApproval, showNextApproval, closeApproval, folderName,
    conversationLabel};
  root.Approvals = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
