// The pure parts of the conversation screen, run under node's own test
// runner: node --test desktop/web_tests/tests/conversation_units.test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = path.join(__dirname, '..', '..', 'internal', 'api', 'static', 'app');
const {markdown} = require(path.join(app, 'markdown.js'));
const T = require(path.join(app, 'transcript.js'));
const C = require(path.join(app, 'turn-client.js'));
const A = require(path.join(app, 'approvals.js'));
const V = require(path.join(app, 'conversation.js'));

test('markdown: the subset', () => {
  const cases = [
    ['plain line', '<p>plain line</p>'],
    ['two\nlines', '<p>two<br>lines</p>'],
    ['a\n\nb', '<p>a</p><p>b</p>'],
    ['## Title', '<h2>Title</h2>'],
    ['####### seven', '<p>####### seven</p>'],
    ['- one\n* two', '<ul><li>one</li><li>two</li></ul>'],
    ['- item\n  more', '<ul><li>item<br>more</li></ul>'],
    ['- item\nafter', '<ul><li>item</li></ul><p>after</p>'],
    ['use `x<y>` **b** *i*', '<p>use <code>x&lt;y&gt;</code> <strong>b</strong> <em>i</em></p>'],
    ['**not *nested**', '<p><strong>not *nested</strong></p>'],
    ['```js\nlet a = 1;\n```', '<pre class="code"><code>let a = 1;</code></pre>'],
    ['```\n<b>x</b>\n```', '<pre class="code"><code>&lt;b&gt;x&lt;/b&gt;</code></pre>'],
    ['```a b\ncode\n```', '<pre class="code"><code>a b\ncode</code></pre>'],
    ['x `**a**` y', '<p>x <code>**a**</code> y</p>'],
    ['1. first', '<p>1. first</p>'],
    ['[link](http://x) ![i](y)', '<p>[link](http://x) ![i](y)</p>'],
  ];
  for (const [input, want] of cases) assert.equal(markdown(input), want, input);
});

test('markdown: a long list comes in parts of 50 items; a short one is plain', () => {
  const list = (n) => Array.from({length: n}, (_, i) => `- item ${i}` + (i === 50 ? '\n  more' : '')).join('\n');
  const cases = [
    // items, the items of each part (none: a plain list)
    [1, null],
    [50, null],
    [51, [50, 1]],
    [100, [50, 50]],
    [123, [50, 50, 23]],
  ];
  for (const [n, parts] of cases) {
    const html = markdown(list(n) + '\n\nafter');
    const items = html.match(/<li>/g).length;
    assert.equal(items, n, `${n} items`);
    const found = html.split('<div class="list-part">').slice(1).map((p) => p.match(/<li>/g).length);
    assert.deepEqual(found.length ? found : null, parts, `${n} items`);
    assert.ok(html.startsWith('<ul>') && html.endsWith('</ul><p>after</p>'), `${n} items: one list`);
    if (parts) assert.ok(html.includes('<li>item 50<br>more</li>'), 'a continued item stays whole');
  }
});

test('markdown: a long table comes in parts of 50 rows with one set of column widths; a short one is plain', () => {
  const table = (n) => '| # | name |\n|---|---|\n' +
    Array.from({length: n}, (_, i) => (i === 7 ? '| 7 | `<b>` **and** *x* &amp; |' : `| ${i} | row ${i} |`)).join('\n');
  const cases = [
    // rows, the rows of each part (none: a plain table), the columns' widest shown texts
    [3, null, null],
    [50, null, null],
    [51, [50, 1], [2, 15]],
    [100, [50, 50], [2, 15]],
    [120, [50, 50, 20], [3, 15]],
  ];
  for (const [n, parts, widths] of cases) {
    const html = markdown(table(n) + '\n\nafter');
    assert.equal(html.match(/<tr>/g).length, n + 1, `${n} rows and the header`);
    assert.equal(html.match(/<thead>/g).length, 1, `${n} rows: one header`);
    assert.ok(html.startsWith('<div class="table-wrap') && html.endsWith('</div><p>after</p>'), `${n} rows`);
    if (!parts) {
      assert.ok(html.startsWith('<div class="table-wrap"><table><thead>') && !html.includes('<col'), `${n} rows: plain`);
      continue;
    }
    const tables = html.split('<table>').slice(1);
    assert.deepEqual(tables.map((t) => t.match(/<tr>/g).length - (t.includes('<thead>') ? 1 : 0)), parts, `${n} rows`);
    assert.ok(tables[0].includes('<thead>'), 'the header in the first part');
    const columns = '<colgroup>' + widths.map((w) => `<col style="width: calc(${w + 1}ch + 21px)">`).join('') + '</colgroup>';
    for (const t of tables) assert.ok(t.startsWith(columns), `${n} rows: every part's columns: ${t.slice(0, 120)}`);
    assert.ok(html.startsWith('<div class="table-wrap table-parts"><table>'), `${n} rows: in parts`);
  }
});

