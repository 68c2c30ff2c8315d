// Runs in <head>, before the first paint: applies the stored appearance so
// that a dark window never flashes a light frame.
(function () {
  var preference = 'system';
  try {
    var stored = window.localStorage.getItem('theme');
    if (stored === 'light' || stored === 'dark' || stored === 'system') preference = stored;
  } catch (e) {
    // Storage unavailable: the default.
  }
  var dark = preference === 'dark' ||
    (preference === 'system' && window.matchMedia &&
      window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  document.documentElement.dataset.themePreference = preference;
})();
