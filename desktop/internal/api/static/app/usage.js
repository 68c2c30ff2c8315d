// The usage dialog: the quota windows as bars and the daily tokens as a
// heat map.
'use strict';

function openUsage() {
  closeAccountMenu();
  document.getElementById('usage-backdrop').hidden = false;
  document.getElementById('usage-error').hidden = true;
  document.getElementById('usage-windows').replaceChildren(el('div', { class: 'usage-bar' }));
  document.getElementById('usage-heatmap').replaceChildren();
  document.getElementById('usage-total').textContent = '';
  document.getElementById('usage-dialog').focus();
  loadUsage();
}

function closeUsage() {
  document.getElementById('usage-backdrop').hidden = true;
}

function usageIsOpen() {
  return !document.getElementById('usage-backdrop').hidden;
}

async function loadUsage() {
  if (!state.signedIn) return;
  // Answers for an account that is no longer the active one are dropped.
  const key = accountKey();
  const active = (state.accounts.find((a) => a.active) || {}).id;
  try {
    const windows = await api('/api/account/usage');
    if (key !== accountKey()) return;
    drawUsageWindows(windows);
    const daily = await api(`/api/account/usage/daily${query({ days: 182 })}`);
    if (key !== accountKey()) return;
    drawHeatmap(daily);
  } catch (err) {
    if (key !== accountKey()) return;
    if (err.status === 401) {
      await readAuthStatus();
      // An account still listed was not removed: its sign-in has expired.
      const kept = active !== undefined && state.accounts.some((a) => a.id === active);
      showNotice(kept ? 'Your sign-in has expired. Sign in again.'
        : 'This account is no longer available. It was removed from this device.',
      kept ? { label: 'Sign in', run: () => { clearNotice(); closeUsage(); openSignIn(); } } : undefined);
      return;
    }
    const line = document.getElementById('usage-error');
    line.textContent = err.message;
    line.hidden = false;
  }
}

// The windows of a usage answer as [name, window] pairs in order.
function usageWindows(answer) {
  const source = answer && typeof answer === 'object' && answer.windows !== undefined
    ? answer.windows : answer;
  if (Array.isArray(source)) return source.map((w, i) => [i, w]);
  if (source && typeof source === 'object') return Object.entries(source);
  return [];
}

function windowLabel(name) {
  const text = String(name);
  if (text === 'h5' || text === 'five_hour') return '5-hour';
  if (text === 'weekly') return 'Weekly';
  return text.replace(/_/g, ' ');
}

function percentUsed(window) {
  for (const key of ['percent_settled', 'percent_used', 'used_percent', 'usedPercent']) {
    if (window[key] !== undefined && window[key] !== null) {
      const value = Number(window[key]);
      return Number.isFinite(value) ? value : 0;
    }
  }
  return 0;
}

function resetText(resetsAt, now = Date.now()) {
  if (resetsAt === undefined || resetsAt === null) return 'no usage yet';
  const minutes = Math.round((Date.parse(resetsAt) - now) / 60000);
  if (Number.isNaN(minutes)) return 'no usage yet';
  if (minutes <= 0) return 'resets shortly';
  if (minutes < 60) return `resets in ${minutes}m`;
  if (minutes < 1440) return `resets in ${Math.round(minutes / 60)}h`;
  return `resets in ${Math.round(minutes / 1440)}d`;
}

function drawUsageWindows(answer) {
  const rows = [];
  for (const [key, window] of usageWindows(answer)) {
    if (!window || typeof window !== 'object' || Array.isArray(window)) continue;
    const name = window.type ?? window.name ?? window.label ?? key;
    const percent = percentUsed(window);
    const fill = Math.min(100, Math.max(0, percent));
    const level = percent >= 90 ? ' is-critical' : percent >= 75 ? ' is-warning' : '';
    const bar = el('div', { class: `usage-fill${level}` });
    bar.style.width = `${fill}%`;
    rows.push(el('div', { class: 'usage-row' },
      el('div', { class: 'usage-row-head' },
        el('span', { class: 'usage-label', text: windowLabel(name) }),
        el('span', { class: 'usage-used', text: `${percent < 10 ? percent.toFixed(1) : percent.toFixed(0)}% used` }),
        el('span', { class: 'usage-reset', text: resetText(window.resets_at) })),
      el('div', { class: 'usage-bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(fill) }, bar)));
  }
  const target = document.getElementById('usage-windows');
  if (rows.length) target.replaceChildren(...rows);
  else target.replaceChildren(el('p', { class: 'usage-empty', text: 'No quota information is available.' }));
}

const kThousands = new Intl.NumberFormat('en-US');

function drawHeatmap(answer) {
  const map = document.getElementById('usage-heatmap');
  const total = document.getElementById('usage-total');
  const days = Array.isArray(answer && answer.days) ? answer.days : [];
  if (days.length === 0) {
    map.replaceChildren();
    total.textContent = '';
    return;
  }
  const busiest = Math.max(0, ...days.map((d) => Number(d.tokens) || 0));
  const [y, m, d] = String(days[0].date).split('-').map(Number);
  const lead = new Date(y, m - 1, d).getDay();
  const cells = [];
  for (let i = 0; i < lead; i++) cells.push(el('i', { class: 'cell is-blank' }));
  for (const day of days) {
    const tokens = Number(day.tokens) || 0;
    const requests = Number(day.requests) || 0;
    let shade = '';
    if (tokens > 0 && busiest > 0) {
      const share = tokens / busiest;
      shade = share > 0.75 ? ' shade-4' : share > 0.5 ? ' shade-3' : share > 0.25 ? ' shade-2' : ' shade-1';
    }
    cells.push(el('i', {
      class: `cell${shade}`, dataset: { date: day.date },
      title: `${day.date}: ${kThousands.format(tokens)} tokens, ${requests} request${requests === 1 ? '' : 's'}`,
    }));
  }
  map.replaceChildren(...cells);
  const totals = answer.totals;
  total.textContent = totals && totals.tokens !== undefined && totals.tokens !== null
    ? `${kThousands.format(Number(totals.tokens) || 0)} tokens · ${kThousands.format(Number(totals.requests) || 0)} requests`
    : '';
}

function wireUsage() {
  document.getElementById('usage-close').addEventListener('click', () => closeUsage());
  const backdrop = document.getElementById('usage-backdrop');
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) closeUsage();
  });
}
