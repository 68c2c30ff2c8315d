// The floor of the streaming benchmarks: the same reply growing on a bare
// page (bench/stream_floor.html), with the program's style sheets and the
// transcript's elements but none of its drawing scripts, where a few lines
// append each block, list item and table row once when its line is
// complete and draw the unfinished line again, every frame, on the reply's
// schedule. What the browser itself needs for that growth. Used by bench/bench_page_stream.js (Chromium, the
// steps computed in node) and bench/bench_window_keys.cc (the real window,
// which gives the floor page this file and markdown.js as its scripts and
// computes the steps there).
(function (root) {
  'use strict';

  // The reply's growth as a list of steps, each {end, to, html}: once the
  // text holds `end` characters, `html` is appended to `to` ('prose' the
  // reply's element, 'list' its open list, 'rows' its open table's body).
  // The mark-up is markdown.js's (`md`), so that the page holds the same
  // elements as the program's.
  function growthSteps(text, md) {
    const steps = [];
    let at = 0;
    let open = '';  // '', 'list', 'table', 'code'
    let codeStart = 0;
    let width = 0;
    while (at < text.length) {
      const lineEnd = text.indexOf('\n', at);
      const end = lineEnd < 0 ? text.length : lineEnd + 1;
      const line = text.slice(at, lineEnd < 0 ? text.length : lineEnd);
      if (open === 'code') {
        if (line.startsWith('```')) {
          steps.push({ end, to: 'prose', html: md.markdown(text.slice(codeStart, end)) });
          open = '';
        }
      } else if (line.startsWith('```')) {
        open = 'code';
        codeStart = at;
      } else if (line.trim() === '') {
        open = '';
      } else if (md.lineKinds.isBullet(line)) {
        if (open !== 'list') steps.push({ end, to: 'prose', html: '<ul></ul>', opens: 'list' });
        open = 'list';
        steps.push({ end, to: 'list', html: md.listItemHtml([line]) });
      } else if (md.lineKinds.isTableRow(line) && open === 'table') {
        steps.push({ end, to: 'rows', html: md.tableRowHtml(line, width) });
      } else if (md.lineKinds.isTableRow(line)) {
        // A header: the table starts with the separator after it.
        const sepEnd = text.indexOf('\n', end);
        const sep = text.slice(end, sepEnd);
        width = line.trim().slice(1, -1).split('|').length;
        steps.push({ end: sepEnd + 1, to: 'prose', html: md.markdown(`${line}\n${sep}`), opens: 'table' });
        open = 'table';
        at = sepEnd + 1;
        continue;
      } else {
        open = '';
        steps.push({ end, to: 'prose', html: md.markdown(line) });
      }
      at = end;
    }
    return steps;
  }

  // In the bare page: grows the reply by `steps` as the pieces (`texts`)
  // come due, one every `gapMs` from now, drawn once a frame: the complete
  // lines' steps appended once, the unfinished line drawn again after them;
  // the view kept at the end. Resolves once every step is drawn. Refers to
  // nothing outside itself, so that it can be sent to a page as its text.
  function grow({ texts, steps, gapMs }) {
    return new Promise((done) => {
      const reply = document.getElementById('reply');
      const transcript = document.getElementById('transcript');
      const start = performance.now();
      const to = { prose: reply, list: null, rows: null };
      let due = 0;
      let shown = '';
      let next = 0;
      let tail = null;
      const frame = () => {
        const now = Math.min(texts.length, 1 + Math.floor((performance.now() - start) / gapMs));
        while (due < now) shown += texts[due++];
        while (next < steps.length && steps[next].end <= shown.length) {
          const step = steps[next++];
          if (tail) { tail.remove(); tail = null; }
          to[step.to].insertAdjacentHTML('beforeend', step.html);
          if (step.opens === 'list') to.list = reply.lastElementChild;
          if (step.opens === 'table') to.rows = reply.lastElementChild.querySelector('tbody');
        }
        if (tail) tail.remove();
        const finished = next >= steps.length;
        const cut = finished ? '' : shown.slice(next > 0 ? steps[next - 1].end : 0);
        tail = null;
        if (cut) {
          const kind = steps[next].to;
          tail = document.createElement(kind === 'list' ? 'li' : kind === 'rows' ? 'tr' : 'p');
          if (kind === 'rows') tail.innerHTML = '<td></td>';
          (kind === 'rows' ? tail.firstChild : tail).textContent = cut;
          (kind === 'list' ? to.list : kind === 'rows' ? to.rows : reply).appendChild(tail);
        }
        transcript.scrollTop = transcript.scrollHeight;
        if (finished) done();
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  }

  const exported = { growthSteps, grow };
  root.StreamFloor = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
