// Colours Kestu source by the TextMate grammar of the VS Code extension
// (editors/vscode/syntaxes/kestu.tmLanguage.json, copied into programs.js
// by `make wasm`): the rules of its `code` patterns tried at each place, the
// earliest match winning and the first rule breaking a tie, with `begin`/
// `end` rules (comments, strings) carried from line to line. Each piece gets
// a class from the first two parts of its scope: `keyword.control.kestu`
// becomes `tm-keyword-control` (and a capture also its rule's class).
(function (root) {
  'use strict';

  function compile(grammar) {
    const repository = grammar.repository;
    const flatten = (patterns) => patterns.flatMap((p) => {
      if (p.include) return flatten([repository[p.include.slice(1)]]);
      if (!p.match && !p.begin) return flatten(p.patterns || []);
      return [p];
    });
    const rule = (p) => ({
      name: p.name || '',
      re: new RegExp(p.match || p.begin, 'gd'),
      captures: p.captures || p.beginCaptures || {},
      end: p.end ? new RegExp(p.end, 'gd') : null,
      inner: p.begin ? flatten(p.patterns || []).map(rule) : [],
    });
    return flatten(grammar.patterns).map(rule);
  }

  // Several scopes (a capture inside its rule) give several classes.
  const scopeClass = (scopes) => scopes.split(' ').filter(Boolean)
    .map((scope) => 'tm-' + scope.split('.').slice(0, 2).join('-')).join(' ');

  // The earliest match at or after `from` among `rules` (the first on a tie).
  function earliest(rules, line, from) {
    let best = null;
    for (const r of rules) {
      r.re.lastIndex = from;
      const m = r.re.exec(line);
      if (m && (!best || m.index < best.m.index)) best = { r, m };
    }
    return best;
  }

  // One match as pieces: its capture groups with their own scopes, the rest
  // of it with the rule's scope.
  function pieces(out, m, scope, captures) {
    let at = m.index;
    const end = m.index + m[0].length;
    for (let g = 1; g < m.length; ++g) {
      if (!m.indices[g] || !captures[g]) continue;
      const [s, e] = m.indices[g];
      if (s > at) out.push([m.input.slice(at, s), scope]);
      out.push([m.input.slice(s, e), `${captures[g].name || ''} ${scope}`.trim()]);
      at = e;
    }
    if (captures[0]) out.push([m.input.slice(at, end), `${captures[0].name} ${scope}`.trim()]);
    else if (end > at) out.push([m.input.slice(at, end), scope]);
  }

  // The source as [text, scope] pieces, line feeds included.
  function tokenize(rules, source) {
    const out = [];
    let open = null; // the begin/end rule the last line left open
    for (const line of source.split('\n')) {
      let pos = 0;
      while (pos < line.length || (open && pos === line.length)) {
        if (open) {
          open.end.lastIndex = pos;
          const e = open.end.exec(line);
          const inner = earliest(open.inner, line, pos);
          if (inner && (!e || inner.m.index < e.index)) {
            if (inner.m.index > pos) out.push([line.slice(pos, inner.m.index), open.name]);
            pieces(out, inner.m, inner.r.name, inner.r.captures);
            pos = inner.m.index + Math.max(inner.m[0].length, 1);
            continue;
          }
          const stop = e ? e.index + e[0].length : line.length;
          if (stop > pos) out.push([line.slice(pos, stop), open.name]);
          pos = stop;
          if (e) open = null;
          else break;
          continue;
        }
        const found = earliest(rules, line, pos);
        if (!found) {
          out.push([line.slice(pos), '']);
          break;
        }
        const { r, m } = found;
        if (m.index > pos) out.push([line.slice(pos, m.index), '']);
        if (!m[0].length && !r.end) {
          // An empty match moves on by one character, kept as plain text.
          out.push([line.slice(m.index, m.index + 1), '']);
          pos = m.index + 1;
          continue;
        }
        pieces(out, m, r.name, r.captures);
        pos = m.index + m[0].length;
        if (r.end) open = r;
      }
      out.push(['\n', '']);
    }
    out.pop();
    return out;
  }

  const escape = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

  // HTML for the source, with the UTF-16 range [markFrom, markTo) wrapped in
  // a mark (the place of a diagnostic).
  function html(rules, source, markFrom = -1, markTo = -1) {
    let out = '';
    let at = 0;
    for (const [text, scope] of tokenize(rules, source)) {
      const cls = scopeClass(scope);
      let parts = [[text, false]];
      if (markFrom >= 0 && at < markTo && at + text.length > markFrom) {
        const s = Math.max(markFrom - at, 0);
        const e = Math.min(markTo - at, text.length);
        parts = [[text.slice(0, s), false], [text.slice(s, e), true], [text.slice(e), false]];
      }
      for (const [t, marked] of parts) {
        if (!t) continue;
        let piece = cls ? `<span class="${cls}">${escape(t)}</span>` : escape(t);
        if (marked) piece = `<mark class="diagnostic">${piece}</mark>`;
        out += piece;
      }
      at += text.length;
    }
    return out;
  }

  const api = { compile, tokenize, html, scopeClass };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KestuHighlight = api;
})(this);
