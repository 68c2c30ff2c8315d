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
  const esc = (v) => md.escapeMarkdownText ? md.escapeMarkdownText(v) : md.escapeHtml(v);
  const markdown = (t) => md.markdown(t);
  const settledEnd = (t, from) => (md.settledEnd || md.markdownSettledEnd)(t, from);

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
    const blocks = (entry.blocks || []).map((b) => (b.kind === 'tool' ? 'tool:' + b.tool : b.kind));
    const thinking = entry.thinking > 0 ? 'thinking' : entry.thinking === -1 ? 'done' : '';
    const status = entry.status || (entry.review && entry.review.status) || '';
    return [
      blocks.join(','),
      String((entry.diffs || []).length),
      thinking,
      entry.error ? 'error' : '',
      status,
      typeof entry.cacheHit === 'number' ? 'usage' : '',
    ].join('|');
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

  function toolCallHtml(name, rawArguments) {
    const d = describeTool(name, rawArguments);
    let body = '';
    for (const field of d.fields) {
      const value = esc(String(field.value));
      body += '<div class="tool-field"><div class="tool-field-name">' + esc(field.name) + '</div>' +
        (field.long ? '<pre class="tool-field-value">' + value + '</pre>'
          : '<div class="tool-field-value">' + value + '</div>') + '</div>';
    }
    return '<div class="tool-call"><button type="button" class="tool-head" data-action="toggle-tool"' +
      ' aria-expanded="false"><span class="tool-name">' + esc(name) + '</span>' +
      '<span class="tool-summary">' + esc(d.summary) + '</span></button>' +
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

  function entryStatus(entry) {
    if (entry.status) return entry.status;
    if (entry.review && entry.review.status) return entry.review.status;
    if (entry.interrupted) return 'stopped';
    if (entry.error) return 'failed';
    if (entry.thinking === -1) return 'completed';
    return '';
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
          (tool.output ? '<pre class="outcome-output">' + esc(tool.output) + '</pre>' : '') + '</div>';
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
    if (blocks.length) {
      blocks.forEach((block, i) => {
        if (block.kind === 'tool') html += toolCallHtml(block.tool, block.arguments);
        else if (block.kind === 'diff') html += diffHtml(block.diff);
        else if (block.kind === 'text' && block.text) {
          html += kept && kept.has(i) ? '<div class="prose" data-kept="' + i + '"></div>'
            : proseBlock(block.text);
          shown.push(block.text);
        }
      });
    } else {
      for (const call of entry.toolCalls || []) html += toolCallHtml(call.name, call.arguments);
      if (entry.text) {
        html += proseBlock(entry.text);
        shown.push(entry.text);
      }
    }
    const warnings = entry.warnings && entry.warnings.length ? entry.warnings
      : (entry.review && entry.review.warnings) || [];
    for (const w of warnings) html += '<div class="turn-notice turn-notice-warning">' + esc(w) + '</div>';
    if (entry.interrupted) html += '<div class="turn-notice turn-notice-muted">Interrupted.</div>';
    const error = entry.error ? String(entry.error).trim() : '';
    if (error && !shown.some((t) => String(t).trim() === error)) {
      html += '<div class="turn-notice ' + (entryPause(entry) ? 'turn-notice-warning' : 'turn-notice-error') +
        '" role="alert">' + esc(error) + '</div>';
    }
    if (typeof entry.cacheHit === 'number') {
      html += '<div class="cache-hit">Cache hit ' + Math.round(entry.cacheHit * 100) + '%</div>';
    }
    return html + outcomeHtml(entry);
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

  function userEntryHtml(entry, sessionOpen) {
    return '<div class="bubble">' + esc(entry.text) + '</div>' + actionsHtml(entry, sessionOpen);
  }

  function assistantInnerHtml(entry, sessionOpen, kept) {
    return '<div class="assistant-content">' + assistantContentHtml(entry, kept) + '</div>' +
      actionsHtml(entry, sessionOpen);
  }

  // ---- on the page -----------------------------------------------------------

  const host = () => root.Conv.host;
  const transcriptEl = () => root.document && root.document.getElementById('transcript');

  // Whether the reader follows the end of the transcript: within 80 pixels
  // of its bottom, or there when they last scrolled and not moved up since.
  // Output that grew below the fold meanwhile, or a transcript made shorter
  // by the team card, the composer or a dialog, does not count as leaving.
  const follow = {atEnd: true, top: 0};
  const nearEnd = (el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 80;

  function atBottom(el) {
    return nearEnd(el) || (follow.atEnd && el.scrollTop >= follow.top);
  }

  function noteScroll() {
    const el = transcriptEl();
    if (!el) return;
    follow.atEnd = nearEnd(el);
    follow.top = el.scrollTop;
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
    if (entry.role === 'user') {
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
      el.innerHTML = emptyScreenHtml(state);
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
    if (wasAtBottom || !sameList) el.scrollTop = el.scrollHeight;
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
    if (!parts || !text.startsWith(parts.settledText)) {
      // Drawn whole by a (re)build, or from another text: start over.
      prose.textContent = '';
      parts = {settled: 0, settledText: '', count: 0};
      proseParts.set(prose, parts);
    }
    while (prose.childNodes.length > parts.count) prose.lastChild.remove();
    const settled = settledEnd(text, parts.settled);
    if (settled > parts.settled) {
      prose.insertAdjacentHTML('beforeend', markdown(text.slice(parts.settled, settled)));
      parts.settled = settled;
      parts.settledText = text.slice(0, settled);
      parts.count = prose.childNodes.length;
    }
    if (settled < text.length) prose.insertAdjacentHTML('beforeend', markdown(text.slice(settled)));
    proseText.set(prose, text);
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
    // are only appended, and only the last one grows.
    const keep = new Map();
    if (content) {
      const old = content.querySelectorAll(':scope > .prose');
      let k = 0;
      (entry.blocks || []).forEach((block, i) => {
        if (block.kind !== 'text' || !block.text) return;
        const element = old[k++];
        if (element && proseText.get(element) === block.text) keep.set(i, element);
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
    const proses = node.querySelectorAll(':scope > .assistant-content > .prose');
    let k = 0;
    for (const block of entry.blocks || []) {
      if (block.kind === 'text' && block.text && proses[k]) proseText.set(proses[k++], block.text);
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
  // two frames are done once, in the next frame.
  const paintsDue = new Set();
  let paintAsked = false;

  function paint(run) {
    if (!run) return;
    paintsDue.add(run);
    if (paintAsked) return;
    paintAsked = true;
    const next = root.requestAnimationFrame ? (f) => root.requestAnimationFrame(f)
      : (f) => setTimeout(f, 16);
    next(paintDue);
  }

  function paintDue() {
    paintAsked = false;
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
    userEntryHtml, actionsHtml, entryPlainText, displayLabel: label, TICK_ICON, COPY_ICON,
    emptyScreenHtml, renderTranscript, paint, paintNow, drawGrowingProse, rebuildTurn, copyText, branchFrom,
    mountTranscript, drawEarlier, following: atBottom,
  };
  root.Conv = root.Conv || {};
  root.Transcript = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
