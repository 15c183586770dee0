  // ---------------------------------------------------------------- tabs

  function tabs() { return Array.from(document.querySelectorAll('[role="tab"]')); }

  function selectPanel(name, focusTab) {
    if (!PANELS.includes(name)) name = 'rigs';
    S.panel = name;
    for (const tab of tabs()) {
      const on = tab.dataset.panel === name;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      if (on && focusTab) tab.focus();
    }
    for (const p of PANELS) $('panel-' + p).hidden = !S.view || p !== name;
    if (location.hash !== '#' + name) history.replaceState(null, '', '#' + name);
    if (S.view) onPanelShown(name);
  }

  function onPanelShown(name) {
    if ((name === 'history' || name === 'pricing') && S.history === null && !S.historyAsked) {
      S.historyAsked = true;
      loadHistory(null);
    }
  }

  function setupTabs() {
    for (const tab of tabs()) {
      tab.addEventListener('click', () => selectPanel(tab.dataset.panel, false));
      tab.addEventListener('keydown', (ev) => {
        const list = tabs();
        const i = list.indexOf(tab);
        let next = -1;
        if (ev.key === 'ArrowRight') next = (i + 1) % list.length;
        else if (ev.key === 'ArrowLeft') next = (i - 1 + list.length) % list.length;
        else if (ev.key === 'Home') next = 0;
        else if (ev.key === 'End') next = list.length - 1;
        if (next >= 0) {
          ev.preventDefault();
          selectPanel(list[next].dataset.panel, true);
        }
      });
    }
    window.addEventListener('hashchange', () => selectPanel(location.hash.slice(1), false));
  }

  function goTo(panel) {
    selectPanel(panel, false);
    const main = $('main');
    main.focus();
    window.scrollTo(0, 0);
  }

  // ---------------------------------------------------------------- view

  function setView(view) {
    S.view = view;
    // Refusals about open writes hold only while the program counts one.
    if (view.unresolved_writes > 0) loadHistoryQuietly();
    else S.refusedWrites = [];
    $('loading').hidden = true;
    recordListedPrices();
    renderHeader();
    renderRigs();
    renderSelectors();
    renderPolicyForm(false);
    renderAutomation();
    renderPreview();
    renderPriceChart();
    renderDevices();
    renderCandidates();
    renderAlerts();
    renderCredentials();
    selectPanel(S.panel, false);
  }

  function renderHeader() {
    const v = S.view;
    const product = str(v.product) || 'Orbisk Vantrel';
    $('product-name').textContent = product;
    $('product-version').textContent = v.version ? 'Version ' + str(v.version) : '';
    document.title = product;
    const strip = clear($('status-strip'));
    const pill = (cls, text) => strip.append(el('li', { cls: 'pill ' + cls, text }));
    pill(v.credential_configured ? 'ok' : 'warn', v.credential_configured ? 'Credentials saved' : 'No credentials');
    pill(v.automatic_pricing_running ? 'ok' : 'plain', v.automatic_pricing_running ? 'Automatic pricing running' : 'Automatic pricing stopped');
    const n = typeof v.unresolved_writes === 'number' ? v.unresolved_writes : 0;
    if (n > 0) pill('danger', n === 1 ? '1 unconfirmed price write' : fmtCount(n) + ' unconfirmed price writes');
    const rigs = arr(v.rigs).length;
    pill('plain', rigs === 1 ? '1 rig' : fmtCount(rigs) + ' rigs');
  }

