  // ---------------------------------------------------------------- market

  async function loadMarket(ev) {
    ev.preventDefault();
    const fb = $('market-feedback');
    if (!S.rig || !S.currency) { showWarn(fb, 'Choose a rig and a currency first.'); return; }
    const body = { rig_id: S.rig, currency: S.currency };
    const btn = ev.submitter || $('market-form').querySelector('button');
    const r = await act(btn, fb, () => post('/api/market', body), (m) => {
      const n = arr(m && m.listings).length;
      return n === 1 ? '1 competing listing.' : fmtCount(n) + ' competing listings, cheapest first.';
    }, 'Reading the marketplace…');
    if (r.ok) { S.market = r.result; renderMarket(); }
  }

  function renderMarket() {
    const host = clear($('market-result'));
    const m = S.market;
    if (!isObj(m)) return;
    const listings = arr(m.listings);
    const own = rigById(str(m.rig_id));
    const ownPrice = own && isObj(own.listed_prices) ? Number(own.listed_prices[str(m.currency)]) : NaN;
    const card = el('div', { cls: 'card' }, [
      el('h3', { text: 'Listings of ' + algoName(m.algorithm) + ' in ' + txt(m.currency) }),
    ]);
    if (listings.length === 0) {
      card.append(el('p', { cls: 'empty', text: 'The marketplace listed no competing rigs.' }));
      host.append(card);
      return;
    }
    card.append(marketChart(listings, str(m.rig_id), ownPrice, str(m.currency)));
    host.append(card);
    const tbody = el('tbody');
    listings.forEach((l, i) => {
      const mine = str(l.id) === str(m.rig_id);
      tbody.append(el('tr', { cls: mine ? 'own' : '' }, [
        el('td', { cls: 'num', text: String(i + 1) }),
        el('td', { text: '#' + str(l.id) + (mine ? ' (yours)' : '') }),
        el('td', { cls: 'cell-name', text: str(l.name) || '—' }),
        el('td', { text: str(l.region) || '—' }),
        el('td', null, el('span', { cls: 'badge ' + (l.rented ? 'accent' : ''), text: l.rented ? 'Rented' : 'Available' })),
        el('td', { cls: 'num', text: str(l.price) || '—' }),
      ]));
    });
    host.append(tableWrap('Market listings', [
      el('table', null, [
        el('caption', { text: fmtCount(listings.length) + ' listings, cheapest first' }),
        el('thead', null, el('tr', null, ['Rank', 'Listing', 'Name', 'Region', 'State', 'Price (' + str(m.currency) + ')'].map((h, i) =>
          el('th', { text: h, cls: i === 0 || i === 5 ? 'num' : '', attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]));
  }

  function marketChart(listings, ownId, ownPrice, currency) {
    const W = chartWidth(), H = 220, R = 16, T = 14, B = 24;
    const values = listings.map((l) => Number(l.price));
    const finite = values.filter((v) => Number.isFinite(v));
    const host = el('div', { cls: 'chart' });
    if (finite.length === 0) { host.append(el('p', { cls: 'empty', text: 'No readable prices to draw.' })); return host; }
    const ticks = niceTicks(0, Math.max(...finite, Number.isFinite(ownPrice) ? ownPrice : 0));
    const max = ticks.values[ticks.values.length - 1];
    const n = listings.length;
    const L = Math.max(48, 12 + Math.ceil(6.5 * Math.max(...ticks.values.map((v) => v.toFixed(ticks.decimals).length))));
    const bw = (W - L - R) / n;
    const y = (v) => T + (1 - v / max) * (H - T - B);
    const title = 'Prices of ' + n + ' competing listings in ' + currency + ', cheapest first';
    const svg = sv('svg', { viewBox: '0 0 ' + W + ' ' + H, role: 'img', 'aria-label': title }, [sv('title', null, title)]);
    for (const v of ticks.values) {
      svg.append(sv('line', { class: 'grid', x1: L, x2: W - R, y1: y(v), y2: y(v) }));
      svg.append(sv('text', { class: 'label', x: L - 6, y: y(v) + 4, 'text-anchor': 'end' }, v.toFixed(ticks.decimals)));
    }
    listings.forEach((l, i) => {
      const v = values[i];
      if (!Number.isFinite(v)) return;
      const cls = str(l.id) === ownId ? 'bar own' : l.rented ? 'bar rented' : 'bar';
      const rect = sv('rect', { class: cls, x: L + i * bw + bw * 0.12, width: Math.max(bw * 0.76, 1), y: y(v), height: Math.max(H - B - y(v), 0.5) });
      rect.append(sv('title', null, '#' + str(l.id) + ' ' + str(l.name) + ': ' + str(l.price) + ' ' + currency + (l.rented ? ' (rented)' : '')));
      svg.append(rect);
    });
    if (Number.isFinite(ownPrice)) {
      svg.append(sv('line', { class: 'ownline', x1: L, x2: W - R, y1: y(ownPrice), y2: y(ownPrice) }, [sv('title', null, 'Your listed price: ' + ownPrice)]));
    }
    svg.append(sv('line', { class: 'axis', x1: L, x2: W - R, y1: H - B, y2: H - B }));
    host.append(svg);
    host.append(chartLegend([['bar', 'Available listing'], ['bar-rented', 'Rented listing'], ['bar-own', 'Your listing'],
      ['ownline', 'Your listed price']]));
    return host;
  }