test('markdown: model mark-up is shown as text', () => {
  const html = markdown('<script>alert(1)</script> <img src=x onerror="alert(2)"> \'q\'');
  assert.ok(!html.includes('<script'));
  assert.ok(!html.includes('<img'));
  assert.ok(html.includes('&lt;script&gt;alert(1)&lt;/script&gt;'));
  assert.ok(html.includes('onerror=&quot;alert(2)&quot;'));
  assert.ok(html.includes('&#39;q&#39;'));
});

test('markdown: tables pad short rows and cut long ones', () => {
  const html = markdown('| a | b | c |\n|---|:-:|---|\n| 1 |\n| 1 | 2 | 3 | 4 |\nafter');
  assert.equal(html, '<div class="table-wrap"><table><thead><tr><th>a</th><th>b</th><th>c</th></tr></thead><tbody>' +
    '<tr><td>1</td><td></td><td></td></tr><tr><td>1</td><td>2</td><td>3</td></tr></tbody></table></div>' +
    '<p>after</p>');
  assert.equal(markdown('| not a table |'), '<p>| not a table |</p>');
});

test('turnShape changes with the kind of content, not the length of prose', () => {
  const e = {blocks: [{kind: 'text', text: 'a'}], diffs: [], thinking: 0, status: 'running'};
  const before = T.turnShape(e);
  e.blocks[0].text += 'more';
  assert.equal(T.turnShape(e), before);
  assert.equal(before, 'text|0|||running|');
  e.blocks.push({kind: 'tool', tool: 'bash'});
  e.thinking = -1;
  e.cacheHit = 0.5;
  e.error = 'x';
  assert.equal(T.turnShape(e), 'text,tool:bash|0|done|error|running|usage');
  assert.equal(T.turnShape({review: {status: 'completed'}}), '|0|||completed|');
});

test('thinking line', () => {
  assert.equal(T.thinkingLine({thinking: 10}), 'Thinking · ~3 tokens');
  assert.equal(T.thinkingLine({thinking: 4200}), 'Thinking · ~1.1k tokens');
  assert.equal(T.thinkingLine({thinking: -1, steps: 1}), 'Thought · 1 step');
  assert.equal(T.thinkingLine({thinking: -1, steps: 3}), 'Thought · 3 steps');
  assert.equal(T.thinkingLine({thinking: -1}), '');
  // A turn that failed before its first step thought nothing.
  assert.equal(T.thinkingLine({thinking: -1, steps: 0}), '');
});

test('tool summaries and fields', () => {
  const cases = [
    ['bash', '{"command":"ls -la\\necho hi","timeout_ms":5000}', 'ls -la',
      [['Command', 'ls -la\necho hi'], ['Timeout', '5000 ms']]],
    ['read', '{"path":"src/a/b.cc"}', 'b.cc', [['Path', 'src/a/b.cc']]],
    ['grep', '{"pattern":"foo","path":"src"}', 'foo  in src',
      [['Pattern', 'foo'], ['Path', 'src'], ['Ignore case', 'no']]],
    ['grep', '{"pattern":"foo","ignore_case":true}', 'foo',
      [['Pattern', 'foo'], ['Path', '.'], ['Ignore case', 'yes']]],
    ['task', '{"prompt":"do it"}', 'do it', [['Task', 'do it']]],
    ['webfetch', '{"url":"https://e.x"}', '', [['url', 'https://e.x']]],
    ['webfetch', '', '', [['Arguments', '{}']]],
    ['bash', 'not json {', 'not json {', [['Arguments', 'not json {']]],
  ];
  for (const [name, args, summary, fields] of cases) {
    const d = T.describeTool(name, args);
    assert.equal(d.summary, summary, name + ' ' + args);
    assert.deepEqual(d.fields.map((f) => [f.name, String(f.value)]), fields, name + ' ' + args);
  }
});

