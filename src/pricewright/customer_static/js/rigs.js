  // ---------------------------------------------------------------- rigs

  function renderRigs() {
    const v = S.view;
    const callout = clear($('rigs-callout'));
    if (!v.credential_configured) {
      callout.append(el('div', { cls: 'callout' }, [
        el('p', { text: 'Save your marketplace API key and secret to see and price your rigs.' }),
        el('button', { cls: 'primary', text: 'Go to Settings', attrs: { type: 'button' }, on: { click: () => goTo('settings') } }),
      ]));
    } else if (arr(v.rigs).length === 0) {
      callout.append(el('div', { cls: 'callout' }, [
        el('p', { text: 'No rigs loaded yet. Refresh from the marketplace to load your listings.' }),
      ]));
    }
    const blocked = blockedRigs();
    if (v.unresolved_writes > 0) callout.append(blockedCallout(v, blocked));

    const prefs = isObj(v.ui_preferences) ? v.ui_preferences : {};
    const layout = prefs.rig_layout === 'cards' ? 'cards' : 'list';
    const density = prefs.rig_density === 'compact' ? 'compact' : 'comfortable';
    $('rig-layout').value = layout;
    $('rig-density').value = density;

    const host = clear($('rigs-list'));
    host.className = 'rigs layout-' + layout + (density === 'compact' ? ' compact' : ' comfortable');
    const rigs = arr(v.rigs);
    if (rigs.length === 0) return;
    if (layout === 'cards') host.append(rigCards(rigs, blocked));
    else host.append(rigTable(rigs, blocked));
  }

  // The view counts the open price writes but does not name them. Their
  // rigs come from the history (a write left unconfirmed, with no later
  // verified write of that rig and currency) and from refusals this page
  // received. rig id -> the currencies known to be concerned.
  function blockedRigs() {
    const out = new Map();
    if (!S.view || !(S.view.unresolved_writes > 0)) return out;
    const add = (rig, currency) => {
      if (!out.has(rig)) out.set(rig, []);
      if (currency && !out.get(rig).includes(currency)) out.get(rig).push(currency);
    };
    const decided = new Set();
    const verifiedAt = new Map();  // rig -> newest verified write
    for (const e of arr(S.history)) {  // newest first
      if (e.kind !== 'price' || !e.rig_id) continue;
      const rig = str(e.rig_id);
      const key = rig + '|' + str(e.currency);
      const unconfirmed = e.detail_code === UNCONFIRMED_WRITE;
      if (!unconfirmed && !verifiedAt.has(rig)) verifiedAt.set(rig, e.at);
      if (decided.has(key)) continue;
      decided.add(key);
      if (unconfirmed) add(rig, str(e.currency));
    }
    // The program refuses to write a rig with an open write, so a verified
    // write of it after a refusal means that write was settled.
    for (const r of S.refusedWrites) {
      if (!(verifiedAt.get(r.rig_id) >= r.at)) add(r.rig_id, r.currency);
    }
    return out;
  }

  function blockedLabel(id, currencies) {
    const rig = rigById(id);
    return '#' + id + (rig ? ' · ' + str(rig.name) : '') + (currencies.length ? ' (' + currencies.join(', ') + ')' : '');
  }

  // Nothing in the program reads an unconfirmed write back, so its rig stays
  // blocked: say so, name the rigs the page knows, and send the owner to the
  // marketplace.
  function blockedCallout(v, blocked) {
    const box = el('div', { cls: 'callout danger', attrs: { id: 'blocked-rigs' } });
    const rigs = Array.from(blocked.entries());
    if (rigs.length === 1) {
      box.append(el('p', null, [el('strong', { text: 'Rig ' + blockedLabel(rigs[0][0], rigs[0][1]) + ': this program will not change its price any more.' })]));
    } else if (rigs.length > 1) {
      box.append(el('p', null, [el('strong', { text: 'This program will not change the price of these rigs any more:' })]),
        el('ul', null, rigs.map(([id, currencies]) => el('li', { text: blockedLabel(id, currencies) }))));
    } else {
      box.append(el('p', null, [el('strong', { text: 'This program will not change the price of the rigs concerned any more.' })]));
    }
    box.append(el('p', { text: (v.unresolved_writes === 1 ? 'A price write' : fmtCount(v.unresolved_writes) + ' price writes') +
      ' could not be confirmed: the marketplace may or may not have taken the new price. Check the price on the marketplace\'s own site and set it there if needed. History lists the recorded writes.' }));
    // A write cut off before its outcome was recorded (the program stopped
    // during it) leaves no history entry.
    const named = rigs.reduce((n, [, currencies]) => n + Math.max(1, currencies.length), 0);
    const unnamed = v.unresolved_writes - named;
    if (unnamed > 0) {
      box.append(el('p', { text: (named === 0 ? 'This page cannot tell the rig' + (unnamed === 1 ? '' : 's') + ' yet'
        : (unnamed === 1 ? 'One more write is' : fmtCount(unnamed) + ' more writes are') + ' not named here') +
        ': a write that was cut off, for example when the program stopped during it, leaves no entry in History. ' +
        'Such a rig is named here once a preview of it is refused for its unconfirmed write; until then, check your rigs\' prices on the marketplace\'s own site.' }));
    }
    return box;
  }

  function blockedNote(blocked, rig) {
    const currencies = blocked.get(str(rig.rig_id));
    if (!currencies) return '';
    return 'Price write not confirmed' + (currencies.length ? ' (' + currencies.join(', ') + ')' : '') + ': set its price on the marketplace\'s site.';
  }

  function rigBadges(rig, blocked) {
    const b = el('div', { cls: 'badges' });
    b.append(el('span', { cls: 'badge ' + (rig.online ? 'ok' : 'warn'), text: rig.online ? 'Online' : 'Offline' }));
    if (rig.rented) b.append(el('span', { cls: 'badge accent', text: 'Rented' }));
    if (rig.hold_reason) b.append(el('span', { cls: 'badge danger', text: 'Held from pricing' }));
    if (blocked) b.append(el('span', { cls: 'badge danger', text: 'Not priced by this program' }));
    return b;
  }

  function listedPrices(rig) {
    const prices = isObj(rig.listed_prices) ? rig.listed_prices : {};
    const out = [];
    for (const c of arr(rig.currencies)) {
      const p = prices[c];
      out.push(c + ' ' + (p === undefined ? '—' : str(p)));
    }
    return out.length ? out.join(' · ') : 'No currency enabled';
  }

  function policySummary(rig) {
    const parts = [];
    for (const p of arr(S.view.policies)) {
      if (str(p.rig_id) !== str(rig.rig_id)) continue;
      parts.push(str(p.currency) + ' (revision ' + str(p.revision) + (p.auto_enabled === true ? ', automatic' : '') + ')');
    }
    return parts.length ? parts.join(' · ') : 'No policy';
  }

  function rigActions(rig) {
    return el('div', { cls: 'toolbar' }, [
      el('button', {
        cls: 'small', text: 'Pricing', attrs: { type: 'button', 'aria-label': 'Pricing for rig ' + str(rig.rig_id) },
        on: { click: () => { selectRig(str(rig.rig_id)); goTo('pricing'); } },
      }),
      el('button', {
        cls: 'small', text: 'Market', attrs: { type: 'button', 'aria-label': 'Market for rig ' + str(rig.rig_id) },
        on: { click: () => { selectRig(str(rig.rig_id)); goTo('market'); } },
      }),
    ]);
  }

  function capacity(rig) {
    return rig.capacity ? str(rig.capacity) + ' ' + unitLabel(rig.capacity_unit) + '/s' : '—';
  }

  function rigTable(rigs, blocked) {
    const head = ['Rig', 'Algorithm', 'Capacity', 'Region', 'State', 'Listed prices', 'Policies', 'Actions'];
    const tbody = el('tbody');
    for (const rig of rigs) {
      const nameCell = el('td', { cls: 'cell-name' }, [
        el('strong', { text: str(rig.name) }),
        el('div', { cls: 'muted', text: '#' + str(rig.rig_id) }),
      ]);
      if (rig.hold_reason) nameCell.append(el('div', { cls: 'field-error', text: str(rig.hold_reason) }));
      const note = blockedNote(blocked, rig);
      if (note) nameCell.append(el('div', { cls: 'field-error', text: note }));
      tbody.append(el('tr', { cls: note ? 'blocked' : '' }, [
        nameCell,
        el('td', { text: str(rig.algorithm_display) || algoName(rig.algorithm) }),
        el('td', { text: capacity(rig) }),
        el('td', { text: str(rig.region) || '—' }),
        el('td', null, rigBadges(rig, Boolean(note))),
        el('td', { text: listedPrices(rig) + (rig.price_unit ? ' (per ' + unitLabel(rig.price_unit) + ' and day)' : '') }),
        el('td', { text: policySummary(rig) }),
        el('td', null, rigActions(rig)),
      ]));
    }
    return tableWrap('Rigs table', [
      el('table', null, [
        el('caption', { text: rigs.length === 1 ? '1 rig from the last refresh' : fmtCount(rigs.length) + ' rigs from the last refresh' }),
        el('thead', null, el('tr', null, head.map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]);
  }

  function rigCards(rigs, blocked) {
    const grid = el('ul', { cls: 'rig-cards', attrs: { 'aria-label': 'Rigs' } });
    for (const rig of rigs) {
      const facts = el('dl', { cls: 'facts' });
      const fact = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
      fact('Algorithm', str(rig.algorithm_display) || algoName(rig.algorithm));
      fact('Capacity', capacity(rig));
      fact('Region', str(rig.region) || '—');
      fact('Listed prices', listedPrices(rig) + (rig.price_unit ? ' per ' + unitLabel(rig.price_unit) + ' and day' : ''));
      fact('Policies', policySummary(rig));
      if (rig.hold_reason) fact('Held because', str(rig.hold_reason));
      const note = blockedNote(blocked, rig);
      if (note) fact('Blocked', note);
      grid.append(el('li', { cls: 'rig-card' + (note ? ' blocked' : '') }, [
        el('h3', { text: str(rig.name) }),
        el('span', { cls: 'rig-id', text: '#' + str(rig.rig_id) }),
        rigBadges(rig, Boolean(note)),
        facts,
        rigActions(rig),
      ]));
    }
    return grid;
  }

  // ---------------------------------------------------------------- selection

  function selectRig(id) {
    S.rig = id;
    const rig = rigById(id);
    const currencies = rig ? arr(rig.currencies) : [];
    if (!currencies.includes(S.currency)) S.currency = currencies[0] || '';
    renderSelectors();
    renderPolicyForm(false);
    renderPriceChart();
  }

  function fillRigSelect(select) {
    clear(select);
    const rigs = arr(S.view.rigs);
    if (rigs.length === 0) {
      select.append(el('option', { text: 'No rigs: refresh first', attrs: { value: '' } }));
      select.disabled = true;
      return;
    }
    select.disabled = false;
    for (const rig of rigs) select.append(el('option', { text: rigLabel(rig), attrs: { value: str(rig.rig_id) } }));
    select.value = S.rig;
  }

  function fillCurrencySelect(select) {
    clear(select);
    const rig = rigById(S.rig);
    const currencies = rig ? arr(rig.currencies) : [];
    if (currencies.length === 0) {
      select.append(el('option', { text: rig ? 'No currency enabled' : '—', attrs: { value: '' } }));
      select.disabled = true;
      return;
    }
    select.disabled = false;
    for (const c of currencies) select.append(el('option', { text: c, attrs: { value: c } }));
    select.value = S.currency;
  }

  function renderSelectors() {
    const rigs = arr(S.view.rigs);
    if (!rigById(S.rig)) S.rig = rigs.length ? str(rigs[0].rig_id) : '';
    const rig = rigById(S.rig);
    const currencies = rig ? arr(rig.currencies) : [];
    if (!currencies.includes(S.currency)) S.currency = currencies[0] || '';
    fillRigSelect($('pricing-rig'));
    fillCurrencySelect($('pricing-currency'));
    fillRigSelect($('market-rig'));
    fillCurrencySelect($('market-currency'));
    const note = clear($('pricing-rig-note'));
    if (rig && rig.hold_reason) note.append('This listing is held from pricing: ' + str(rig.hold_reason));
    else if (rig) note.append(str(rig.algorithm_display) + ' · prices per ' + unitLabel(rig.price_unit) + ' and day · listed at the last refresh of your rigs: ' + listedPrices(rig));
    for (const id of ['min-unit', 'max-unit']) {
      $(id).textContent = S.currency ? S.currency + ' per ' + unitLabel(rig && rig.price_unit) + ' and day' : 'per unit and day';
    }
  }

