  // ---------------------------------------------------------------- history

  async function loadHistory(button) {
    const r = await act(button, $('history-feedback'), () => post('/api/history', {}), null, 'Loading the history…');
    if (r.ok) takeHistory(r.result);
  }

  function takeHistory(list) {
    const before = blockedKey();
    S.history = arr(list);
    renderHistory();
    renderPriceChart();
    // The history names the rigs of unconfirmed writes.
    if (blockedKey() !== before) renderRigs();
  }

  function blockedKey() { return JSON.stringify(Array.from(blockedRigs().entries())); }

  // While the view counts unconfirmed writes, the history is read without a
  // word on the page to name their rigs: it comes from the program's own
  // store, never from the marketplace. One read at a time; a call during a
  // read gets a read that starts after it.
  function loadHistoryQuietly() {
    if (S.historyQueued) return S.historyQueued;
    const queued = (S.historyRead || Promise.resolve()).then(async () => {
      S.historyQueued = null;
      try {
        takeHistory(await post('/api/history', {}));
      } catch (e) { /* History says why when the owner opens it */ }
    });
    S.historyQueued = queued;
    S.historyRead = queued;
    return queued;
  }

  function renderHistory() {
    const host = clear($('history-result'));
    const list = S.history;
    if (!list) return;
    if (list.length === 0) { host.append(el('p', { cls: 'empty', text: 'No events recorded yet.' })); return; }
    const rigIds = Array.from(new Set(list.map((e) => str(e.rig_id)).filter(Boolean)));
    const select = el('select', { attrs: { id: 'history-rig' } }, [el('option', { text: 'All rigs', attrs: { value: '' } })]
      .concat(rigIds.map((id) => el('option', { text: '#' + id, attrs: { value: id } }))));
    select.value = rigIds.includes(S.historyRig) ? S.historyRig : '';
    select.addEventListener('change', () => { S.historyRig = select.value; renderHistory(); $('history-rig').focus(); });
    host.append(el('div', { cls: 'field inline' }, [el('label', { text: 'Show', attrs: { for: 'history-rig' } }), select]));
    const tbody = el('tbody');
    for (const e of list) {
      if (select.value && str(e.rig_id) !== select.value) continue;
      const bad = e.kind === 'price' && e.detail_code !== 'normalized_price_readback_verified';
      tbody.append(el('tr', null, [
        el('td', { text: fmtUnix(e.at) }),
        el('td', { text: e.rig_id ? '#' + str(e.rig_id) : '—' }),
        el('td', { text: str(e.currency) || '—' }),
        el('td', { text: e.kind === 'price' ? 'Price write' : e.kind === 'policy' ? 'Policy' : txt(e.kind) }),
        el('td', null, [
          el('span', { cls: 'badge ' + (bad ? 'danger' : e.kind === 'price' ? 'ok' : ''), text: DETAIL_SENTENCES[e.detail_code] || 'Recorded event' }),
          el('details', { cls: 'support' }, [el('summary', { text: 'Details for support' }), el('p', null, ['Code: ', el('code', { text: str(e.detail_code) })])]),
        ]),
      ]));
    }
    host.append(tableWrap('History', [
      el('table', null, [
        el('caption', { text: 'Newest first' }),
        el('thead', null, el('tr', null, ['Time', 'Rig', 'Currency', 'Kind', 'Outcome'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]));
  }

