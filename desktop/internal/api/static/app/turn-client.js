// The turn client: the turn request with its own event-stream reader, what
// each stream event does to the run and its entries, steering with
// follow-up turns, interruption, retry and the quota resume.
//
// A run record lives in state.runs from the turn request until its stream
// ends. Any number of runs may stream at once, each into its own message
// list; only the list on screen is drawn, the others update the sidebar.
(function (root) {
  'use strict';

  const host = () => root.Conv.host;

  const RESUME_PROMPT = 'Resume the interrupted task from the last completed action. Use this ' +
    'conversation’s saved tool results and current files; preserve completed work and finish ' +
    'the outstanding plan.';
  const TEAM_RESUME_PROMPT = 'Resume the approved work from its saved branches and completed ' +
    'checks. Continue unfinished tasks; do not redo completed work.';

  // ---- the event stream ----------------------------------------------------

  // Cuts the complete frames off a buffer: {events: [{name, data}], rest}.
  function parseFrames(buffer) {
    const events = [];
    let rest = buffer;
    let end;
    while ((end = rest.indexOf('\n\n')) >= 0) {
      const frame = rest.slice(0, end);
      rest = rest.slice(end + 2);
      let name = 'message';
      let data = null;
      for (const line of frame.split('\n')) {
        if (line.startsWith('event: ')) name = line.slice(7);
        else if (line.startsWith('data: ')) data = (data === null ? '' : data) + line.slice(6);
      }
      let value = {};
      if (data !== null) {
        try {
          value = JSON.parse(data);
        } catch (e) {
          value = {};
        }
      }
      events.push({name, data: value});
    }
    return {events, rest};
  }

  // Reads an event stream to its end, handing over each event; an
  // incomplete last frame is dropped.
  async function readStream(body, onEvent) {
    const reader = body.getReader();
    const decoder = new TextDecoder('utf-8');
    let buffer = '';
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, {stream: true});
      const parsed = parseFrames(buffer);
      buffer = parsed.rest;
      for (const event of parsed.events) onEvent(event.name, event.data);
    }
  }

  // The text of a refused turn request.
  function refusalText(status, statusText, raw) {
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch (e) {
      body = null;
    }
    if (body && typeof body === 'object') {
      const e = body.error;
      if (typeof e === 'string' && e) return e;
      if (e && typeof e === 'object' && (e.message || e.code)) return String(e.message || e.code);
      if (typeof body.message === 'string' && body.message) return body.message;
    }
    if (raw) return raw;
    if (statusText) return statusText;
    return 'Request failed (' + status + ')';
  }

  // The turn request body, keys in their fixed order.
  function turnRequestBody(run, prompt) {
    const sel = run.cloudSelection || {};
    const body = {
      cloudProjectId: sel.projectId || '',
      cloudAccountId: run.cloudAccountId || '',
      mcpConnectionIds: Array.isArray(sel.connectionIds) ? sel.connectionIds.slice() : [],
      useProjectFiles: !!sel.useProjectFiles,
      workspace: run.workspace,
      sessionId: run.sessionId || null,
      prompt,
      planMode: !!run.planMode,
      auto: !!run.autoMode,
      teamMode: !!run.teamMode,
      teamExecute: !!run.teamExecute,
      workerModel: run.workerModel || '',
      thinking: run.effort || '',
      model: run.model || '',
      webSearch: run.webSearch && run.webSearch !== 'off' ? run.webSearch : '',
    };
    // The team card's running-app address of this folder, which the
    // commands that run unasked may reach (and the window through them).
    const team = root.TeamWorkspace;
    const app = team && team.appUrl ? team.appUrl(run.workspace) : '';
    if (app) body.appUrl = app;
    return body;
  }

  function newAssistant(retryPrompt) {
    return {role: 'assistant', text: '', thinking: 0, blocks: [], toolCalls: [], diffs: [],
      status: 'running', retryPrompt, live: true};
  }

  // Where the model call now streaming began in the entry: a retry drops
  // what the failed attempt wrote from there on.
  function markAttempt(entry) {
    const last = entry.blocks[entry.blocks.length - 1];
    entry.attempt = {blocks: entry.blocks.length, text: entry.text.length,
      lastText: last && last.kind === 'text' ? last.text.length : -1};
  }

  function dropAttempt(entry) {
    const mark = entry.attempt || {blocks: 0, text: 0, lastText: -1};
    // Only text streams before a reply is complete: nothing else to drop.
    if (entry.text.length === mark.text) return;
    entry.blocks.length = Math.min(entry.blocks.length, mark.blocks);
    const last = entry.blocks[entry.blocks.length - 1];
    if (last && last.kind === 'text' && mark.lastText >= 0) last.text = last.text.slice(0, mark.lastText);
    entry.text = entry.text.slice(0, mark.text);
    entry.retried = (entry.retried || 0) + 1;
  }

  // The running tool row of a finished call: by call id, else the first
  // running row of that tool.
  function runningTool(entry, d) {
    const rows = entry.blocks.filter((b) => b.kind === 'tool' && b.running);
    return rows.find((b) => d.callId && b.callId === d.callId) ||
      rows.find((b) => b.tool === d.name) || null;
  }

  // The row of the call an approval question is about: the last running
  // row of its tool, which waits for the person from now on (no time runs
  // for it). Null when the call has no row (a team worker's).
  function markWaiting(entry, d) {
    const rows = entry.blocks.filter((b) => b.kind === 'tool' && b.running && !b.waiting &&
      b.tool === d.tool);
    const row = rows[rows.length - 1] || null;
    if (row) row.waiting = true;
    return row;
  }

  // The person answered the question of `row`'s call: a denied call will
  // not run; an allowed one runs from now on. After "stop" the row waits
  // until its turn ends.
  function approvalAnswered(run, row, answer) {
    if (!row || !row.waiting || answer === 'stop') return;
    row.waiting = false;
    if (answer === 'deny') row.denied = true;
    else row.startedAt = Date.now();
    if (run) host().paint(run);
  }

  function endThinking(entry) {
    entry.thinking = -1;
  }

  // ---- events --------------------------------------------------------------

  function onScreen(run) {
    return host().state().messages === run.messages;
  }

  function redraw(run) {
    if (onScreen(run)) host().renderTranscript();
    else host().renderSidebar();
  }

  // Applies one stream event to its run.
  function handleEvent(run, name, data) {
    const h = host();
    const state = h.state();
    const entry = run.assistant;
    const d = data && typeof data === 'object' ? data : {};
    switch (name) {
      case 'started': {
        let resumed = false;
        for (const m of run.messages) {
          if (m === entry) continue;
          if (m.status === 'paused') {
            m.status = 'resumed';
            resumed = true;
          }
          if (m.review && m.review.status === 'paused') {
            m.review.status = 'resumed';
            resumed = true;
          }
        }
        run.turnId = d.turnId || null;
        if (d.sessionId) {
          h.bindCloudSelection(run.workspace, d.sessionId, run.cloudSelection, run.cloudAccountId);
          run.sessionId = d.sessionId;
          if (onScreen(run)) {
            state.sessionId = d.sessionId;
            h.rememberSession(run.workspace, d.sessionId);
          }
        }
        if (resumed && onScreen(run)) h.renderTranscript();
        h.renderSidebar();
        pumpSteering(run);
        break;
      }
      case 'steered': {
        run.pendingSteering = Math.max(0, run.pendingSteering - 1);
        {
          const applied = typeof d.text === 'string' ? d.text.trim() : '';
          const at = run.acceptedSteering.findIndex((t) => t.trim() === applied);
          run.acceptedSteering.splice(at >= 0 ? at : 0, 1);
        }
        endThinking(entry);
        entry.status = 'redirected';
        const text = typeof d.text === 'string' ? d.text : '';
        run.messages.push({role: 'user', text});
        run.assistant = newAssistant(text || run.prompt);
        run.messages.push(run.assistant);
        h.announce('Direction applied. Reassessing.');
        redraw(run);
        h.updateComposer();
        break;
      }
      case 'step':
        markAttempt(entry);
        break;
      case 'retry':
        dropAttempt(entry);
        break;
      case 'reasoning':
        if (entry.thinking >= 0) entry.thinking += String(d.text || '').length;
        break;
      case 'delta': {
        const text = String(d.text == null ? '' : d.text);
        entry.text += text;
        const last = entry.blocks[entry.blocks.length - 1];
        if (last && last.kind === 'text') last.text += text;
        else entry.blocks.push({kind: 'text', text});
        break;
      }
      case 'diff':
        entry.diffs.push(d);
        entry.blocks.push({kind: 'diff', diff: d});
        break;
      case 'toolStart':
        entry.blocks.push({kind: 'tool', tool: d.name, arguments: d.arguments,
          callId: d.callId || '', running: true, startedAt: Date.now()});
        break;
      case 'tool': {
        entry.toolCalls.push({name: d.name, arguments: d.arguments});
        const row = runningTool(entry, d);
        // A call that did not succeed says what it answered (a refusal, a
        // failed check).
        const result = d.error === true && typeof d.output === 'string' ? d.output : '';
        if (row) {
          row.running = false;
          row.waiting = false;
          row.error = d.error === true;
          row.result = result;
        } else {
          entry.blocks.push({kind: 'tool', tool: d.name, arguments: d.arguments,
            callId: d.callId || '', error: d.error === true, result});
        }
        break;
      }
      case 'approval':
        h.queueApproval(d, run, markWaiting(entry, d));
        break;
      case 'done': {
        run.ended = true;
        entry.cacheHit = typeof d.cacheHit === 'number' ? d.cacheHit : entry.cacheHit;
        if (typeof d.steps === 'number') entry.steps = d.steps;
        endThinking(entry);
        if (d.error) entry.error = d.error;
        if (Array.isArray(d.warnings) && d.warnings.length) entry.warnings = d.warnings;
        entry.pause = d.pause || null;
        entry.status = entry.pause ? 'paused' : entry.error ? 'failed'
          : entry.warnings && entry.warnings.length ? 'partial' : 'completed';
        const shown = root.Transcript ? root.Transcript.entryStatus(entry) : entry.status;
        h.announce(entry.pause ? 'Paused for a usage limit. Progress is saved.'
          : shown === 'completed' ? 'Task completed.' : 'Task finished with attention needed.');
        break;
      }
      case 'interrupted':
        run.ended = true;
        run.cutShort = true;
        entry.interrupted = true;
        endThinking(entry);
        entry.status = 'stopped';
        h.announce('Task stopped.');
        break;
      case 'error':
        run.ended = true;
        entry.error = d.error || 'The turn failed.';
        endThinking(entry);
        entry.status = 'failed';
        break;
      default:
        break;
    }
  }

  // ---- runs ----------------------------------------------------------------

  function runsList() {
    const runs = host().state().runs;
    if (!runs) return [];
    return runs instanceof Map ? Array.from(runs.values()) : Object.values(runs);
  }

  // The live run of a conversation; a new conversation (no id) is matched
  // by its message list.
  function runFor(workspace, sessionId, messages) {
    return runsList().find((r) => r.workspace === workspace &&
      ((sessionId && r.sessionId === sessionId) || (messages && r.messages === messages))) || null;
  }

  // The live run of the conversation on screen.
  function currentRun() {
    const state = host().state();
    if (!state.workspace) return null;
    return runFor(state.workspace, state.sessionId, state.messages);
  }

  function anyRunActive() {
    return runsList().length > 0;
  }

  // Starts a turn. target: {workspace, sessionId, messages, prompt,
  // followUps, planMode, autoMode, teamMode, teamExecute, workerModel,
  // effort, model, webSearch, cloudSelection, written}. `written` marks a
  // prompt the page wrote itself (a team continuation, Retry, Resume): it
  // was never the user's draft, so a failed start puts nothing back into
  // the composer.
  async function startPrompt(target) {
    const h = host();
    const state = h.state();
    const cloudSelection = target.cloudSelection ||
      h.storedCloudSelection(target.workspace, target.sessionId) || {};
    const messages = target.messages;
    const firstUser = {role: 'user', text: target.prompt};
    messages.push(firstUser);
    const assistant = newAssistant(target.prompt);
    messages.push(assistant);
    if (!state.runs) state.runs = new Map();
    if (!state.nextRunId) state.nextRunId = 1;
    const run = {
      localId: 'run-' + state.nextRunId++,
      cloudSelection,
      cloudAccountId: h.accountKey(),
      workspace: target.workspace,
      sessionId: target.sessionId || null,
      turnId: null,
      abort: new AbortController(),
      assistant,
      firstUser,
      messages,
      prompt: target.prompt,
      written: !!target.written,
      unsentSteering: [],
      acceptedSteering: [],
      pendingSteering: 0,
      sendingSteering: false,
      fallback: (target.followUps || []).slice(),
      planMode: !!target.planMode,
      autoMode: !!target.autoMode,
      teamMode: !!target.teamMode,
      teamExecute: !!target.teamExecute,
      workerModel: target.workerModel || '',
      effort: target.effort || '',
      model: target.model || '',
      webSearch: target.webSearch || 'off',
    };
    state.runs.set(run.localId, run);
    h.updateComposer();
    if (onScreen(run)) h.renderTranscript();
    else h.renderSidebar();
    h.emit('turnStart', run);

    try {
      const response = await fetch('/api/turns', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(turnRequestBody(run, target.prompt)),
        signal: run.abort.signal,
      });
      const type = response.headers.get('Content-Type') || '';
      if (!response.ok || !type.includes('text/event-stream')) {
        const raw = await response.text();
        throw new Error(refusalText(response.status, response.statusText, raw));
      }
      await readStream(response.body, (name, data) => {
        handleEvent(run, name, data);
        h.paint(run);
        if (name === 'tool' || name === 'diff') h.emit('turnProgress', run);
      });
    } catch (err) {
      const entry = run.assistant;
      if (run.abort.signal.aborted && !run.ended) {
        run.cutShort = true;
        entry.status = 'stopped';
        endThinking(entry);
      } else if (!run.ended) {
        entry.error = err && err.message ? err.message : String(err);
        entry.status = 'failed';
        endThinking(entry);
        if (run.written) {
          h.announce('Message failed to send.');
        } else {
          if (onScreen(run) && h.composerText() === '') {
            h.setComposerText(run.prompt);
            h.storeDraft(run.workspace, run.prompt);
          }
          h.announce('Message failed to send. Your draft was restored.');
        }
      }
    }
    finishRun(run);
  }

  function finishRun(run) {
    const h = host();
    const state = h.state();
    state.runs.delete(run.localId);
    run.done = true;
    for (const b of run.assistant.blocks) {
      if (b.kind === 'tool' && b.running) b.running = false;
      if (b.kind === 'tool') b.waiting = false;
    }
    if (run.cutShort || run.stopAsked) {
      // Nothing the user asked for in this turn starts by itself now: every
      // direction not applied goes back to them (the one on its way comes
      // back when its answer does).
      const waiting = run.sendingSteering ? run.unsentSteering.slice(1) : run.unsentSteering.slice();
      run.unsentSteering.length = run.sendingSteering ? 1 : 0;
      returnDirections(run, [...run.acceptedSteering, ...run.fallback, ...waiting]);
      run.acceptedSteering = [];
      run.fallback = [];
      run.pendingSteering = 0;
    }
    if (!run.fallback.length && !onScreen(run) && run.sessionId) {
      if (!state.finished) state.finished = new Set();
      state.finished.add(run.sessionId);
    }
    h.updateComposer();
    h.renderSidebar();
    if (onScreen(run)) {
      // The whole turn is repainted: the shape changed with the status.
      h.paint(run);
    }
    if (run.teamMode && state.workspace === run.workspace) h.refreshTeamStatus();
    h.refreshConversations(run.workspace);
    // What the turn's tools did is known from its stored review only.
    if (run.turnId && onScreen(run) && root.StoredTurn) {
      root.StoredTurn.settleRun(run, !!run.questionGone);
    }
    h.emit('turnEnd', run);
    if (run.fallback.length) {
      const [next, ...rest] = run.fallback;
      run.fallback = [];
      startFollowUp(run, next, rest);
    }
  }

  // Starts a direction that could not reach its run as a new turn of the
  // same conversation, with the run's settings (not its team execution).
  function startFollowUp(run, prompt, followUps) {
    startPrompt({
      workspace: run.workspace, sessionId: run.sessionId, messages: run.messages, prompt,
      followUps, planMode: run.planMode, autoMode: run.autoMode, teamMode: run.teamMode,
      teamExecute: false, workerModel: run.workerModel, effort: run.effort, model: run.model,
      webSearch: run.webSearch,
    });
  }

  // A direction refused after its run had ended (the answer came after
  // "done"): it joins the follow-ups of the conversation's next run when
  // one already runs, else it starts now.
  function directionAfterEnd(run, text) {
    const next = runFor(run.workspace, run.sessionId, run.messages);
    if (next) next.fallback.push(text);
    else startFollowUp(run, text, []);
  }

  // ---- steering and interruption -------------------------------------------

  function queueDirection(run, text) {
    run.unsentSteering.push(text);
    run.pendingSteering += 1;
    pumpSteering(run);
  }

  async function pumpSteering(run) {
    if (run.sendingSteering || !run.turnId) return;
    const h = host();
    run.sendingSteering = true;
    try {
      while (run.unsentSteering.length) {
        const text = run.unsentSteering[0];
        try {
          await h.api('POST', '/api/turns/' + encodeURIComponent(run.turnId) + '/steer',
            {prompt: text});
          // Accepted after the turn was stopped: it will never be applied.
          if (run.done && (run.cutShort || run.stopAsked)) returnDirections(run, [text]);
          else run.acceptedSteering.push(text);
        } catch (err) {
          run.pendingSteering = Math.max(0, run.pendingSteering - 1);
          if (run.cutShort || run.stopAsked) {
            // After a Stop nothing starts by itself.
            if (run.done) returnDirections(run, [text]);
            else run.fallback.push(text);
          } else if (run.done) directionAfterEnd(run, text);
          else run.fallback.push(text);
          if (err && (err.status === 404 || err.status === 409)) {
            h.announce('The turn had just finished, so that direction will start next.');
          } else {
            h.announce('Direction could not reach the active turn: ' +
              (err && err.message ? err.message : String(err)) + '. It will start next.');
          }
        }
        run.unsentSteering.shift();
        h.updateComposer();
      }
    } finally {
      run.sendingSteering = false;
    }
  }

  // Puts directions that were never applied back into the composer of the
  // run's folder, after whatever is there, and says so in one line.
  function returnDirections(run, texts) {
    const list = texts.filter((t) => t && t.trim());
    if (!list.length) return;
    const h = host();
    const state = h.state();
    const joined = list.join('\n');
    let current;
    if (state.workspace === run.workspace) current = h.composerText();
    else current = readDraft(run.workspace);
    const next = current && current.trim() ? current.replace(/\s+$/, '') + '\n' + joined : joined;
    // The composer keeps its own draft; another folder's is written directly.
    if (state.workspace === run.workspace) h.setComposerText(next);
    else h.storeDraft(run.workspace, next);
    const n = (run.assistant.returnedDirections || 0) + list.length;
    run.assistant.returnedDirections = n;
    const line = returnedLine(n);
    h.announce(line);
    if (onScreen(run) && root.StoredTurn) root.StoredTurn.redrawEntry(run.assistant);
  }

  function returnedLine(n) {
    return n === 1 ? 'Your direction was not applied before the stop; it is back in the composer.'
      : 'Your ' + n + ' directions were not applied before the stop; they are back in the composer.';
  }

  function readDraft(workspace) {
    try {
      return root.localStorage.getItem('draft:' + workspace) || '';
    } catch (e) {
      return '';
    }
  }

  async function interruptRun(run) {
    if (!run) return;
    run.stopAsked = true;
    if (run.turnId) {
      try {
        await host().api('POST', '/api/turns/' + encodeURIComponent(run.turnId) + '/interrupt');
      } catch (e) {
        // Refused: the turn goes on until it ends.
      }
    } else {
      run.abort.abort();
    }
  }

  // ---- recovery ------------------------------------------------------------

  // Sends the entry's prompt again; the composer keeps what the user was
  // writing.
  function retryEntry(entry) {
    if (!entry.retryPrompt) return;
    const h = host();
    h.sendPrompt(entry.retryPrompt);
    h.focusComposer();
    // The person sent it: it and its answer come in sight.
    if (root.Transcript && root.Transcript.showEnd) root.Transcript.showEnd();
  }

  function windowPercent(w) {
    if (!w || typeof w !== 'object') return NaN;
    const settled = Number(w.percent_settled);
    if (w.percent_settled != null && Number.isFinite(settled)) return settled;
    const used = Number(w.percent_used);
    return w.percent_used != null && Number.isFinite(used) ? used : NaN;
  }

  // Whether every usage window leaves room, or has reset by now.
  function quotaIsAvailable(windows, now) {
    const t = now === undefined ? Date.now() : now;
    return windows.every((w) => {
      if (!w || typeof w !== 'object') return false;
      const p = windowPercent(w);
      if (Number.isFinite(p) && p >= 0 && p < 100) return true;
      if (w.resets_at) {
        const r = new Date(w.resets_at).getTime();
        if (Number.isFinite(r) && r <= t) return true;
      }
      return false;
    });
  }

  async function resumeQuotaTurn(entry, button) {
    const h = host();
    const state = h.state();
    if (currentRun()) return;
    const workspace = state.workspace;
    const sessionId = state.sessionId;
    if (button) button.disabled = true;
    try {
      const usage = await h.api('GET', '/api/account/usage');
      if (state.workspace !== workspace || state.sessionId !== sessionId || currentRun()) return;
      const windows = usage && usage.windows;
      if (!Array.isArray(windows) || windows.some((w) => !Number.isFinite(windowPercent(w)))) {
        throw new Error('Allowance information is unavailable. Progress is saved.');
      }
      if (!quotaIsAvailable(windows)) {
        h.announce('Quota is still exhausted. Progress is saved.');
        h.openUsageDialog();
        return;
      }
      const pause = entry.pause || (entry.review && entry.review.pause) || {};
      if (pause.teamMode) {
        if (state.planMode) {
          h.announce('Switch out of Plan mode before resuming team execution. Progress is saved.');
          return;
        }
        h.setModeFlags({planMode: false, autoMode: true, teamMode: true});
        if (pause.teamExecute) {
          h.startTeamContinuation(TEAM_RESUME_PROMPT);
          return;
        }
      }
      h.sendPrompt(RESUME_PROMPT);
    } catch (err) {
      h.announce('Could not check quota: ' + (err && err.message ? err.message : String(err)));
    } finally {
      if (button) button.disabled = false;
    }
  }

  const exported = {
    parseFrames, readStream, refusalText, turnRequestBody, handleEvent, startPrompt, runFor,
    currentRun, anyRunActive, queueDirection, pumpSteering, interruptRun, retryEntry, returnedLine,
    quotaIsAvailable, windowPercent, resumeQuotaTurn, newAssistant, approvalAnswered, RESUME_PROMPT,
    TEAM_RESUME_PROMPT,
  };
  root.TurnClient = exported;
  Object.assign(root, {startPrompt, resumeQuotaTurn});
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
