// The cloud workspace's pure helpers, loaded under Node.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const W = require('../../internal/api/static/cloud-workspace.js');

test('csvPreview reads quotes, line ends and stops at 21 rows of 30 cells', () => {
  assert.deepEqual(W.csvPreview('a,"b,c"\r\n"say ""hi""",2\rx\ny'),
    [['a', 'b,c'], ['say "hi"', '2'], ['x'], ['y']]);
  assert.deepEqual(W.csvPreview('"line\nbreak",z\n'), [['line\nbreak', 'z']]);
  assert.deepEqual(W.csvPreview(''), []);
  assert.deepEqual(W.csvPreview('a,\n'), [['a', '']]);
  const fifty = Array.from({ length: 50 }, (_, i) => `${i},v${i}`).join('\n');
  const rows = W.csvPreview(fifty);
  assert.equal(rows.length, 21);
  assert.deepEqual(rows[20], ['20', 'v20']);
  assert.equal(W.csvPreview(Array.from({ length: 40 }, (_, i) => i).join(','))[0].length, 30);
  // Exactly 21 rows with a last row lacking its line end: nothing more.
  assert.equal(W.csvPreview(Array.from({ length: 22 }, (_, i) => i).join('\n')).length, 21);
});

test('selectionFor reads stored selections and refuses what is not one', () => {
  const empty = { projectId: '', connectionIds: [], useProjectFiles: false };
  for (const raw of [null, undefined, '', 'not json', '[1]', '"x"', '{"projectId":5}']) {
    assert.deepEqual(W.selectionFor(raw), empty, String(raw));
  }
  assert.deepEqual(W.selectionFor('{"projectId":"p","connectionIds":["a","a","",3,"b"],"useProjectFiles":true}'),
    { projectId: 'p', connectionIds: ['a', 'b'], useProjectFiles: true });
  const many = Array.from({ length: 14 }, (_, i) => `c${i}`);
  assert.equal(W.selectionFor({ connectionIds: many }).connectionIds.length, 10);
});

test('zonedInstant turns a wall time into an instant and refuses one in a gap', () => {
  const cases = [
    ['2026-07-01T09:00', 'Europe/Berlin', '2026-07-01T07:00:00.000Z'],
    ['2026-01-15T09:00', 'Europe/Berlin', '2026-01-15T08:00:00.000Z'],
    ['2026-03-08T03:30', 'America/New_York', '2026-03-08T07:30:00.000Z'],
    ['2026-06-01T00:00', 'UTC', '2026-06-01T00:00:00.000Z'],
    ['2026-12-31T23:59', 'Asia/Kolkata', '2026-12-31T18:29:00.000Z'],
  ];
  for (const [wall, zone, want] of cases) {
    assert.equal(W.zonedInstant(wall, zone).toISOString(), want, `${wall} ${zone}`);
    assert.equal(W.formatZoned(new Date(want), zone), wall);
  }
  const gap = 'This time does not exist in the selected timezone. Choose another time.';
  assert.throws(() => W.zonedInstant('2026-03-08T02:30', 'America/New_York'), { message: gap });
  assert.throws(() => W.zonedInstant('2026-03-29T02:15', 'Europe/Berlin'), { message: gap });
  assert.throws(() => W.zonedInstant('soon', 'UTC'), { message: gap });
  // A wall time that occurs twice resolves to one of its instants.
  const twice = W.zonedInstant('2026-11-01T01:30', 'America/New_York').toISOString();
  assert.ok(['2026-11-01T05:30:00.000Z', '2026-11-01T06:30:00.000Z'].includes(twice), twice);
});

