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
    unresolved_price_write: 'An earlier price write to this rig could not be confirmed: the marketplace may or may not have taken the new price. This program will not change this rig\'s price any more. Check the listing\'s price on the marketplace\'s own site and set it there if needed.',
    listing_identity_changed_refresh_required: 'The listing\'s name or algorithm changed on the marketplace. Refresh your rigs first.',
    // The page names the one cause where its view tells (pricing.js, heldText).
    booking_or_prior_write_unresolved: 'The price is not changed now, for one of two reasons. The listing may be rented: preview again once the rental has ended (Rentals lists the current ones). Or an earlier price write to it could not be confirmed: check its price on the marketplace\'s own site and set it there if needed, as this program will not change it any more.',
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
    price_write_uncertain_no_retry: 'The price write could not be confirmed: the marketplace may or may not have taken the new price. This program will not retry it and will not change this rig\'s price any more. Check the listing\'s price on the marketplace\'s own site and set it there if needed.',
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

  // The history's detail code of a write left unconfirmed (and not retried).
  const UNCONFIRMED_WRITE = 'readback_or_send_uncertain';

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
    historyQueued: null,  // a quiet history read not started yet
    historyRead: null,    // the last quiet history read
    refusedWrites: [],    // [{rig_id, currency, at}] from refusals naming an open write
    shownPreviewToken: null,
    candidates: [],       // miner candidates from inspect and discover
    discovery: null,
    pairingReply: null,
    series: new Map(),    // rig|currency -> [{t, price, kind}]
    viewListed: new Map(),  // rig|currency -> the listed price text of the last view
    ticker: 0,
  };

