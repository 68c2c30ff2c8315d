// Finding a live turn's stored messages, run under node's own test runner.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = path.join(__dirname, '..', '..', 'internal', 'api', 'static', 'app');
const S = require(path.join(app, 'stored-turn.js'));

const user = (text, seq) => ({ role: 'user', text, seq });
const assistant = (seq, review) => ({ role: 'assistant', text: '', seq, ...(review ? { review } : {}) });
const tool = (seq) => ({ role: 'tool', text: '', seq });

test('a turn\'s stored messages: from its request through its directions to the next request', () => {
  const r1 = { status: 'completed' };
  const r2 = { status: 'failed' };
  const cases = [
    ['one turn', [user('p', 0), assistant(1), tool(2), assistant(3, r1)], 'p', 1, [0, 4], r1, 0, 3],
    ['a later turn is left out', [user('p', 0), assistant(1, r1), user('q', 2), assistant(3, r2)], 'p', 1,
      [0, 2], r1, 0, 1],
    ['its directions count', [user('p', 0), assistant(1), user('d', 2), assistant(3, r1), user('q', 4)], 'p', 2,
      [0, 4], r1, 0, 3],
    ['the same request twice: the later', [user('p', 0), assistant(1, r1), user('p', 2), assistant(3, r2)], 'p', 1,
      [2, 4], r2, 2, 3],
    ['no review', [user('p', 0), assistant(1)], 'p', 1, [0, 2], null, 0, undefined],
  ];
  for (const [name, stored, prompt, users, [from, to], review, userSeq, assistantSeq] of cases) {
    const section = S.turnSection(stored, prompt, users);
    assert.deepEqual(section, stored.slice(from, to), name);
    assert.deepEqual(S.sectionRecord(section), { review, userSeq, assistantSeq }, name);
  }
  assert.equal(S.turnSection([user('other', 0), assistant(1, r1)], 'p', 1), null);
  assert.equal(S.turnSection([user('p', 0), assistant(1, r1)], 'p', 2), null);
  assert.equal(S.turnSection(null, 'p', 1), null);
});