test('taskStatus follows the first listed run, the frequency, the trigger and enabled', () => {
  const run = (status, task = 't') => ({ id: `r-${status}`, task_id: task, status });
  const cases = [
    [{ enabled: true, frequency: 'hourly' }, [], 'Scheduled'],
    [{ enabled: false, frequency: 'hourly' }, [], 'Paused'],
    [{ enabled: true, frequency: 'daily' }, [run('running'), run('failed')], 'Running'],
    [{ enabled: false, frequency: 'daily' }, [run('queued')], 'Queued'],
    [{ enabled: false, frequency: 'once', next_run_at: 'x' }, [run('needs_attention')], 'Needs attention'],
    [{ enabled: true, frequency: 'once' }, [run('completed')], 'Completed'],
    [{ enabled: false, frequency: 'once' }, [run('failed')], 'Failed'],
    [{ enabled: false, frequency: 'once' }, [run('cancelled')], 'Cancelled'],
    [{ enabled: false, frequency: 'once' }, [run('skipped')], 'Paused'],
    [{ enabled: true, frequency: 'once', next_run_at: 'x' }, [run('completed')], 'Scheduled'],
    [{ enabled: true, frequency: 'hourly', trigger_type: 'webhook' }, [], 'Listening'],
    [{ enabled: true, frequency: 'after_task' }, [], 'Waiting'],
    [{ enabled: false, frequency: 'after_task' }, [], 'Paused'],
    // Runs of other tasks do not count, nor runs that name no task.
    [{ enabled: true, frequency: 'hourly' }, [run('running', 'other')], 'Scheduled'],
    [{ enabled: true, frequency: 'hourly' }, [{ id: 'r', status: 'running' }], 'Scheduled'],
    [{ enabled: false, frequency: 'once' }, [{ id: 'r', status: 'failed' }, run('completed')], 'Completed'],
  ];
  for (const [task, runs, want] of cases) {
    assert.equal(W.taskStatus({ id: 't', ...task }, runs), want, JSON.stringify([task, runs]));
  }
});

test('taskPayload builds the local and the cloud task bodies', () => {
  const form = {
    name: 'Nightly', prompt: 'Check links', model: 'worker', frequency: 'daily', timezone: 'Europe/Berlin',
    firstRun: '2026-07-01T09:00', workspace: '/w', allowFileWrites: true, mcpTools: { c1: ['search'] },
    projectId: 'p1', trigger: 'both', filters: '[{"field":"status","operator":"eq","value":"approved"}]',
    webEnabled: true, writeFiles: false, connectionIds: ['c1'],
  };
  const local = W.taskPayload('local', { enabled: true, revision: 3 }, form);
  assert.deepEqual(Object.keys(local), ['name', 'prompt', 'model', 'frequency', 'timezone', 'enabled', 'workspace',
    'allow_file_writes', 'mcp_tools', 'cloud_project_id', 'next_run_at', 'revision']);
  assert.equal(local.next_run_at, '2026-07-01T07:00:00.000Z');
  assert.equal(local.cloud_project_id, 'p1');
  assert.equal(local.revision, 3);
  assert.equal(W.taskPayload('local', {}, { ...form, mcpTools: {} }).cloud_project_id, '');
  const cloud = W.taskPayload('cloud', { memory_enabled: true, enabled: false }, form);
  assert.deepEqual(cloud, {
    name: 'Nightly', prompt: 'Check links', model: 'worker', frequency: 'daily', timezone: 'Europe/Berlin',
    enabled: false, trigger_type: 'both',
    webhook_filters: [{ field: 'status', operator: 'eq', value: 'approved' }], starts_at: '2026-07-01T09:00',
    memory_enabled: true, web_enabled: true, write_files: false, connection_ids: ['c1'],
  });
  assert.deepEqual(W.taskPayload('cloud', { webhook_filters: [{ field: 'a' }] },
    { ...form, trigger: '', filters: '' }).webhook_filters, [{ field: 'a' }]);
  assert.equal(W.taskPayload('cloud', {}, { ...form, trigger: '' }).trigger_type, 'schedule');
  assert.throws(() => W.taskPayload('cloud', {}, { ...form, filters: '[{' }), SyntaxError);
  // A first run in a daylight-saving gap is refused for both kinds; a cloud
  // task that only listens for webhooks has no first run to check.
  const gap = { ...form, timezone: 'America/New_York', firstRun: '2026-03-08T02:30' };
  for (const [target, trigger] of [['local', 'both'], ['cloud', 'schedule'], ['cloud', 'both']]) {
    assert.throws(() => W.taskPayload(target, {}, { ...gap, trigger }), { message: /does not exist/ }, target + trigger);
  }
  assert.equal(W.taskPayload('cloud', {}, { ...gap, trigger: 'webhook' }).starts_at, '2026-03-08T02:30');
  assert.equal(W.taskPayload('cloud', {}, { ...gap, firstRun: '2026-03-08T03:30' }).starts_at, '2026-03-08T03:30');
});
