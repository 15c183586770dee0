  // ---------------------------------------------------------------- policy editor

  function clearFieldErrors(form) {
    for (const node of form.querySelectorAll('.field-error')) node.textContent = '';
    for (const node of form.querySelectorAll('[aria-invalid]')) node.removeAttribute('aria-invalid');
  }

  function fieldError(name, text) {
    const e = $('e-' + name);
    const input = $('p-' + name);
    if (e) e.textContent = text;
    if (input) input.setAttribute('aria-invalid', 'true');
  }

  function renderPolicyForm(force) {
    const form = $('policy-form');
    const stored = policyOf(S.rig, S.currency);
    const revision = stored && typeof stored.revision === 'number' ? stored.revision : 0;
    const key = S.rig + '|' + S.currency + '|' + revision;
    const canEdit = Boolean(rigById(S.rig) && S.currency);
    for (const node of form.querySelectorAll('input, button')) node.disabled = !canEdit;
    if (!$('preview-run').hasAttribute('aria-busy')) $('preview-run').disabled = !canEdit;
    $('policy-revision').textContent = !canEdit
      ? 'Refresh your rigs and choose a rig and currency to edit its policy.'
      : stored
        ? 'Stored policy, revision ' + revision + '.' + (stored.auto_enabled === true ? ' Automatic pricing is allowed.' : '')
        : 'No policy stored yet for this rig and currency.';
    if (!force && key === S.filledPolicyKey) return;
    // Another rig, currency or stored revision: an earlier save's message no longer applies.
    if (!force) setFeedback($('policy-feedback'), '', null);
    S.filledPolicyKey = key;
    clearFieldErrors(form);
    for (const name of AMOUNTS) $('p-' + name).value = stored && stored[name] !== undefined ? str(stored[name]) : '';
    $('p-auto_enabled').checked = Boolean(stored && stored.auto_enabled === true);
    $('p-confirm_automation').checked = false;
    $('confirm-automation-box').hidden = !$('p-auto_enabled').checked;
  }

  // After a failed save the owner lands on the first field to mend.
  function focusFirstInvalid(form) {
    const bad = form.querySelector('[aria-invalid="true"]');
    if (bad) bad.focus();
  }

  function placePolicyError(code) {
    let m = /^([a-z_]+?)(_precision)?_invalid$/.exec(code);
    if (m && AMOUNTS.includes(m[1])) { fieldError(m[1], sentence(code)); return; }
    if (code === 'price_range_invalid') { fieldError('min_native_price', sentence(code)); $('p-max_native_price').setAttribute('aria-invalid', 'true'); return; }
    if (code === 'electricity_or_fixed_cost_required') {
      fieldError('electricity_usd_kwh', sentence(code));
      $('p-fixed_cost_usd_day').setAttribute('aria-invalid', 'true');
      return;
    }
    if (code === 'automatic_pricing_confirmation_required') fieldError('auto_enabled', sentence(code));
    if (code === 'currency_not_enabled_on_listing') $('pricing-currency').setAttribute('aria-invalid', 'true');
  }

  async function savePolicy(ev) {
    ev.preventDefault();
    const form = $('policy-form');
    const feedback = $('policy-feedback');
    clearFieldErrors(form);
    const policy = {};
    let missing = false;
    for (const name of AMOUNTS) {
      const value = normalizedNumber($('p-' + name).value);
      if (value.text === '') { fieldError(name, 'Enter a number.'); missing = true; }
      else if (value.error) { fieldError(name, DECIMAL_COMMA); missing = true; }
      policy[name] = value.text;
    }
    policy.currency = S.currency;
    policy.auto_enabled = $('p-auto_enabled').checked;
    const confirmAutomation = $('p-confirm_automation').checked;
    if (policy.auto_enabled && !confirmAutomation) {
      fieldError('auto_enabled', SENTENCES.automatic_pricing_confirmation_required);
      missing = true;
    }
    if (missing) {
      setFeedback(feedback, 'error', el('p', { text: 'Check the marked fields.' }));
      focusFirstInvalid(form);
      return;
    }
    const stored = policyOf(S.rig, S.currency);
    const body = {
      expected_revision: stored && typeof stored.revision === 'number' ? stored.revision : 0,
      rig_id: S.rig,
      policy,
      confirm_automation: policy.auto_enabled && confirmAutomation,
    };
    const rigId = S.rig;
    const outcome = await act($('policy-save'), feedback, () => post('/api/policy/save', body),
      (saved) => 'Policy saved (revision ' + txt(saved && saved.revision) + '). Open previews were cleared.', 'Saving the policy…');
    if (outcome.ok) {
      const saved = Object.assign({ rig_id: rigId }, outcome.result);
      const list = arr(S.view.policies).filter((p) => !(str(p.rig_id) === rigId && p.currency === saved.currency));
      list.push(saved);
      list.sort((a, b) => (str(a.rig_id) + '\u0000' + str(a.currency) < str(b.rig_id) + '\u0000' + str(b.currency) ? -1 : 1));
      S.view.policies = list;
      S.preview = null;
      renderPolicyForm(true);
      renderPreview();
      renderRigs();
      renderAutomation();
      loadHistory(null);
    } else {
      const code = codeOf(outcome.error);
      placePolicyError(code);
      focusFirstInvalid(form);
      if (code === 'policy_revision_changed') {
        try { await reloadBootstrap(); renderPolicyForm(true); } catch (e) { /* the banner says why */ }
        showRefusal(feedback, outcome.error);
      }
    }
  }

  // ---------------------------------------------------------------- automation

  function renderAutomation() {
    const v = S.view;
    const running = v.automatic_pricing_running === true;
    const autos = arr(v.policies).filter((p) => p.auto_enabled === true);
    const stateNode = clear($('automation-state'));
    stateNode.append(el('span', { cls: 'badge ' + (running ? 'ok' : ''), text: running ? 'Running' : 'Stopped' }), ' ');
    stateNode.append(autos.length
      ? 'Allowed for: ' + autos.map((p) => '#' + str(p.rig_id) + ' ' + str(p.currency)).join(', ') + '.'
      : 'No policy allows automatic pricing right now.');
    // Start only while stopped (and with credentials), Stop only while running.
    $('automation-start').disabled = running || !v.credential_configured;
    $('automation-stop').disabled = !running;
  }

  async function startAutomation() {
    const fb = $('automation-feedback');
    const r = await act($('automation-start'), fb, () => post('/api/automation/start', {}), null, 'Starting…');
    if (r.ok) {
      try { await reloadBootstrap(); } catch (e) { /* banner */ }
      showOk(fb, 'Automatic pricing is running.');
    }
  }

  async function stopAutomation() {
    const fb = $('automation-feedback');
    const r = await act($('automation-stop'), fb, () => post('/api/automation/stop', {}), null, 'Stopping…');
    if (r.ok) {
      S.preview = null;
      try { await reloadBootstrap(); } catch (e) { /* banner */ }
      showOk(fb, 'Automatic pricing stopped. Every policy now has automatic pricing switched off; allow it again in the policy to restart.');
    }
  }

  // ---------------------------------------------------------------- preview and apply

  // Why a rig's price is not changed now, after the refusal
  // booking_or_prior_write_unresolved: an unconfirmed write the page knows
  // of, or the rental the last refresh reported; with no open write counted,
  // only the rental is left. Otherwise both causes are said.
  const RENTED_NOW = 'The marketplace reports a rental of this listing running right now, and a rented listing\'s price is not changed. ' +
    'Preview again once the rental has ended (Rentals lists the current ones).';
  function heldText(rigId) {
    if (blockedRigs().has(str(rigId))) return SENTENCES.unresolved_price_write;
    const rig = rigById(rigId);
    if ((rig && rig.rented === true) || S.view.unresolved_writes === 0) return RENTED_NOW;
    return SENTENCES.booking_or_prior_write_unresolved;
  }

  // Replaces the refusal's general sentence with the cause for this rig,
  // read from a fresh view and, while it counts open writes, the history.
  async function explainHeld(fb, rigId, code) {
    try {
      await reloadBootstrap();
      // The fresh view started a history read when it counts open writes.
      if (S.view.unresolved_writes > 0) await S.historyRead;
    } catch (e) { /* the banner says why; the last view still tells */ }
    setFeedback(fb, 'error', [el('p', { text: heldText(rigId) }), supportDetails(code)]);
  }

  // A refusal that names an open write of a rig (and its currency when the
  // refusal is about that write); the banner names the rig from here on.
  function noteBlocked(rigId, currency) {
    S.refusedWrites.push({ rig_id: str(rigId), currency: str(currency), at: nowSec() });
  }

  async function runPreview() {
    const fb = $('preview-feedback');
    if (!S.rig || !S.currency) { showWarn(fb, 'Choose a rig and a currency first.'); return; }
    S.receipt = null;
    const rigId = S.rig;
    const currency = S.currency;
    const r = await act($('preview-run'), fb, () => post('/api/price/preview', { rig_id: rigId, currency }), null,
      'Asking the pricing advisor… this can take a few seconds.');
    if (r.ok) {
      S.preview = isObj(r.result) ? r.result : null;
      if (S.preview && S.preview.decision === 'price') {
        const t = nowSec();
        addPoint(rigId, currency, t, S.preview.current_price, 'listed');
        addPoint(rigId, currency, t, S.preview.candidate_price, 'proposed');
      }
    } else {
      const code = codeOf(r.error);
      S.preview = null;
      // Every open write of the rig refuses a preview, whatever its currency.
      if (code === 'unresolved_price_write') { noteBlocked(rigId, ''); refreshQuietly(); }
      if (code === 'booking_or_prior_write_unresolved') await explainHeld(fb, rigId, code);
    }
    renderPreview();
    renderPriceChart();
  }

  function renderPreview() {
    const host = clear($('preview-result'));
    const form = $('apply-form');
    const receiptHost = clear($('receipt'));
    const p = S.preview;
    form.hidden = true;
    if (S.receipt) receiptHost.append(renderReceipt(S.receipt));
    if (!p) return;
    if (p.decision !== 'price') {
      host.append(el('div', { cls: 'callout' }, [
        el('p', null, [el('strong', { text: DECISIONS[p.decision] || txt(p.decision) })]),
        el('p', { text: 'No price change is proposed for #' + str(p.rig_id) + ' in ' + str(p.currency) + '.' }),
        el('p', { cls: 'hint', text: 'Market coverage ' + fmtPercentOfOne(p.market_coverage) + '.' }),
        el('div', { cls: 'hint' }, ['Advisor reason: '].concat(explained(ADVISOR_REASONS, p.reason, 'a reason this page does not describe'))),
      ]));
      return;
    }
    if (sameAmount(p.current_price, p.candidate_price)) {
      // Writing the listed price again would spend a write for nothing.
      host.append(el('div', { cls: 'callout' }, [
        el('p', null, [el('strong', { text: 'No change needed' })]),
        el('p', { text: 'Listing #' + str(p.rig_id) + ' already lists ' + txt(p.current_price) + ' ' + str(p.currency) +
          ', the price the advisor proposes. Nothing is written.' }),
      ]));
      return;
    }
    const facts = el('dl', { cls: 'facts' });
    const fact = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
    fact('Listing', '#' + str(p.rig_id) + ' · ' + str(p.name));
    fact('Algorithm', algoName(p.algorithm));
    fact('Protected minimum', txt(p.protected_floor) + ' ' + str(p.currency));
    fact('Premium', txt(p.premium_percent) + ' %');
    fact('Market coverage', fmtPercentOfOne(p.market_coverage));
    facts.append(el('dt', { text: 'Advisor reason' }), el('dd', null, explained(ADVISOR_REASONS, p.reason, 'A reason this page does not describe')));
    const expiry = el('p', { cls: 'expiry', attrs: { id: 'preview-expiry' } });
    host.append(
      el('div', { cls: 'price-compare' }, [
        el('div', null, [el('div', { cls: 'hint', text: 'Current' }), el('div', { cls: 'big', text: txt(p.current_price) + ' ' + str(p.currency) })]),
        el('span', { cls: 'arrow', text: '→', attrs: { 'aria-hidden': 'true' } }),
        el('div', null, [el('div', { cls: 'hint', text: 'Proposed' }), el('div', { cls: 'big', text: txt(p.candidate_price) + ' ' + str(p.currency) })]),
        el('span', { cls: 'badge accent', text: changeText(p.current_price, p.candidate_price) }),
      ]),
      facts,
      expiry,
    );
    if (S.shownPreviewToken !== p.preview_token) {
      S.shownPreviewToken = p.preview_token;
      $('apply-confirm').checked = false;
      setFeedback($('apply-feedback'), '', null);
    }
    $('apply-confirm-label').textContent = 'I confirm writing the price ' + txt(p.candidate_price) + ' ' + str(p.currency) +
      ' to listing #' + str(p.rig_id) + ' (' + str(p.name) + ') on the marketplace.';
    form.hidden = false;
    tick();
  }

  // A decimal text reduced to sign, digits and point position, so that
  // 0.00010 and 0.0001 compare equal without binary rounding.
  function decimalKey(text) {
    const m = /^\s*([+-]?)(\d*)(?:\.(\d*))?\s*$/.exec(str(text));
    if (!m || (m[2] === '' && (m[3] === undefined || m[3] === ''))) return null;
    const digits = (m[2] + (m[3] || '')).replace(/^0+/, '');
    const scale = (m[3] || '').length;
    if (digits === '') return '0';
    const trimmed = digits.replace(/0+$/, '');
    return (m[1] === '-' ? '-' : '') + trimmed + 'e' + (digits.length - trimmed.length - scale);
  }

  function sameAmount(a, b) {
    const ka = decimalKey(a);
    return ka !== null && ka === decimalKey(b);
  }

  function changeText(from, to) {
    const a = Number(from), b = Number(to);
    if (!Number.isFinite(a) || !Number.isFinite(b) || a === 0) return 'new price';
    const pct = ((b - a) / a) * 100;
    return (pct >= 0 ? '+' : '') + (Math.round(pct * 10) / 10).toString() + ' %';
  }

  function renderReceipt(r) {
    return el('div', { cls: 'feedback ok' }, [
      el('p', null, [el('strong', { text: 'Price written and verified. ' }),
        'Listing #' + str(r.rig_id) + ' now lists ' + txt(r.price) + ' ' + str(r.currency) + ' (read back from the marketplace).']),
      el('details', null, [el('summary', { text: 'Details for support' }),
        el('p', null, ['Execution id: ', el('code', { text: str(r.execution_id) })])]),
    ]);
  }

  function previewSecondsLeft() {
    const p = S.preview;
    if (!p || typeof p.expires_at !== 'number') return null;
    return Math.floor(p.expires_at - nowSec());
  }

  async function applyPrice(ev) {
    ev.preventDefault();
    const fb = $('apply-feedback');
    const p = S.preview;
    if (!p || p.decision !== 'price') return;
    if (!$('apply-confirm').checked) {
      setFeedback(fb, 'error', el('p', { text: 'Tick the confirmation first.' }));
      $('apply-confirm').focus();
      return;
    }
    const left = previewSecondsLeft();
    if (left !== null && left < 0) {
      setFeedback(fb, 'error', [el('p', { text: sentence('preview_expired') }), supportDetails('preview_expired')]);
      return;
    }
    const r = await act($('apply-run'), fb, () => post('/api/price/apply', { preview_token: str(p.preview_token), confirm: true }),
      null, 'Writing the price and reading it back…');
    if (r.ok) {
      S.receipt = isObj(r.result) ? r.result : null;
      S.preview = null;
      if (S.receipt) addPoint(str(S.receipt.rig_id), str(S.receipt.currency), nowSec(), S.receipt.price, 'verified');
      renderPreview();
      refreshQuietly();
      loadHistory(null);
    } else {
      const code = codeOf(r.error);
      if (code === 'booking_or_prior_write_unresolved') await explainHeld(fb, str(p.rig_id), code);
      if (code === 'unresolved_price_write') { noteBlocked(p.rig_id, ''); refreshQuietly(); }
      if (code === 'price_write_uncertain_no_retry') noteBlocked(p.rig_id, p.currency);
      if (code === 'price_write_uncertain_no_retry' || code === 'preview_expired' || code === 'approval_required_or_changed' ||
          code === 'provider_context_changed' || code === 'premium_session_expired' || code === 'premium_recommendation_required') {
        // The token is spent or no longer usable: keep the sentence, drop the form.
        S.preview = null;
        renderPreview();
        const holder = clear($('preview-feedback'));
        showRefusal(holder, r.error);
        refreshQuietly();
        loadHistory(null);
      }
    }
  }

  // A bootstrap read to pick up counters that an action changed; failures show in the banner.
  function refreshQuietly() {
    reloadBootstrap().catch((err) => showConnectionProblem(codeOf(err)));
  }

  // One-second ticker for the preview expiry and the candidates' freshness.
  function tick() {
    const left = previewSecondsLeft();
    const node = $('preview-expiry');
    if (node && S.preview) {
      const at = timeOnly.format(new Date(S.preview.expires_at * 1000));
      if (left !== null && left >= 0) {
        node.className = 'expiry';
        node.textContent = 'This preview can be applied until ' + at + ' (' + left + ' s left).';
        if (!$('apply-run').hasAttribute('aria-busy')) $('apply-run').disabled = false;
      } else {
        node.className = 'expiry expired';
        node.textContent = 'This preview expired at ' + at + '. Preview again to get a fresh price.';
        $('apply-run').disabled = true;
      }
    }
    for (const node2 of document.querySelectorAll('[data-fresh-until]')) {
      const until = Number(node2.getAttribute('data-fresh-until'));
      const rest = Math.floor(until - nowSec());
      node2.textContent = rest >= 0 ? 'Pairable for ' + rest + ' s more' : 'Reading expired: inspect again to pair';
      node2.className = 'badge ' + (rest >= 0 ? 'ok' : 'warn');
    }
  }

  // ---------------------------------------------------------------- price chart

  function seriesKey(rig, cur) { return rig + '|' + cur; }

  function addPoint(rig, cur, t, price, kind) {
    const n = Number(price);
    if (!rig || !cur || price === null || price === undefined || price === '' || !Number.isFinite(n)) return;
    const key = seriesKey(rig, cur);
    const list = S.series.get(key) || [];
    const last = list.length ? list[list.length - 1] : null;
    if (kind === 'listed' && last && last.kind === 'listed' && last.price === n) return;
    list.push({ t, price: n, text: str(price), kind });
    if (list.length > 500) list.shift();
    S.series.set(key, list);
  }

  function recordListedPrices() {
    const t = nowSec();
    for (const rig of arr(S.view.rigs)) {
      const prices = isObj(rig.listed_prices) ? rig.listed_prices : {};
      for (const [cur, price] of Object.entries(prices)) {
        // The view keeps the listed prices of the last marketplace refresh, so a
        // bootstrap reload after a verified write still shows the old one: only a
        // listed price that differs from the view's last is a new reading.
        const key = seriesKey(str(rig.rig_id), cur);
        if (S.viewListed.get(key) === str(price)) continue;
        S.viewListed.set(key, str(price));
        addPoint(str(rig.rig_id), cur, t, price, 'listed');
      }
    }
  }

  function renderPriceChart() {
    const host = clear($('price-chart'));
    if (!S.rig || !S.currency) { host.append(el('p', { cls: 'empty', text: 'Choose a rig and a currency.' })); return; }
    const points = (S.series.get(seriesKey(S.rig, S.currency)) || []).slice();
    const events = arr(S.history).filter((e) => str(e.rig_id) === S.rig && (e.currency === null || e.currency === undefined || e.currency === S.currency) &&
      typeof e.at === 'number');
    if (points.length === 0 && events.length === 0) {
      host.append(el('p', { cls: 'empty', text: 'No price data for this rig and currency yet. Refresh your rigs, preview a price or reload the history.' }));
      return;
    }
    const W = chartWidth(), H = 240, R = 16, T = 16, B = 34;
    const times = points.map((p) => p.t).concat(events.map((e) => e.at));
    // The time axis ends at the newest point; a short history shows its last ten minutes.
    const t1 = Math.max(...times);
    const t0 = Math.min(Math.min(...times), t1 - 600);
    const prices = points.map((p) => p.price);
    const lowest = prices.length ? Math.min(...prices) : 0, highest = prices.length ? Math.max(...prices) : 1;
    // A little room above and below, so no point sits on the frame.
    const ticks = niceTicks(lowest - (highest - lowest) * 0.05, highest + (highest - lowest) * 0.05);
    const p0 = ticks.values[0], p1 = ticks.values[ticks.values.length - 1];
    // The left margin fits the longest price label (about 6.5 px a character at 11 px).
    const priceLabels = ticks.values.map((v) => v.toFixed(ticks.decimals));
    const L = Math.max(64, 12 + Math.ceil(6.5 * Math.max(...priceLabels.map((t) => t.length))));
    const x = (t) => L + ((t - t0) / (t1 - t0)) * (W - L - R);
    const y = (p) => T + (1 - (p - p0) / (p1 - p0)) * (H - T - B);
    const title = 'Price history of rig #' + S.rig + ' in ' + S.currency;
    const svg = sv('svg', { viewBox: '0 0 ' + W + ' ' + H, role: 'img', 'aria-label': title }, [sv('title', null, title)]);
    ticks.values.forEach((pv, i) => {
      svg.append(sv('line', { class: 'grid', x1: L, x2: W - R, y1: y(pv), y2: y(pv) }));
      svg.append(sv('text', { class: 'label', x: L - 6, y: y(pv) + 4, 'text-anchor': 'end' }, priceLabels[i]));
    });
    svg.append(sv('line', { class: 'axis', x1: L, x2: W - R, y1: H - B, y2: H - B }));
    // Narrow charts label only the two ends of the time axis, so labels never overlap.
    const steps = W < 480 ? 1 : 3;
    for (let i = 0; i <= steps; i += 1) {
      const tv = t0 + ((t1 - t0) * i) / steps;
      svg.append(sv('text', { class: 'label', x: x(tv), y: H - B + 16, 'text-anchor': i === 0 ? 'start' : i === steps ? 'end' : 'middle' },
        (t1 - t0 > 86400 ? dayFmt : timeOnly).format(new Date(tv * 1000))));
    }
    for (const e of events) {
      const bad = e.kind === 'price' && e.detail_code !== 'normalized_price_readback_verified';
      const mark = sv('line', { class: 'marker' + (bad ? ' bad' : ''), x1: x(e.at), x2: x(e.at), y1: T, y2: H - B });
      mark.append(sv('title', null, fmtUnix(e.at) + ': ' + (DETAIL_SENTENCES[e.detail_code] || str(e.detail_code))));
      svg.append(mark);
    }
    const listed = points.filter((p) => p.kind !== 'proposed');
    if (listed.length) {
      let d = '';
      listed.forEach((p, i) => {
        d += (i === 0 ? 'M' : 'H' + x(p.t).toFixed(1) + 'V') + (i === 0 ? x(p.t).toFixed(1) + ',' + y(p.price).toFixed(1) : y(p.price).toFixed(1));
      });
      d += 'H' + (W - R);
      svg.append(sv('path', { class: 'line', d }));
    }
    for (const p of points) {
      const dot = sv('circle', { class: 'dot' + (p.kind === 'proposed' ? ' alt' : ''), cx: x(p.t), cy: y(p.price), r: p.kind === 'verified' ? 5 : 3.5 });
      dot.append(sv('title', null, fmtUnix(p.t) + ': ' + p.text + ' ' + S.currency + ' (' + p.kind + ')'));
      svg.append(dot);
    }
    host.append(svg);
    const legend = [['listed', 'Listed price']];
    if (points.some((p) => p.kind === 'verified')) legend.push(['verified', 'Price written and verified']);
    if (points.some((p) => p.kind === 'proposed')) legend.push(['proposed', 'Proposed in a preview']);
    if (events.some((e) => !(e.kind === 'price' && e.detail_code !== 'normalized_price_readback_verified'))) legend.push(['marker', 'Policy saved or price written']);
    if (events.some((e) => e.kind === 'price' && e.detail_code !== 'normalized_price_readback_verified')) legend.push(['marker-bad', 'Uncertain price write']);
    host.append(chartLegend(legend));
  }