test('outcome strip', () => {
  const paused = T.outcomeHtml({status: 'paused', pause: {reason: 'temporary_rate_limit'}});
  assert.match(paused, /Paused · request limit/);
  assert.match(paused, /data-action="resume">Resume/);
  assert.match(paused, /View usage/);
  assert.match(T.outcomeHtml({status: 'paused', pause: {reason: 'request_limit',
    resetsAt: '2030-01-01T00:00:00Z'}}), /Paused · quota.*Resets /s);
  assert.equal(T.outcomeHtml({}), '');
  assert.match(T.outcomeHtml({interrupted: true, retryPrompt: 'p'}), /Stopped.*Retry/s);
  assert.doesNotMatch(T.outcomeHtml({status: 'failed'}), /Retry/);
  const review = T.outcomeHtml({review: {status: 'completed', summary: {filesChanged: 2,
    linesAdded: 3, linesRemoved: 1, toolCalls: 1, steps: 2}, verification: {status: 'passed',
    output: 'ok'}, tools: [{name: 'bash', output: 'boom', isError: true}]}});
  assert.match(review, /2 files · \+3 −1 · 1 tool call · 2 steps/);
  assert.match(review, /Verification: <strong>Passed<\/strong>/);
  assert.match(review, /bash · failed/);
  assert.match(T.outcomeHtml({status: 'partial'}), /outcome-attention.*Needs attention/s);
  assert.match(T.outcomeHtml({status: 'failed'}), /outcome-failure/);
});

test('outcome strip: a failed check or team run needs attention, live and stored', () => {
  const tool = (name, args, error) => ({kind: 'tool', tool: name, arguments: JSON.stringify(args), error});
  const stored = (name, args, isError) => ({review: {status: 'completed',
    tools: [{name, arguments: JSON.stringify(args), isError}]}});
  const cases = [
    ['live check failed', {status: 'completed', blocks: [tool('verify', {}, true)]}, 'partial'],
    ['live team run failed', {status: 'completed', blocks: [tool('team', {action: 'run', id: 'a'}, true)]}, 'partial'],
    ['live team run passed', {status: 'completed', blocks: [tool('team', {action: 'run', id: 'a'}, false)]}, 'completed'],
    ['live team status failed', {status: 'completed', blocks: [tool('team', {action: 'status'}, true)]}, 'completed'],
    ['live command failed', {status: 'completed', blocks: [tool('bash', {command: 'x'}, true)]}, 'completed'],
    ['stored check failed', stored('verify', {command: 'make test'}, true), 'partial'],
    ['stored team run failed', stored('team', {action: 'run', ids: ['a']}, true), 'partial'],
    ['stored command failed', stored('bash', {command: 'x'}, true), 'completed'],
    ['stored verification failed', {review: {status: 'completed', verification: {status: 'failed'}}}, 'partial'],
    ['stored verification passed', {review: {status: 'completed', verification: {status: 'passed'}}}, 'completed'],
    ['a failed turn stays failed', {status: 'failed', blocks: [tool('verify', {}, true)]}, 'failed'],
    ['a stopped turn stays stopped', {status: 'stopped', blocks: [tool('verify', {}, true)]}, 'stopped'],
  ];
  for (const [what, entry, want] of cases) {
    assert.equal(T.entryStatus(entry), want, what);
    const label = {partial: 'Needs attention', completed: 'Completed', failed: 'Failed', stopped: 'Stopped'}[want];
    assert.match(T.outcomeHtml(entry), new RegExp(`outcome-label">${label}<`), what);
  }
});

