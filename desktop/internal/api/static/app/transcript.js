// The transcript: user and assistant turns with their blocks in the order the
// model produced them (prose, tool calls, file diffs), the thinking line,
// notices, the outcome strip, and the Copy and Branch actions.
//
// The full render and the streaming repaint build a turn's content with the
// same function (assistantContentHtml). While a turn streams only its element
// (state.streamNode) is repainted, at most once a frame, and while the turn's
// shape (turnShape) stays the same only the unfinished end of its last prose
// (drawGrowingProse).
(function (root) {
  'use strict';

  const md = typeof module !== 'undefined' && module.exports ? require('./markdown.js') : root;
  const teamPrompts = typeof module !== 'undefined' && module.exports ? require('./team-prompts.js')
    : null;
  const esc = (v) => md.escapeMarkdownText ? md.escapeMarkdownText(v) : md.escapeHtml(v);
  const markdown = (t) => md.markdown(t);
  const settledEnd = (t, from) => (md.settledEnd || md.markdownSettledEnd)(t, from);
  const mdOpen = md.markdownOpen || md;

  function label(id) {
    return String(id || '')
      .split(/[-_\s]+/)
      .filter(Boolean)
      .map((p) => p.charAt(0).toUpperCase() + p.slice(1))
      .join(' ');
  }

  function plural(n, one, many) {
    return n + (n === 1 ? one : many);
  }

  // ---- shape and thinking --------------------------------------------------

  function turnShape(entry) {
    const blocks = (entry.blocks || []).map((b) => (b.kind === 'tool'
      ? 'tool:' + b.tool + (b.waiting ? ':waiting' : b.denied ? ':denied' : b.running ? ':running'
        : b.error ? ':error' : '') : b.kind));
    const thinking = entry.thinking > 0 ? 'thinking' : entry.thinking === -1 ? 'done' : '';
    const status = entry.status || (entry.review && entry.review.status) || '';
    return [
      blocks.join(','),
      String((entry.diffs || []).length),
      thinking,
      entry.error ? 'error' : '',
      status,
      typeof entry.cacheHit === 'number' ? 'usage' : '',
    ].join('|') + (entry.retried ? '|retried ' + entry.retried : '') +
      (entry.returnedDirections ? '|returned ' + entry.returnedDirections : '');
  }

  function tokenEstimate(chars) {
    const tokens = Math.round(chars / 4);
    if (tokens >= 1000) return (tokens / 1000).toFixed(1) + 'k';
    return String(tokens);
  }

  function thinkingLine(entry) {
    if (entry.thinking > 0) return 'Thinking · ~' + tokenEstimate(entry.thinking) + ' tokens';
    // A turn that failed before its first step thought nothing.
    if (entry.thinking === -1 && typeof entry.steps === 'number' && entry.steps > 0) {
      return 'Thought · ' + plural(entry.steps, ' step', ' steps');
    }
    return '';
  }

  // ---- tool calls ----------------------------------------------------------

  function parseArguments(raw) {
    if (raw == null || String(raw).trim() === '') return {record: {}};
    if (typeof raw === 'object') return {record: raw};
    try {
      const value = JSON.parse(raw);
      if (value && typeof value === 'object' && !Array.isArray(value)) return {record: value};
      if (value == null) return {record: {}};
      return {raw: String(raw)};
    } catch (e) {
      return {raw: String(raw)};
    }
  }

  const firstLine = (v) => String(v == null ? '' : v).split('\n')[0];
  const lastPart = (v) => {
    const parts = String(v == null ? '' : v).split('/');
    return parts[parts.length - 1];
  };
  const present = (v) => v !== undefined && v !== null && v !== '';

  // {summary, fields: [{name, value, long}]} of one tool call.
  function describeTool(name, rawArguments) {
    const parsed = parseArguments(rawArguments);
    if (parsed.raw !== undefined) {
      return {
        summary: firstLine(parsed.raw),
        fields: [{name: 'Arguments', value: parsed.raw, long: true}],
      };
    }
    const a = parsed.record;
    const f = (fieldName, value, long) => ({name: fieldName, value, long: !!long});
    let summary = '';
    let fields;
    switch (name) {
      case 'bash':
        summary = firstLine(a.command);
        fields = [f('Command', a.command, true),
          f('Timeout', present(a.timeout_ms) ? a.timeout_ms + ' ms' : '')];
        break;
      case 'read':
        summary = lastPart(a.path);
        fields = [f('Path', a.path), f('Offset', a.offset), f('Limit', a.limit)];
        break;
      case 'write':
        summary = lastPart(a.path);
        fields = [f('Path', a.path), f('Content', a.content, true)];
        break;
      case 'edit':
        summary = lastPart(a.path);
        fields = [f('Path', a.path), f('Replace', a.old, true), f('With', a.new, true)];
        break;
      case 'glob':
        summary = String(a.pattern == null ? '' : a.pattern);
        fields = [f('Pattern', a.pattern)];
        break;
      case 'grep':
        summary = firstLine(a.pattern) + (present(a.path) ? '  in ' + a.path : '');
        fields = [f('Pattern', a.pattern), f('Path', present(a.path) ? a.path : '.'),
          f('Ignore case', a.ignore_case ? 'yes' : 'no')];
        break;
      case 'task': {
        const text = firstLine(a.description) || firstLine(a.prompt) || firstLine(a.task);
        const whole = present(a.description) ? a.description : present(a.prompt) ? a.prompt : a.task;
        summary = text;
        fields = [f('Task', whole, true)];
        break;
      }
      default: {
        // The team tool's rows tell its calls apart by their action.
        if (name === 'team') summary = firstLine(a.action);
        const keys = Object.keys(a);
        fields = keys.length
          ? keys.map((k) => {
            const v = a[k];
            const shown = v !== null && typeof v === 'object' ? JSON.stringify(v, null, 2) : v;
            return f(k, shown, typeof shown === 'string' && (shown.length > 80 || shown.includes('\n')));
          })
          : [f('Arguments', JSON.stringify(a), true)];
      }
    }
    return {summary, fields: fields.filter((x) => present(x.value))};
  }

  function elapsedText(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    return s < 60 ? s + 's' : Math.floor(s / 60) + 'm ' + String(s % 60).padStart(2, '0') + 's';
  }

  // The state part of a tool row: waiting for the person's approval (no
  // time runs then), running with its elapsed time, or the mark of a call
  // that was denied or failed.
  function toolStateHtml(state) {
    if (state && state.waiting) {
      return '<span class="tool-state tool-state-waiting">Waiting for approval</span>';
    }
    // Denied by the person: it will not run, even before its result comes.
    if (state && state.denied) return '<span class="tool-state tool-state-denied">Denied</span>';
    if (state && state.running) {
      const started = Number(state.startedAt) || Date.now();
      return '<span class="tool-state tool-state-running" data-started="' + started + '">' +
        '<span class="spinner" aria-hidden="true"></span>Running · <span class="tool-elapsed">' +
        elapsedText(Date.now() - started) + '</span></span>';
    }
    if (state && state.error) return '<span class="tool-state tool-state-failed">Failed</span>';
    return '';
  }

  // Running rows show their time going up, once a second while any is drawn.
  let elapsedTimer = null;
  function tickElapsed() {
    const doc = root.document;
    const rows = doc ? doc.querySelectorAll('#transcript .tool-state-running[data-started]') : [];
    if (!rows.length) {
      clearInterval(elapsedTimer);
      elapsedTimer = null;
      return;
    }
    const now = Date.now();
    rows.forEach((row) => {
      const text = elapsedText(now - Number(row.dataset.started));
      const el = row.querySelector('.tool-elapsed');
      if (el && el.textContent !== text) el.textContent = text;
    });
  }
  function watchElapsed() {
    if (elapsedTimer || !root.document || typeof setInterval !== 'function') return;
    elapsedTimer = setInterval(tickElapsed, 1000);
  }

  function toolCallHtml(name, rawArguments, state) {
    const d = describeTool(name, rawArguments);
    const mark = toolStateHtml(state);
    if (state && state.running && !state.waiting && !state.denied) watchElapsed();
    let body = '';
    for (const field of d.fields) {
      const value = esc(String(field.value));
      body += '<div class="tool-field"><div class="tool-field-name">' + esc(field.name) + '</div>' +
        (field.long ? '<pre class="tool-field-value">' + value + '</pre>'
          : '<div class="tool-field-value">' + value + '</div>') + '</div>';
    }
    // What a call that did not succeed answered (a refusal, a failed check).
    if (state && state.result && (state.error || state.denied)) {
      const result = name === 'team' ? teamRunText(state.result) : String(state.result);
      body += '<div class="tool-field tool-result"><div class="tool-field-name">Result</div>' +
        '<pre class="tool-field-value">' + esc(result) + '</pre></div>';
    }
    const kind = !state ? '' : state.waiting ? ' tool-waiting' : state.denied ? ' tool-denied'
      : state.running ? ' tool-running' : state.error ? ' tool-failed' : '';
    return '<div class="tool-call' + kind + '"><button type="button" class="tool-head" ' +
      'data-action="toggle-tool" aria-expanded="false"><span class="tool-name">' + esc(name) +
      '</span><span class="tool-summary">' + esc(d.summary) + '</span>' + mark + '</button>' +
      '<div class="tool-body">' + body + '</div></div>';
  }

  // ---- diffs ---------------------------------------------------------------

  const SIGNS = {add: '+', del: '−', gap: '⋮'};

  function diffHtml(diff) {
    const d = diff || {};
    let rows = '';
    for (const line of d.lines || []) {
      const kind = SIGNS[line.kind] ? line.kind : 'same';
      rows += '<div class="diff-line diff-' + kind + '"><span class="diff-sign">' +
        (SIGNS[kind] || ' ') + '</span><span class="diff-text">' + esc(line.text) + '</span></div>';
    }
    return '<div class="diff-block"><div class="diff-head"><span class="diff-target">' +
      esc(d.target) + '</span><span class="diff-added">+' + (d.added || 0) +
      '</span><span class="diff-removed">−' + (d.removed || 0) + '</span></div>' +
      '<div class="diff-body">' + rows + '</div></div>';
  }

  // ---- outcome strip -------------------------------------------------------

  function endStatus(entry) {
    if (entry.status) return entry.status;
    if (entry.review && entry.review.status) {
      const r = entry.review;
      // A stored turn that ended with a warning needs attention, as it did live.
      if (r.status === 'completed' && Array.isArray(r.warnings) && r.warnings.length) return 'partial';
      return r.status;
    }
    if (entry.interrupted) return 'stopped';
    if (entry.error) return 'failed';
    if (entry.thinking === -1) return 'completed';
    return '';
  }

  function isTeamRun(name, rawArguments) {
    const args = parseArguments(rawArguments).record;
    return name === 'team' && !!args && args.action === 'run';
  }

  // The calls of the entry's turn in the order they ended ({name,
  // arguments, error, output}): its stored record's when it has one (it
  // holds the team runner's and the workers' calls too), else its rows.
  function turnCalls(entry) {
    const tools = entry.review && Array.isArray(entry.review.tools) ? entry.review.tools : [];
    if (tools.length) {
      return tools.filter(Boolean).map((t) => ({name: t.name, arguments: t.arguments,
        error: !!t.isError, output: typeof t.output === 'string' ? t.output : ''}));
    }
    return recordedRows(entry).concat(entry.blocks || []).filter((b) => b && b.kind === 'tool').map((b) => ({
      name: b.tool, arguments: b.arguments, error: !!b.error, output: String(b.result || '')}));
  }

  // The parts of a wave's answer as its writer lays them out: in each
  // task's entry its checks ({"final", "log", "command", "passed", ...})
  // come before its "id", "merged", "output", "status", "steps_used" and
  // "stop_reason".
  const JSON_TEXT = '"((?:[^"\\\\]|\\\\.)*)"';
  const CUT_CHECK = new RegExp('\\{(?:"final":(true|false),)?(?:"log":' + JSON_TEXT + ',)?"command":' +
    JSON_TEXT + ',"passed":(true|false)', 'g');
  const CUT_ENTRY = new RegExp('"id":' + JSON_TEXT + ',"merged":(?:true|false),"output":' + JSON_TEXT +
    ',"status":' + JSON_TEXT + '(?:,"steps_used":-?\\d+,"stop_reason":' + JSON_TEXT + ')?', 'g');
  const jsonText = (t) => {
    try {
      return String(JSON.parse('"' + t + '"'));
    } catch (e) {
      return t;
    }
  };

  // What a wave's answer that a bound cut short still says: each whole
  // entry's outcome and the checks before it, in order.
  function cutWave(text) {
    const found = [];
    for (const m of text.matchAll(CUT_CHECK)) {
      found.push({at: m.index, check: {final: m[1] === 'true', command: jsonText(m[3]), passed: m[4] === 'true'}});
    }
    for (const m of text.matchAll(CUT_ENTRY)) {
      found.push({at: m.index, entry: {id: jsonText(m[1]), output: jsonText(m[2]), status: jsonText(m[3]),
        stop_reason: m[4] === undefined ? '' : jsonText(m[4])}});
    }
    found.sort((a, b) => a.at - b.at);
    const results = [];
    let checks = [];
    for (const f of found) {
      if (f.check) {
        checks.push(f.check);
      } else {
        results.push({...f.entry, checks});
        checks = [];
      }
    }
    return {results, cut: true};
  }

  // The wave's answer in a team run's output ({results: [{id, status,
  // stop_reason, output, checks}]}, with `cut` set when a bound cut it
  // short), or null when it is not one (a refusal, say).
  function waveResult(output) {
    const text = String(output == null ? '' : output);
    try {
      const v = JSON.parse(text);
      if (v && typeof v === 'object' && Array.isArray(v.results)) return v;
      return null;
    } catch (e) {
      // Not JSON, or cut short.
    }
    return /^\{"branch":.*"results":\[/s.test(text) ? cutWave(text) : null;
  }

  // A worker's report as one line: its summary when it is the report's
  // JSON, else its first line.
  function reportLine(output) {
    const text = String(output == null ? '' : output).trim();
    try {
      const v = JSON.parse(text);
      if (v && typeof v === 'object' && typeof v.summary === 'string') {
        const blockers = Array.isArray(v.blockers) ? v.blockers.filter((b) => typeof b === 'string') : [];
        return 'Reported ' + (typeof v.outcome === 'string' ? v.outcome : 'no outcome') + ': ' +
          v.summary + (blockers.length ? ' Blockers: ' + blockers.join('; ') + '.' : '');
      }
    } catch (e) {
      // Prose.
    }
    return firstLine(text);
  }

  // A team run's answer in words: each task's outcome with why, and its
  // checks, failed or passed; any other answer as it is. Live rows and
  // reopened ones, and the team step that hands a failure back, say it so.
  function teamRunText(output) {
    const wave = waveResult(output);
    if (!wave) return String(output == null ? '' : output);
    const lines = [];
    for (const r of wave.results) {
      if (!r || typeof r !== 'object') continue;
      lines.push(String(r.id) + ': ' + String(r.status || 'unknown') +
        (r.stop_reason ? ' (' + String(r.stop_reason).replace(/_/g, ' ') + ')' : ''));
      const why = r.status === 'passed' ? '' : reportLine(r.output);
      if (why) lines.push('  ' + why);
      for (const c of Array.isArray(r.checks) ? r.checks : []) {
        if (!c || typeof c !== 'object') continue;
        lines.push('  ' + (c.passed ? '✓ passed: ' : '✗ failed: ') + firstLine(c.command) +
          (c.final ? ' (final)' : ''));
      }
    }
    if (wave.cut) lines.push('The rest of the answer was cut short; the Activity tab shows every task.');
    return lines.join('\n');
  }

  // Whether a task's recorded outcome failed in these team runs: each
  // task's latest run decides, so a task that passed on a retry no longer
  // counts; a run that passed passed all its tasks; a failed run whose
  // answer cannot be read counts as failed for all it named (or, naming
  // none, as failed).
  function recordedRunFailed(runs) {
    const latest = new Map();
    let unnamed = false;
    for (const run of runs) {
      const args = parseArguments(run.arguments).record || {};
      const ids = Array.isArray(args.ids) ? args.ids.map(String)
        : typeof args.id === 'string' ? [args.id] : [];
      const wave = run.error ? waveResult(run.output) : null;
      if (wave) {
        // What a cut answer does not say of a task counts as failed.
        if (wave.cut) for (const id of ids) latest.set(id, 'failed');
        for (const r of wave.results) if (r && r.id != null) latest.set(String(r.id), String(r.status));
      } else {
        for (const id of ids) latest.set(id, run.error ? 'failed' : 'passed');
        if (run.error && !ids.length) unnamed = true;
      }
    }
    return unnamed || Array.from(latest.values()).includes('failed');
  }

  // Whether what tells that the work holds failed. In a build (a turn with
  // team runs) that is a task's recorded outcome, which the team's pass rule
  // decided from the worker's checks: a failed check that a later passing
  // final check superseded is not a failure of the build. Elsewhere it is a
  // failed check (`verify`), or the turn's failed verification.
  function checkOrRunFailed(entry) {
    const calls = turnCalls(entry);
    const runs = calls.filter((c) => isTeamRun(c.name, c.arguments));
    if (runs.length ? recordedRunFailed(runs) : calls.some((c) => c.error && c.name === 'verify')) {
      return true;
    }
    const review = entry.review;
    return !!(review && review.verification && review.verification.status === 'failed');
  }

  // A turn that ended well but whose check or team run failed needs
  // attention: it is never shown as plainly completed.
  function entryStatus(entry) {
    const status = endStatus(entry);
    return status === 'completed' && checkOrRunFailed(entry) ? 'partial' : status;
  }

  function entryPause(entry) {
    return entry.pause || (entry.review && entry.review.pause) || null;
  }

  const STATUS_LABELS = {
    running: 'Working', completed: 'Completed', partial: 'Needs attention', failed: 'Failed',
    stopped: 'Stopped', interrupted: 'Interrupted', redirected: 'Redirected', resumed: 'Resumed',
  };

  function statusLabel(status, pause) {
    if (status === 'paused') {
      return pause && pause.reason === 'temporary_rate_limit' ? 'Paused · request limit'
        : 'Paused · quota';
    }
    return STATUS_LABELS[status] || label(status);
  }

  function validTime(text) {
    if (!text) return null;
    const t = new Date(text);
    return isNaN(t.getTime()) ? null : t;
  }

  function outcomeHtml(entry) {
    const status = entryStatus(entry);
    if (!status) return '';
    const pause = entryPause(entry);
    const review = entry.review || {};
    const summary = review.summary || {};
    const counts = [];
    if (summary.filesChanged) counts.push(plural(summary.filesChanged, ' file', ' files'));
    if (summary.linesAdded || summary.linesRemoved) {
      counts.push('+' + (summary.linesAdded || 0) + ' −' + (summary.linesRemoved || 0));
    }
    if (summary.toolCalls) counts.push(plural(summary.toolCalls, ' tool call', ' tool calls'));
    const steps = summary.steps || entry.steps;
    if (steps) counts.push(plural(steps, ' step', ' steps'));

    let details = '';
    if (status === 'paused' || pause) {
      let text = 'Progress is saved. Resume checks your allowance before continuing.';
      const resets = pause && validTime(pause.resetsAt);
      if (resets) text += ' Resets ' + resets.toLocaleString() + '.';
      details += '<div class="outcome-detail">' + esc(text) + '</div>';
    }
    const verification = review.verification;
    if (verification && verification.status && verification.status !== 'not_configured' &&
        verification.status !== 'not_run') {
      details += '<div class="outcome-detail">Verification: <strong>' +
        esc(label(verification.status)) + '</strong>' +
        (verification.output ? '<pre class="outcome-output">' + esc(verification.output) + '</pre>'
          : '') + '</div>';
    }
    if (Array.isArray(review.tools) && review.tools.length) {
      let list = '';
      for (const tool of review.tools) {
        list += '<div class="outcome-tool"><div class="outcome-tool-name">' + esc(tool.name) +
          (tool.isError ? ' · failed' : '') + '</div>' +
          (tool.output ? '<pre class="outcome-output">' +
            esc(tool.name === 'team' ? teamRunText(tool.output) : tool.output) + '</pre>' : '') + '</div>';
      }
      details += '<details class="outcome-tools"><summary>Tool results</summary>' + list +
        '</details>';
    }

    let buttons = '';
    if (status === 'paused') {
      buttons += '<button type="button" class="outcome-button" data-action="resume">Resume</button>' +
        '<button type="button" class="outcome-button" data-action="view-usage">View usage</button>';
    }
    if ((status === 'failed' || status === 'stopped' || status === 'interrupted') &&
        entry.retryPrompt) {
      buttons += '<button type="button" class="outcome-button" data-action="retry">Retry</button>';
    }
    const tone = status === 'failed' ? 'failure'
      : ['partial', 'paused', 'stopped', 'interrupted', 'redirected'].includes(status) ? 'attention'
        : 'neutral';
    return '<div class="outcome outcome-' + tone + '" data-status="' + esc(status) + '">' +
      '<div class="outcome-row"><span class="outcome-label">' + esc(statusLabel(status, pause)) +
      '</span>' + (counts.length ? '<span class="outcome-counts">' + esc(counts.join(' · ')) +
      '</span>' : '') + (buttons ? '<span class="outcome-buttons">' + buttons + '</span>' : '') +
      '</div>' + details + '</div>';
  }

  // ---- assistant content ---------------------------------------------------

  function proseBlock(text) {
    return '<div class="prose">' + markdown(text) + '</div>';
  }

  // `kept`, when given, holds the indexes of text blocks whose prose element
  // the caller already has: each is left as an empty placeholder
  // (data-kept set to the index) for the caller to put its element in.
  function assistantContentHtml(entry, kept) {
    let html = '';
    const thinking = thinkingLine(entry);
    if (thinking) {
      html += '<div class="thinking' + (entry.thinking > 0 ? ' thinking-live' : '') + '">' +
        esc(thinking) + '</div>';
    }
    const shown = [];
    const blocks = entry.blocks || [];
    if (entry.retried) {
      html += '<div class="turn-notice turn-notice-muted">The reply broke off and was requested ' +
        'again; the text of the attempt that broke off was discarded.</div>';
    }
    const recorded = recordedRows(entry);
    if (recorded.length) {
      const failed = storedFailures(entry);
      for (const block of recorded) html += toolCallHtml(block.tool, block.arguments, rowState(block, failed));
    }
    if (blocks.length) {
      const failed = storedFailures(entry);
      blocks.forEach((block, i) => {
        if (block.kind === 'tool') {
          html += toolCallHtml(block.tool, block.arguments, rowState(block, failed));
        }
        else if (block.kind === 'diff') html += diffHtml(block.diff);
        else if (block.kind === 'text' && block.text) {
          html += kept && kept.has(i) ? '<div class="prose" data-kept="' + i + '"></div>'
            : proseBlock(block.text);
          shown.push(block.text);
        }
      });
    } else {
      const failed = storedFailures(entry);
      for (const call of entry.toolCalls || []) {
        html += toolCallHtml(call.name, call.arguments, rowState({id: call.id}, failed));
      }
      if (entry.text) {
        html += proseBlock(entry.text);
        shown.push(entry.text);
      }
    }
    // A reply cut off by a stop, kept with the turn's record: shown on
    // reopening (live, the entry still has it).
    const partial = !entry.live && entry.review && typeof entry.review.partialReply === 'string'
      ? entry.review.partialReply : '';
    if (partial) {
      html += '<div class="prose prose-cut">' + markdown(partial) + '</div>' +
        '<div class="turn-notice turn-notice-muted">This reply was cut off when the turn ' +
        'stopped.</div>';
      shown.push(partial);
    }
    const warnings = entry.warnings && entry.warnings.length ? entry.warnings
      : (entry.review && entry.review.warnings) || [];
    for (const w of warnings) html += '<div class="turn-notice turn-notice-warning">' + esc(w) + '</div>';
    if (entry.interrupted) html += '<div class="turn-notice turn-notice-muted">Interrupted.</div>';
    if (entry.returnedDirections) {
      html += '<div class="turn-notice turn-notice-muted returned-directions">' +
        esc(returnedLine(entry.returnedDirections)) + '</div>';
    }
    // A reopened failed turn shows the reason it stored.
    const stored = entry.review && entry.review.status === 'failed' ? entry.review.error : '';
    const reason = entry.error || stored;
    const error = reason ? String(reason).trim() : '';
    if (error && !shown.some((t) => String(t).trim() === error)) {
      html += '<div class="turn-notice ' + (entryPause(entry) ? 'turn-notice-warning' : 'turn-notice-error') +
        '" role="alert">' + esc(error) + '</div>';
    }
    if (typeof entry.cacheHit === 'number') {
      html += '<div class="cache-hit">Cache hit ' + Math.round(entry.cacheHit * 100) + '%</div>';
    }
    return html + outcomeHtml(entry);
  }

  function returnedLine(n) {
    const tc = root.TurnClient;
    if (tc && tc.returnedLine) return tc.returnedLine(n);
    return n + (n === 1 ? ' direction' : ' directions') + ' back in the composer.';
  }

  // The list on screen and the entry's place in it (-1 when it is not
  // there).
  function placeOf(entry) {
    const conv = root.Conv;
    const state = conv && conv.host && conv.host.state ? conv.host.state() : null;
    const messages = state && Array.isArray(state.messages) ? state.messages : [];
    return {messages, at: messages.indexOf(entry)};
  }

  const endsTurn = (m) => !!m && m.role === 'user' && !teamStepOf(m);

  // The call ids the conversation shows for the entry's turn: its rows and
  // those of the turn's earlier entries, back to the prompt (the team
  // runner's steps are part of the turn).
  function turnCallIds(entry) {
    const ids = new Set();
    const add = (m) => {
      for (const b of (m && m.blocks) || []) if (b && b.kind === 'tool' && (b.id || b.callId)) ids.add(b.id || b.callId);
      for (const c of (m && m.toolCalls) || []) if (c && c.id) ids.add(c.id);
    };
    const {messages, at} = placeOf(entry);
    if (at < 0) add(entry);
    for (let i = at; i >= 0 && !endsTurn(messages[i]); i--) add(messages[i]);
    return ids;
  }

  // Whether the record of the entry's turn (filed on its last assistant
  // entry) holds its calls.
  function turnRecordHasCalls(entry) {
    const has = (m) => !!(m && m.review && Array.isArray(m.review.tools) && m.review.tools.length);
    const {messages, at} = placeOf(entry);
    if (at < 0) return has(entry);
    for (let i = at; i < messages.length && !endsTurn(messages[i]); i++) if (has(messages[i])) return true;
    return false;
  }

  // The rows of a failed wave that the runner handed to the coordinator in
  // the team step `step`: its tasks' checks, then the failed team run, as
  // the live turn showed them.
  function failureRows(step) {
    const recorded = step.text.slice(step.text.indexOf('\n') + 1);
    if (!recorded.startsWith(WAVE_REVIEW)) return [];
    const answer = recorded.slice(WAVE_REVIEW.length);
    const wave = waveResult(answer);
    if (!wave) return [];
    const rows = [];
    const ids = [];
    for (const r of wave.results) {
      if (!r || typeof r !== 'object' || r.id == null) continue;
      ids.push(String(r.id));
      for (const c of Array.isArray(r.checks) ? r.checks : []) {
        if (!c || typeof c !== 'object') continue;
        const args = c.final ? {command: String(c.command), final: true} : {command: String(c.command)};
        rows.push({kind: 'tool', tool: 'verify', arguments: JSON.stringify(args), callId: '',
          error: !c.passed, result: c.passed ? '' : String(c.output == null ? '' : c.output)});
      }
    }
    rows.push({kind: 'tool', tool: 'team', arguments: JSON.stringify({action: 'run', ids}), callId: '',
      error: true, result: answer});
    return rows;
  }

  // The calls that a reopened turn's record holds and its conversation
  // does not (a build's team runs and its workers' checks are no part of
  // the coordinator's log), as rows before the entry's own, where the live
  // turn drew them from its stream; the same rows with the same states.
  // When the record lost its calls to its size bound, the entry after a
  // recorded failure shows the wave that failed from the step's own text.
  function recordedRows(entry) {
    if (entry.live) return [];
    const tools = entry.review && Array.isArray(entry.review.tools) ? entry.review.tools : [];
    if (tools.length) {
      const shown = turnCallIds(entry);
      return tools.filter((t) => t && typeof t.name === 'string' && !(t.callId && shown.has(t.callId)))
        .map((t) => ({kind: 'tool', tool: t.name, arguments: t.arguments || '', callId: t.callId || '',
          error: !!t.isError, result: t.isError && typeof t.output === 'string' ? t.output : ''}));
    }
    const {messages, at} = placeOf(entry);
    const step = at > 0 ? messages[at - 1] : null;
    if (!step || step.role !== 'user' || step.runnerStep !== 'failure' || typeof step.text !== 'string') return [];
    return turnRecordHasCalls(entry) ? [] : failureRows(step);
  }

  // A call denied a permission: the guard's refusal, stored as its result.
  const DENIAL = 'Permission denied: ';

  // The state of a tool row: the live row's own, else what the stored
  // result of its call says (by call id).
  function rowState(block, failed) {
    const stored = failed.get(block.id || block.callId || '');
    const result = stored ? stored.output : String(block.result || '');
    const error = !!block.error || !!stored;
    const denied = !!block.denied || (error && result.startsWith(DENIAL));
    return {running: !!block.running, waiting: !!block.waiting, startedAt: block.startedAt,
      denied, error: error || denied, result};
  }

  // The calls of the entry's turn whose stored result is an error (refused,
  // failed, not run), by call id with their output. A turn's review is
  // filed on its last assistant message, so an entry takes the first review
  // at or after it in the list on screen: call ids repeat from turn to turn
  // (each turn numbers its team dispatches afresh), so another turn's
  // record must not speak for this one.
  const NO_FAILURES = new Map();
  const reviewFailures = new WeakMap();
  function failuresOf(review) {
    let ids = reviewFailures.get(review);
    if (!ids) {
      ids = new Map();
      for (const t of Array.isArray(review.tools) ? review.tools : []) {
        if (t && t.isError && t.callId) {
          ids.set(t.callId, {output: typeof t.output === 'string' ? t.output : ''});
        }
      }
      reviewFailures.set(review, ids);
    }
    return ids;
  }
  const failureCache = {messages: null, length: -1, byEntry: new Map(), reviews: new WeakSet()};
  function storedFailures(entry) {
    const conv = root.Conv;
    const state = conv && conv.host && conv.host.state ? conv.host.state() : null;
    let messages = state && Array.isArray(state.messages) ? state.messages : [];
    if (!messages.includes(entry)) messages = [entry];
    const c = failureCache;
    const fresh = c.messages === messages && c.length === messages.length &&
      (!entry.review || c.reviews.has(entry.review));
    if (fresh) return c.byEntry.get(entry) || NO_FAILURES;
    const byEntry = new Map();
    const reviews = new WeakSet();
    let current = NO_FAILURES;
    for (let i = messages.length - 1; i >= 0; i--) {
      const m = messages[i];
      if (!m) continue;
      if (m.review && typeof m.review === 'object') {
        reviews.add(m.review);
        current = failuresOf(m.review);
      }
      byEntry.set(m, current);
    }
    Object.assign(c, {messages, length: messages.length, byEntry, reviews});
    return byEntry.get(entry) || NO_FAILURES;
  }

  // The plain text Copy puts on the clipboard.
  function entryPlainText(entry) {
    if (entry.text) return entry.text;
    return (entry.blocks || []).filter((b) => b.kind === 'text').map((b) => b.text).join('');
  }

  const COPY_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="5" y="5" width="9" ' +
    'height="9" rx="1.5"/><path d="M11 5V3.5A1.5 1.5 0 0 0 9.5 2h-6A1.5 1.5 0 0 0 2 3.5v6A1.5 1.5 0' +
    ' 0 0 3.5 11H5"/></svg>';
  const TICK_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8.5l3 3 7-7"/></svg>';
  const BRANCH_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="4" cy="3.5" r="1.5"/>' +
    '<circle cx="4" cy="12.5" r="1.5"/><circle cx="12" cy="5.5" r="1.5"/><path d="M4 5v6M12 7c0 3-' +
    '8 2-8 4"/></svg>';

  function actionsHtml(entry, sessionOpen) {
    let html = '<div class="entry-actions"><button type="button" class="entry-action" ' +
      'data-action="copy" title="Copy" aria-label="Copy">' + COPY_ICON + '</button>';
    if (sessionOpen && typeof entry.seq === 'number') {
      html += '<button type="button" class="entry-action" data-action="branch" ' +
        'title="Branch from here" aria-label="Branch from here">' + BRANCH_ICON + '</button>';
    }
    return html + '</div>';
  }

  // ---- team steps ----------------------------------------------------------

  // The prompts that the team runner writes into the conversation as user
  // messages when it hands a failure or the user's direction back to the
  // coordinator, as the session view marks them ("runnerStep"); the recorded
  // text follows the prompt's first line break. They are the runner's steps,
  // not the user's words.
  const TEAM_STEPS = {
    failure: {summary: 'The coordinator reviews what stopped the build', detail: 'Recorded failure'},
    direction: {summary: 'The coordinator takes up your direction', detail: 'Direction'},
  };

  // The team step a stored user message is, or null for the user's own.
  function teamStepOf(entry) {
    if (!entry || entry.role !== 'user' || typeof entry.text !== 'string') return null;
    return Object.hasOwn(TEAM_STEPS, entry.runnerStep) ? TEAM_STEPS[entry.runnerStep] : null;
  }

  // The wave's answer that the runner hands to the coordinator follows
  // this sentence in a recorded failure; the step says it in words.
  const WAVE_REVIEW = 'A worker wave needs coordinator review. ';
  function recordedStepText(recorded) {
    if (!recorded.startsWith(WAVE_REVIEW)) return recorded;
    const rest = recorded.slice(WAVE_REVIEW.length);
    if (waveResult(rest)) return WAVE_REVIEW.trim() + '\n' + teamRunText(rest);
    return recorded;
  }

  // A team step, folded: one row that opens on the recorded text.
  function teamStepHtml(entry, step) {
    const recorded = recordedStepText(entry.text.slice(entry.text.indexOf('\n') + 1));
    return '<div class="tool-call runner-step"><button type="button" class="tool-head" data-action="toggle-tool"' +
      ' aria-expanded="false"><span class="tool-name">Team step</span>' +
      '<span class="tool-summary">' + esc(step.summary) + '</span></button>' +
      '<div class="tool-body"><div class="tool-field"><div class="tool-field-name">' + esc(step.detail) +
      '</div><pre class="tool-field-value">' + esc(recorded) + '</pre></div></div></div>';
  }

  // A continuation prompt the page wrote after a gate's approval.
  function isTeamPrompt(entry) {
    const prompts = root.TeamPrompts || teamPrompts;
    return !!(entry && entry.role === 'user' && prompts && prompts.isTeamPrompt(entry.text));
  }

  function userEntryHtml(entry, sessionOpen) {
    if (isTeamPrompt(entry)) {
      return '<div class="bubble bubble-team"><span class="bubble-label">Team step</span>' +
        '<span class="bubble-text">' + esc(entry.text) + '</span></div>' +
        actionsHtml(entry, sessionOpen);
    }
    return '<div class="bubble">' + esc(entry.text) + '</div>' + actionsHtml(entry, sessionOpen);
  }

  function assistantInnerHtml(entry, sessionOpen, kept) {
    return '<div class="assistant-content">' + assistantContentHtml(entry, kept) + '</div>' +
      actionsHtml(entry, sessionOpen);
  }

  // ---- on the page -----------------------------------------------------------

  const host = () => root.Conv.host;
  const transcriptEl = () => root.document && root.document.getElementById('transcript');

  // Whether the reader follows the end of the transcript. Only the reader
  // leaves it: a wheel or key that scrolls up, a drag of the scroll bar, any
  // scroll that moves the view up; they follow again once they are back at
  // the end themselves. Output growing below the fold, or a transcript made
  // shorter by the team card, the composer or a dialog, changes nothing.
  const follow = {on: true, top: 0, el: null};
  const kBackAtEnd = 24;
  const distanceToEnd = (el) => el.scrollHeight - el.scrollTop - el.clientHeight;

  function atBottom(el) {
    if (follow.el !== el) {
      follow.el = el;
      follow.on = true;
      follow.top = el.scrollTop;
    }
    markFollowing(el);
    return follow.on;
  }

  // A reader who follows the end is kept there by the page; the browser's
  // scroll anchoring (keeping the view on what it shows while content above
  // it changes size) is for a reader who scrolled up, and is off otherwise:
  // it would search the long reply for an anchor at every repaint.
  function markFollowing(el) {
    if (el) el.classList.toggle('is-following', follow.on);
  }

  // Follows the end from now on (another conversation opened).
  function followEnd() {
    follow.on = true;
    markFollowing(follow.el);
  }

  // Brings the view to the end and follows it from there: the person sent
  // a message, and it and its answer must not arrive out of sight.
  function showEnd() {
    const el = transcriptEl();
    follow.on = true;
    if (!el) return;
    follow.el = el;
    el.scrollTop = el.scrollHeight;
    follow.top = el.scrollTop;
  }

  function leaveEnd() {
    const el = transcriptEl();
    if (!el || el.scrollHeight <= el.clientHeight) return;
    follow.el = el;
    follow.on = false;
    markFollowing(el);
  }

  function noteScroll() {
    const el = transcriptEl();
    if (!el) return;
    const top = el.scrollTop;
    if (follow.el !== el) {
      follow.el = el;
      follow.on = true;
    } else if (distanceToEnd(el) <= 1) {
      // At the very end (the reader came back, or a shorter transcript
      // clamped the view there).
      follow.on = true;
    } else if (top < follow.top - 0.5) {
      follow.on = false;
    } else if (top > follow.top && distanceToEnd(el) <= kBackAtEnd) {
      follow.on = true;
    }
    follow.top = top;
    markFollowing(el);
  }

  // What the reader does to scroll up, seen before the view moves, so that a
  // repaint in the same frame cannot pull them back.
  function noteIntent(event) {
    if (event.type === 'wheel') {
      if (event.deltaY < 0) leaveEnd();
    } else if (event.type === 'keydown') {
      if (['ArrowUp', 'PageUp', 'Home'].includes(event.key)) leaveEnd();
    } else if (event.type === 'pointerdown' || event.type === 'mousedown') {
      // A press on the scroll bar (right of the content box) starts a drag.
      const el = transcriptEl();
      if (el && event.target === el && event.offsetX >= el.clientWidth) leaveEnd();
    }
  }

  const EMPTY_IDEAS = [
    ['Explore this project', 'Help me understand how this project is organized'],
    ['Review changes', 'Review the current changes for bugs and missing tests'],
  ];
  const TEAM_IDEAS = [
    ['Personal task manager', 'A simple personal task manager'],
    ['Client portal', 'A client portal for a small service business'],
    ['Internal dashboard', 'An internal dashboard for my team'],
  ];

  function ideaButtons(ideas) {
    return '<div class="conv-empty-ideas">' + ideas.map(([name, idea]) =>
      '<button type="button" class="idea" data-action="idea" data-idea="' + esc(idea) + '">' +
      esc(name) + '</button>').join('') + '</div>';
  }

  function emptyScreenHtml(state) {
    if (state.teamMode) {
      const team = host().teamStatus();
      const hasArtifacts = team && team.artifacts &&
        (Array.isArray(team.artifacts) ? team.artifacts.length : Object.keys(team.artifacts).length);
      if (hasArtifacts) {
        const complete = host().teamStageComplete(team);
        return '<div class="conv-empty"><div class="conv-empty-kicker">YOUR PROJECT, IN PROGRESS</div>' +
          '<h2>' + (complete ? 'Ready for what’s next' : 'Let’s keep building') + '</h2>' +
          '<p>Review your project in the workspace, or tell the team what you’d like to refine.</p>' +
          '<div class="conv-empty-ideas"><button type="button" class="idea" data-action="open-workspace"' +
          ' data-tab="' + (complete ? 'plan' : 'preview') + '">Open project workspace</button>' +
          '<button type="button" class="idea" data-action="idea" data-idea="Walk me through the ' +
          'current project and what to do next">Help me pick the next step</button></div></div>';
      }
      return '<div class="conv-empty"><div class="conv-empty-kicker">IDEA → FIRST RELEASE</div>' +
        '<h2>What would you like to build?</h2><p>A rough idea is plenty. We’ll help shape the ' +
        'scope, explore a design, and make a plan before writing code.</p>' + ideaButtons(TEAM_IDEAS) +
        '<p class="conv-empty-note">Already have a design you like? You can share it as we go.</p></div>';
    }
    return '<div class="conv-empty"><div class="conv-empty-kicker">YOUR DEVELOPMENT WORKSPACE</div>' +
      '<h2>What are we working on?</h2><p>Ask a question, explore an idea, or describe a change.</p>' +
      ideaButtons(EMPTY_IDEAS) + '</div>';
  }

  const animated = new WeakSet();

  // A long conversation is drawn from its end: the last kFirstDrawn entries
  // at once, older ones kOlderBatch at a time as the reader scrolls up to
  // them (or presses "Show earlier messages"). Drawing all of a conversation
  // of thousands of entries took seconds before anything showed.
  const kFirstDrawn = 24;
  const kOlderBatch = 40;

  // What the transcript shows of the list on screen: the message indexes of
  // its drawable entries, how many of them (from the top) are not drawn yet,
  // and the "Show earlier messages" button above the drawn ones.
  const view = {messages: null, drawable: [], first: 0, earlier: null};

  function entryNode(entry, index, sessionOpen, animate) {
    const node = root.document.createElement('div');
    node.className = 'entry entry-' + entry.role;
    node.dataset.index = String(index);
    const step = teamStepOf(entry);
    if (step) {
      node.className = 'entry entry-team-step';
      node.innerHTML = teamStepHtml(entry, step);
      return node;
    }
    if (entry.role === 'user') {
      if (isTeamPrompt(entry)) node.classList.add('entry-team-prompt');
      node.innerHTML = userEntryHtml(entry, sessionOpen);
      return node;
    }
    node.innerHTML = assistantInnerHtml(entry, sessionOpen);
    node.dataset.shape = turnShape(entry);
    // Each entry enters once; a later full render does not replay it.
    if (!animated.has(entry)) {
      animated.add(entry);
      if (animate) node.classList.add('entry-enter');
    }
    return node;
  }

  // Builds the conversation on screen from its end and makes the last
  // assistant entry the stream target.
  function renderTranscript() {
    const el = transcriptEl();
    if (!el) return;
    const state = host().state();
    const messages = state.messages || [];
    state.streamNode = null;
    const drawable = [];
    let lastAssistant = -1;
    for (let i = 0; i < messages.length; i++) {
      const role = messages[i].role;
      if (role !== 'user' && role !== 'assistant') continue;
      if (role === 'assistant') lastAssistant = drawable.length;
      drawable.push(i);
    }
    if (!drawable.length) {
      view.messages = null;
      view.earlier = null;
      // A stored conversation on its way (the restore at boot): said, not
      // shown as a new one.
      el.innerHTML = state.opening
        ? '<div class="conv-opening" role="status">Opening the conversation…</div>'
        : emptyScreenHtml(state);
      el.classList.add('is-empty');
      return;
    }
    el.classList.remove('is-empty');
    const sameList = view.messages === messages;
    const wasAtBottom = atBottom(el);
    let first = Math.max(0, drawable.length - kFirstDrawn);
    // The same list drawn again keeps what the reader had drawn of it.
    if (sameList) first = Math.min(first, view.first);
    if (lastAssistant >= 0) first = Math.min(first, lastAssistant);
    const sessionOpen = !!state.sessionId;
    const doc = root.document;
    const list = doc.createElement('div');
    list.className = 'entries';
    view.messages = messages;
    view.drawable = drawable;
    view.first = first;
    view.earlier = null;
    if (first > 0) {
      view.earlier = doc.createElement('button');
      view.earlier.type = 'button';
      view.earlier.className = 'entries-earlier';
      view.earlier.dataset.action = 'earlier';
      view.earlier.textContent = 'Show earlier messages';
      list.appendChild(view.earlier);
    }
    const entries = doc.createDocumentFragment();
    let last = null;
    for (let p = first; p < drawable.length; p++) {
      const index = drawable[p];
      const node = entryNode(messages[index], index, sessionOpen, true);
      if (messages[index].role === 'assistant') last = node;
      entries.appendChild(node);
    }
    list.appendChild(entries);
    el.replaceChildren(list);
    state.streamNode = last;
    // Another conversation opens at its end.
    if (!sameList) followEnd();
    if (wasAtBottom || !sameList) {
      el.scrollTop = el.scrollHeight;
      follow.top = el.scrollTop;
    }
    if (first > 0) scheduleEarlierCheck();
  }

  // Draws the next older batch above the drawn entries, keeping what the
  // reader sees where it is. False when there is nothing (more) to draw.
  function drawEarlier() {
    const el = transcriptEl();
    const state = host().state();
    if (!el || !view.earlier || !view.earlier.isConnected || view.messages !== state.messages ||
        view.first <= 0) {
      return false;
    }
    const messages = view.messages;
    const sessionOpen = !!state.sessionId;
    const from = Math.max(0, view.first - kOlderBatch);
    const batch = root.document.createDocumentFragment();
    for (let p = from; p < view.first; p++) {
      const index = view.drawable[p];
      batch.appendChild(entryNode(messages[index], index, sessionOpen, false));
    }
    const anchor = view.earlier.nextElementSibling;
    const before = anchor ? anchor.getBoundingClientRect().top : 0;
    view.earlier.after(batch);
    view.first = from;
    if (from === 0) {
      view.earlier.remove();
      view.earlier = null;
    }
    // Whether or not the browser anchors the scroll position itself, the
    // entry that was first stays where it was.
    if (anchor) el.scrollTop += anchor.getBoundingClientRect().top - before;
    return true;
  }

  // Within a screen of the top, the older entries are drawn before the
  // reader reaches them: once per frame while that holds.
  let earlierCheck = false;
  function scheduleEarlierCheck() {
    if (earlierCheck || !view.earlier) return;
    earlierCheck = true;
    const next = root.requestAnimationFrame || ((f) => setTimeout(f, 16));
    next(() => {
      earlierCheck = false;
      const el = transcriptEl();
      if (!el || !view.earlier) return;
      if (el.scrollTop < el.clientHeight && drawEarlier()) scheduleEarlierCheck();
    });
  }

  // The streamed prose element's growing text is drawn in two parts: the
  // settled part (finished paragraphs, lists, tables and code blocks, see
  // markdown.js's settledEnd), drawn once and kept, and the rest after it,
  // drawn again at each paint. The element's children are exactly those of
  // markdown(text): the settled part's first, then the rest's.
  //   {settled: end of the settled part, settledText: that prefix,
  //    count: the number of children the settled part made}
  const proseParts = new WeakMap();

  function drawGrowingProse(prose, text) {
    let parts = proseParts.get(prose);
    const last = proseText.get(prose);
    if (!parts || !text.startsWith(parts.settledText) ||
        (parts.open && (!last || !text.startsWith(last)))) {
      // Drawn whole by a (re)build, or from another text (an open list
      // drawn item by item needs the text it has drawn): start over.
      prose.textContent = '';
      parts = {settled: 0, settledText: '', count: 0, open: null};
      proseParts.set(prose, parts);
    }
    let settled = parts.open ? advanceOpen(parts.open, text) : settledEnd(text, parts.settled);
    if (settled < 0) {
      // The open block cannot be followed item by item: drawn whole.
      parts.open = null;
      settled = settledEnd(text, parts.settled);
    }
    if (settled > parts.settled || !parts.open) {
      parts.open = null;
      while (prose.childNodes.length > parts.count) prose.lastChild.remove();
    }
    if (settled > parts.settled) {
      prose.insertAdjacentHTML('beforeend', markdown(text.slice(parts.settled, settled)));
      parts.settled = settled;
      parts.settledText = text.slice(0, settled);
      parts.count = prose.childNodes.length;
    }
    if (!parts.open && settled < text.length) {
      parts.open = startOpen(prose, text, settled);
      if (parts.open && advanceOpen(parts.open, text) !== settled) parts.open = null;
    }
    if (parts.open && drawOpen(prose, parts.open, text)) {
      proseText.set(prose, text);
      return;
    }
    parts.open = null;
    while (prose.childNodes.length > parts.count) prose.lastChild.remove();
    if (settled < text.length) prose.insertAdjacentHTML('beforeend', markdown(text.slice(settled)));
    proseText.set(prose, text);
  }

  // A list or table at the open end of a streamed prose element, drawn item
  // by item: {kind, start, el, body (the element rows go into), width,
  // line: the start of the first line not yet read, item: the start of the
  // list item still open, temp: the nodes drawn for the open end}. The
  // complete items are in the element once; the open item and the line
  // still arriving are drawn again at each paint.
  function startOpen(prose, text, at) {
    const found = mdOpen.openBlock ? mdOpen.openBlock(text, at) : null;
    if (!found) return null;
    if (found.kind === 'list') {
      prose.insertAdjacentHTML('beforeend', '<ul></ul>');
      const el = prose.lastChild;
      return {kind: 'list', start: at, el, body: el, line: at, item: at, temp: [], fence: at,
        count: 0, parts: null};
    }
    prose.insertAdjacentHTML('beforeend', markdown(text.slice(at, found.body)));
    const el = prose.lastChild;
    const header = text.slice(at, text.indexOf('\n', at));
    return {kind: 'table', start: at, el, body: el.querySelector('tbody'), width: found.width,
      line: found.body, item: found.body, temp: [], fence: at, count: 0, parts: null,
      widths: mdOpen.tableRowWidths ? mdOpen.tableRowWidths(header, found.width) : []};
  }

  // Reads the complete lines that arrived: appends the items they finish;
  // gives the settled end where the block was closed (by a line that is
  // not part of it), the block's start while it stays open, or -1 when it
  // cannot be followed (a code fence came).
  function advanceOpen(open, text) {
    const kinds = mdOpen.lineKinds;
    if (text.indexOf('```', Math.max(open.fence, open.start)) >= 0) return -1;
    // The open end's nodes go first: complete items go where they were.
    for (const node of open.temp) node.remove();
    open.temp = [];
    open.fence = Math.max(open.start, text.length - 2);
    for (;;) {
      const end = text.indexOf('\n', open.line);
      if (end < 0) return open.start;
      const line = text.slice(open.line, end);
      if (open.kind === 'table') {
        if (!kinds.isTableRow(line)) return settledEnd(text, open.line);
        tableParent(open, open.count++).insertAdjacentHTML('beforeend', mdOpen.tableRowHtml(line, open.width));
        if (mdOpen.tableRowWidths) open.widths = widest(open.widths, mdOpen.tableRowWidths(line, open.width));
        open.item = open.line = end + 1;
        continue;
      }
      if (kinds.isTableRow(line)) {
        // A table could begin here: that needs the next line.
        const after = text.indexOf('\n', end + 1);
        if (after < 0) return open.start;
        if (kinds.isTableSeparator(text.slice(end + 1, after))) return settledEnd(text, open.line);
      }
      if (kinds.isBullet(line)) {
        if (open.line > open.item) {
          listParent(open, open.count++).insertAdjacentHTML('beforeend',
            mdOpen.listItemHtml(text.slice(open.item, open.line - 1).split('\n')));
        }
        open.item = open.line;
      } else if (!kinds.isContinuation(line)) {
        return settledEnd(text, open.line);
      }
      open.line = end + 1;
    }
  }

  // The element the list item at `index` of an open list goes into: the
  // list itself while it is short, else the part of its items that holds
  // that index (as markdown.js groups a long list); the first item past a
  // short list's length puts the items before it into its first part.
  function listParent(open, index) {
    const size = mdOpen.kListPart;
    if (!size) return open.body;
    if (!open.parts) {
      if (index < size) return open.body;
      const first = root.document.createElement('div');
      first.className = 'list-part';
      first.append(...open.body.childNodes);
      open.body.append(first);
      open.parts = [first];
    }
    const at = Math.floor(index / size);
    while (open.parts.length <= at) {
      const part = root.document.createElement('div');
      part.className = 'list-part';
      open.body.append(part);
      open.parts.push(part);
    }
    return open.parts[at];
  }

  // The body the table row at `index` of an open table goes into: the
  // table's own while it is short, else that of the part holding that
  // index (as markdown.js draws a long table); the first row past a short
  // table's length makes the table the first part. A part's columns get
  // their widths when the open end is drawn (syncColumns).
  function tableParent(open, index) {
    const size = mdOpen.kTablePart;
    if (!size || !mdOpen.colgroupHtml || !mdOpen.columnStyle) return open.body;
    if (!open.parts) {
      if (index < size) return open.body;
      open.el.classList.add('table-parts');
      open.parts = [{table: open.body.parentNode, body: open.body, widths: null}];
      open.body.parentNode.insertAdjacentHTML('afterbegin', '<colgroup></colgroup>');
    }
    const at = Math.floor(index / size);
    while (open.parts.length <= at) {
      open.el.insertAdjacentHTML('beforeend', '<table><colgroup></colgroup><tbody></tbody></table>');
      const table = open.el.lastChild;
      open.parts.push({table, body: table.lastChild, widths: null});
    }
    return open.parts[at].body;
  }

  // Removes the parts at the end of an open list or table that hold
  // nothing: made for the open end's item or row, which is no longer one
  // (a row being written is a row only while its line ends in "|").
  // `element` gives a part's element, `holder` the one its items are in.
  function dropEmptyParts(parts, element, holder = element) {
    while (parts && parts.length > 1 && holder(parts[parts.length - 1]).childNodes.length === 0) {
      element(parts.pop()).remove();
    }
  }

  // Each column's wider of two widths.
  const widest = (a, b) => a.map((w, i) => Math.max(w, b[i] || 0));

  // Gives every part of an open table the column widths `widths`, where
  // they differ from the part's. A part given its columns for the first
  // time has its rows put into a table element of its own, made now: WebKit
  // kept the width of a table it had laid out (the first part, laid out by
  // its content while it was short) when its columns were given, and spread
  // the difference over them, so that the part's columns did not line up
  // with the others' until the reply ended. A part that has its columns
  // already only has their widths changed: its rows stay where they are, so
  // that a column widening halfway down a long table lays its rows out
  // again but does not build them anew.
  function syncColumns(open, widths) {
    const key = widths.join();
    const cols = widths.map(mdOpen.columnStyle);
    for (const part of open.parts) {
      if (part.widths === key) continue;
      if (part.widths !== null && part.table.firstChild.childNodes.length === widths.length) {
        const mine = part.table.firstChild.childNodes;
        for (let i = 0; i < cols.length; i++) {
          if (mine[i].getAttribute('style') !== cols[i]) mine[i].setAttribute('style', cols[i]);
        }
      } else {
        const fresh = root.document.createElement('table');
        fresh.innerHTML = mdOpen.colgroupHtml(widths);
        part.table.firstChild.remove();
        fresh.append(...part.table.childNodes);
        part.table.replaceWith(fresh);
        part.table = fresh;
      }
      part.widths = key;
    }
  }

  // Draws the open end again; false when it cannot be drawn this way.
  function drawOpen(prose, open, text) {
    for (const node of open.temp) node.remove();
    open.temp = [];
    const tail = text.slice(open.line);
    if (tail.includes('\n')) return false;
    const kinds = mdOpen.lineKinds;
    const addTo = (parent, html) => {
      const before = parent.childNodes.length;
      parent.insertAdjacentHTML('beforeend', html);
      for (let i = before; i < parent.childNodes.length; i++) open.temp.push(parent.childNodes[i]);
    };
    let after = tail;
    if (open.kind === 'list') {
      const lines = open.line > open.item ? text.slice(open.item, open.line - 1).split('\n') : [];
      let items = open.count;
      const addItem = (html) => addTo(listParent(open, items++), html);
      if (tail && kinds.isBullet(tail)) {
        if (lines.length) addItem(mdOpen.listItemHtml(lines));
        addItem(mdOpen.listItemHtml([tail]));
        after = '';
      } else if (tail && lines.length && kinds.isContinuation(tail)) {
        addItem(mdOpen.listItemHtml(lines.concat([tail])));
        after = '';
      } else if (lines.length) {
        addItem(mdOpen.listItemHtml(lines));
      }
      dropEmptyParts(open.parts, (part) => part);
      // A list that was long with its open end and is short again without
      // it is drawn whole instead.
      if (open.parts && items <= mdOpen.kListPart) return false;
    } else {
      let rows = open.count;
      let widths = open.widths;
      if (tail && kinds.isTableRow(tail)) {
        addTo(tableParent(open, rows++), mdOpen.tableRowHtml(tail, open.width));
        if (mdOpen.tableRowWidths) widths = widest(widths, mdOpen.tableRowWidths(tail, open.width));
        after = '';
      }
      dropEmptyParts(open.parts, (part) => part.table, (part) => part.body);
      if (open.parts && rows <= mdOpen.kTablePart) return false;
      if (open.parts) syncColumns(open, widths);
    }
    if (after) addTo(prose, markdown(after));
    return true;
  }

  // The text each prose element of a streamed turn shows, so that a rebuild
  // of the turn (its shape changed) keeps the elements whose text did not
  // change instead of drawing them again.
  const proseText = new WeakMap();

  // Rebuilds a streamed turn's element, keeping the open state of its tool
  // calls (by position) and, where they stay, its prose elements whose text
  // did not change: they are not drawn again nor even moved, so that a long
  // reply is not laid out again because its outcome strip changed.
  function rebuildTurn(node, entry, sessionOpen) {
    const open = [];
    node.querySelectorAll('.tool-call').forEach((t, i) => {
      if (t.classList.contains('open')) open.push(i);
    });
    const content = node.querySelector(':scope > .assistant-content');
    // The k-th prose element shows the k-th non-empty text block: blocks
    // are only appended, and only the last one grows. An element drawn as
    // a growing one whose text grew since (its turn ended, or a tool call
    // came, in the paint that brings the rest of its text) is kept too, and
    // goes on growing below: drawn anew, a long reply would be laid out
    // again and the reader who scrolled up in it would lose their place.
    const keep = new Map();
    const grown = [];
    if (content) {
      const old = content.querySelectorAll(':scope > .prose');
      let k = 0;
      (entry.blocks || []).forEach((block, i) => {
        if (block.kind !== 'text' || !block.text) return;
        const element = old[k++];
        const shown = element ? proseText.get(element) : undefined;
        if (shown === block.text) {
          keep.set(i, element);
        } else if (shown && block.text.startsWith(shown) && proseParts.has(element)) {
          keep.set(i, element);
          grown.push([element, block.text]);
        }
      });
    }
    const fresh = root.document.createElement('div');
    fresh.innerHTML = assistantInnerHtml(entry, sessionOpen, keep);
    if (!content || !keep.size) {
      node.replaceChildren(...fresh.childNodes);
    } else {
      // The kept elements stay where they are; everything else of the old
      // content goes, and the new content's other nodes go round them.
      const kept = new Set(keep.values());
      for (const child of Array.from(content.childNodes)) if (!kept.has(child)) child.remove();
      const freshContent = fresh.firstElementChild;
      let cursor = content.firstChild;
      for (const child of Array.from(freshContent.childNodes)) {
        if (child.nodeType === 1 && child.dataset.kept !== undefined) {
          cursor = keep.get(Number(child.dataset.kept)).nextSibling;
        } else {
          content.insertBefore(child, cursor);
        }
      }
      for (const child of Array.from(node.childNodes)) if (child !== content) child.remove();
      node.append(...Array.from(fresh.childNodes).slice(1));
    }
    for (const [element, text] of grown) drawGrowingProse(element, text);
    const proses = node.querySelectorAll(':scope > .assistant-content > .prose');
    let k = 0;
    let growing = null;
    for (const block of entry.blocks || []) {
      if (block.kind === 'text' && block.text && proses[k]) {
        growing = {prose: proses[k], text: block.text};
        proseText.set(proses[k++], block.text);
      }
    }
    // The last prose element, when drawn anew here, is drawn as a growing
    // one, so that the next repaint goes on from it instead of drawing it
    // all again (the same elements: see drawGrowingProse).
    if (growing && !proseParts.has(growing.prose)) {
      growing.prose.textContent = '';
      drawGrowingProse(growing.prose, growing.text);
    }
    const calls = node.querySelectorAll('.tool-call');
    for (const i of open) {
      if (calls[i]) {
        calls[i].classList.add('open');
        calls[i].querySelector('.tool-head').setAttribute('aria-expanded', 'true');
      }
    }
  }

  // Repaints the turn a run writes into, when its list is on screen. Stream
  // events come far more often than frames: the repaints asked for between
  // two frames are done once, in a later frame: paint-pacing.js chooses
  // which, so that a long reply's dear repaints leave frames free for the
  // person's typing; a change of the turn's shape or its end is not spaced.
  const paintsDue = new Set();
  let paintAsked = false;
  let paintUrgent = false;

  function paint(run) {
    if (!run) return;
    paintsDue.add(run);
    const node = host().state().streamNode;
    const urgent = run.done || !node || !run.assistant || turnShape(run.assistant) !== node.dataset.shape;
    if (paintAsked && (paintUrgent || !urgent)) return;
    paintAsked = true;
    paintUrgent = paintUrgent || urgent;
    const pacing = root.PaintPacing;
    if (pacing && pacing.request) pacing.request(paintDue, urgent);
    else if (root.requestAnimationFrame) root.requestAnimationFrame(paintDue);
    else setTimeout(paintDue, 16);
  }

  function paintDue() {
    paintAsked = false;
    paintUrgent = false;
    const runs = Array.from(paintsDue);
    paintsDue.clear();
    for (const run of runs) paintNow(run);
  }

  function paintNow(run) {
    const state = host().state();
    const node = state.streamNode;
    if (!run || run.messages !== state.messages || !node || !node.isConnected) return;
    const el = transcriptEl();
    const wasAtBottom = el ? atBottom(el) : false;
    const entry = run.assistant;
    const index = state.messages.indexOf(entry);
    if (index < 0 || node.dataset.index !== String(index)) return;
    const shape = turnShape(entry);
    const proses = node.querySelectorAll('.assistant-content > .prose');
    const blocks = entry.blocks || [];
    const lastBlock = blocks[blocks.length - 1];
    // An empty text block draws no prose element.
    const drawnProse = blocks.filter((b) => b.kind === 'text' && b.text).length;
    const sameProse = proses.length > 0 && proses.length === drawnProse;
    if (shape === node.dataset.shape && sameProse && lastBlock && lastBlock.kind === 'text' &&
        lastBlock.text) {
      drawGrowingProse(proses[proses.length - 1], lastBlock.text);
    } else if (shape !== node.dataset.shape || !sameProse) {
      rebuildTurn(node, entry, !!state.sessionId);
      node.dataset.shape = shape;
    }
    if (el && wasAtBottom) el.scrollTop = el.scrollHeight;
  }

  async function copyText(text) {
    try {
      if (root.navigator && root.navigator.clipboard && root.navigator.clipboard.writeText) {
        await root.navigator.clipboard.writeText(text);
        return true;
      }
    } catch (e) {
      // Falls through to the hidden text area.
    }
    const doc = root.document;
    const area = doc.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    doc.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = doc.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  async function copyEntry(entry, button) {
    if (!(await copyText(entryPlainText(entry)))) return;
    button.innerHTML = TICK_ICON;
    button.classList.add('copied');
    setTimeout(() => {
      button.innerHTML = COPY_ICON;
      button.classList.remove('copied');
    }, 1400);
  }

  async function branchFrom(entry) {
    const h = host();
    const state = h.state();
    const workspace = state.workspace;
    const sessionId = state.sessionId;
    const messages = state.messages;
    const index = messages.indexOf(entry);
    try {
      const answer = await h.api('POST', '/api/sessions/' + encodeURIComponent(sessionId) +
        '/branch', {workspace, atSeq: entry.seq});
      if (state.workspace !== workspace || state.messages !== messages) return;
      state.sessionId = answer.sessionId;
      state.messages = messages.slice(0, index + 1);
      h.rememberSession(workspace, answer.sessionId);
      h.renderScreen();
      h.refreshConversations(workspace);
      h.focusComposer();
    } catch (err) {
      messages.push({role: 'assistant', error: 'Could not branch: ' + (err && err.message || err)});
      if (state.messages === messages) renderTranscript();
    }
  }

  function toggleTool(toolCall) {
    const open = !toolCall.classList.contains('open');
    toolCall.classList.toggle('open', open);
    toolCall.querySelector('.tool-head').setAttribute('aria-expanded', String(open));
    if (open) {
      toolCall.classList.remove('opening');
      void toolCall.offsetWidth;
      toolCall.classList.add('opening');
    }
  }

  // One click handler for every control of the transcript.
  function onTranscriptClick(event) {
    const control = event.target.closest('[data-action]');
    const el = transcriptEl();
    if (!control || !el || !el.contains(control)) return;
    const h = host();
    const state = h.state();
    const action = control.dataset.action;
    if (action === 'toggle-tool') return toggleTool(control.closest('.tool-call'));
    if (action === 'idea') return h.putInComposer(control.dataset.idea);
    if (action === 'open-workspace') return h.openTeamWorkspace(control.dataset.tab);
    if (action === 'earlier') return drawEarlier();
    const node = control.closest('.entry');
    const entry = node && state.messages[Number(node.dataset.index)];
    if (!entry) return;
    if (action === 'copy') return copyEntry(entry, control);
    if (action === 'branch') return branchFrom(entry);
    if (action === 'retry') return h.retryEntry(entry);
    if (action === 'resume') return h.resumeQuotaTurn(entry, control);
    if (action === 'view-usage') return h.openUsageDialog();
  }

  function mountTranscript() {
    const el = transcriptEl();
    if (el && !el.dataset.wired) {
      el.dataset.wired = '1';
      el.addEventListener('click', onTranscriptClick);
      el.addEventListener('scroll', scheduleEarlierCheck, {passive: true});
      el.addEventListener('scroll', noteScroll, {passive: true});
      el.addEventListener('wheel', noteIntent, {passive: true});
      el.addEventListener('keydown', noteIntent);
      el.addEventListener('pointerdown', noteIntent);
      el.addEventListener('mousedown', noteIntent);
      // A transcript that got shorter keeps a following reader at its end.
      if (root.ResizeObserver) {
        new root.ResizeObserver(() => {
          if (atBottom(el)) el.scrollTop = el.scrollHeight;
        }).observe(el);
      }
    }
  }

  const exported = {
    turnShape, thinkingLine, tokenEstimate, parseArguments, describeTool, toolCallHtml, diffHtml,
    outcomeHtml, entryStatus, entryPause, statusLabel, assistantContentHtml, assistantInnerHtml,
    userEntryHtml, actionsHtml, entryPlainText, teamStepOf, displayLabel: label, TICK_ICON, COPY_ICON,
    emptyScreenHtml, renderTranscript, paint, paintNow, drawGrowingProse, rebuildTurn, copyText, branchFrom,
    mountTranscript, drawEarlier, following: atBottom, showEnd,
  };
  root.Conv = root.Conv || {};
  root.Transcript = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
