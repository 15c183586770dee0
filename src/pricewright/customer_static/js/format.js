  // ---------------------------------------------------------------- DOM helpers

  const $ = (id) => document.getElementById(id);

  function el(tag, opts, children) {
    const node = document.createElement(tag);
    if (opts) {
      if (opts.cls) node.className = opts.cls;
      if (opts.text !== undefined && opts.text !== null) node.textContent = String(opts.text);
      if (opts.attrs) {
        for (const [k, v] of Object.entries(opts.attrs)) {
          if (v === false || v === null || v === undefined) continue;
          node.setAttribute(k, v === true ? '' : String(v));
        }
      }
      if (opts.props) Object.assign(node, opts.props);
      if (opts.on) for (const [k, fn] of Object.entries(opts.on)) node.addEventListener(k, fn);
    }
    if (children) append(node, children);
    return node;
  }

  function append(node, children) {
    for (const c of [].concat(children)) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  const SVGNS = 'http://www.w3.org/2000/svg';
  function sv(tag, attrs, children) {
    const node = document.createElementNS(SVGNS, tag);
    if (attrs) for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    if (children) {
      for (const c of [].concat(children)) {
        if (c === null || c === undefined) continue;
        node.append(typeof c === 'string' ? document.createTextNode(c) : c);
      }
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  // A scrollable, labelled table region; every cell carries its column name so
  // narrow screens can show rows as stacked cards.
  function tableWrap(label, children) {
    const wrap = el('div', { cls: 'table-wrap', attrs: { role: 'region', 'aria-label': label, tabindex: '0' } }, children);
    for (const table of wrap.querySelectorAll('table')) {
      const heads = Array.from(table.querySelectorAll('thead th')).map((th) => th.textContent);
      for (const row of table.querySelectorAll('tbody tr')) {
        Array.from(row.children).forEach((cell, i) => { if (heads[i]) cell.setAttribute('data-label', heads[i]); });
      }
    }
    return wrap;
  }

  // The text of an outside value, for display only.
  function txt(v) {
    if (v === null || v === undefined || v === '') return '—';
    if (typeof v === 'boolean') return v ? 'yes' : 'no';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function arr(v) { return Array.isArray(v) ? v : []; }
  function str(v) { return typeof v === 'string' ? v : (v === null || v === undefined ? '' : String(v)); }

  const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
  const timeOnly = new Intl.DateTimeFormat(undefined, { timeStyle: 'medium' });
  const dayFmt = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

  function fmtUnix(sec) {
    if (typeof sec !== 'number' || !Number.isFinite(sec)) return txt(sec);
    return dateTime.format(new Date(sec * 1000));
  }

  function nowSec() { return Date.now() / 1000; }

  function ago(sec) {
    if (typeof sec !== 'number') return 'never';
    const d = Math.round(nowSec() - sec);
    if (d < 0) return 'in the future';
    if (d < 60) return d + ' s ago';
    if (d < 3600) return Math.floor(d / 60) + ' min ago';
    if (d < 86400) return Math.floor(d / 3600) + ' h ago';
    return Math.floor(d / 86400) + ' days ago';
  }

  // Counts with digit grouping (123,456), as the page's dot decimals expect.
  const countFmt = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
  function fmtCount(n) {
    if (typeof n === 'string' && /^\d+$/.test(n)) n = Number(n);
    return typeof n === 'number' && Number.isFinite(n) ? countFmt.format(n) : txt(n);
  }

  // Numbers are typed with a dot for decimals; a comma is refused with a
  // sentence rather than read one way or the other.
  const DECIMAL_COMMA = 'Use a dot for decimals (3250.5), without thousands separators.';
  function normalizedNumber(value) {
    const text = str(value).trim();
    return { text, error: text.includes(',') ? 'comma' : '' };
  }

  function unitLabel(u) { return UNIT_LABELS[u] || str(u).toUpperCase() || 'unit'; }

  function fmtHashrate(text) {
    const n = Number(text);
    if (text === null || text === undefined || text === '' || !Number.isFinite(n)) return txt(text);
    const units = ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s', 'PH/s', 'EH/s'];
    let v = n, i = 0;
    while (Math.abs(v) >= 1000 && i < units.length - 1) { v /= 1000; i += 1; }
    return (Math.round(v * 100) / 100).toString() + ' ' + units[i];
  }

  function fmtPercentOfOne(text) {
    const n = Number(text);
    if (text === null || text === undefined || text === '' || !Number.isFinite(n)) return txt(text);
    return (Math.round(n * 1000) / 10).toString() + ' %';
  }

  // An algorithm as the marketplace's catalogue names it (the rig records
  // carry the catalogue's display name); an identity no rig names shows as it came.
  function algoName(identity) {
    const id = str(identity).trim();
    if (!id) return '—';
    const key = id.toLowerCase();
    for (const rig of arr(S.view && S.view.rigs)) {
      if (str(rig.algorithm) === key && str(rig.algorithm_display)) return str(rig.algorithm_display);
    }
    return id;
  }

  function rigLabel(rig) { return '#' + str(rig.rig_id) + ' · ' + str(rig.name); }

  function rigById(id) { return arr(S.view && S.view.rigs).find((r) => str(r.rig_id) === str(id)) || null; }

  function policyOf(rigId, currency) {
    return arr(S.view && S.view.policies).find((p) => str(p.rig_id) === str(rigId) && p.currency === currency) || null;
  }