// In a build, what decides is each task's recorded outcome, by its latest
// team run: a task that passed on a retry, or a failed check that the
// worker's passing final check superseded, does not make it need attention.
test('outcome strip: a build needs attention only when a task\'s recorded outcome failed', () => {
  // In the order the wave's writer lays out its answer.
  const wave = (...results) => JSON.stringify({branch: 'b', results: results.map(([id, status]) => ({
    branch: `task-${id}-1`, checks: [{final: true, command: `test -f ${id}.txt`, passed: status === 'passed'}],
    id, merged: status === 'passed', output: status === 'passed' ? '' : 'Completion was not accepted: x',
    status, steps_used: 3, stop_reason: status === 'passed' ? '' : 'verification_failed'}))});
  const run = (ids, error, result) => ({kind: 'tool', tool: 'team', callId: 'dispatch-1',
    arguments: JSON.stringify({action: 'run', ids}), error, result: error ? result : ''});
  const check = (error) => ({kind: 'tool', tool: 'verify', arguments: JSON.stringify({command: 'make test'}), error});
  const failedWave = run(['list', 'data'], true, wave(['list', 'failed'], ['data', 'passed']));
  const stored = (...tools) => ({review: {status: 'completed', tools: tools.map((b) => ({name: b.tool,
    arguments: b.arguments, isError: b.error, output: b.result, callId: b.callId}))}});
  const cases = [
    ['a task failed', {status: 'completed', blocks: [failedWave]}, 'partial'],
    ['it passed on a retry', {status: 'completed', blocks: [failedWave, run(['list'], false)]}, 'completed'],
    ['it failed again on the retry', {status: 'completed',
      blocks: [failedWave, run(['list'], true, wave(['list', 'failed']))]}, 'partial'],
    ['another task passed on the retry', {status: 'completed', blocks: [failedWave, run(['data'], false)]}, 'partial'],
    ['a superseded failed check', {status: 'completed', blocks: [check(true), check(false), run(['list'], false)]},
      'completed'],
    ['a failed run whose answer cannot be read', {status: 'completed',
      blocks: [run(['list'], true, 'another team operation is active')]}, 'partial'],
    ['stored: passed on a retry', stored(failedWave, run(['list'], false)), 'completed'],
    ['stored: a task failed', stored(check(false), failedWave), 'partial'],
    ['stored: a superseded failed check', stored(check(true), run(['list', 'data'], false)), 'completed'],
  ];
  for (const [what, entry, want] of cases) assert.equal(T.entryStatus(entry), want, what);
  // The failed run's row says what failed in words, live and stored alike.
  const row = T.toolCallHtml('team', failedWave.arguments, {error: true, result: failedWave.result});
  assert.match(row, /list: failed \(verification failed\)\n {2}Completion was not accepted: x\n {2}✗ failed: test -f list\.txt \(final\)/);
  assert.match(row, /data: passed\n {2}✓ passed: test -f data\.txt \(final\)/);
  assert.doesNotMatch(row, /&quot;results&quot;|"results"/);
  // Any other answer stays as it is.
  assert.match(T.toolCallHtml('team', failedWave.arguments, {error: true, result: 'no lease'}), /no lease/);

  // An answer a bound cut short: what it still says, in words; a task it
  // no longer speaks of counts as failed.
  const cut = failedWave.result.slice(0, failedWave.result.indexOf('"id":"data"') + 5);
  const cutRow = T.toolCallHtml('team', failedWave.arguments, {error: true, result: cut});
  const cutResult = cutRow.slice(cutRow.indexOf('Result</div>'));
  assert.match(cutResult, /list: failed \(verification failed\)\n {2}Completion was not accepted: x\n {2}✗ failed: test -f list\.txt \(final\)\nThe rest of the answer was cut short/);
  assert.doesNotMatch(cutResult, /data|&quot;|\{/);
  const cutRun = run(['list', 'data'], true, cut);
  assert.equal(T.entryStatus({status: 'completed', blocks: [cutRun, run(['list'], false)]}), 'partial');
  assert.equal(T.entryStatus({status: 'completed', blocks: [cutRun, run(['list', 'data'], false)]}), 'completed');
});

test('an error that is also the reply is shown once', () => {
  const html = T.assistantContentHtml({blocks: [{kind: 'text', text: 'gateway said no'}],
    error: ' gateway said no ', status: 'failed'});
  assert.equal(html.split('gateway said no').length - 1, 1);
  const other = T.assistantContentHtml({text: 'hello', error: 'boom'});
  assert.match(other, /notice-error.*boom/s);
  const paused = T.assistantContentHtml({text: '', error: 'quota', pause: {reason: 'x'}});
  assert.match(paused, /notice-warning[^>]*>quota/);
});

test('an entry without blocks shows its tool calls before its text', () => {
  const html = T.assistantContentHtml({text: 'after', toolCalls: [{name: 'read',
    arguments: '{"path":"a.txt"}'}]});
  assert.ok(html.indexOf('tool-call') < html.indexOf('after'));
});

test('stream frames', () => {
  const {events, rest} = C.parseFrames('event: started\ndata: {"turnId":"turn-1"}\n\n' +
    'event: delta\ndata: {"text":\ndata: "a"}\n\nevent: step\ndata: nope\n\n' +
    'event: interrupted\ndata: null\n\nevent: x\n\ndata: {}\n\nevent: partial\ndata: {');
  assert.deepEqual(events, [
    {name: 'started', data: {turnId: 'turn-1'}},
    {name: 'delta', data: {text: 'a'}},
    {name: 'step', data: {}},
    {name: 'interrupted', data: null},
    {name: 'x', data: {}},
    {name: 'message', data: {}},
  ]);
  assert.equal(rest, 'event: partial\ndata: {');
});

test('refusal texts', () => {
  assert.equal(C.refusalText(400, 'Bad Request', '{"error":"a prompt is required"}'),
    'a prompt is required');
  assert.equal(C.refusalText(400, '', '{"error":{"message":"m","code":"c"}}'), 'm');
  assert.equal(C.refusalText(400, '', '{"error":{"code":"c"}}'), 'c');
  assert.equal(C.refusalText(409, '', '{"message":"busy"}'), 'busy');
  assert.equal(C.refusalText(502, '', 'plain text'), 'plain text');
  assert.equal(C.refusalText(502, 'Bad Gateway', ''), 'Bad Gateway');
  assert.equal(C.refusalText(502, '', ''), 'Request failed (502)');
});

test('turn request body', () => {
  const body = C.turnRequestBody({workspace: '/w', sessionId: null, planMode: false,
    autoMode: true, teamMode: false, effort: 'high', model: 'm1', webSearch: 'off',
    cloudAccountId: 'p|a', cloudSelection: {projectId: 'cp', connectionIds: ['c'],
      useProjectFiles: true}}, 'hello');
  assert.deepEqual(Object.keys(body), ['cloudProjectId', 'cloudAccountId', 'mcpConnectionIds',
    'useProjectFiles', 'workspace', 'sessionId', 'prompt', 'planMode', 'auto', 'teamMode',
    'teamExecute', 'workerModel', 'thinking', 'model', 'webSearch']);
  assert.deepEqual(body, {cloudProjectId: 'cp', cloudAccountId: 'p|a', mcpConnectionIds: ['c'],
    useProjectFiles: true, workspace: '/w', sessionId: null, prompt: 'hello', planMode: false,
    auto: true, teamMode: false, teamExecute: false, workerModel: '', thinking: 'high',
    model: 'm1', webSearch: ''});
  assert.equal(C.turnRequestBody({webSearch: 'auto'}, 'x').webSearch, 'auto');
});

test('turn request body: the running app of the folder', () => {
  const asked = [];
  globalThis.TeamWorkspace = {appUrl: (folder) => {
    asked.push(folder);
    return folder === '/w' ? 'http://127.0.0.1:5173/' : '';
  }};
  try {
    assert.equal(C.turnRequestBody({workspace: '/w'}, 'x').appUrl, 'http://127.0.0.1:5173/');
    assert.equal('appUrl' in C.turnRequestBody({workspace: '/other'}, 'x'), false);
    assert.deepEqual(asked, ['/w', '/other']);
  } finally {
    delete globalThis.TeamWorkspace;
  }
});

test('quota availability', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  const cases = [
    [[{percent_used: 40}], true],
    [[{percent_settled: 100, percent_used: 10}], false],
    [[{percent_used: 100, resets_at: '2025-12-31T00:00:00Z'}], true],
    [[{percent_used: 100, resets_at: '2026-02-01T00:00:00Z'}], false],
    [[{percent_used: 20}, {percent_used: 100}], false],
    [[{percent_used: -1}], false],
    [[], true],
  ];
  for (const [windows, want] of cases) {
    assert.equal(C.quotaIsAvailable(windows, now), want, JSON.stringify(windows));
  }
  assert.ok(Number.isNaN(C.windowPercent({})));
});

