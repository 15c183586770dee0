  // ---------------------------------------------------------------- local devices

  // The miner service's words and ids as plain sentences; the ids themselves
  // stay under "Details for support".
  const WINDOWS = {
    '5s': 'last 5 seconds', average: 'average since the miner started', live: 'live', '1m': 'last minute',
    '10m': 'last 10 minutes', '1h': 'last hour',
  };
  const FEATURES = {
    hashrate_hs: 'Hash rate', temperature_c: 'Temperature', accepted_shares: 'Accepted shares', rejected_shares: 'Rejected shares',
    pool_status: 'Pool status', reported_watts: 'Reported power', system_info: 'System information', version: 'Versions',
    summary: 'Summary', devs: 'Hash boards', pools: 'Pools', stats: 'Maker statistics', estats: 'Extended maker statistics',
    'LED/power control': 'LED and power control',
  };
  const FEATURE_STATES = {
    available: 'Read',
    unavailable: 'Not reported by this miner',
    'unavailable: read-only adapter': 'Not offered: this program only reads miners',
    'available (vendor fields not normalized)': 'Read, in the maker\'s own format (not shown)',
    miner_command_not_supported: 'The miner does not offer this read',
    not_supported_or_not_permitted: 'The miner does not offer this read, or its API does not allow it',
    miner_section_unavailable: 'The miner\'s answer did not hold this part',
  };
  const MINER_TEXTS = {
    'Owner-selected private LAN; read-only API access already enabled on device':
      'Read over your private network through the miner\'s own read-only API, which must already be enabled on it. Nothing on the miner is changed.',
    'none; saved watts, MRR capacity and protected floor unchanged':
      'Read only: prices, your saved power draw, the advertised capacity and the protected minimum stay as they are.',
    'Unavailable: fresh compatible hardware and MRR fields required':
      'No comparison: it needs fresh readings from compatible miners and the listing\'s capacity and algorithm.',
    'MRR listing is not reported rented; no rental delivery comparison': 'The listing is not rented, so there is nothing to compare.',
    'Reported miner rate is below advertised MRR capacity': 'The miners report less than the capacity the listing advertises.',
    'Reported miner rate is at or above advertised MRR capacity': 'The miners report at least the capacity the listing advertises.',
    'Local miner telemetry is not pool-side rental delivery proof; pricing inputs unchanged':
      'The miners\' own reports are no proof of what the pool delivered to a renter, and prices are not changed by them.',
  };

  function windowText(w) { return WINDOWS[str(w)] || ''; }

  function featureState(status) {
    const s = str(status);
    if (Object.prototype.hasOwnProperty.call(FEATURE_STATES, s)) return FEATURE_STATES[s];
    const m = /^unavailable: (.+)$/.exec(s);
    if (m) return 'Not read: ' + statusText(m[1]).replace(/\.$/, '').replace(/^./, (c) => c.toLowerCase());
    if (Object.prototype.hasOwnProperty.call(SENTENCES, s)) return SENTENCES[s].replace(/\.$/, '');
    return 'Could not be read';
  }

  function featureValue(feature, value) {
    if (value === null || value === undefined || value === '') return '—';
    if (Array.isArray(value)) return value.map(str).join(', ') || '—';
    if (feature === 'hashrate_hs') return fmtHashrate(value);
    if (feature === 'temperature_c') return str(value) + ' °C';
    if (feature === 'accepted_shares' || feature === 'rejected_shares') return fmtCount(value);
    if (feature === 'reported_watts') return str(value) + ' W';
    return txt(value);
  }

  // A miner service text as its sentence; one this page does not know stays
  // in the support details only.
  function minerText(text) { return MINER_TEXTS[str(text)] || ''; }

  // Ids and the service's own words, collapsed, for support.
  function supportList(pairs) {
    const kept = pairs.filter(([, v]) => v !== '' && v !== null && v !== undefined);
    return el('details', { cls: 'support' }, [el('summary', { text: 'Details for support' }),
      el('ul', { cls: 'codes' }, kept.map(([k, v]) => el('li', null, [k + ': ', el('code', { text: typeof v === 'object' ? JSON.stringify(v) : str(v) })])))]);
  }

  function deviceView() { return isObj(S.view.local_devices) ? S.view.local_devices : { devices: [], aggregates: {} }; }

  function renderDevices() {
    const ld = deviceView();
    const summary = clear($('devices-summary'));
    if (typeof ld.error === 'string' && ld.error) {
      summary.append(el('div', { cls: 'callout warn' }, [el('p', { text: ld.error })]));
    } else {
      const parts = [];
      parts.push(ld.automatic_monitoring === true ? 'Automatic monitoring is on' : 'Automatic monitoring is off');
      const jitter = str(ld.jitter_seconds);
      const spread = JITTER_SENTENCES[jitter];
      if (typeof ld.polling_interval_seconds === 'number') parts.push('each miner is read about every ' + ld.polling_interval_seconds + ' s' + (spread ? ', ' + spread : ''));
      if (typeof ld.fresh_seconds === 'number') parts.push('a reading counts as fresh for ' + ld.fresh_seconds + ' s');
      summary.append(el('p', { cls: 'hint', text: parts.join('; ') + '.' }));
      if (jitter && !spread) summary.append(el('details', { cls: 'support hint' }, [el('summary', { text: 'Details for support' }), el('p', null, ['Reading spread: ', el('code', { text: jitter })])]));
    }
    renderAggregates(ld);
    const host = clear($('devices-list'));
    const devices = arr(ld.devices);
    if (devices.length === 0) {
      if (!ld.error) host.append(el('p', { cls: 'empty', text: 'No miner is paired yet. Inspect a miner or discover a subnet below, then pair it with one of your listings.' }));
    } else {
      const grid = el('div', { cls: 'device-grid' });
      for (const d of devices) grid.append(deviceCard(d));
      host.append(grid);
    }
    if (isObj(ld.adapter_catalog)) host.append(adapterCatalog(ld));
  }

  function renderAggregates(ld) {
    const host = clear($('devices-aggregates'));
    const aggs = isObj(ld.aggregates) ? Object.entries(ld.aggregates) : [];
    if (aggs.length === 0) return;
    const tbody = el('tbody');
    for (const [rigId, a] of aggs) {
      const rig = rigById(rigId);
      const complete = a.status === 'complete_read_only_preview';
      const checkCell = el('td', null, [el('div', { text: minerText(a.rental_delivery_check) || '—' })]);
      if (minerText(a.delivery_limit)) checkCell.append(el('div', { cls: 'hint', text: minerText(a.delivery_limit) }));
      tbody.append(el('tr', null, [
        el('td', { cls: 'cell-name', text: '#' + rigId + (rig ? ' · ' + str(rig.name) : '') }),
        el('td', { cls: 'num', text: fmtCount(a.fresh_devices) + ' of ' + fmtCount(a.paired_devices) }),
        el('td', { cls: 'num', attrs: { title: a.hashrate_hs ? str(a.hashrate_hs) + ' H/s' : null }, text: a.hashrate_hs ? fmtHashrate(a.hashrate_hs) : '—' }),
        el('td', { text: [a.algorithm ? algoName(a.algorithm) : '', windowText(a.hashrate_window)].filter(Boolean).join(' · ') || '—' }),
        el('td', null, [
          el('span', { cls: 'badge ' + (complete ? 'ok' : 'warn'), text: complete ? 'Complete reading' : 'Incomplete or stale' }),
          minerText(a.pricing_effect) ? el('div', { cls: 'hint', text: minerText(a.pricing_effect) }) : null,
          supportList([['Status', a.status], ['Window', a.hashrate_window], ['Rate (H/s)', a.hashrate_hs], ['Pricing effect', a.pricing_effect],
            ['Rental delivery check', a.rental_delivery_check], ['Delivery limit', a.delivery_limit]]),
        ]),
        checkCell,
      ]));
    }
    host.append(tableWrap('Paired miners per listing', [
      el('table', null, [
        el('caption', { text: 'Paired miners per listing' }),
        el('thead', null, el('tr', null, ['Listing', 'Fresh miners', 'Reported rate', 'Algorithm · window', 'Reading', 'Rental delivery check'].map((h) =>
          el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]));
  }

  function statusText(code) {
    if (DEVICE_STATUS[code]) return DEVICE_STATUS[code];
    return sentence(str(code));
  }

  function metricFacts(metrics, facts) {
    const fact = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
    if (!isObj(metrics)) return;
    if (metrics.hashrate_hs !== undefined) {
      const w = windowText(metrics.hashrate_window);
      fact('Reported rate', fmtHashrate(metrics.hashrate_hs) + (w ? ' (' + w + ')' : ''));
    }
    if (metrics.temperature_c !== undefined) fact('Temperature', str(metrics.temperature_c) + ' °C');
    if (metrics.accepted_shares !== undefined) fact('Accepted shares', fmtCount(metrics.accepted_shares));
    if (metrics.rejected_shares !== undefined) fact('Rejected shares', fmtCount(metrics.rejected_shares));
    if (metrics.pool_status !== undefined) fact('Pool status', Array.isArray(metrics.pool_status) ? metrics.pool_status.map(str).join(', ') : txt(metrics.pool_status));
    if (metrics.reported_watts !== undefined) fact('Reported power', str(metrics.reported_watts) + ' W (device reported)');
  }

  // What the program read from a miner, one plain row per reading; the
  // feature ids, status codes, sources and access notes stay under
  // "Details for support".
  function featureTable(rows, capabilities, first) {
    const tbody = el('tbody');
    const codes = first.slice();
    for (const r of arr(rows)) {
      const feature = str(r.feature);
      tbody.append(el('tr', null, [
        el('td', { text: FEATURES[feature] || 'Other reading' }),
        el('td', { text: featureState(r.status) }),
        el('td', { text: featureValue(feature, r.value) }),
      ]));
      codes.push([feature, [str(r.status), r.value === null || r.value === undefined ? '' : JSON.stringify(r.value), str(r.unit), str(r.source), str(r.required_access)]
        .filter(Boolean).join(' | ')]);
    }
    // The table is built from the capabilities; any it left out still shows here.
    const listed = new Set(arr(rows).map((r) => str(r.feature)));
    if (isObj(capabilities)) for (const [k, v] of Object.entries(capabilities)) if (!listed.has(k)) codes.push([k, v]);
    return [tableWrap('What the program read', [
      el('table', null, [
        el('thead', null, el('tr', null, ['Reading', 'Result', 'Value'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]), supportList(codes)];
  }

  function deviceCard(d) {
    const status = str(d.status);
    const fresh = d.fresh === true;
    const rig = rigById(str(d.rig_id));
    const facts = el('dl', { cls: 'facts' });
    const fact = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
    fact('Listing', '#' + str(d.rig_id) + (rig ? ' · ' + str(rig.name) : '') + (d.mapped_listing_current === false ? ' (not current)' : ''));
    fact('Address', str(d.ip));
    fact('Interface', str(d.adapter));
    fact('Firmware', txt(d.firmware));
    fact('Software', txt(d.software_version));
    fact('API version', txt(d.api_version));
    fact('Algorithm', algoName(d.algorithm));
    fact('Identity', d.identity_hint ? '…' + str(d.identity_hint) : '—');
    fact('Last reading', typeof d.observed_at === 'number' ? fmtUnix(d.observed_at) + ' (' + ago(d.observed_at) + ')' : 'none yet');
    metricFacts(d.metrics, facts);
    const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
    const refreshBtn = el('button', { cls: 'small', text: 'Read now', attrs: { type: 'button' } });
    const unpairBtn = el('button', { cls: 'small', text: 'Unpair', attrs: { type: 'button' } });
    const physicalId = str(d.physical_id);
    const name = str(d.model);
    refreshBtn.addEventListener('click', async () => {
      const r = await act(refreshBtn, fb, () => post('/api/devices/refresh', { physical_id: physicalId }), null, 'Reading the miner…');
      if (r.ok) await adoptDeviceView(r.result, $('devices-feedback'), 'Miner read. Its status is shown below.');
    });
    unpairBtn.addEventListener('click', async () => {
      const ok = await confirmDialog('Unpair this miner?', 'The miner "' + name + '" at ' + str(d.ip) + ' will no longer be watched for listing #' +
        str(d.rig_id) + '. You can pair it again later.', 'Unpair');
      if (!ok) return;
      const r = await act(unpairBtn, fb, () => post('/api/devices/unpair', { physical_id: physicalId, confirm: true }), null, 'Unpairing…');
      if (r.ok) await adoptDeviceView(r.result, $('devices-feedback'), 'Miner unpaired.');
    });
    const statusBadge = el('span', { cls: 'badge ' + (fresh ? 'ok' : status === 'stale_refresh_required' ? 'warn' : 'danger'), text: statusText(status) });
    const card = el('article', { cls: 'rig-card', attrs: { 'aria-label': 'Miner ' + name } }, [
      el('h3', { text: name || 'Unknown model' }),
      el('div', { cls: 'badges' }, [statusBadge]),
      facts,
      el('details', { cls: 'more' }, [el('summary', { text: 'What the program read' })].concat(featureTable(d.feature_table, d.capabilities, [['Status code', status]]))),
      el('div', { cls: 'toolbar' }, [refreshBtn, unpairBtn]),
      fb,
    ]);
    return card;
  }

  function adapterCatalog(ld) {
    const box = el('details', { cls: 'more card' }, [el('summary', { text: 'What the program reads from each miner interface' })]);
    for (const [version, a] of Object.entries(ld.adapter_catalog)) {
      if (!isObj(a)) continue;
      const facts = el('dl', { cls: 'facts' });
      const fact = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
      fact('Transport', txt(a.transport));
      fact('Scope', txt(a.model_scope));
      fact('Read commands', arr(a.read_commands).map(str).join(', ') || '—');
      if (a.access) fact('Access', str(a.access));
      if (isObj(a.field_sources)) for (const [k, v] of Object.entries(a.field_sources)) fact(k, str(v));
      fact('Writes', arr(a.write_features).length ? arr(a.write_features).map(str).join(', ') : 'none');
      box.append(el('h4', { text: version }), facts);
    }
    if (ld.capability_catalog_version) box.append(el('p', { cls: 'hint', text: 'Catalog ' + str(ld.capability_catalog_version) }));
    return box;
  }

  // Pair, refresh and unpair answer with the device view without the rental
  // delivery checks; the view action adds them, so ask for it once more.
  async function adoptDeviceView(result, fb, okText) {
    if (isObj(result)) { S.view.local_devices = result; renderDevices(); }
    try {
      const full = await post('/api/devices/view', {});
      if (isObj(full)) { S.view.local_devices = full; renderDevices(); }
    } catch (e) { /* the answer above is already shown */ }
    if (fb) {
      showOk(fb, okText);
      if (!document.activeElement || document.activeElement === document.body) fb.focus();
    }
  }

  async function reloadDevices() {
    const r = await act($('devices-view'), $('devices-feedback'), () => post('/api/devices/view', {}), 'Device status reloaded.', 'Reloading…');
    if (r.ok && isObj(r.result)) { S.view.local_devices = r.result; renderDevices(); }
  }

  async function inspectMiner(ev) {
    ev.preventDefault();
    const fb = $('inspect-feedback');
    const address = $('inspect-address').value.trim();
    if (!address) { setFeedback(fb, 'error', el('p', { text: 'Enter the miner\'s address.' })); $('inspect-address').focus(); return; }
    if (!$('inspect-consent').checked) { setFeedback(fb, 'error', el('p', { text: SENTENCES.local_connection_consent_required })); $('inspect-consent').focus(); return; }
    const body = { adapter: $('inspect-adapter').value, address, consent: true };
    const btn = ev.submitter || $('inspect-form').querySelector('button');
    const r = await act(btn, fb, () => post('/api/devices/inspect', body), 'Miner read. Check the reading below and pair it with a listing.', 'Reading the miner…');
    if (r.ok && isObj(r.result)) {
      S.candidates = [r.result].concat(S.candidates.filter((c) => c.candidate_token !== r.result.candidate_token)).slice(0, 32);
      S.discovery = null;
      renderCandidates();
    }
  }

  async function discoverMiners(ev) {
    ev.preventDefault();
    const fb = $('discover-feedback');
    const cidr = $('discover-cidr').value.trim();
    if (!cidr) { setFeedback(fb, 'error', el('p', { text: 'Enter a subnet such as 192.168.1.0/28.' })); $('discover-cidr').focus(); return; }
    if (!$('discover-consent').checked) { setFeedback(fb, 'error', el('p', { text: SENTENCES.local_discovery_consent_required })); $('discover-consent').focus(); return; }
    const body = { adapter: $('discover-adapter').value, cidr, consent: true };
    const btn = ev.submitter || $('discover-form').querySelector('button');
    const r = await act(btn, fb, () => post('/api/devices/discover', body), (res) => {
      const n = arr(res && res.candidates).length;
      return 'Probed ' + fmtCount(res && res.scanned) + ' addresses; ' + (n === 1 ? '1 miner found.' : fmtCount(n) + ' miners found.');
    }, 'Probing the subnet…');
    if (r.ok && isObj(r.result)) {
      S.discovery = r.result;
      S.candidates = arr(r.result.candidates).slice(0, 32);
      renderCandidates();
    }
  }

  function renderCandidates() {
    const host = clear($('candidates'));
    if (S.discovery && S.discovery.note) host.append(el('p', { cls: 'hint', text: str(S.discovery.note) }));
    if (S.candidates.length === 0) return;
    host.append(el('h3', { text: 'Miners found' }));
    const grid = el('div', { cls: 'device-grid' });
    for (const c of S.candidates) grid.append(candidateCard(c));
    host.append(grid);
    tick();
  }

  let candidateSeq = 0;
  function candidateCard(c) {
    candidateSeq += 1;
    const id = 'cand-' + candidateSeq;
    const facts = el('dl', { cls: 'facts' });
    const fact = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
    fact('Address', str(c.ip));
    fact('Interface', str(c.adapter));
    fact('Firmware', txt(c.firmware));
    fact('Software', txt(c.software_version));
    fact('API version', txt(c.api_version));
    fact('Algorithm', algoName(c.algorithm));
    fact('Identity', c.identity_hint ? '…' + str(c.identity_hint) : 'none reported');
    metricFacts(c.metrics, facts);
    const badges = el('div', { cls: 'badges' });
    if (c.pairable === true && typeof c.observed_at === 'number') {
      badges.append(el('span', { cls: 'badge ok', attrs: { 'data-fresh-until': String(c.observed_at + 60) } }));
    } else if (c.pairable !== true) {
      badges.append(el('span', { cls: 'badge warn', text: 'Cannot be paired (no stable identity or model)' }));
    }
    const card = el('article', { cls: 'rig-card', attrs: { 'aria-label': 'Found miner ' + str(c.model) } }, [
      el('h3', { text: str(c.model) || 'Unknown model' }),
      badges,
      facts,
    ]);
    if (minerText(c.permission)) card.append(el('p', { cls: 'hint', text: minerText(c.permission) }));
    card.append(el('details', { cls: 'more' }, [el('summary', { text: 'What the program read' })]
      .concat(featureTable(c.feature_table, c.capabilities, [['Access', c.permission]]))));
    if (c.pairable === true) card.append(pairForm(c, id));
    return card;
  }

  function pairForm(c, id) {
    const rigs = arr(S.view.rigs);
    const form = el('form', { cls: 'inline-form', attrs: { novalidate: true, 'aria-label': 'Pair this miner' } });
    const select = el('select', { attrs: { id: id + '-rig' } });
    if (rigs.length === 0) select.append(el('option', { text: 'No rigs: refresh first', attrs: { value: '' } }));
    for (const rig of rigs) select.append(el('option', { text: rigLabel(rig), attrs: { value: str(rig.rig_id) } }));
    const check = el('input', { attrs: { type: 'checkbox', id: id + '-confirm' } });
    const checkLabel = el('label', { attrs: { for: id + '-confirm' } });
    const syncLabel = () => { checkLabel.textContent = 'I confirm this miner works for listing #' + (select.value || '?') + '.'; };
    select.addEventListener('change', syncLabel);
    syncLabel();
    const btn = el('button', { cls: 'primary', text: 'Pair', attrs: { type: 'submit' } });
    const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
    append(form, [
      el('div', { cls: 'field' }, [el('label', { text: 'Listing', attrs: { for: id + '-rig' } }), select]),
      el('div', { cls: 'field check confirm-box' }, [check, checkLabel]),
      btn,
      fb,
    ]);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (!select.value) { setFeedback(fb, 'error', el('p', { text: 'Refresh your rigs and choose a listing.' })); return; }
      if (!check.checked) { setFeedback(fb, 'error', el('p', { text: 'Tick the confirmation first.' })); check.focus(); return; }
      const body = { candidate_token: str(c.candidate_token), rig_id: select.value, confirm: true };
      const r = await act(btn, fb, () => post('/api/devices/pair', body), null, 'Pairing…');
      if (r.ok) {
        S.candidates = S.candidates.filter((x) => x !== c);
        renderCandidates();
        await adoptDeviceView(r.result, $('devices-feedback'), 'Miner paired with listing #' + body.rig_id + '.');
      }
    });
    return form;
  }

