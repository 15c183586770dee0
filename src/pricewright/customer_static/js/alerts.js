  // ---------------------------------------------------------------- alerts

  function alertsView() { return isObj(S.view.alerts) ? S.view.alerts : { unavailable: true }; }

  async function alertAction(action, data, button, fb, okText, busyText) {
    const r = await act(button, fb, () => post('/api/alerts/' + action, data), okText, busyText);
    if (r.ok && isObj(r.result) && action !== 'pairing') {
      S.view.alerts = r.result;
      renderAlerts();
      // the redraw replaced the element; say it again in the panel's own area
      if (okText) showOk($('alerts-feedback'), typeof okText === 'function' ? okText(r.result) : okText);
      if (button && !document.contains(button)) $('alerts-feedback').focus();
    } else if (!r.ok && fb && !document.contains(fb)) {
      showRefusal($('alerts-feedback'), r.error);
    }
    return r;
  }

  function destinationState(d) {
    if (d.consent !== 1) return { text: 'Revoked', cls: '' };
    if (d.canary === 1) return { text: 'Active', cls: 'ok' };
    if (d.confirmed === 1) return { text: 'Waiting for a test and your confirmation', cls: 'warn' };
    return { text: 'Not confirmed', cls: 'warn' };
  }

  function renderAlerts() {
    const host = clear($('alerts-body'));
    const a = alertsView();
    $('alerts-view').disabled = a.unavailable === true;
    if (a.unavailable === true) {
      host.append(el('div', { cls: 'callout warn' }, [el('p', { text: 'Alerts are off in this session: the alert store could not be opened. Everything else works.' })]));
      return;
    }
    const events = isObj(a.events) ? a.events : {};
    host.append(discordCard(a), managedCard(a), rulesCard(a, events), recentCard(a, events));
    if (a.extras) host.append(el('p', { cls: 'hint', text: str(a.extras) }));
  }

  function accountLink(a, text) {
    const url = str(a.account_url);
    if (!/^https:\/\/[^\s]+$/.test(url)) return el('span', { text: 'your account on the maker\'s site' });
    return el('a', { text: text || 'your account', attrs: { href: url, target: '_blank', rel: 'noopener noreferrer' } });
  }

  function discordCard(a) {
    const card = el('section', { cls: 'card', attrs: { 'aria-labelledby': 'alerts-dest-title' } }, [
      el('h3', { text: 'Destinations', attrs: { id: 'alerts-dest-title' } }),
      el('p', { cls: 'hint', text: 'A Discord webhook receives alerts only after three steps: add it, send a test, and confirm once the test arrived in Discord.' }),
    ]);
    const dests = arr(a.destinations);
    if (dests.length) {
      const tbody = el('tbody');
      for (const d of dests) {
        const st = destinationState(d);
        const actions = el('td');
        const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
        if (d.channel === 'discord' && d.consent === 1) {
          const destId = str(d.id);
          const test = el('button', { cls: 'small', text: 'Send test', attrs: { type: 'button' } });
          const confirm = el('button', { cls: 'small', text: 'Confirm arrival', attrs: { type: 'button' } });
          const revoke = el('button', { cls: 'small', text: 'Revoke', attrs: { type: 'button' } });
          test.addEventListener('click', () => alertAction('test', { destination_id: destId }, test, fb,
            'Test queued. When it shows up in Discord, press Confirm arrival.', 'Queueing a test…'));
          confirm.addEventListener('click', () => alertAction('confirm', { destination_id: destId }, confirm, fb,
            'Destination confirmed: it now receives alerts.', 'Confirming…'));
          revoke.addEventListener('click', async () => {
            const ok = await confirmDialog('Revoke this webhook?', 'Alerts stop going to ' + str(d.mask) +
              ' at once and its address is erased. To use it again you add it anew.', 'Revoke');
            if (ok) alertAction('revoke', { destination_id: destId }, revoke, fb, 'Webhook revoked.', 'Revoking…');
          });
          actions.append(el('div', { cls: 'toolbar' }, d.canary === 1 ? [test, revoke] : [test, confirm, revoke]), fb);
        } else if (d.channel !== 'discord' && d.consent === 1) {
          actions.append(el('span', { cls: 'hint' }, ['Managed in ', accountLink(a)]));
        } else {
          actions.append(el('span', { cls: 'hint', text: '—' }));
        }
        tbody.append(el('tr', null, [
          el('td', { cls: 'cell-name', text: str(d.mask) }),
          el('td', { text: d.channel === 'discord' ? 'Discord' : d.channel === 'email' ? 'Email' : d.channel === 'push' ? 'Push' : txt(d.channel) }),
          el('td', null, el('span', { cls: 'badge ' + st.cls, text: st.text })),
          actions,
        ]));
      }
      card.append(tableWrap('Alert destinations', [
        el('table', null, [
          el('thead', null, el('tr', null, ['Destination', 'Channel', 'State', 'Actions'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
          tbody,
        ]),
      ]));
    } else {
      card.append(el('p', { cls: 'empty', text: 'No destination yet.' }));
    }
    const hasDiscord = dests.some((d) => d.channel === 'discord' && d.consent === 1);
    if (!hasDiscord) card.append(discordForm());
    return card;
  }

  function discordForm() {
    const form = el('form', { attrs: { novalidate: true, 'aria-labelledby': 'discord-form-title' } });
    const input = el('input', { attrs: { id: 'discord-webhook', autocomplete: 'off', spellcheck: 'false', placeholder: 'https://discord.com/api/webhooks/…', 'aria-describedby': 'discord-webhook-hint' } });
    const consent = el('input', { attrs: { type: 'checkbox', id: 'discord-consent' } });
    const btn = el('button', { cls: 'primary', text: 'Add webhook', attrs: { type: 'submit' } });
    const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
    append(form, [
      el('h4', { text: 'Add a Discord webhook', attrs: { id: 'discord-form-title' } }),
      el('div', { cls: 'field' }, [
        el('label', { text: 'Webhook address', attrs: { for: 'discord-webhook' } }), input,
        el('p', { cls: 'hint', text: 'In Discord: channel settings, Integrations, Webhooks, Copy Webhook URL. The address is stored protected and never shown again.', attrs: { id: 'discord-webhook-hint' } }),
      ]),
      el('div', { cls: 'field check confirm-box' }, [consent, el('label', { text: 'I agree that alerts about my rigs are sent to this Discord webhook.', attrs: { for: 'discord-consent' } })]),
      el('div', { cls: 'toolbar' }, btn),
      fb,
    ]);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const webhook = input.value.trim();
      if (!webhook) { setFeedback(fb, 'error', el('p', { text: 'Enter the webhook address.' })); input.focus(); return; }
      if (!consent.checked) { setFeedback(fb, 'error', el('p', { text: SENTENCES.alert_explicit_consent_required })); consent.focus(); return; }
      const r = await alertAction('discord', { webhook, consent: true }, btn, fb, 'Webhook added. Now send a test.', 'Adding the webhook…');
      if (r.ok) input.value = '';
    });
    return form;
  }

  // The hub's text after a managed sync failed (notice_hub.hpp, MANAGED_FAILED).
  const MANAGED_FAILED = 'Managed alerts unavailable; enrollment and verified arrival are required.';
  // The hub's managed state until the managed service's first status reply
  // in this program run (notice_hub.hpp, initial_managed_state).
  const MANAGED_UNANSWERED = '{"destinations":[],"channels":{"email":false,"push":false}}';

  // What became of the owner's consent: saved by the program at once, taken
  // by the managed service once the alert worker's sync gets its status
  // reply, which then replaces the hub's initial managed state; a failed sync
  // leaves MANAGED_FAILED as the hub's last error.
  function enrolmentState(a) {
    if (!a.managed_enabled) return null;
    if (str(a.last_error) === MANAGED_FAILED) {
      return { cls: 'warn', text: 'Your consent is saved, but the managed alert service did not take the enrolment: it is not available right now. ' +
        'No email or push alert is sent until it does; the program tries again about once a minute.' };
    }
    if (isObj(a.managed) && JSON.stringify(a.managed) !== MANAGED_UNANSWERED) {
      return { cls: 'ok', text: 'Your consent is saved, and the managed alert service took the enrolment.' };
    }
    return { cls: 'busy', text: 'Your consent is saved. The managed alert service has not confirmed the enrolment yet; its answer shows here.' };
  }

  // After an opt-in the worker enrols within seconds: ask for the alerts
  // view a few times so the page says how it went.
  async function followEnrolment() {
    for (let i = 0; i < 10; i += 1) {
      const state = enrolmentState(alertsView());
      if (!state || state.cls !== 'busy') return;
      await new Promise((resolve) => { window.setTimeout(resolve, 2000); });
      let next;
      try { next = await post('/api/alerts/view', {}); } catch (e) { return; }
      if (!isObj(next)) return;
      S.view.alerts = next;
      renderAlerts();
    }
  }

  function managedCard(a) {
    const m = isObj(a.managed) ? a.managed : {};
    const channels = isObj(m.channels) ? m.channels : {};
    const card = el('section', { cls: 'card', attrs: { 'aria-labelledby': 'alerts-managed-title' } }, [
      el('h3', { text: 'Email and push alerts', attrs: { id: 'alerts-managed-title' } }),
      el('p', null, [
        el('span', { cls: 'badge ' + (a.managed_enabled ? 'ok' : ''), text: a.managed_enabled ? 'Opted in' : 'Not opted in' }), ' ',
        'Email ' + (channels.email === true ? 'available' : 'not available') + ' · push ' + (channels.push === true ? 'available' : 'not available') + '.',
      ]),
      el('p', { cls: 'hint' }, ['Email and push addresses and their rules are set in ', accountLink(a), '. This program mirrors them once you opt in.']),
    ]);
    const md = arr(m.destinations);
    if (md.length) {
      const ul = el('ul');
      for (const d of md) {
        if (!isObj(d)) continue;
        const name = d.channel === 'email' ? 'Email' : d.channel === 'push' ? 'Push' : txt(d.channel);
        ul.append(el('li', { text: name + (d.available === true ? ' · available' : d.available === false ? ' · not available' : '') }));
      }
      card.append(el('h4', { text: 'Account destinations' }), ul);
    }
    const enrolment = enrolmentState(a);
    if (enrolment) {
      const details = a.last_error && enrolment.cls === 'warn' ? supportDetails(str(a.last_error)) : null;
      card.append(el('div', { cls: 'feedback ' + enrolment.cls, attrs: { id: 'managed-enrolment', tabindex: '-1', role: 'status', 'aria-live': 'polite' } },
        [el('p', { text: enrolment.text }), details]));
    }
    if (a.last_error && !(enrolment && enrolment.cls === 'warn')) {
      card.append(el('div', { cls: 'feedback warn' }, [el('p', { text: 'Last problem with the managed service: ' + sentence(str(a.last_error)) }), supportDetails(str(a.last_error))]));
    }
    const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
    if (!a.managed_enabled) {
      const consent = el('input', { attrs: { type: 'checkbox', id: 'managed-consent' } });
      const btn = el('button', { cls: 'primary', text: 'Opt in', attrs: { type: 'button', id: 'managed-opt-in' } });
      btn.addEventListener('click', () => {
        if (!consent.checked) { setFeedback(fb, 'error', el('p', { text: SENTENCES.alert_explicit_consent_required })); consent.focus(); return; }
        alertAction('managed', { consent: true }, btn, fb, null, 'Opting in…').then((r) => {
          if (!r.ok) return;
          // The card says what became of the consent; no second message beside it.
          setFeedback($('alerts-feedback'), '', null);
          const status = $('managed-enrolment');
          if (status) status.focus();
          followEnrolment();
        });
      });
      card.append(
        el('div', { cls: 'field check confirm-box' }, [consent, el('label', { text: 'I agree that my alert events are sent to the maker\'s managed alert service for email and push delivery.', attrs: { for: 'managed-consent' } })]),
        el('div', { cls: 'toolbar' }, btn), fb);
    } else {
      const out = el('button', { text: 'Opt out', attrs: { type: 'button' } });
      const pair = el('button', { text: 'Get pairing data', attrs: { type: 'button' } });
      out.addEventListener('click', async () => {
        const ok = await confirmDialog('Opt out of email and push alerts?', 'Email and push destinations are revoked at once and their queued alerts are withdrawn. Discord is not affected.', 'Opt out');
        if (ok) alertAction('managed', { consent: false }, out, fb, 'Opted out. Email and push destinations were revoked.', 'Opting out…');
      });
      pair.addEventListener('click', async () => {
        const r = await alertAction('pairing', {}, pair, fb, 'Pairing data received.', 'Asking the managed service…');
        if (r.ok) { S.pairingReply = r.result; renderPairing(); }
      });
      card.append(el('div', { cls: 'toolbar' }, [pair, out]), fb, el('div', { attrs: { id: 'pairing-reply' } }));
    }
    return card;
  }

  // The managed service's pairing reply is shown as plain text, whatever its members.
  function renderPairing() {
    const host = $('pairing-reply');
    if (!host) return;
    clear(host);
    const reply = S.pairingReply;
    if (!isObj(reply)) return;
    const dl = el('dl', { cls: 'facts' });
    for (const [k, v] of Object.entries(reply)) dl.append(el('dt', { text: k }), el('dd', { cls: typeof v === 'object' && v !== null ? 'pre' : '', text: typeof v === 'object' && v !== null ? JSON.stringify(v, null, 2) : txt(v) }));
    host.append(el('h4', { text: 'Pairing data' }), dl);
  }

  function quietBadge(quiet) {
    if (!quiet || quiet.enabled !== true) return 'quiet hours: not set';
    return 'quiet hours: ' + str(quiet.start) + ' to ' + str(quiet.end) + ' (' + str(quiet.timezone) + ')';
  }

  // One table of the Discord rules with one Save: only the rows the owner
  // changed are sent, one rule action each.
  let ruleSeq = 0;
  function rulesCard(a, events) {
    const card = el('section', { cls: 'card', attrs: { 'aria-labelledby': 'alerts-rules-title' } }, [
      el('h3', { text: 'Discord alert rules', attrs: { id: 'alerts-rules-title' } }),
      el('p', { cls: 'hint', text: 'Choose which alerts go to Discord, the least time between two alerts of a kind (60 to 86,400 seconds), and quiet hours during which alerts wait.' }),
    ]);
    const rules = arr(a.rules);
    const browserZone = (() => { try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch (e) { return 'UTC'; } })();
    const rows = [];
    const tbody = el('tbody');
    for (const [code, meta] of Object.entries(events)) {
      ruleSeq += 1;
      const id = 'rule-' + ruleSeq;
      const title = str(meta && meta.title) || code;
      const rule = rules.find((r) => r.code === code && r.channel === 'discord') || null;
      const quiet = rule && isObj(rule.quiet) ? rule.quiet : null;
      const enabled = el('input', { attrs: { type: 'checkbox', id: id + '-on', 'aria-label': 'Send "' + title + '" to Discord' }, props: { checked: Boolean(rule && rule.enabled === 1) } });
      const cooldown = el('input', { cls: 'cooldown', attrs: { type: 'text', id: id + '-cool', inputmode: 'numeric', autocomplete: 'off', 'aria-label': 'Least time between "' + title + '" alerts, in seconds', 'aria-describedby': id + '-err' }, props: { value: String(rule && typeof rule.cooldown === 'number' ? rule.cooldown : 300) } });
      const qOn = el('input', { attrs: { type: 'checkbox', id: id + '-qon' }, props: { checked: Boolean(quiet && quiet.enabled === true) } });
      const qStart = el('input', { attrs: { type: 'time', id: id + '-qs' }, props: { value: quiet && quiet.start ? str(quiet.start) : '22:00' } });
      const qEnd = el('input', { attrs: { type: 'time', id: id + '-qe' }, props: { value: quiet && quiet.end ? str(quiet.end) : '07:00' } });
      const qZone = el('input', { attrs: { type: 'text', id: id + '-qz', autocomplete: 'off', spellcheck: 'false', maxlength: '80' }, props: { value: quiet && quiet.timezone ? str(quiet.timezone) : browserZone } });
      const error = el('p', { cls: 'field-error', attrs: { id: id + '-err' } });
      const sev = str(meta && meta.severity);
      const row = { code, title, enabled, cooldown, qOn, qStart, qEnd, qZone, error };
      row.snapshot = () => JSON.stringify([enabled.checked, cooldown.value.trim(), qOn.checked, qStart.value, qEnd.value, qZone.value.trim()]);
      row.initial = row.snapshot();
      rows.push(row);
      tbody.append(el('tr', { cls: 'rule-row' }, [
        el('td', { cls: 'cell-name' }, [
          el('strong', { text: title }),
          el('div', { cls: 'badges' }, [
            el('span', { cls: 'badge ' + (sev === 'critical' ? 'danger' : sev === 'warning' ? 'warn' : 'accent'), text: 'severity: ' + (sev || 'info') }),
            meta && meta.source ? el('span', { cls: 'badge', text: 'source: ' + str(meta.source) }) : null,
            el('span', { cls: 'badge', text: rule ? 'saved rule: revision ' + txt(rule.revision) : 'saved rule: not set' }),
            el('span', { cls: 'badge', text: quietBadge(quiet) }),
          ]),
        ]),
        el('td', null, el('div', { cls: 'field check' }, [enabled, el('label', { text: 'Send', attrs: { for: id + '-on' } })])),
        el('td', null, [cooldown, error]),
        el('td', null, el('details', { cls: 'more' }, [el('summary', { text: quiet && quiet.enabled === true ? str(quiet.start) + ' to ' + str(quiet.end) : 'Set quiet hours' }), el('fieldset', null, [
          el('legend', { text: 'Quiet hours of "' + title + '"' }),
          el('div', { cls: 'field check' }, [qOn, el('label', { text: 'Hold alerts during quiet hours', attrs: { for: id + '-qon' } })]),
          el('div', { cls: 'field-row' }, [
            el('div', { cls: 'field' }, [el('label', { text: 'From', attrs: { for: id + '-qs' } }), qStart]),
            el('div', { cls: 'field' }, [el('label', { text: 'Until', attrs: { for: id + '-qe' } }), qEnd]),
          ]),
          el('div', { cls: 'field' }, [el('label', { text: 'Time zone', attrs: { for: id + '-qz' } }), qZone]),
        ])])),
      ]));
    }
    const save = el('button', { cls: 'primary', text: 'Save rules', attrs: { type: 'submit' } });
    const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
    const form = el('form', { attrs: { novalidate: true, 'aria-labelledby': 'alerts-rules-title' } }, [
      tableWrap('Discord alert rules', [el('table', null, [
        el('thead', null, el('tr', null, ['Alert', 'Discord', 'Least time between alerts (s)', 'Quiet hours'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ])]),
      el('div', { cls: 'toolbar' }, save),
      fb,
    ]);
    form.addEventListener('submit', (ev) => { ev.preventDefault(); saveRules(rows, save, fb); });
    card.append(form);
    const other = rules.filter((r) => r.channel !== 'discord');
    if (other.length) {
      const ul = el('ul');
      for (const r of other) {
        const title = isObj(events[r.code]) ? str(events[r.code].title) : str(r.code);
        ul.append(el('li', { text: title + ' · ' + str(r.channel) + ' · ' + (r.enabled === 1 ? 'on' : 'off') + ' · at most every ' + fmtCount(r.cooldown) + ' s' }));
      }
      card.append(el('h4', { text: 'Email and push rules (from your account)' }), ul);
    }
    return card;
  }

  async function saveRules(rows, button, fb) {
    let first = null;
    for (const row of rows) {
      row.error.textContent = '';
      row.cooldown.removeAttribute('aria-invalid');
      const cd = normalizedNumber(row.cooldown.value);
      if (cd.error || !/^\d+$/.test(cd.text) || Number(cd.text) < 60 || Number(cd.text) > 86400) {
        row.error.textContent = cd.error === 'comma' ? DECIMAL_COMMA : 'Enter a whole number of seconds from 60 to 86,400.';
        row.cooldown.setAttribute('aria-invalid', 'true');
        if (!first) first = row.cooldown;
      }
    }
    if (first) {
      setFeedback(fb, 'error', el('p', { text: 'Check the marked fields.' }));
      first.focus();
      return;
    }
    const changed = rows.filter((row) => row.snapshot() !== row.initial);
    if (changed.length === 0) { showOk(fb, 'Nothing changed.'); return; }
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    showBusy(fb, 'Saving the rules…');
    let latest = null;
    let saved = 0;
    try {
      for (const row of changed) {
        const data = {
          code: row.code,
          channel: 'discord',
          enabled: row.enabled.checked,
          cooldown: Number(normalizedNumber(row.cooldown.value).text),
          quiet: { timezone: row.qZone.value.trim() || 'UTC', start: row.qStart.value.slice(0, 5), end: row.qEnd.value.slice(0, 5), enabled: row.qOn.checked },
        };
        try {
          latest = await post('/api/alerts/rule', data);
        } catch (err) {
          const code = codeOf(err);
          setFeedback(fb, 'error', [
            el('p', { text: (saved ? 'Saved ' + fmtCount(saved) + ' of ' + fmtCount(changed.length) + ' changed rules. ' : '') + '"' + row.title + '": ' + sentence(code) }),
            supportDetails(code),
          ]);
          if (code === 'network_unreachable' || code === 'origin_or_session_forbidden' || code === 'application_shutting_down') showConnectionProblem(code);
          row.cooldown.focus();
          return;
        }
        saved += 1;
        row.initial = row.snapshot();
      }
    } finally {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      if (isObj(latest) && saved === changed.length) {
        S.view.alerts = latest;
        renderAlerts();
        showOk($('alerts-feedback'), saved === 1 ? '1 rule saved.' : fmtCount(saved) + ' rules saved.');
        $('alerts-feedback').focus();
      }
    }
  }

  function recentCard(a, events) {
    const card = el('section', { cls: 'card', attrs: { 'aria-labelledby': 'alerts-recent-title' } }, [
      el('h3', { text: 'Recent deliveries', attrs: { id: 'alerts-recent-title' } }),
    ]);
    const recent = arr(a.recent);
    if (recent.length === 0) { card.append(el('p', { cls: 'empty', text: 'No alert sent yet.' })); return card; }
    const masks = new Map(arr(a.destinations).map((d) => [str(d.id), str(d.mask)]));
    const tbody = el('tbody');
    for (const r of recent) {
      const title = r.code === 'test_notification' ? 'Channel test' : isObj(events[r.code]) ? str(events[r.code].title) : str(r.code);
      const bad = r.state === 'permanent_failure' || r.state === 'unknown';
      tbody.append(el('tr', null, [
        el('td', { text: fmtUnix(r.created_at) }),
        el('td', { text: title }),
        el('td', { text: r.rig_id ? '#' + str(r.rig_id) : '—' }),
        el('td', { cls: 'cell-name', text: masks.get(str(r.destination_id)) || '—' }),
        el('td', null, [el('span', { cls: 'badge ' + (r.state === 'provider_accepted' ? 'ok' : bad ? 'danger' : ''), text: DELIVERY_STATES[r.state] || txt(r.state) })]),
        el('td', { cls: 'num', text: fmtCount(r.attempts) }),
        el('td', null, r.last_code ? el('code', { text: str(r.last_code) }) : '—'),
      ]));
    }
    card.append(tableWrap('Recent deliveries', [
      el('table', null, [
        el('thead', null, el('tr', null, ['Time', 'Alert', 'Rig', 'Destination', 'State', 'Attempts', 'Last code'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]));
    return card;
  }

