// The request helper and the small text helpers every script of the page
// uses.
'use strict';

// Sends a request to the local API and returns the answer's record; throws
// an Error carrying `status` for an answer outside 200-299. `body`, when
// given, is sent as JSON.
async function api(path, options = {}) {
  const init = { method: options.method || 'GET', headers: {} };
  if (options.body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  if (options.headers) Object.assign(init.headers, options.headers);
  if (options.signal) init.signal = options.signal;
  const response = await fetch(path, init);
  const text = await response.text();
  let record = {};
  if (text !== '') {
    try {
      record = JSON.parse(text);
    } catch (e) {
      record = { error: text };
    }
  }
  if (response.status < 200 || response.status > 299) {
    const err = new Error(errorText(record, response));
    err.status = response.status;
    err.record = record;
    throw err;
  }
  return record;
}

function errorText(record, response) {
  const e = record && typeof record === 'object' ? record.error : undefined;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') {
    if (typeof e.message === 'string' && e.message) return e.message;
    if (typeof e.code === 'string' && e.code) return e.code;
  }
  if (response.statusText) return response.statusText;
  return `Request failed (${response.status})`;
}

// A query string of URL-encoded values: query({workspace: w}) is
// "?workspace=...".
function query(values) {
  const parts = Object.entries(values).map(
    ([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

// Text made safe for mark-up.
function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

// An element with attributes and children; strings become text nodes.
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') Object.assign(node.dataset, value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

// "my-project_name x" becomes "My Project Name X".
function displayName(id) {
  return String(id ?? '')
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

// The text after the last "/" once trailing "/" are removed, or the whole
// path when that is empty.
function folderName(path) {
  const trimmed = String(path).replace(/\/+$/, '');
  const name = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  return name || String(path);
}
