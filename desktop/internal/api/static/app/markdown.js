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

  // A long table's rows come in parts of kTablePart rows, each its own
  // <table> (the first with the header) in the one scrolling box, so that
  // the browser lays out a growing table part by part: a table's layout
  // spans all its rows. The parts line up because their columns have one
  // fixed width each, from the longest text shown in that column (in
  // characters, mark-up left out), wide enough for that text on one line up
  // to kWidestColumn. Shorter tables are laid out by the browser from their
  // cells.
  const kTablePart = 50;

  // East Asian wide and full-width letters, each about two characters wide.
  const WIDE_LETTER =
    /[\u1100-\u115F\u2E80-\u303E\u3041-\u33FF\u3400-\u4DBF\u4E00-\u9FFF\uA000-\uA4CF\uAC00-\uD7A3\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFF60\uFFE0-\uFFE6]/g;

  // The number of characters' room an escaped cell's text takes: an entity
  // is one, the mark-up characters of inline code, bold and italics none, a
  // wide letter (above) or one outside the basic plane (an emoji) two.
  function shownLength(escapedCell) {
    const text = escapedCell.replace(/&(?:amp|lt|gt|quot|#39);/g, '_').replace(/[`*]/g, '');
    const wide = text.match(WIDE_LETTER);
    return text.length + (wide ? wide.length : 0);
  }

  // Each column's widest shown text over `rows` (lists of escaped cells).
  function columnWidths(rows, width) {
    const widths = new Array(width).fill(0);
    for (const cells of rows) {
      for (let i = 0; i < width; i++) widths[i] = Math.max(widths[i], shownLength(cells[i] || ''));
    }
    return widths;
  }

  // No column of a table in parts is wider than kWidestColumn characters: a
  // longer text wraps in it between its words, as in a short table, instead
  // of stretching the table into one very long line.
  const kWidestColumn = 60;

  // The style of a column of a table in parts whose longest text is
  // `width` characters (the padding and the border of a cell come on top of
  // its text, one character to spare).
  function columnStyle(width) {
    return 'width: calc(' + (Math.min(width, kWidestColumn) + 1) + 'ch + 21px)';
  }

  // The column widths of a table in parts.
  function colgroupHtml(widths) {
    return '<colgroup>' + widths.map((w) => '<col style="' + columnStyle(w) + '">').join('') + '</colgroup>';
  }

  function rowHtml(cells) {
    return '<tr>' + cells.map((c) => '<td>' + inlineMarkdown(c) + '</td>').join('') + '</tr>';
  }

  function tableHtml(header, rows) {
    const width = header.length;
    const fit = (cells) => {
      const out = cells.slice(0, width);
      while (out.length < width) out.push('');
      return out;
    };
    const fitted = rows.map(fit);
    let head = '<thead><tr>';
    for (const cell of header) head += '<th>' + inlineMarkdown(cell) + '</th>';
    head += '</tr></thead>';
    if (fitted.length <= kTablePart) {
      return '<div class="table-wrap"><table>' + head + '<tbody>' + fitted.map(rowHtml).join('') +
        '</tbody></table></div>';
    }
    const columns = colgroupHtml(columnWidths([header].concat(fitted), width));
    let html = '<div class="table-wrap table-parts">';
    for (let at = 0; at < fitted.length; at += kTablePart) {
      html += '<table>' + columns + (at === 0 ? head : '') + '<tbody>' +
        fitted.slice(at, at + kTablePart).map(rowHtml).join('') + '</tbody></table>';
    }
    return html + '</div>';
  }

  // A long list's items are grouped in parts of kListPart items (elements
  // of class "list-part" inside the one list), so that the browser lays out
  // and paints a growing list part by part: a finished part is not laid out
  // again when items are added after it. Shorter lists are plain.
  const kListPart = 50;

  // The mark-up of a list of items, each given as its inner mark-up.
  function listHtml(items) {
    const item = (html) => '<li>' + html + '</li>';
    if (items.length <= kListPart) return '<ul>' + items.map(item).join('') + '</ul>';
    let html = '<ul>';
    for (let at = 0; at < items.length; at += kListPart) {
      html += '<div class="list-part">' + items.slice(at, at + kListPart).map(item).join('') + '</div>';
    }
    return html + '</ul>';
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
      if (items) html += listHtml(items);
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

  const BULLET = /^\s*[-*] (.*)$/;
  const CONTINUATION = /^ {2,}\S/;
  const isBullet = (line) => BULLET.test(line);
  const isHeading = (line) => /^(#{1,6}) (.*)$/.test(line);

  // How far a growing text is settled: the end of its longest prefix that
  // ends after a closed code fence, after a blank line of prose, or where a
  // list or a table begins or ends (at the start of a complete line that
  // begins or follows one). Such a prefix keeps its mark-up whatever is
  // appended to the text, and markdown(text) is markdown(prefix) followed by
  // markdown(the rest), so a streamed reply only needs its unsettled rest
  // drawn again. `from` must be such an end already (0 is one); the search
  // starts there.
  function settledEnd(text, from) {
    let end = from || 0;
    let pos = end;
    for (;;) {
      const fence = text.indexOf('```', pos);
      const proseEnd = fence < 0 ? text.length : fence;
      // Only complete lines count; a line that could start a table waits
      // for the line after it.
      let block = 'none';
      let start = pos;
      for (;;) {
        const lineEnd = text.indexOf('\n', start);
        if (lineEnd < 0 || lineEnd >= proseEnd) break;
        const line = text.slice(start, lineEnd);
        let next = lineEnd + 1;
        if (line.trim() === '') {
          end = lineEnd + 1;
          block = 'none';
        } else if (block === 'table' && isTableRow(line)) {
          // another row
        } else {
          let kind = '';
          if (isTableRow(line)) {
            const afterEnd = text.indexOf('\n', lineEnd + 1);
            if (afterEnd < 0 || afterEnd >= proseEnd) break;
            if (isTableSeparator(text.slice(lineEnd + 1, afterEnd))) {
              kind = 'table';
              next = afterEnd + 1;
            }
          }
          if (!kind && block === 'list' && (isBullet(line) || CONTINUATION.test(line))) kind = 'list-more';
          if (!kind) kind = isHeading(line) ? 'heading' : isBullet(line) ? 'list' : 'para';
          if (kind === 'list-more') {
            // the open list goes on
          } else {
            if (block === 'list' || block === 'table' || kind === 'list' || kind === 'table') {
              end = start;
            }
            block = kind;
          }
        }
        start = next;
      }
      if (fence < 0) return end;
      const close = text.indexOf('```', fence + 3);
      if (close < 0) return end;
      pos = close + 3;
      end = pos;
    }
  }

  // ---- the open end of a streamed reply ------------------------------------
  //
  // A streamed reply that ends in a long list or table is drawn item by item:
  // the unsettled rest of the text starts with the list or table (settledEnd
  // stops there), its complete items are drawn once, and only its open end
  // again at each paint.

  // The mark-up of one list item: its bullet line and continuation lines.
  function listItemHtml(lines) {
    let html = '';
    lines.forEach((line, i) => {
      const escaped = escapeHtml(line);
      if (i === 0) html = inlineMarkdown(BULLET.exec(escaped)[1]);
      else html += '<br>' + inlineMarkdown(escaped.trim());
    });
    return '<li>' + html + '</li>';
  }

  // One table row's escaped cells, fitted to `width` cells.
  function rowCells(line, width) {
    const cells = tableCells(escapeHtml(line)).slice(0, width);
    while (cells.length < width) cells.push('');
    return cells;
  }

  // The mark-up of one table row, fitted to `width` cells.
  function tableRowHtml(line, width) {
    return rowHtml(rowCells(line, width));
  }

  // The shown length of each of a row line's `width` cells (the header's
  // too): what a long table's column widths come from (colgroupHtml).
  function tableRowWidths(line, width) {
    return columnWidths([rowCells(line, width)], width);
  }

  // What the rest of a text, from `at` (a settled end), opens with: a list
  // {kind: 'list'} when its first line is a bullet, a table {kind: 'table',
  // width, body: where its rows start} when its first two lines are a header
  // and a separator; null otherwise, and whenever the rest holds a fence.
  function openBlock(text, at) {
    if (text.indexOf('```', at) >= 0) return null;
    const firstEnd = text.indexOf('\n', at);
    const first = text.slice(at, firstEnd < 0 ? text.length : firstEnd);
    if (isBullet(first)) return {kind: 'list'};
    if (firstEnd < 0 || !isTableRow(first)) return null;
    const secondEnd = text.indexOf('\n', firstEnd + 1);
    if (secondEnd < 0 || !isTableSeparator(text.slice(firstEnd + 1, secondEnd))) return null;
    return {kind: 'table', width: tableCells(first).length, body: secondEnd + 1};
  }

  const lineKinds = {isBullet, isContinuation: (l) => CONTINUATION.test(l), isTableRow, isTableSeparator};

  const exported = {escapeHtml, inlineMarkdown, markdown, settledEnd, listItemHtml, tableRowHtml,
    openBlock, lineKinds, kListPart, kTablePart, tableRowWidths, colgroupHtml, columnStyle};
  Object.assign(root, {markdown, escapeMarkdownText: escapeHtml, inlineMarkdown,
    markdownSettledEnd: settledEnd,
    markdownOpen: {listItemHtml, tableRowHtml, openBlock, lineKinds, kListPart, kTablePart, tableRowWidths,
      colgroupHtml, columnStyle}});
  if (typeof module !== 'undefined' && module.exports) module.exports = exported;
})(typeof window !== 'undefined' ? window : globalThis);
