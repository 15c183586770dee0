  // ---------------------------------------------------------------- rentals

  async function loadRentals(ev) {
    ev.preventDefault();
    const historyFlag = $('rentals-past').checked;
    const btn = ev.submitter || $('rentals-form').querySelector('button');
    const r = await act(btn, $('rentals-feedback'), () => post('/api/rentals', { history: historyFlag }), (list) => {
      const n = arr(list).length;
      return (n === 1 ? '1 rental' : fmtCount(n) + ' rentals') + (historyFlag ? ' in the history.' : ' right now.');
    }, 'Reading your rentals…');
    if (r.ok) { S.rentals = arr(r.result); S.rentalsHistory = historyFlag; renderRentals(); }
  }

  // Marketplace times come as texts such as "2024-05-01 12:30:00"; read as UTC.
  function parseStart(text) {
    const s = str(text).trim();
    const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(s);
    if (!m) return null;
    const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
    return Number.isFinite(ms) ? ms / 1000 : null;
  }

  function renderRentals() {
    const host = clear($('rentals-result'));
    const list = S.rentals;
    if (!list) return;
    if (list.length === 0) {
      host.append(el('p', { cls: 'empty', text: S.rentalsHistory ? 'No rentals in the history.' : 'None of your listings is rented right now.' }));
      return;
    }
    host.append(el('div', { cls: 'card' }, [el('h3', { text: 'Rentals over time' }), rentalsChart(list)]));
    const tbody = el('tbody');
    for (const r of list) {
      const rig = rigById(str(r.rig_id));
      tbody.append(el('tr', null, [
        el('td', { text: str(r.id) || '—' }),
        el('td', { cls: 'cell-name', text: r.rig_id ? '#' + str(r.rig_id) + (rig ? ' · ' + str(rig.name) : '') : '—' }),
        el('td', { text: str(r.status) || '—' }),
        el('td', { text: str(r.start) || '—' }),
      ]));
    }
    host.append(tableWrap('Rentals', [
      el('table', null, [
        el('caption', { text: S.rentalsHistory ? 'Rental history' : 'Current rentals' }),
        el('thead', null, el('tr', null, ['Rental', 'Rig', 'Status', 'Start (marketplace time)'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]));
  }

  function rentalsChart(list) {
    const host = el('div', { cls: 'chart' });
    const starts = list.map((r) => parseStart(r.start)).filter((t) => t !== null);
    const undated = list.length - starts.length;
    if (starts.length === 0) {
      host.append(el('p', { cls: 'empty', text: 'No rental has a readable start time to draw.' }));
      return host;
    }
    const day = 86400;
    const first = Math.floor(Math.min(...starts) / day);
    const last = Math.floor(Math.max(...starts) / day);
    const span = last - first + 1;
    const bucketDays = span <= 21 ? 1 : span <= 180 ? 7 : 30;
    const count = Math.floor((last - first) / bucketDays) + 1;
    const buckets = new Array(count).fill(0);
    for (const t of starts) buckets[Math.floor((Math.floor(t / day) - first) / bucketDays)] += 1;
    const W = chartWidth(), H = 200, L = 40, R = 12, T = 12, B = 30;
    const max = Math.max(...buckets, 1);
    const bw = (W - L - R) / count;
    const y = (v) => T + (1 - v / max) * (H - T - B);
    const unit = bucketDays === 1 ? 'day' : bucketDays === 7 ? 'week' : '30 days';
    const title = 'Rentals started per ' + unit;
    const svg = sv('svg', { viewBox: '0 0 ' + W + ' ' + H, role: 'img', 'aria-label': title }, [sv('title', null, title)]);
    const steps = Math.min(max, 4);
    for (let i = 0; i <= steps; i += 1) {
      const v = Math.round((max * i) / steps);
      svg.append(sv('line', { class: 'grid', x1: L, x2: W - R, y1: y(v), y2: y(v) }));
      svg.append(sv('text', { class: 'label', x: L - 6, y: y(v) + 4, 'text-anchor': 'end' }, String(v)));
    }
    buckets.forEach((v, i) => {
      const from = new Date((first + i * bucketDays) * day * 1000);
      const label = dayFmt.format(from);
      if (v > 0) {
        const rect = sv('rect', { class: 'bar', x: L + i * bw + bw * 0.1, width: Math.max(bw * 0.8, 1), y: y(v), height: H - B - y(v) });
        rect.append(sv('title', null, (bucketDays === 1 ? label : 'From ' + label) + ': ' + v + (v === 1 ? ' rental' : ' rentals')));
        svg.append(rect);
      }
      const every = Math.ceil(count / 8);
      if (i % every === 0) svg.append(sv('text', { class: 'label', x: L + i * bw + bw / 2, y: H - B + 16, 'text-anchor': 'middle' }, label));
    });
    svg.append(sv('line', { class: 'axis', x1: L, x2: W - R, y1: H - B, y2: H - B }));
    host.append(svg);
    host.append(el('p', { cls: 'hint', text: 'Rentals started per ' + unit + ' (marketplace times read as UTC).' +
      (undated ? ' ' + undated + (undated === 1 ? ' rental has' : ' rentals have') + ' no readable start time.' : '') }));
    return host;
  }

