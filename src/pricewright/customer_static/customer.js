// Orbisk Vantrel dashboard script.
//
// Talks only to this program's own loopback API: GET /api/bootstrap for the
// session token and the dashboard view, POST /api/... with that token in
// "X-Vantrel-CSRF" and a JSON body. The token lives in this script's memory
// only. Every text that comes from outside (listings, miners, alert replies,
// server messages) is put into the page as text nodes or DOM attributes,
// never parsed as HTML.
'use strict';

(function () {
  // ---------------------------------------------------------------- constants

  const CURRENCIES = ['BCH', 'BTC', 'DOGE', 'ETH', 'LTC'];
  const AMOUNTS = [
    'power_watts', 'electricity_usd_kwh', 'fixed_cost_usd_day', 'minimum_net_usd_day',
    'fee_percent', 'premium_percent', 'min_native_price', 'max_native_price',
  ];
  const AMOUNT_LABELS = {
    power_watts: 'Power draw',
    electricity_usd_kwh: 'Electricity price',
    fixed_cost_usd_day: 'Fixed cost',
    minimum_net_usd_day: 'Minimum net',
    fee_percent: 'Marketplace fee',
    premium_percent: 'Premium',
    min_native_price: 'Lowest price',
    max_native_price: 'Highest price',
  };
  const UNIT_LABELS = { hash: 'H', kh: 'KH', mh: 'MH', gh: 'GH', th: 'TH', ph: 'PH', eh: 'EH' };
  const PANELS = ['rigs', 'pricing', 'market', 'rentals', 'history', 'devices', 'alerts', 'settings'];

  // Short sentences for the refusal codes the program answers with.
  const SENTENCES = {
    // this page and the connection
    network_unreachable: 'The program did not answer. It may have been closed, or it is still starting.',
    bootstrap_unavailable: 'The dashboard could not load its data from the program.',
    page_error: 'Something went wrong in this page. Reload the page and try again.',
    // dashboard server
    origin_forbidden: 'This page must be opened at the address the program gave (http://127.0.0.1 with its port). Open the dashboard again at that address.',
    origin_or_session_forbidden: 'The program did not accept this page\'s session. Reload the page, or open the dashboard again at the address the program gave.',
    not_found: 'The program does not know this address.',
    route_not_found: 'The program does not know this action.',
    field_invalid: 'A field is missing or too long.',
    revision_invalid: 'The policy revision sent with the request is not a whole number.',
    request_size_invalid: 'The request was too large.',
    request_invalid: 'The request was not understood.',
    request_failed: 'The program refused the request.',
    service_unavailable: 'The program hit an internal problem and could not finish this request. Try again in a moment.',
    application_shutting_down: 'The program is shutting down and accepts no more changes.',
    // credentials and marketplace
    mrr_credentials_required: 'Save your marketplace API credentials first (Settings).',
    duplicate_provider_listing: 'The marketplace listed the same rig twice; the rig list was left as it was. Try again later.',
    provider_list_invalid: 'The marketplace sent a list the program could not read.',
    provider_list_incomplete: 'The marketplace sent an incomplete list. Try again.',
    provider_rig_identity_invalid: 'One of your listings has an unusable id or name on the marketplace.',
    provider_membership_changed: 'Your set of listings changed on the marketplace. Refresh your rigs first.',
    provider_listing_changed: 'The listing changed on the marketplace while it was being read. Try again.',
    provider_throttled: 'The marketplace request budget is used up for now. Wait a minute and try again.',
    provider_unavailable: 'The marketplace did not answer properly. Try again later.',
    provider_body_limit: 'The marketplace sent an answer that was too large.',
    provider_schema_invalid: 'The marketplace sent an answer the program could not read.',
    provider_rejected: 'The marketplace refused the request. Check that your API key has the needed permissions.',
    customer_endpoint_forbidden: 'The program refused to call a marketplace address that is not on its list.',
    invalid_schema: 'The marketplace pricing data was not in the expected form.',
    usd_quote_unavailable: 'No reliable BTC/USD price was available. Try again later.',
    provider_amount_invalid: 'The marketplace sent an amount the program could not read.',
    currency_conversion_unavailable: 'The marketplace gave no usable conversion rate for this currency.',
    nonfinite_json: 'The marketplace sent a number the program cannot use.',
    duplicate_json_key: 'The marketplace sent an ambiguous answer.',
    // rigs, policies, appearance
    rig_not_discovered: 'This rig was not in the last refresh. Refresh your rigs first.',
    automatic_pricing_confirmation_required: 'Tick the confirmation to allow automatic pricing.',
    policy_fields_invalid: 'The policy is incomplete or holds an unknown field.',
    price_range_invalid: 'The lowest price must not be above the highest price.',
    electricity_or_fixed_cost_required: 'With a power draw above 0, enter an electricity price or a fixed cost.',
    currency_not_enabled_on_listing: 'This currency is not enabled on the listing.',
    policy_identity_invalid: 'The rig id or the policy revision is not valid.',
    policy_revision_changed: 'The stored policy changed since this page loaded it (for example by a stop of automatic pricing). The form now shows the stored policy; check it and save again.',
    appearance_invalid: 'That layout or density is not available.',
    // preview and apply
    rig_policy_required: 'Save a pricing policy for this rig and currency first (and refresh your rigs if needed).',
    unresolved_price_write: 'An earlier price write to this rig could not be confirmed: the marketplace may or may not have taken the new price. The program will not write to this rig again until a read-back shows that price. Check the listing\'s price on the marketplace.',
    listing_identity_changed_refresh_required: 'The listing\'s name or algorithm changed on the marketplace. Refresh your rigs first.',
    booking_or_prior_write_unresolved: 'The listing is rented right now, or an earlier write is unresolved; its price is not changed meanwhile.',
    configured_max_below_protected_floor: 'Your highest price is below the protected minimum for this rig. Raise the highest price in the policy.',
    local_price_safety_veto: 'The proposed price failed the program\'s local safety check and was not offered.',
    local_cost_floor_veto: 'The proposed price would be below your cost floor and was not offered.',
    premium_session_required: 'The pricing advisor session was not available. Try the preview again.',
    premium_context_invalid: 'The pricing advisor did not accept the market data for this rig.',
    premium_policy_invalid: 'The pricing advisor did not accept this policy.',
    premium_response_invalid: 'The pricing advisor sent an answer that failed verification.',
    premium_recommendation_required: 'The advisor\'s recommendation was already used or is gone. Preview again.',
    premium_session_expired: 'The pricing advisor session expired. Preview again.',
    premium_payload_invalid: 'The advisor\'s price item did not match. Preview again.',
    preview_expired: 'This preview has expired or was replaced. Preview again.',
    approval_required_or_changed: 'The price change needs your confirmation, or the policy changed since the preview. Preview again.',
    provider_context_changed: 'The market or the listing changed since the preview. Preview again.',
    permit_or_payload_invalid: 'The execution permit expired or did not match. Preview again.',
    price_write_uncertain_no_retry: 'The price write could not be confirmed: the marketplace may or may not have taken the new price. The program will not retry it and will not write to this rig again until a read-back shows that price. Check the listing\'s price on the marketplace.',
    customer_provider_required: 'The marketplace client cannot write prices.',
    // market, automation
    rig_market_unavailable: 'No market view for this rig: it is not in the last refresh, is held from pricing, or does not offer this currency.',
    automatic_policy_required: 'No policy allows automatic pricing. Save a policy with automatic pricing allowed (and confirmed) first.',
    automatic_pricing_stopped: 'Automatic pricing was stopped before the write.',
    // local miners
    local_mapping_unavailable: 'Local miner support is unavailable in this session.',
    local_device_action_invalid: 'The program does not know this device action.',
    local_connection_consent_required: 'Tick the box to allow contacting this device.',
    local_discovery_consent_required: 'Tick the box to allow probing this subnet.',
    miner_adapter_invalid: 'Choose a miner interface.',
    local_device_operation_busy: 'Another device operation is running. Try again in a moment.',
    discovery_requires_private_subnet_slash28_or_smaller: 'Enter a private subnet of at most 16 addresses, such as 192.168.1.0/28.',
    explicit_owned_listing_selection_required: 'Choose one of your listings from a recent refresh and tick the confirmation.',
    candidate_stale_inspect_again: 'This reading is older than a minute. Inspect the miner again.',
    stable_reported_identity_required: 'This miner reports no stable identity or model, so it cannot be paired.',
    miner_identity_changed: 'The miner now reports a different identity.',
    miner_already_paired_unpair_first: 'This miner is already paired. Unpair it first.',
    endpoint_already_paired_unpair_first: 'Another paired miner uses this address. Unpair it first.',
    local_device_limit_reached: 'The limit of 128 paired miners is reached.',
    local_mapping_save_failed: 'The paired-miner file could not be saved; nothing changed.',
    local_mapping_file_invalid: 'The paired-miner file is damaged.',
    local_device_monitor_stopping: 'Local miner monitoring is stopping.',
    paired_device_not_found: 'That paired miner no longer exists.',
    explicit_unpair_confirmation_required: 'Confirm the unpairing first.',
    mrr_listing_refresh_required: 'Refresh your rigs first: pairing needs a rig list from the last five minutes.',
    miner_version_changed_repair_required: 'The miner\'s firmware or versions changed. Unpair it and pair it again.',
    miner_unreachable_or_timeout: 'The miner did not answer.',
    miner_response_timeout: 'The miner did not answer in time.',
    local_private_ipv4_required: 'Enter a private IPv4 address of your local network.',
    local_host_invalid: 'That address or host name is not valid.',
    local_host_unresolved: 'That host name could not be found on your network.',
    local_host_ambiguous: 'That host name points to more than one address.',
    local_dns_timeout: 'Looking up that host name took too long.',
    local_dns_busy: 'Too many host name look-ups are running. Try again in a moment.',
    host_address_required: 'Enter an address.',
    miner_host_or_command_not_permitted: 'The miner refused this read.',
    miner_command_unavailable_or_denied: 'The miner\'s API refused the read. Its API must allow this computer.',
    miner_response_invalid: 'The miner sent an answer the program could not read.',
    miner_json_invalid: 'The miner sent an answer the program could not read.',
    miner_response_too_large: 'The miner sent too much data.',
    nano_read_access_requires_device_authorization: 'The Nano 3S requires authorization for its status page; the program reads only open status pages.',
    nano_info_unavailable_no_redirect_or_fallback: 'The Nano 3S status page was not available.',
    reported_model_is_not_nano3s: 'The device does not report itself as a Nano 3S.',
    stale_refresh_required: 'No fresh reading yet.',
    listing_unavailable: 'The paired listing is not among your listings of a recent refresh.',
    // alerts
    alert_local_state_unavailable: 'Alerts are unavailable in this session.',
    alert_service_stopping: 'Alerts are stopping with the program.',
    alert_explicit_consent_required: 'Tick the consent box first.',
    alert_discord_webhook_invalid: 'That is not a Discord webhook address (https://discord.com/api/webhooks/…).',
    alert_destination_capacity: 'A Discord webhook is already registered. Revoke it before adding another.',
    alert_rule_invalid: 'The rule is not valid: the pause between alerts must be 60 to 86400 seconds.',
    alert_managed_rules_use_account: 'Email and push rules are set in your account.',
    alert_data_invalid: 'The alert request was not complete.',
    alert_destination_not_found: 'That destination no longer exists.',
    alert_managed_consent_use_account: 'Email and push destinations are managed in your account.',
    alert_destination_confirmation_required: 'This destination is not confirmed.',
    alert_test_rate_limited: 'Too many tests this hour. Try again later.',
    alert_test_arrival_not_ready: 'The test has not been accepted by Discord yet. Wait a moment, check Discord, then confirm.',
    alert_managed_opt_in_required: 'Opt in to email and push alerts first.',
    alert_action_invalid: 'The program does not know this alert action.',
    alert_quiet_hours_invalid: 'Quiet hours need a start and an end time (HH:MM).',
    alert_quiet_hours_equal: 'Quiet hours cannot start and end at the same time.',
    alert_timezone_invalid: 'The time zone name is too long.',
    alert_timezone_unavailable: 'That time zone is not known.',
    alert_clock_rollback: 'The computer\'s clock moved back; try again shortly.',
    alert_managed_unavailable: 'The managed alert service is not reachable right now.',
    alert_managed_state_invalid: 'The managed alert service sent an unexpected answer.',
    alert_session_invalid: 'The managed alert session is not valid. Try again later.',
    alert_request_invalid: 'The managed alert service did not accept the request.',
  };

  const DETAIL_SENTENCES = {
    saved_automation_paused: 'Policy saved',
    normalized_price_readback_verified: 'Price written and verified by read-back',
    reconciled_exact_provider_readback: 'Earlier unconfirmed write now confirmed by read-back',
    readback_or_send_uncertain: 'Price write uncertain, not retried',
    send_not_confirmed: 'Price write started, not yet confirmed',
  };

  // The advisor's reason labels.
  const ADVISOR_REASONS = {
    cohort_median: 'Set from the middle price of comparable listings',
    protected_floor: 'Held at your protected minimum price',
    below_protected_floor: 'The market price is below your protected minimum',
    protected_floor_block: 'Blocked by your protected minimum price',
    floor_block: 'Blocked by a price floor',
  };

  // The miner monitor's spread of reading times.
  const JITTER_SENTENCES = {
    '0..5; queued devices may become stale': 'up to 5 s later to spread the readings; a miner that waits its turn may show a stale reading for a while',
  };

  const DEVICE_STATUS = {
    fresh: 'Fresh reading',
    stale_refresh_required: 'No fresh reading',
    listing_unavailable: 'Listing not current',
  };

  const DELIVERY_STATES = {
    pending: 'Queued',
    leased: 'Sending',
    provider_accepted: 'Accepted by the provider',
    managed_queued: 'Queued at the managed service',
    unknown: 'Outcome unknown',
    permanent_failure: 'Failed',
    revoked: 'Withdrawn',
  };

  const DECISIONS = {
    hold: 'Keep the current price',
    insufficient_data: 'Not enough market data',
    unavailable: 'Advisor unavailable',
  };

  // ---------------------------------------------------------------- state

  const S = {
    token: null,          // CSRF token of this program run (memory only)
    view: null,           // last dashboard view
    panel: 'rigs',
    rig: '',              // selected rig id (pricing and market)
    currency: '',         // selected currency
    filledPolicyKey: '',  // rig|currency|revision the policy form shows
    preview: null,        // last preview answer
    receipt: null,
    market: null,
    rentals: null,
    rentalsHistory: false,
    history: null,
    historyAsked: false,
    historyRig: '',
    shownPreviewToken: null,
    candidates: [],       // miner candidates from inspect and discover
    discovery: null,
    pairingReply: null,
    series: new Map(),    // rig|currency -> [{t, price, kind}]
    viewListed: new Map(),  // rig|currency -> the listed price text of the last view
    ticker: 0,
  };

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

  // ---------------------------------------------------------------- chart helpers

  // Charts are drawn at about the width they get, so their labels keep a readable size.
  function chartWidth() {
    const w = document.documentElement.clientWidth || 720;
    return Math.max(300, Math.min(720, w - 80));
  }

  let resizeTimer = 0;
  function onResize() {
    window.clearTimeout(resizeTimer);
    resizeTimer = window.setTimeout(() => {
      if (!S.view) return;
      renderPriceChart();
      renderMarket();
      renderRentals();
    }, 200);
  }

  // Legend entries drawn with the very shapes and classes of their series.
  function chartLegend(entries) {
    const shapes = {
      listed: () => [sv('line', { class: 'line', x1: 1, x2: 23, y1: 7, y2: 7 }), sv('circle', { class: 'dot', cx: 12, cy: 7, r: 3.5 })],
      verified: () => [sv('circle', { class: 'dot', cx: 12, cy: 7, r: 5 })],
      proposed: () => [sv('circle', { class: 'dot alt', cx: 12, cy: 7, r: 3.5 })],
      marker: () => [sv('line', { class: 'marker', x1: 12, x2: 12, y1: 0, y2: 14 })],
      'marker-bad': () => [sv('line', { class: 'marker bad', x1: 12, x2: 12, y1: 0, y2: 14 })],
      bar: () => [sv('rect', { class: 'bar', x: 6, y: 2, width: 12, height: 10 })],
      'bar-rented': () => [sv('rect', { class: 'bar rented', x: 6, y: 2, width: 12, height: 10 })],
      'bar-own': () => [sv('rect', { class: 'bar own', x: 6, y: 2, width: 12, height: 10 })],
      ownline: () => [sv('line', { class: 'ownline', x1: 1, x2: 23, y1: 7, y2: 7 })],
    };
    return el('ul', { cls: 'chart-legend' }, entries.map(([kind, text]) => el('li', null, [
      sv('svg', { viewBox: '0 0 24 14', width: 24, height: 14, 'aria-hidden': 'true', focusable: 'false' }, shapes[kind]()),
      text,
    ])));
  }

  // Axis ticks in steps of 1, 2 or 5 times a power of ten, about four of
  // them, spanning lo..hi, with the fewest decimals that tell them apart.
  function niceTicks(lo, hi) {
    if (!(hi > lo)) {
      const pad = Math.abs(hi) * 0.1 || 1;
      lo -= pad;
      hi += pad;
    }
    const raw = (hi - lo) / 4;
    const power = Math.floor(Math.log10(raw));
    const base = Math.pow(10, power);
    const mantissa = [1, 2, 5, 10].find((m) => m * base >= raw * (1 - 1e-9)) || 10;
    const stepExp = mantissa === 10 ? power + 1 : power;
    const unit = mantissa === 10 ? 1 : mantissa;
    // Work in whole multiples of 10^stepExp so labels carry no rounding noise.
    const scale = Math.pow(10, stepExp);
    const first = Math.floor(lo / (unit * scale) + 1e-9) * unit;
    const last = Math.ceil(hi / (unit * scale) - 1e-9) * unit;
    const values = [];
    for (let k = first; k <= last + 1e-9; k += unit) values.push(stepExp < 0 ? k / Math.pow(10, -stepExp) : k * scale);
    if (values.length < 2) values.push(values[0] + unit * scale);
    return { values, decimals: Math.max(0, -stepExp) };
  }

  // ---------------------------------------------------------------- feedback

  class Refusal extends Error {
    constructor(code, status) {
      super(code);
      this.code = code;
      this.status = status;
    }
  }

  function sentence(code) {
    if (Object.prototype.hasOwnProperty.call(SENTENCES, code)) return SENTENCES[code];
    let m = /^([a-z_]+)_precision_invalid$/.exec(code);
    if (m && AMOUNT_LABELS[m[1]]) return AMOUNT_LABELS[m[1]] + ' has more than 12 decimal places.';
    m = /^([a-z_]+)_invalid$/.exec(code);
    if (m && AMOUNT_LABELS[m[1]]) return AMOUNT_LABELS[m[1]] + ' is not a number in its allowed range.';
    if (/^[a-z][a-z0-9_]*$/.test(code)) return 'The program refused this request.';
    // Some refusals arrive as short sentences (credential and catalogue checks).
    const s = code.charAt(0).toUpperCase() + code.slice(1);
    return /[.!?]$/.test(s) ? s : s + '.';
  }

  function supportDetails(code) {
    return el('details', null, [
      el('summary', { text: 'Details for support' }),
      el('p', null, ['Code: ', el('code', { text: code })]),
    ]);
  }

  // A known code as its sentence, any code under "Details for support".
  function explained(map, code, unknownText) {
    const c = str(code);
    const known = Object.prototype.hasOwnProperty.call(map, c);
    return [el('span', { text: known ? map[c] : unknownText }), c ? el('details', { cls: 'support' }, [
      el('summary', { text: 'Details for support' }),
      el('p', null, ['Code: ', el('code', { text: c })]),
    ]) : null];
  }

  function setFeedback(node, kind, children) {
    if (!node) return;
    clear(node);
    node.className = 'feedback' + (kind ? ' ' + kind : '');
    if (children) append(node, children);
  }

  function showOk(node, text) { setFeedback(node, 'ok', el('p', { text })); }
  function showBusy(node, text) { setFeedback(node, 'busy', el('p', { text: text || 'Working…' })); }
  function showWarn(node, text) { setFeedback(node, 'warn', el('p', { text })); }

  function codeOf(err) { return err instanceof Refusal ? err.code : 'page_error'; }

  function showRefusal(node, err) {
    const code = codeOf(err);
    setFeedback(node, 'error', [el('p', { text: sentence(code) }), supportDetails(code)]);
    if (code === 'network_unreachable' || code === 'origin_or_session_forbidden' || code === 'origin_forbidden' ||
        code === 'application_shutting_down') {
      showConnectionProblem(code);
    }
  }

  function showConnectionProblem(code) {
    $('connection-text').textContent = sentence(code);
    $('connection-banner').hidden = false;
  }

  // Runs one owner action: the button is busy meanwhile and the outcome is
  // shown in the feedback element next to it.
  async function act(button, feedback, fn, okText, busyText) {
    if (button) { button.disabled = true; button.setAttribute('aria-busy', 'true'); }
    showBusy(feedback, busyText);
    try {
      const result = await fn();
      if (okText) showOk(feedback, typeof okText === 'function' ? okText(result) : okText);
      else setFeedback(feedback, '', null);
      return { ok: true, result };
    } catch (err) {
      showRefusal(feedback, err);
      return { ok: false, error: err };
    } finally {
      if (button) { button.disabled = false; button.removeAttribute('aria-busy'); }
    }
  }

  // ---------------------------------------------------------------- API

  async function fetchBootstrap() {
    let res;
    try {
      res = await fetch('/api/bootstrap', { cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      throw new Refusal('network_unreachable', 0);
    }
    let body = null;
    try { body = await res.json(); } catch (e) { body = null; }
    if (res.status === 403) throw new Refusal('origin_forbidden', 403);
    if (!res.ok || !isObj(body) || typeof body.csrf !== 'string' || !isObj(body.view)) {
      throw new Refusal(isObj(body) && typeof body.error === 'string' ? body.error : 'bootstrap_unavailable', res.status);
    }
    S.token = body.csrf;
    return body.view;
  }

  async function reloadBootstrap() {
    const view = await fetchBootstrap();
    $('connection-banner').hidden = true;
    setView(view);
    return view;
  }

  async function post(path, data, retried) {
    let res;
    try {
      res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Vantrel-CSRF': S.token || '' },
        body: JSON.stringify(data),
        cache: 'no-store',
        credentials: 'same-origin',
      });
    } catch (e) {
      throw new Refusal('network_unreachable', 0);
    }
    let body = null;
    try { body = await res.json(); } catch (e) { body = null; }
    if (res.status === 403 && !retried) {
      // The program refuses before reading the body, so nothing was done:
      // fetch a fresh session (the program may have restarted) and try once more.
      await reloadBootstrap();
      return post(path, data, true);
    }
    if (res.ok && isObj(body) && body.ok === true) return body.result;
    let code = isObj(body) && typeof body.error === 'string' && body.error ? body.error : '';
    if (!code) code = res.status >= 500 ? 'service_unavailable' : 'request_failed';
    throw new Refusal(code, res.status);
  }

  // ---------------------------------------------------------------- confirm dialog

  function confirmDialog(title, text, okLabel) {
    const dialog = $('confirm-dialog');
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = okLabel;
    const opener = document.activeElement;
    return new Promise((resolve) => {
      const done = () => {
        dialog.removeEventListener('close', done);
        if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
        resolve(dialog.returnValue === 'ok');
      };
      dialog.returnValue = '';
      dialog.addEventListener('close', done);
      dialog.showModal();
      $('confirm-cancel').focus();
    });
  }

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
    if (v.unresolved_writes > 0) {
      callout.append(el('div', { cls: 'callout danger' }, [
        el('p', { text: (v.unresolved_writes === 1 ? 'One price write' : fmtCount(v.unresolved_writes) + ' price writes') +
          ' could not be confirmed: the marketplace may or may not have taken the new price. The program will not write to the affected rigs again until a read-back shows that price. Check their prices on the marketplace; History lists the writes.' }),
      ]));
    }

    const prefs = isObj(v.ui_preferences) ? v.ui_preferences : {};
    const layout = prefs.rig_layout === 'cards' ? 'cards' : 'list';
    const density = prefs.rig_density === 'compact' ? 'compact' : 'comfortable';
    $('rig-layout').value = layout;
    $('rig-density').value = density;

    const host = clear($('rigs-list'));
    host.className = 'rigs layout-' + layout + (density === 'compact' ? ' compact' : ' comfortable');
    const rigs = arr(v.rigs);
    if (rigs.length === 0) return;
    if (layout === 'cards') host.append(rigCards(rigs));
    else host.append(rigTable(rigs));
  }

  function rigBadges(rig) {
    const b = el('div', { cls: 'badges' });
    b.append(el('span', { cls: 'badge ' + (rig.online ? 'ok' : 'warn'), text: rig.online ? 'Online' : 'Offline' }));
    if (rig.rented) b.append(el('span', { cls: 'badge accent', text: 'Rented' }));
    if (rig.hold_reason) b.append(el('span', { cls: 'badge danger', text: 'Held from pricing' }));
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

  function rigTable(rigs) {
    const head = ['Rig', 'Algorithm', 'Capacity', 'Region', 'State', 'Listed prices', 'Policies', 'Actions'];
    const tbody = el('tbody');
    for (const rig of rigs) {
      const nameCell = el('td', { cls: 'cell-name' }, [
        el('strong', { text: str(rig.name) }),
        el('div', { cls: 'muted', text: '#' + str(rig.rig_id) }),
      ]);
      if (rig.hold_reason) nameCell.append(el('div', { cls: 'field-error', text: str(rig.hold_reason) }));
      tbody.append(el('tr', null, [
        nameCell,
        el('td', { text: str(rig.algorithm_display) || algoName(rig.algorithm) }),
        el('td', { text: capacity(rig) }),
        el('td', { text: str(rig.region) || '—' }),
        el('td', null, rigBadges(rig)),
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

  function rigCards(rigs) {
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
      grid.append(el('li', { cls: 'rig-card' }, [
        el('h3', { text: str(rig.name) }),
        el('span', { cls: 'rig-id', text: '#' + str(rig.rig_id) }),
        rigBadges(rig),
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
    else if (rig) note.append(str(rig.algorithm_display) + ' · prices per ' + unitLabel(rig.price_unit) + ' and day · listed: ' + listedPrices(rig));
    for (const id of ['min-unit', 'max-unit']) {
      $(id).textContent = S.currency ? S.currency + ' per ' + unitLabel(rig && rig.price_unit) + ' and day' : 'per unit and day';
    }
  }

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
      if (code === 'unresolved_price_write') refreshQuietly();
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

  // ---------------------------------------------------------------- history

  async function loadHistory(button) {
    const r = await act(button, $('history-feedback'), () => post('/api/history', {}), null, 'Loading the history…');
    if (r.ok) { S.history = arr(r.result); renderHistory(); renderPriceChart(); }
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

  // ---------------------------------------------------------------- local devices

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
      const checkCell = el('td', null, [el('div', { text: str(a.rental_delivery_check) || '—' })]);
      if (a.delivery_limit) checkCell.append(el('div', { cls: 'hint', text: str(a.delivery_limit) }));
      tbody.append(el('tr', null, [
        el('td', { cls: 'cell-name', text: '#' + rigId + (rig ? ' · ' + str(rig.name) : '') }),
        el('td', { cls: 'num', text: fmtCount(a.fresh_devices) + ' of ' + fmtCount(a.paired_devices) }),
        el('td', { cls: 'num', attrs: { title: a.hashrate_hs ? str(a.hashrate_hs) + ' H/s' : null }, text: a.hashrate_hs ? fmtHashrate(a.hashrate_hs) : '—' }),
        el('td', { text: [a.algorithm ? algoName(a.algorithm) : '', str(a.hashrate_window)].filter(Boolean).join(' · ') || '—' }),
        el('td', null, [
          el('span', { cls: 'badge ' + (complete ? 'ok' : 'warn'), text: complete ? 'Complete reading' : 'Incomplete or stale' }),
          el('div', { cls: 'hint', text: str(a.pricing_effect) }),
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
      fact('Reported rate', fmtHashrate(metrics.hashrate_hs) + (metrics.hashrate_window ? ' (' + str(metrics.hashrate_window) + ')' : ''));
    }
    if (metrics.temperature_c !== undefined) fact('Temperature', str(metrics.temperature_c) + ' °C');
    if (metrics.accepted_shares !== undefined) fact('Accepted shares', fmtCount(metrics.accepted_shares));
    if (metrics.rejected_shares !== undefined) fact('Rejected shares', fmtCount(metrics.rejected_shares));
    if (metrics.pool_status !== undefined) fact('Pool status', Array.isArray(metrics.pool_status) ? metrics.pool_status.map(str).join(', ') : txt(metrics.pool_status));
    if (metrics.reported_watts !== undefined) fact('Reported power', str(metrics.reported_watts) + ' W (device reported)');
  }

  function featureTable(rows) {
    const tbody = el('tbody');
    for (const r of arr(rows)) {
      tbody.append(el('tr', null, [
        el('td', { text: str(r.feature) }),
        el('td', { text: str(r.status) }),
        el('td', { text: r.value === null || r.value === undefined ? '—' : txt(r.value) }),
        el('td', { text: str(r.unit) }),
        el('td', { text: str(r.source) || '—' }),
        el('td', { cls: 'hint', text: str(r.required_access) }),
      ]));
    }
    return tableWrap('Feature table', [
      el('table', null, [
        el('thead', null, el('tr', null, ['Feature', 'Status', 'Value', 'Unit', 'Source', 'Access'].map((h) => el('th', { text: h, attrs: { scope: 'col' } })))),
        tbody,
      ]),
    ]);
  }

  function capabilityList(caps) {
    const dl = el('dl', { cls: 'facts' });
    if (isObj(caps)) for (const [k, v] of Object.entries(caps)) dl.append(el('dt', { text: k }), el('dd', { text: txt(v) }));
    return dl;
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
      el('details', { cls: 'more' }, [el('summary', { text: 'Features and status codes' }), featureTable(d.feature_table), capabilityList(d.capabilities),
        el('p', { cls: 'hint' }, ['Status code: ', el('code', { text: status })])]),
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
    if (c.permission) card.append(el('p', { cls: 'hint', text: str(c.permission) }));
    card.append(el('details', { cls: 'more' }, [el('summary', { text: 'Features and status codes' }), featureTable(c.feature_table), capabilityList(c.capabilities)]));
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
    if (a.last_error) {
      card.append(el('div', { cls: 'feedback warn' }, [el('p', { text: 'Last problem with the managed service: ' + sentence(str(a.last_error)) }), supportDetails(str(a.last_error))]));
    }
    const fb = el('div', { cls: 'feedback', attrs: { role: 'status', 'aria-live': 'polite' } });
    if (!a.managed_enabled) {
      const consent = el('input', { attrs: { type: 'checkbox', id: 'managed-consent' } });
      const btn = el('button', { cls: 'primary', text: 'Opt in', attrs: { type: 'button' } });
      btn.addEventListener('click', () => {
        if (!consent.checked) { setFeedback(fb, 'error', el('p', { text: SENTENCES.alert_explicit_consent_required })); consent.focus(); return; }
        alertAction('managed', { consent: true }, btn, fb, 'Opted in to email and push alerts.', 'Opting in…');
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

  // ---------------------------------------------------------------- credentials

  function renderCredentials() {
    const node = clear($('credentials-state'));
    node.append(el('span', { cls: 'badge ' + (S.view.credential_configured ? 'ok' : 'warn'),
      text: S.view.credential_configured ? 'Credentials are saved' : 'No credentials saved yet' }));
  }

  async function saveCredentials(ev) {
    ev.preventDefault();
    const fb = $('credentials-feedback');
    const key = $('api-key');
    const secret = $('api-secret');
    if (!key.value.trim() || !secret.value.trim()) {
      setFeedback(fb, 'error', el('p', { text: 'Enter both the API key and the API secret.' }));
      (key.value.trim() ? secret : key).focus();
      return;
    }
    const btn = ev.submitter || $('credentials-form').querySelector('button');
    const r = await act(btn, fb, () => post('/api/credentials', { api_key: key.value, api_secret: secret.value }), null, 'Saving the credentials…');
    if (r.ok) {
      key.value = '';
      secret.value = '';
      S.preview = null;
      S.market = null;
      if (isObj(r.result)) setView(r.result);
      showOk($('credentials-feedback'), 'Credentials saved. Refresh your rigs to load the listings of this account.');
    }
  }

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
