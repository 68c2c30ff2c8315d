// The pacing of a streaming reply's repaints (app/paint-pacing.js), over a
// clock and frames of the test's own: cheap repaints go into every frame,
// dear ones leave the frames after them free, a key press's frame draws the
// key first, an urgent repaint is not spaced, and nothing waits too long;
// while the person types, the frames before the next key is due stay free.
// Run under node's own test runner.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const P = require(path.join(__dirname, '..', '..', 'internal', 'api', 'static', 'app', 'paint-pacing.js'));

// A page of 16 ms frames. Each repaint costs what `costs` says (ms of the
// frame it is drawn in); `script` lists, per frame, what happens before it:
// 'ask' (a repaint is asked for), 'urgent' (an urgent one), 'key' (a key
// press), 'slow' (this frame is rendered only after the next frame's
// callbacks have run, as WebKit may begin a frame before the last is out).
// Gives the numbers of the frames that drew.
function run(script, costs, frames) {
  let clock = 0;
  let queued = [];
  let rendered = [];
  let cost = 0;
  const pacer = P.createPacer(() => clock, (f) => queued.push(f), (f) => rendered.push(f));
  const drawn = [];
  let current = 0;
  for (let frame = 0; frame < frames; frame++) {
    clock = frame * 16;
    current = frame;
    for (const what of script[frame] || []) {
      if (what === 'key') pacer.noteInput();
      else if (what !== 'slow') pacer.request(() => { drawn.push(current); cost = costs(drawn.length); }, what === 'urgent');
    }
    const now = queued;
    queued = [];
    cost = 0;
    for (const f of now) f();
    clock += cost;
    if ((script[frame] || []).includes('slow')) continue;
    const after = rendered;
    rendered = [];
    for (const f of after) f();
  }
  return drawn;
}

// Keys 256 ms apart, from frame 2.
const typing = { 2: ['key'], 18: ['key'], 34: ['key'], 50: ['key'] };

// A repaint asked for in every frame.
const always = (n, extra = {}) => Array.from({ length: n }, (_, i) => ['ask', ...(extra[i] || [])]);

test('repaints go into frames as their cost and the person\'s input allow', () => {
  const cases = [
    {
      name: 'cheap repaints are drawn in every frame',
      script: always(6), costs: () => 3, frames: 6, want: [0, 1, 2, 3, 4, 5],
    },
    {
      name: 'many asks between two frames are drawn once',
      script: [['ask', 'ask', 'ask'], [], ['ask', 'ask']], costs: () => 3, frames: 4, want: [0, 2],
    },
    {
      // 30 ms at 0: nothing before 90 ms; frames at 96 and 192 (30 ms
      // again at 96: nothing before 186).
      name: 'a dear repaint leaves the frames after it free',
      script: always(14), costs: () => 30, frames: 14, want: [0, 6, 12],
    },
    {
      name: 'an urgent repaint is not spaced',
      script: always(6, { 2: ['urgent'] }), costs: () => 30, frames: 6, want: [0, 2],
    },
    {
      // The key at frame 1 defers that frame's repaint to frame 2; the key
      // at frame 3 defers frame 3's.
      name: 'a frame after a key press draws the key first',
      script: always(6, { 1: ['key'], 3: ['key'] }), costs: () => 3, frames: 6, want: [0, 2, 4, 5],
    },
    {
      // The key's frame (1) is not rendered when frame 2 begins: frame 2
      // draws nothing, and the repaint comes once the key's frame is out.
      name: 'a repaint waits until the key\'s frame is rendered, not only for the next frame',
      script: always(6, { 1: ['key', 'slow'] }), costs: () => 3, frames: 6, want: [0, 3, 4, 5],
    },
    {
      name: 'an urgent repaint waits for the key\'s frame too',
      script: [['ask'], ['urgent', 'key'], [], []], costs: () => 3, frames: 4, want: [0, 2],
    },
    {
      // Keys in every frame: the repaint asked at 0 is drawn once it has
      // waited the longest wait (208 ms, frame 13).
      name: 'a repaint waits no longer than the longest wait, whatever comes',
      script: [['ask', 'key'], ...Array.from({ length: 15 }, () => ['key'])], costs: () => 3, frames: 16,
      want: [Math.ceil(P.kLongestWaitMs / 16)],
    },
    {
      name: 'spacing never holds a repaint beyond the longest wait',
      script: [['ask'], ['ask']], costs: () => 1000, frames: 20, want: [0, 1 + Math.ceil(P.kLongestWaitMs / 16)],
    },
    {
      // Keys 256 ms apart from frame 18 on (the second key tells the pace):
      // a 30 ms repaint is drawn only where it would end (2 × 30 + 16 ms)
      // before the next key is due, so frames 26 to 34 and 42 to 50 draw
      // nothing, and the repaint comes right after each key's frame (19, 35,
      // 51). The control, the same without keys, draws at 30 and 48.
      name: 'while the person types, a dear repaint leaves the frames before the next key free',
      script: always(56, typing), costs: () => 30, frames: 56, want: [0, 6, 12, 19, 25, 35, 41, 51],
    },
    {
      name: 'the same repaints without keys (the control)',
      script: always(56), costs: () => 30, frames: 56, want: [0, 6, 12, 18, 24, 30, 36, 42, 48, 54],
    },
    {
      // Dearer than the pace allows: drawn once it waited the longest wait,
      // in the frame right after a key's (35, 51), not before the key.
      name: 'a repaint too dear for the pace of the keys is drawn right after a key\'s frame',
      script: always(56, typing), costs: () => 100, frames: 56, want: [0, 14, 35, 51],
    },
    {
      // Cheap repaints go into every frame but the one before a key is due
      // (2 × 6 + 16 ms: frames 33 and 49) and the keys' own (2, 18, 34, 50).
      name: 'while the person types, even a cheap repaint leaves the frame before the next key free',
      script: always(56, typing), costs: () => 3, frames: 56,
      want: Array.from({ length: 56 }, (_, i) => i).filter((i) => ![2, 18, 33, 34, 49, 50].includes(i)),
    },
  ];
  for (const c of cases) {
    assert.deepEqual(run(c.script, c.costs, c.frames), c.want, c.name);
  }
});
