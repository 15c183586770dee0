  // ---------------------------------------------------------------- wiring

  function wire() {
    setupTabs();
    $('connection-retry').addEventListener('click', start);
    $('rigs-refresh').addEventListener('click', async () => {
      const r = await act($('rigs-refresh'), $('rigs-feedback'), () => post('/api/rigs/refresh', {}), (v) => {
        const n = arr(v && v.rigs).length;
        return n === 1 ? 'Rig list refreshed: 1 rig.' : 'Rig list refreshed: ' + fmtCount(n) + ' rigs.';
      }, 'Reading your listings from the marketplace…');
      if (r.ok && isObj(r.result)) setView(r.result);
    });
    $('appearance-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const body = { rig_layout: $('rig-layout').value, rig_density: $('rig-density').value };
      const btn = ev.submitter || $('appearance-form').querySelector('button');
      const r = await act(btn, $('appearance-feedback'), () => post('/api/settings/appearance', body), 'Appearance saved.', 'Saving…');
      if (r.ok && isObj(r.result)) setView(r.result);
    });
    const onRig = (ev) => { selectRig(ev.target.value); };
    const onCurrency = (ev) => { S.currency = ev.target.value; renderSelectors(); renderPolicyForm(false); renderPriceChart(); };
    $('pricing-rig').addEventListener('change', onRig);
    $('market-rig').addEventListener('change', onRig);
    $('pricing-currency').addEventListener('change', onCurrency);
    $('market-currency').addEventListener('change', onCurrency);
    $('pricing-select').addEventListener('submit', (ev) => ev.preventDefault());
    $('p-auto_enabled').addEventListener('change', () => {
      $('confirm-automation-box').hidden = !$('p-auto_enabled').checked;
      if (!$('p-auto_enabled').checked) $('p-confirm_automation').checked = false;
    });
    $('policy-form').addEventListener('submit', savePolicy);
    // A mark goes once its field is edited.
    $('policy-form').addEventListener('input', (ev) => {
      const field = ev.target.closest('[data-field]');
      if (!field || !ev.target.hasAttribute('aria-invalid')) return;
      ev.target.removeAttribute('aria-invalid');
      const error = field.querySelector('.field-error');
      if (error) error.textContent = '';
    });
    $('preview-run').addEventListener('click', runPreview);
    $('apply-form').addEventListener('submit', applyPrice);
    $('automation-start').addEventListener('click', startAutomation);
    $('automation-stop').addEventListener('click', stopAutomation);
    $('market-form').addEventListener('submit', loadMarket);
    $('rentals-form').addEventListener('submit', loadRentals);
    $('history-load').addEventListener('click', () => loadHistory($('history-load')));
    $('devices-view').addEventListener('click', reloadDevices);
    $('inspect-form').addEventListener('submit', inspectMiner);
    $('discover-form').addEventListener('submit', discoverMiners);
    $('alerts-view').addEventListener('click', () => alertAction('view', {}, $('alerts-view'), $('alerts-feedback'), 'Alerts reloaded.', 'Reloading…'));
    $('credentials-form').addEventListener('submit', saveCredentials);
    S.ticker = window.setInterval(tick, 1000);
    window.addEventListener('resize', onResize);
  }

  async function start() {
    const hash = location.hash.slice(1);
    if (PANELS.includes(hash)) S.panel = hash;
    try {
      await reloadBootstrap();
    } catch (err) {
      $('loading').hidden = true;
      showConnectionProblem(codeOf(err));
    }
  }

  document.addEventListener('DOMContentLoaded', () => { wire(); start(); });
}());