test('the approval names the request being approved: the conversation\'s latest prompt', () => {
  const saved = globalThis.Conv.host;
  globalThis.Conv.host = {friendlyPreview: (text) => text};
  const messages = [{role: 'user', text: 'Set up the project'}, {role: 'assistant', text: 'Done.'},
    {role: 'user', text: 'Now delete the build folder\nand rebuild'}, {role: 'assistant', text: ''}];
  assert.equal(A.conversationLabel(messages), 'Now delete the build folder');
  assert.equal(A.conversationLabel([]), 'New conversation');
  globalThis.Conv.host = saved;
});

test('approval dialog texts', () => {
  const bash = A.approvalView({event: {tool: 'bash', preview: '{"command":"ls"}', command: 'ls'},
    workspaceName: 'alpha', conversation: 'fix it'});
  assert.equal(bash.always, 'Always allow similar Bash commands for this task');
  assert.equal(bash.folder, 'alpha');
  assert.equal(bash.warning, '');
  const write = A.approvalView({event: {tool: 'write'}});
  assert.equal(write.always, 'Always allow for this task');
  assert.equal(write.folder, 'Current project');
  const once = A.approvalView({event: {tool: 'bash', oneTimeOnly: true}});
  assert.equal(once.always, null);
  assert.equal(once.warning, 'Review required: the command’s effects need review');
  const reason = A.approvalView({event: {tool: 'bash', oneTimeOnly: true, riskReason: 'pushes'}});
  assert.equal(reason.warning, 'Review required: pushes');
  assert.equal(A.folderName('/home/u/proj/'), 'proj');
});

