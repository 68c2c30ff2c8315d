// The Markdown subset of model replies: code fences, paragraphs, headings,
// bullet lists, pipe tables, inline code, bold and italics.
//
// Everything is escaped before any mark-up is added, so mark-up that a model
// writes (a <script>, an <img onerror>) is shown as text, never interpreted.
// No links, images or numbered lists.
(function (root) {
  'use strict';

  const ENTITIES = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};

  function escapeHtml(value) {
    return String(value == null ? '' : value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  }

  // Inline mark-up of one escaped line: `code`, **bold**, *italics*.
  function inlineMarkdown(escaped) {
    const parts = escaped.split(/(`[^`]+`)/);
    return parts
      .map((part, i) => {
        if (i % 2 === 1) return '<code>' + part.slice(1, -1) + '</code>';
        return part
          .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
          .replace(/(^|[^*])\*([^*\s](?:[^*]*[^*\s])?)\*(?!\*)/g, '$1<em>$2</em>');
      })
      .join('');
  }

  function isTableRow(line) {
    const t = line.trim();
    return t.length > 1 && t.startsWith('|') && t.endsWith('|');
  }

  function isTableSeparator(line) {
    const t = line.trim();
    return t.length > 1 && t.startsWith('|') && t.endsWith('|') && /^[|\-: ]*$/.test(t) &&
      t.includes('-');
  }

  function tableCells(line) {
    const t = line.trim();
    return t.slice(1, -1).split('|').map((c) => c.trim());
  }

  function tableHtml(header, rows) {
    const width = header.length;
    const fit = (cells) => {
      const out = cells.slice(0, width);
      while (out.length < width) out.push('');
      return out;
    };
    let html = '<table><thead><tr>';
    for (const cell of header) html += '<th>' + inlineMarkdown(cell) + '</th>';
    html += '</tr></thead><tbody>';
    for (const row of rows) {
      html += '<tr>';
      for (const cell of fit(row)) html += '<td>' + inlineMarkdown(cell) + '</td>';
      html += '</tr>';
    }
    return html + '</tbody></table>';
  }

  // Prose: an escaped text without code fences.
  function proseHtml(escaped) {
    const lines = escaped.split('\n');
    let html = '';
    let paragraph = [];
    let items = null;  // open bullet list: list of item htmls

    const closeParagraph = () => {
      if (paragraph.length) html += '<p>' + paragraph.join('<br>') + '</p>';
      paragraph = [];
    };
    const closeList = () => {
      if (items) html += '<ul>' + items.map((i) => '<li>' + i + '</li>').join('') + '</ul>';
      items = null;
    };

    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (line.trim() === '') {
        closeParagraph();
        closeList();
        continue;
      }
      if (isTableRow(line) && i + 1 < lines.length && isTableSeparator(lines[i + 1])) {
        closeParagraph();
        closeList();
        const header = tableCells(line);
        const rows = [];
        i += 2;
        while (i < lines.length && isTableRow(lines[i])) rows.push(tableCells(lines[i++]));
        i--;
        html += tableHtml(header, rows);
        continue;
      }
      const heading = /^(#{1,6}) (.*)$/.exec(line);
      if (heading) {
        closeParagraph();
        closeList();
        const level = heading[1].length;
        html += '<h' + level + '>' + inlineMarkdown(heading[2].trim()) + '</h' + level + '>';
        continue;
      }
      const bullet = /^\s*[-*] (.*)$/.exec(line);
      if (bullet) {
        closeParagraph();
        if (!items) items = [];
        items.push(inlineMarkdown(bullet[1]));
        continue;
      }
      if (items && /^ {2,}\S/.test(line)) {
        items[items.length - 1] += '<br>' + inlineMarkdown(line.trim());
        continue;
      }
      closeList();
      paragraph.push(inlineMarkdown(line));
    }
    closeParagraph();
    closeList();
    return html;
  }

  function codeHtml(escapedCode) {
    let code = escapedCode;
    const firstEnd = code.indexOf('\n');
    if (firstEnd >= 0 && /^[A-Za-z0-9_-]*$/.test(code.slice(0, firstEnd))) {
      code = code.slice(firstEnd + 1);
    }
    if (code.endsWith('\n')) code = code.slice(0, -1);
    return '<pre class="code"><code>' + code + '</code></pre>';
  }

  // The whole text as mark-up.
  function markdown(text) {
    const pieces = escapeHtml(text).split('```');
    return pieces.map((piece, i) => (i % 2 === 1 ? codeHtml(piece) : proseHtml(piece))).join('');
  }

  // How far a growing text is settled: the end of its longest prefix that
  // ends after a closed code fence or after a blank line of prose. Such a
  // prefix keeps its mark-up whatever is appended to the text, and
  // markdown(text) is markdown(prefix) followed by markdown(the rest), so a
  // streamed reply only needs its unsettled rest drawn again. `from` must be
  // such an end already (0 is one); the search starts there.
  function settledEnd(text, from) {
    let end = from || 0;
    let pos = end;
    for (;;) {
      const fence = text.indexOf('```', pos);
      const proseEnd = fence < 0 ? text.length : fence;
      // A blank line counts once its line end has arrived.
      let start = pos;
      for (;;) {
        const lineEnd = text.indexOf('\n', start);
        if (lineEnd < 0 || lineEnd >= proseEnd) break;
        if (text.slice(start, lineEnd).trim() === '') end = lineEnd + 1;
        start = lineEnd + 1;
      }
      if (fence < 0) return end;
      const close = text.indexOf('```', fence + 3);
      if (close < 0) return end;
      pos = close + 3;
      end = pos;
    }
  }

  const exported = {escapeHtml, inlineMarkdown, markdown, settledEnd};
  Object.assign(root, {markdown, escapeMarkdownText: escapeHtml, inlineMarkdown,
    markdownSettledEnd: settledEnd});
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
