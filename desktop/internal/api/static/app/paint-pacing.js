// When a streaming reply is drawn: the frames its repaints go into, paced so
// that the person's typing stays quick while a long reply grows.
//
// A reply asks for a repaint after every stream event and is drawn at most
// once a frame. Most repaints are cheap; those of a long list or table are
// not, because the browser lays the whole list or table out again each time
// it grows. Drawn in every frame, they keep the page busy from one frame to
// the next, and a key press waits behind them before its letter shows. So:
//   - a frame that follows a key press, a click or a touch draws that first;
//     the reply's repaint waits until that frame is rendered (while the
//     input is less than kInputDeferMs old). The next frame is not enough:
//     WebKit may begin it 2 or 3 ms after the key's, before the key's is
//     out, and a repaint drawn there made the key wait for both;
//   - after a repaint that cost C ms (its script and the frame it made:
//     style, layout and paint), the next one waits until kSpacing × C ms
//     have passed since it began, so that the reply takes at most about a
//     third of the page's time; a repaint cheaper than kFreeMs waits for
//     nothing but the next frame;
//   - an urgent repaint (the turn's shape changed: a tool call, a status,
//     its end) is not spaced;
//   - while the person types (keys kInputDeferMs to kTypingMs apart: a held
//     key's repeats are not typing), a repaint goes where the next key is
//     not expected: it is drawn only when it would end, at twice its last
//     cost (kFreeMs at least) and kMarginMs more, before the next key is
//     due (the last key's time plus the gap before it);
//     typing at a steady pace, the reply is drawn in the frames right after
//     each key's. A repaint that waited the longest wait is then drawn in
//     the frame right after a key's, or after kTypingLongestWaitMs;
//   - no repaint waits longer than kLongestWaitMs after it was asked for
//     (kTypingLongestWaitMs while the person types).
(function (root) {
  'use strict';

  const kSpacing = 3;
  const kFreeMs = 6;
  const kLongestWaitMs = 200;
  const kInputDeferMs = 50;
  const kTypingMs = 1000;
  const kMarginMs = 16;
  const kTypingLongestWaitMs = 600;

  // A pacer over its clock (`now()`, ms), its frames (`nextFrame(f)` runs f
  // in the next frame) and `afterFrame(f)` (runs f once the current frame is
  // rendered). `request(draw, urgent)` asks for `draw` to run in a frame; a
  // repaint asked for again while one is pending is drawn once, and an
  // urgent ask makes the pending one urgent. `noteInput()` marks a key
  // press, click or touch.
  function createPacer(now, nextFrame, afterFrame) {
    let inputAt = -Infinity;
    let inputBefore = -Infinity;
    let inputSeen = -Infinity;  // the last input a frame saw
    let inputDrawn = -Infinity;  // the last input a rendered frame followed
    let lastCost = 0;
    let pending = null;  // {draw, urgent, askedAt}
    let framed = false;
    let notBefore = -Infinity;

    function request(draw, urgent) {
      if (pending) {
        pending.draw = draw;
        pending.urgent = pending.urgent || !!urgent;
      } else {
        pending = {draw, urgent: !!urgent, askedAt: now()};
      }
      if (!framed) {
        framed = true;
        nextFrame(onFrame);
      }
    }

    function onFrame() {
      framed = false;
      if (!pending) return;
      const at = now();
      if (inputAt > inputSeen) {
        const seen = inputAt;
        afterFrame(() => {
          if (seen > inputDrawn) inputDrawn = seen;
        });
      }
      inputSeen = inputAt;
      const inputUndrawn = inputAt > inputDrawn;
      const waited = at - pending.askedAt;
      const late = waited >= kLongestWaitMs;
      const forInput = inputUndrawn && at - inputAt < kInputDeferMs;
      const forSpacing = !pending.urgent && at < notBefore;
      if ((!late && (forInput || forSpacing)) || forTyping(at, waited, late, inputUndrawn)) {
        framed = true;
        nextFrame(onFrame);
        return;
      }
      const {draw} = pending;
      pending = null;
      draw();
      afterFrame(() => {
        const cost = now() - at;
        lastCost = cost;
        notBefore = cost < kFreeMs ? -Infinity : at + kSpacing * cost;
      });
    }

    // Whether the repaint waits for the person's typing (see above).
    function forTyping(at, waited, late, inputUndrawn) {
      const gap = inputAt - inputBefore;
      const typing = gap >= kInputDeferMs && gap < kTypingMs && at - inputAt < kTypingMs;
      if (!typing || pending.urgent || waited >= kTypingLongestWaitMs) return false;
      if (late) return inputUndrawn || at - inputAt >= kInputDeferMs;
      return at + 2 * Math.max(lastCost, kFreeMs) + kMarginMs > inputAt + gap;
    }

    function noteInput() {
      const at = now();
      // A key's keydown and input come together: one press.
      if (at - inputAt > kMarginMs) inputBefore = inputAt;
      inputAt = at;
    }

    return {request, noteInput};
  }

  // The page's pacer, and its way to learn that a frame is rendered.
  let pagePacer = null;
  let pageAfterFrame = null;
  if (root.document && root.document.addEventListener) {
    const now = () => root.performance.now();
    const nextFrame = (f) => root.requestAnimationFrame(f);
    // A message posted during a frame arrives once that frame is rendered.
    // One channel serves every frame: WebKit keeps message ports in its
    // network process, and with a new channel for each repaint a long reply
    // made tens of thousands of messages a second between the processes.
    const channel = new root.MessageChannel();
    const due = [];
    channel.port1.onmessage = () => {
      const f = due.shift();
      if (f) f();
    };
    const afterFrame = (f) => {
      due.push(f);
      channel.port2.postMessage(0);
    };
    pageAfterFrame = afterFrame;
    pagePacer = createPacer(now, nextFrame, afterFrame);
    for (const type of ['keydown', 'pointerdown', 'input']) {
      root.document.addEventListener(type, pagePacer.noteInput, {capture: true, passive: true});
    }
  }

  // `afterFrame(f)`: f runs once the frame being made is rendered.
  const exported = {createPacer, request: pagePacer ? pagePacer.request : null, afterFrame: pageAfterFrame,
    kSpacing, kFreeMs, kLongestWaitMs, kInputDeferMs, kTypingMs, kMarginMs, kTypingLongestWaitMs};
  root.PaintPacing = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
