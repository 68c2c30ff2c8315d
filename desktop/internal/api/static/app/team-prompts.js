// The prompts the page writes itself to carry the team on after the person
// approves a gate: "Continue … from the approved <gate>. Use team status and
// follow the workflow." They are sent as user messages, but they are the
// team's steps, not the person's words: the transcript draws a user message
// whose whole text is one of them as a team step.
(function (root) {
  'use strict';

  // The gates whose approval starts a continuation (the release gate's
  // approval applies the result and starts no turn).
  const CONTINUED_GATES = ['design', 'spec'];

  function continuationPrompt(gate) {
    return 'Continue Vidoririre RIV Ezov from the approved ' + gate +
      '. Use team status and follow the workflow.';
  }

  const PROMPTS = new Set(CONTINUED_GATES.map(continuationPrompt));

  // Whether `text` is, as a whole, one of the page's continuation prompts.
  function isTeamPrompt(text) {
    return typeof text === 'string' && PROMPTS.has(text);
  }

  const exported = {continuationPrompt, isTeamPrompt, CONTINUED_GATES};
  root.TeamPrompts = exported;
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
