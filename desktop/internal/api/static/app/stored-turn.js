// What a finished live turn left in the store. The stream tells the page
// which tools were called, not how each call ended; the stored review does
// (tool results, a denied or failed call, verification). When a run ends,
// its conversation is read again and the turn's entries take on what a
// reopened conversation would show of them.
(function (root) {
  'use strict';

  const host = () => root.Conv.host;

  // The stored messages of one turn in `stored` (the session view's
  // messages): from the last user message whose text is `prompt` that is
  // followed by at least `users` - 1 further user messages (the directions
  // applied during the turn), up to the next user message after those.
  // The team runner's own steps, stored as user messages, are part of the
  // turn. Null when there is none. Options: `after`, the highest event
  // number the screen already shows before the turn (a section starting at
  // or before it is an earlier turn's, whatever its prompt); `toEnd`, the
  // section runs to the end of the list (the turn is the conversation's
  // last, and its runner may have written user messages of its own).
  function turnSection(stored, prompt, users, options) {
    const list = Array.isArray(stored) ? stored : [];
    const wanted = Math.max(1, users || 1);
    const after = options && typeof options.after === 'number' ? options.after : -Infinity;
    const toEnd = !!(options && options.toEnd);
    const T = root.Transcript;
    const teamStep = (m) => !!(T && T.teamStepOf && T.teamStepOf(m));
    for (let start = list.length - 1; start >= 0; start--) {
      const m = list[start];
      if (!m || m.role !== 'user' || m.text !== prompt) continue;
      if (typeof m.seq === 'number' && m.seq <= after) return null;
      if (toEnd) return list.slice(start);
      let seen = 0;
      let end = start;
      for (; end < list.length; end++) {
        if (list[end] && list[end].role === 'user' && !teamStep(list[end])) {
          if (seen === wanted) break;
          seen += 1;
        }
      }
      if (seen === wanted) return list.slice(start, end);
    }
    return null;
  }

  // {review, userSeq, assistantSeq} of a section: the turn's review is the
  // one filed on its last assistant message that carries one.
  function sectionRecord(section) {
    let found = null;
    for (const m of section) {
      if (m && m.role === 'assistant' && m.review && typeof m.review === 'object') found = m;
    }
    return {
      review: found ? found.review : null,
      userSeq: typeof section[0].seq === 'number' ? section[0].seq : undefined,
      assistantSeq: found && typeof found.seq === 'number' ? found.seq : undefined,
    };
  }

  // The run's entries in its message list: from its first user entry to
  // the assistant entry it wrote last.
  function runEntries(run) {
    const from = run.messages.indexOf(run.firstUser);
    const to = run.messages.indexOf(run.assistant);
    if (from < 0 || to < from) return null;
    return run.messages.slice(from, to + 1);
  }

  // Redraws one entry in place (its open tool calls stay open) and keeps
  // the reader at the end when they were there.
  function redrawEntry(entry) {
    const h = host();
    const state = h.state();
    const doc = root.document;
    const el = doc && doc.getElementById('transcript');
    const index = state.messages.indexOf(entry);
    if (!el || index < 0) return;
    const node = el.querySelector('.entry[data-index="' + index + '"]');
    if (!node) return;
    const T = root.Transcript;
    const following = T.following ? T.following(el) : false;
    const sessionOpen = !!state.sessionId;
    if (entry.role === 'user') {
      node.innerHTML = T.userEntryHtml(entry, sessionOpen);
    } else {
      // The turn's prose stays as drawn (a long reply is not laid out
      // again); its outcome, tool results and open calls are redrawn.
      T.rebuildTurn(node, entry, sessionOpen);
      node.dataset.shape = T.turnShape(entry);
    }
    if (following) el.scrollTop = el.scrollHeight;
  }

  // The highest event number shown before the run's entries, and the
  // review ids they carry: what a re-read must be newer than.
  function shownBefore(run) {
    const from = run.messages.indexOf(run.firstUser);
    let seq = -Infinity;
    const turns = new Set();
    for (let i = 0; i < (from < 0 ? 0 : from); i++) {
      const m = run.messages[i];
      if (!m) continue;
      if (typeof m.seq === 'number' && m.seq > seq) seq = m.seq;
      if (m.review && m.review.turnId) turns.add(m.review.turnId);
    }
    return {seq, turns};
  }

  // Reads the run's conversation again and gives its last assistant entry
  // the stored review (and both ends of the turn their stored positions, so
  // that they can be branched from). An entry still "running" (its stream
  // ended without an outcome) takes the review's status; with
  // `failWithoutReview` it reads "failed" when there is no such review.
  // Resolves true when the entries changed.
  async function settleRun(run, failWithoutReview) {
    const h = host();
    const entries = run && run.sessionId ? runEntries(run) : null;
    const entry = run && run.assistant;
    let record = null;
    if (entries) {
      try {
        const view = await h.api('GET', '/api/sessions/' + encodeURIComponent(run.sessionId) +
          '?workspace=' + encodeURIComponent(run.workspace));
        const users = entries.filter((m) => m.role === 'user').length;
        const shown = shownBefore(run);
        // A team run's runner may hand back to the coordinator with a user
        // message of its own: as the conversation's last turn, its section
        // is everything after its prompt.
        const last = run.messages[run.messages.length - 1] === entry;
        const toEnd = !!run.teamMode && last && !(run.fallback && run.fallback.length);
        const section = turnSection(view && view.messages, run.prompt, users,
          {after: shown.seq, toEnd});
        if (section) record = sectionRecord(section);
        // Only a section newer than what is on screen is this turn's.
        if (record && record.review && record.review.turnId &&
            shown.turns.has(record.review.turnId)) {
          record = null;
        }
      } catch (err) {
        record = null;
      }
    }
    // The run's entries may have left the list meanwhile (a branch, a
    // reopened conversation): nothing to draw then.
    if (!entry || run.messages.indexOf(entry) < 0) return false;
    let changed = false;
    if (record && record.review) {
      entry.review = record.review;
      if (record.assistantSeq !== undefined) entry.seq = record.assistantSeq;
      if (record.userSeq !== undefined && run.firstUser) run.firstUser.seq = record.userSeq;
      changed = true;
    }
    if (entry.status === 'running') {
      const stored = record && record.review && record.review.status;
      if (stored && stored !== 'running') {
        delete entry.status;
        entry.thinking = -1;
        changed = true;
      } else if (failWithoutReview) {
        entry.status = 'failed';
        entry.thinking = -1;
        changed = true;
      }
    }
    if (changed && h.state().messages === run.messages) {
      if (run.firstUser) redrawEntry(run.firstUser);
      redrawEntry(entry);
    }
    return changed;
  }

  const exported = {turnSection, sectionRecord, settleRun, redrawEntry};
  root.StoredTurn = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