test('composer labels and hints', () => {
  assert.equal(V.modeIdOf({teamMode: true, autoMode: true}), 'team');
  assert.deepEqual(V.flagsOfMode('team'), {planMode: false, autoMode: true, teamMode: true});
  assert.equal(V.webButtonLabel('off'), 'Web');
  assert.equal(V.webButtonLabel('always'), 'Web · Every message');
  assert.equal(V.composerHint({}, {pendingSteering: 2}),
    '2 directions waiting for a safe boundary · Enter redirects again · Stop interrupts');
  assert.equal(V.composerHint({}, {pendingSteering: 1}).slice(0, 12), '1 direction ');
  assert.equal(V.composerHint({}, {pendingSteering: 0}),
    'Enter redirects after the current operation · Shift+Enter for a new line · Stop interrupts');
  assert.equal(V.composerHint({teamMode: true}, null),
    'Describe your idea, or tell us what to refine next');
  assert.equal(V.modelButtonLabel({modelsStatus: 'signin', effort: 'medium'}), 'Model');
  assert.equal(V.modelButtonLabel({model: 'gpt-mini_x', effort: 'high'}), 'Gpt Mini X · High');
  assert.equal(V.modelButtonLabel({effort: 'default'}), 'Default · Auto');
});

// A click on Send over a clock and timers of the test's own. Each case is a
// script of steps at given times: ['click', at, stamp], ['key', at, stamp]
// (a key press arriving at `at`, pressed at `stamp`); it gives when the
// click's send ran (or null).
test('a click on Send waits for the keys typed ahead of it', () => {
  const settle = V.kKeysSettledMs;
  function run(steps) {
    let clock = 0;
    let timers = [];
    const gate = V.createSendGate(() => clock, (f, ms) => timers.push({at: clock + ms, f}));
    let sentAt = null;
    const advanceTo = (t) => {
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        if (!timers.length || timers[0].at > t) break;
        const next = timers.shift();
        clock = Math.max(clock, next.at);
        next.f();
      }
      clock = t;
    };
    for (const [what, at, stamp] of steps) {
      advanceTo(at);
      if (what === 'click') gate.click(stamp, () => { sentAt = clock; });
      else gate.key(stamp);
    }
    advanceTo(10000);
    return {sentAt, busy: gate.busy()};
  }
  const cases = [
    // name, steps, when the send runs
    ['no key after the click: sent once the keys have settled', [['click', 100, 100]], 100 + settle],
    ['keys typed before the click keep arriving: each puts the send off, as long as the latest took',
      [['click', 100, 100], ['key', 140, 90], ['key', 190, 95], ['key', 240, 99]], 240 + 141],
    ['a key 2 s late: the wait is bounded', [['click', 100, 100], ['key', 130, -1900]],
      130 + V.kLongestSettleMs],
    ['a key pressed after the click sends at once, before it lands',
      [['click', 100, 100], ['key', 130, 90], ['key', 150, 120]], 150],
    ['a key of the same stamp as the click counts as typed before it',
      [['click', 100, 100], ['key', 120, 100]], 120 + settle],
    ['keys arriving for ever: sent at the latest bound',
      [['click', 100, 100], ...Array.from({length: 200}, (_, i) => ['key', 110 + i * 30, 50])],
      100 + V.kClickWaitMs],
  ];
  for (const [name, steps, want] of cases) {
    const got = run(steps);
    assert.equal(got.sentAt, want, name);
    assert.equal(got.busy, false, name);
  }
  // A second click while one waits sends nothing more.
  let clock = 0;
  const timers = [];
  const gate = V.createSendGate(() => clock, (f, ms) => timers.push({at: ms, f}));
  let sends = 0;
  gate.click(0, () => { sends += 1; });
  gate.click(5, () => { sends += 1; });
  gate.key(10);
  assert.equal(sends, 1);
  assert.equal(gate.busy(), false);
});
