// The dashboard page in headless Debian chromium against the real server and
// the real service (tests/helpers/dashboard_host: every peer is a loopback
// fake). One host and one browser for the whole file; the cases run in order
// and build on each other, as an owner would: credentials, rigs, policy,
// preview, apply, history, automation, market and rentals, local miners, then
// the refusals, a write that cannot be confirmed, and narrow screens. The
// tests steer the host's fakes through its stdin (steer below).
//
//   node --test tests/browser/
//   PW_DASHBOARD_HOST=<program>  the host (default build/test/tests/helpers/dashboard_host)
//   PW_STATIC=<folder>           the static folder it serves (default: the one
//                                the host's build assembled, <build>/customer_static)
//   PW_SCREENSHOTS=<folder>      where screenshots go (default build/browser-screens)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(HERE, '..', '..');
const HOST = process.env.PW_DASHBOARD_HOST || join(REPO, 'build/test/tests/helpers/dashboard_host');
// The build joins customer.js from its parts into this folder (cmake/dashboard_static.cmake).
const STATIC = process.env.PW_STATIC || resolve(dirname(HOST), '..', '..', 'customer_static');
const SCREENS = process.env.PW_SCREENSHOTS || join(REPO, 'build/browser-screens');
const CHROMIUM = process.env.PW_CHROMIUM || '/usr/bin/chromium';
// Generous: the service runs under the sanitizers, on a loaded machine.
const WAIT = 45000;

// What the host's fakes hold (tests/helpers/dashboard_host.cpp).
const KEY = 'KEY0123456789abcdef';
const SECRET = 'SECRET0123456789abcdef';
const LISTING_NAME = `Rig <b>Alpha</b><img src="/x-name" onerror="window.pwned='name'">`;
const MINER_MODEL = `S21 <img src="/x-model" onerror="window.pwned='model'">`;

let host;
let hostLines;
let work;
let baseUrl;
let browser;
let context;
let page;
// Everything the browser reported that a test did not provoke on purpose.
const problems = [];
// Requests whose host was not 127.0.0.1 (aborted).
const foreign = [];
// While above zero, chromium's "Failed to load resource" lines for refused
// requests are expected (a test provokes them).
let provoked = 0;
const provokedLines = [];

function watch(p, name) {
  p.on('console', (msg) => {
    const text = msg.text();
    if (msg.type() !== 'error' && msg.type() !== 'warning' && !/Content.Security.Policy/i.test(text)) return;
    if (provoked > 0 && msg.type() === 'error' && /^Failed to load resource: the server responded with a status of 4\d\d/.test(text)) {
      provokedLines.push(text);
      return;
    }
    problems.push(`${name} console ${msg.type()}: ${text}`);
  });
  p.on('pageerror', (err) => problems.push(`${name} page error: ${err.message}`));
}

async function newPage(name, viewport = { width: 1280, height: 900 }) {
  const p = await context.newPage();
  await p.setViewportSize(viewport);
  watch(p, name);
  return p;
}

async function provoking(fn) {
  provoked += 1;
  try {
    return await fn();
  } finally {
    provoked -= 1;
  }
}

async function waitText(p, selector, text) {
  await p.waitForFunction(
    ([s, t]) => {
      const node = document.querySelector(s);
      return node !== null && node.textContent.includes(t);
    },
    [selector, text],
    { timeout: WAIT },
  );
  return p.textContent(selector);
}

async function openPanel(p, name) {
  await p.click(`#tab-${name}`);
  await p.waitForSelector(`#panel-${name}:not([hidden])`, { timeout: WAIT });
}

// Waits for a preview to offer its price; a refusal fails with its sentence.
async function previewOffered(p) {
  await p.waitForSelector('#apply-form:not([hidden]), #preview-feedback.error', { timeout: WAIT });
  assert.ok(await p.isVisible('#apply-form'), `preview refused: ${await p.textContent('#preview-feedback')}`);
}

async function shoot(p, name) {
  await p.screenshot({ path: join(SCREENS, `${name}.png`), fullPage: true });
}

function startHost() {
  return new Promise((resolvePromise, reject) => {
    work = mkdtempSync(join(tmpdir(), 'pw-browser-'));
    host = spawn(HOST, [STATIC, work], { stdio: ['pipe', 'pipe', 'inherit'] });
    host.on('error', reject);
    host.on('exit', (code, signal) => reject(new Error(`dashboard_host ended early (${code ?? signal})`)));
    hostLines = createInterface({ input: host.stdout });
    hostLines.once('line', (line) => {
      if (!/^http:\/\/127\.0\.0\.1:\d+\/$/.test(line)) reject(new Error(`unexpected host line: ${line}`));
      resolvePromise(line);
    });
  });
}

// Steers the host's fakes (see dashboard_host.cpp) and waits until the host
// says the command holds.
function steer(command) {
  return new Promise((resolvePromise) => {
    const onLine = (line) => {
      if (line !== `done: ${command}`) return;
      hostLines.off('line', onLine);
      resolvePromise();
    };
    hostLines.on('line', onLine);
    host.stdin.write(`${command}\n`);
  });
}

before(async () => {
  assert.ok(existsSync(HOST), `${HOST} is missing: build the tests first`);
  assert.ok(existsSync(join(STATIC, 'customer.js')), `${STATIC}/customer.js is missing: build the tests first`);
  mkdirSync(SCREENS, { recursive: true });
  baseUrl = await startHost();
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', '--metrics-recording-only'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  // Reduced motion: screenshots show settled states, not transitions.
  context = await browser.newContext({ colorScheme: 'light', reducedMotion: 'reduce' });
  // Every request must stay on 127.0.0.1; anything else fails the run.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname !== '127.0.0.1') {
      foreign.push(route.request().url());
      return route.abort('blockedbyclient');
    }
    return route.continue();
  });
  // The page reports CSP violations as events too; keep them where the tests look.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page = await newPage('main');
  await page.goto(baseUrl);
  await page.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.exitCode === null) {
    host.removeAllListeners('exit');
    const ended = new Promise((r) => host.once('exit', (code, signal) => r(code ?? signal)));
    host.stdin.end();  // the host stops on stdin's end
    const timer = setTimeout(() => host.kill('SIGTERM'), 30000);
    const status = await ended;
    clearTimeout(timer);
    assert.equal(status, 0, 'dashboard_host stopped cleanly');
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test('credentials are saved and the rigs refreshed from the marketplace', async () => {
  await shoot(page, 'rigs-empty-desktop');
  await openPanel(page, 'settings');
  await page.fill('#api-key', KEY);
  await page.fill('#api-secret', SECRET);
  await page.click('#credentials-form button[type="submit"]');
  await waitText(page, '#credentials-feedback', 'Credentials saved.');
  assert.equal(await page.inputValue('#api-secret'), '', 'the secret is not kept in the form');
  assert.ok(!(await page.content()).includes(SECRET), 'the secret is nowhere in the page');

  await openPanel(page, 'rigs');
  await page.click('#rigs-refresh');
  await waitText(page, '#rigs-feedback', 'Rig list refreshed: 1 rig.');
  await waitText(page, '#rigs-list', '12');
});

test('a listing name with markup is shown as text and runs nothing', async () => {
  const listText = await waitText(page, '#rigs-list', LISTING_NAME);
  assert.ok(listText.includes(LISTING_NAME));
  assert.equal(await page.locator('#rigs-list b, #rigs-list img').count(), 0, 'no element was made from the name');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('a policy is saved with its revision', async () => {
  await openPanel(page, 'pricing');
  await page.selectOption('#pricing-rig', '12');
  await page.selectOption('#pricing-currency', 'BTC');
  const policy = {
    power_watts: '3250', electricity_usd_kwh: '0.08', fixed_cost_usd_day: '1', minimum_net_usd_day: '2',
    fee_percent: '3', premium_percent: '10', min_native_price: '0.00005', max_native_price: '0.001',
  };
  for (const [name, value] of Object.entries(policy)) await page.fill(`#p-${name}`, value);
  await page.click('#policy-save');
  await waitText(page, '#policy-feedback', 'Policy saved (revision 1).');
});

test('a failed policy save marks its fields and moves focus to the first one', async () => {
  const cases = [
    // Refused in the page: a decimal comma, and an empty field further down.
    { fill: { power_watts: '3250,5', fee_percent: '' }, focus: 'p-power_watts', error: 'Use a dot for decimals (3250.5)' },
    // Refused by the program.
    { fill: { min_native_price: '0.01', max_native_price: '0.001' }, focus: 'p-min_native_price', error: 'The lowest price must not be above the highest price.', provoked: true },
  ];
  for (const c of cases) {
    const kept = {};
    for (const name of Object.keys(c.fill)) kept[name] = await page.inputValue(`#p-${name}`);
    for (const [name, value] of Object.entries(c.fill)) await page.fill(`#p-${name}`, value);
    const save = async () => {
      await page.click('#policy-save');
      await waitText(page, `#e-${c.focus.slice(2)}`, c.error);
    };
    if (c.provoked) await provoking(save); else await save();
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), c.focus, c.focus);
    assert.equal(await page.getAttribute(`#${c.focus}`, 'aria-invalid'), 'true');
    for (const [name, value] of Object.entries(kept)) await page.fill(`#p-${name}`, value);
  }
});

test('a price is previewed, applied with confirmation, and the verified write is in the history', async () => {
  await page.click('#preview-run');
  await page.waitForSelector('#apply-form:not([hidden])', { timeout: WAIT });
  const preview = await page.textContent('#preview-result');
  assert.match(preview, /0\.0001 BTC/, 'the current price');
  assert.match(await page.textContent('#preview-expiry'), /\d/, 'the expiry is shown');
  await shoot(page, 'pricing-preview-desktop');

  // Without the tick the page asks for it and sends nothing.
  await page.click('#apply-run');
  await waitText(page, '#apply-feedback', 'Tick the confirmation first.');
  await page.check('#apply-confirm');
  await page.click('#apply-run');
  const receipt = await waitText(page, '#receipt', 'Price written and verified.');
  assert.match(receipt, /Listing #12 now lists 0\.000102 BTC/, "the advisor's price, read back");
  // The rig note keeps the refresh's price and says it is from the refresh, not current.
  assert.match(await page.textContent('#pricing-rig-note'), /listed at the last refresh of your rigs: BTC 0\.0001 /);
  await shoot(page, 'pricing-receipt-desktop');

  await openPanel(page, 'history');
  await page.click('#history-load');
  const history = await waitText(page, '#history-result', 'Price written and verified by read-back');
  assert.match(history, /#12BTCPrice writePrice written and verified by read-back/, 'the write of rig 12 in BTC, verified');
  await shoot(page, 'history-desktop');
});

test('a preview of the price already listed offers no Apply', async () => {
  // The advisor still proposes 0.000102, which the listing now shows.
  await openPanel(page, 'pricing');
  await page.click('#preview-run');
  const result = await waitText(page, '#preview-result', 'No change needed');
  assert.match(result, /already lists 0\.000102 BTC/);
  assert.ok(await page.isHidden('#apply-form'), 'no confirm box and no Apply');
  assert.equal(await page.locator('#apply-run:visible, #apply-confirm:visible').count(), 0);
  await shoot(page, 'pricing-unchanged-desktop');
});

test('a stale preview token is refused with its sentence', async () => {
  await steer('advisor 0.000104');
  await openPanel(page, 'pricing');
  await page.click('#preview-run');
  await page.waitForSelector('#apply-form:not([hidden])', { timeout: WAIT });

  // Another tab saves the policy, which clears every open preview.
  const other = await newPage('second tab');
  await other.goto(`${baseUrl}#pricing`);
  await other.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
  await other.selectOption('#pricing-rig', '12');
  await other.selectOption('#pricing-currency', 'BTC');
  await other.fill('#p-premium_percent', '12');
  await other.click('#policy-save');
  await waitText(other, '#policy-feedback', 'Policy saved (revision 2).');
  await other.close();

  await page.check('#apply-confirm');
  await provoking(async () => {
    await page.click('#apply-run');
    const feedback = await waitText(page, '#preview-feedback', 'This preview has expired or was replaced. Preview again.');
    assert.ok(feedback.includes('preview_expired'), 'the code is there for support');
  });
  assert.ok(await page.isHidden('#apply-form'), 'the spent preview cannot be applied again');
  await shoot(page, 'pricing-refusal-desktop');
});

test('automatic pricing is started and stopped', async () => {
  // The other tab moved the revision on: start from a fresh view.
  await page.reload();
  await page.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
  await openPanel(page, 'pricing');
  await page.selectOption('#pricing-rig', '12');
  await page.selectOption('#pricing-currency', 'BTC');
  await page.check('#p-auto_enabled');
  await page.waitForSelector('#confirm-automation-box:not([hidden])', { timeout: WAIT });
  await page.check('#p-confirm_automation');
  await page.click('#policy-save');
  await waitText(page, '#policy-feedback', 'Policy saved (revision 3).');
  await waitText(page, '#automation-state', 'Allowed for: #12 BTC');

  const buttons = async () => [await page.isEnabled('#automation-start'), await page.isEnabled('#automation-stop')];
  assert.deepEqual(await buttons(), [true, false], 'stopped: Start only');

  await page.click('#automation-start');
  await waitText(page, '#automation-feedback', 'Automatic pricing is running.');
  await waitText(page, '#automation-state', 'Running');
  assert.deepEqual(await buttons(), [false, true], 'running: Stop only');
  await shoot(page, 'pricing-automation-desktop');

  await page.click('#automation-stop');
  await waitText(page, '#automation-feedback', 'Automatic pricing stopped.');
  await waitText(page, '#automation-state', 'Stopped');
  await waitText(page, '#automation-state', 'No policy allows automatic pricing right now.');
  assert.deepEqual(await buttons(), [true, false], 'stopped again: Start only');
});

test('the market and rentals views draw the marketplace rows', async () => {
  await openPanel(page, 'market');
  await page.selectOption('#market-rig', '12');
  await page.selectOption('#market-currency', 'BTC');
  await page.click('#market-form button[type="submit"]');
  await waitText(page, '#market-feedback', '5 competing listings, cheapest first.');
  const rows = await page.locator('#market-result tbody tr').allTextContents();
  assert.equal(rows.length, 5);
  assert.equal(rows[0], '1#3071Northside S19 farmEU-WestAvailable0.0000912', 'cheapest first, in the marketplace\'s own words');
  assert.equal(rows[1], '2#2980Fjord hydro 2EU-NorthRented0.0000955');
  assert.equal(await page.locator('#market-result tr.own').count(), 1, 'the own listing is marked');
  assert.match(await page.textContent('#market-result tr.own'), /#12 \(yours\)/);
  assert.equal(await page.locator('#market-result svg[role="img"] rect.bar').count(), 5, 'one bar per listing');
  assert.match(await page.textContent('#market-result h3'), /Listings of SHA-256 in BTC/);
  await shoot(page, 'market-rows-desktop');

  await steer('rental starts');
  await openPanel(page, 'rentals');
  const cases = [
    { radio: '#rentals-current', feedback: '1 rental right now.', ids: ['88410'], status: 'Active' },
    { radio: '#rentals-past', feedback: '4 rentals in the history.', ids: ['87002', '87311', '87390', '87655'], status: 'Finished' },
  ];
  for (const c of cases) {
    await page.check(c.radio);
    await page.click('#rentals-form button[type="submit"]');
    await waitText(page, '#rentals-feedback', c.feedback);
    const ids = await page.locator('#rentals-result tbody tr td:first-child').allTextContents();
    assert.deepEqual(ids, c.ids);
    const body = await page.textContent('#rentals-result tbody');
    assert.ok(body.includes(`#12 · ${LISTING_NAME}${c.status}`), 'the rig by its listing name, the status as the marketplace says it');
    assert.ok(await page.locator('#rentals-result svg[role="img"] rect.bar').count() >= 1, 'the rentals are drawn over time');
    await shoot(page, `rentals-${c.radio.slice(9)}-desktop`);
  }
  await steer('rental ends');
});

test('a preview refused while the listing is rented names the rental, not an unconfirmed write', async () => {
  await steer('rental starts');
  try {
    await openPanel(page, 'pricing');
    await page.selectOption('#pricing-rig', '12');
    await page.selectOption('#pricing-currency', 'BTC');
    await provoking(async () => {
      await page.click('#preview-run');
      // The view counts no open write, so the rental is what holds.
      const feedback = await waitText(page, '#preview-feedback', 'reports a rental of this listing running right now');
      assert.match(feedback, /Preview again once the rental has ended/);
      assert.ok(feedback.includes('booking_or_prior_write_unresolved'), 'the code is there for support');
      assert.ok(!/could not be confirmed|two reasons/i.test(feedback), 'the cause that does not hold is not offered');
    });
  } finally {
    await steer('rental ends');
  }
});

test('a miner model with markup is shown as text and runs nothing', async () => {
  await openPanel(page, 'devices');
  await page.selectOption('#inspect-adapter', 'cgminer');
  await page.fill('#inspect-address', '192.168.1.5');
  await page.check('#inspect-consent');
  await page.click('#inspect-form button[type="submit"]');
  await waitText(page, '#inspect-feedback', 'Miner read.');
  const candidates = await waitText(page, '#candidates', MINER_MODEL);
  assert.ok(candidates.includes(MINER_MODEL));
  assert.equal(await page.locator('#candidates img').count(), 0, 'no element was made from the model');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await shoot(page, 'devices-candidate-desktop');

  // What was read is said in words; ids, codes and the raw values stay under "Details for support".
  await page.click('#candidates details.more > summary');
  const read = await page.locator('#candidates details.more table').textContent();
  assert.match(read, /Hash rate.*Read.*200\.12 TH\/s/);
  assert.ok(!/[a-z]+_[a-z_]+|\[|\{/.test(read), `no ids or JSON as content: ${read}`);
  assert.ok(!/[a-z]+_[a-z_]+/.test(await page.locator('#candidates article > :not(details)').allTextContents().then((t) => t.join(' '))),
    'nor elsewhere on the card');
  const support = page.locator('#candidates details.more details.support');
  assert.ok(await support.locator('ul').isHidden(), 'collapsed');
  assert.match(await support.textContent(), /hashrate_hs/);
});

test('the server refuses a POST without the token or from another origin', async () => {
  const bootstrap = await (await fetch(`${baseUrl}api/bootstrap`)).json();
  const body = JSON.stringify({ rig_layout: 'cards', rig_density: 'compact' });
  const json = { 'Content-Type': 'application/json' };
  const origin = baseUrl.slice(0, -1);
  const cases = [
    { name: 'no token', headers: { ...json, Origin: origin } },
    { name: 'wrong token', headers: { ...json, Origin: origin, 'X-Vantrel-CSRF': 'x'.repeat(43) } },
    { name: 'other origin', headers: { ...json, Origin: 'http://evil.example', 'X-Vantrel-CSRF': bootstrap.csrf } },
  ];
  for (const c of cases) {
    const res = await fetch(`${baseUrl}api/settings/appearance`, { method: 'POST', headers: c.headers, body });
    assert.equal(res.status, 403, c.name);
    assert.equal((await res.json()).error, 'origin_or_session_forbidden', c.name);
  }
  // The same request with the page's origin and token passes (it saves what is already saved).
  const same = JSON.stringify(bootstrap.view.ui_preferences);
  const ok = await fetch(`${baseUrl}api/settings/appearance`,
    { method: 'POST', headers: { ...json, Origin: origin, 'X-Vantrel-CSRF': bootstrap.csrf }, body: same });
  assert.equal(ok.status, 200);
  // Nothing changed.
  const after = await (await fetch(`${baseUrl}api/bootstrap`)).json();
  assert.deepEqual(after.view.ui_preferences, bootstrap.view.ui_preferences);
});

test('the page recovers from a refused POST by reloading bootstrap', async () => {
  await openPanel(page, 'rigs');
  const seen = [];
  const onRequest = (r) => seen.push(`${r.method()} ${new URL(r.url()).pathname} ${r.headers()['x-vantrel-csrf'] ? 'token' : 'none'}`);
  page.on('request', onRequest);
  // The first POST leaves without its token, as after a restart of the program.
  let stripped = false;
  await page.route('**/api/**', (route) => {
    const request = route.request();
    if (request.method() === 'POST' && !stripped) {
      stripped = true;
      const headers = { ...request.headers() };
      delete headers['x-vantrel-csrf'];
      return route.continue({ headers });
    }
    return route.continue();
  });
  await provoking(async () => {
    await page.selectOption('#rig-layout', 'cards');
    await page.selectOption('#rig-density', 'compact');
    await page.click('#appearance-form button[type="submit"]');
    await waitText(page, '#appearance-feedback', 'Appearance saved.');
  });
  await page.unroute('**/api/**');
  page.off('request', onRequest);
  assert.ok(stripped);
  const posts = seen.filter((s) => s.startsWith('POST /api/settings/appearance') || s.startsWith('GET /api/bootstrap'));
  assert.deepEqual(posts, ['POST /api/settings/appearance token', 'GET /api/bootstrap none', 'POST /api/settings/appearance token'],
    'refused once (its token stripped on the way), bootstrap reloaded, then sent again');
  assert.equal(provokedLines.filter((l) => l.includes('403')).length, 1, 'one refusal, and only the provoked one');
  const state = await (await fetch(`${baseUrl}api/bootstrap`)).json();
  assert.equal(state.view.ui_preferences.rig_layout, 'cards');
  assert.equal(state.view.ui_preferences.rig_density, 'compact');
  assert.ok(await page.isHidden('#connection-banner'));
  await shoot(page, 'rigs-cards-desktop');
});

test('an unconfirmed write is counted in the pills and the blocked rig is explained', async () => {
  await steer('writes unconfirmed');
  // The listing shows 0.000102, or 0.000104 when automatic pricing wrote in
  // its test; 0.000103 is a change within the 2 % step from either.
  await steer('advisor 0.000103');
  await page.reload();
  await page.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
  await openPanel(page, 'pricing');
  await page.selectOption('#pricing-rig', '12');
  await page.selectOption('#pricing-currency', 'BTC');
  await provoking(async () => {
    await page.click('#preview-run');
    await previewOffered(page);
  });
  await page.check('#apply-confirm');
  await provoking(async () => {
    await page.click('#apply-run');
    const feedback = await waitText(page, '#preview-feedback', 'The price write could not be confirmed');
    assert.ok(feedback.includes('price_write_uncertain_no_retry'), 'the code is there for support');
    await waitText(page, '#status-strip', '1 unconfirmed price write');
  });

  // The next preview of that rig is refused, and the page says why.
  await provoking(async () => {
    await page.click('#preview-run');
    const feedback = await waitText(page, '#preview-feedback', 'could not be confirmed');
    for (const part of ['An earlier price write to this rig could not be confirmed', 'will not change this rig\'s price any more',
      'Check the listing\'s price on the marketplace\'s own site', 'unresolved_price_write']) {
      assert.ok(feedback.includes(part), part);
    }
  });
  assert.ok(await page.isHidden('#apply-form'));
  await shoot(page, 'pricing-unconfirmed-desktop');

  // Nothing in the program reads the write back: the page promises no read-back,
  // names the blocked rig and marks it, in cards and in the table. After a
  // reload the page has no refusal of its own to go by: the view only counts
  // the write and the history names its rig.
  for (const reloaded of [false, true]) {
    if (reloaded) {
      await page.reload();
      await page.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
    }
    await openPanel(page, 'rigs');
    const banner = await waitText(page, '#blocked-rigs', 'will not change its price any more');
    assert.ok(banner.includes(`Rig #12 · ${LISTING_NAME} (BTC)`), `the rig is named (reloaded: ${reloaded}): ${banner}`);
    assert.match(banner, /Check the price on the marketplace's own site/);
    assert.ok(!/not named here|cannot tell/.test(banner), 'the one counted write is the one named');
    for (const selector of ['#rigs-callout', '#preview-feedback', '#apply-feedback']) {
      assert.ok(!/read-back|until a read/i.test(await page.textContent(selector)), `${selector} promises no read-back`);
    }
  }
  assert.equal(await page.locator('#rigs-list li.rig-card.blocked').count(), 1, 'the card is marked');
  assert.match(await page.textContent('#rigs-list li.rig-card.blocked'), /#12[\s\S]*Not priced by this program/);
  await page.selectOption('#rig-layout', 'list');
  await page.click('#appearance-form button[type="submit"]');
  await waitText(page, '#appearance-feedback', 'Appearance saved.');
  const row = page.locator('#rigs-list tbody tr.blocked');
  assert.equal(await row.count(), 1, 'its row is marked');
  assert.match(await row.textContent(), /#12.*Price write not confirmed \(BTC\)/);
  await shoot(page, 'rigs-blocked-desktop');
  // Back to the cards the later screenshots show.
  await page.selectOption('#rig-layout', 'cards');
  await page.click('#appearance-form button[type="submit"]');
  await waitText(page, '#appearance-feedback', 'Appearance saved.');
});

test('an opt-in to managed alerts says the consent is saved and that the unavailable service did not take it', async () => {
  await openPanel(page, 'alerts');
  await page.click('#managed-opt-in');
  await waitText(page, '#alerts-body', 'Tick the consent box first.');
  await page.check('#managed-consent');
  await page.click('#managed-opt-in');
  // The host's managed service never answers; the page follows the enrolment until it knows.
  const status = await waitText(page, '#managed-enrolment', 'did not take the enrolment');
  assert.match(status, /^Your consent is saved, but the managed alert service did not take the enrolment: it is not available right now\./);
  assert.match(status, /No email or push alert is sent until it does/);
  assert.equal(await page.getAttribute('#managed-enrolment', 'class'), 'feedback warn');
  const card = await page.textContent('#alerts-body');
  assert.ok(!card.includes('Opted in to email and push alerts.') && !card.includes('took the enrolment'), 'no success message beside it');
  assert.ok(!card.includes('Last problem with the managed service'), 'the failure is said once');
  assert.equal(await page.textContent('#alerts-feedback'), '', 'nothing else is said beside it');
  assert.ok(await page.isHidden('#managed-enrolment details p'), 'the hub\'s own words stay collapsed');
  assert.match(await page.textContent('#managed-enrolment details'), /Details for support.*Managed alerts unavailable/);
  await shoot(page, 'alerts-managed-unavailable-desktop');
});

test('every tab is on screen at 390 px and the preview comes before the policy form', async () => {
  const p = await newPage('narrow tabs', { width: 390, height: 844 });
  await p.goto(`${baseUrl}#pricing`);
  await p.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
  const list = await p.evaluate(() => {
    const tablist = document.getElementById('tablist');
    return { scroll: tablist.scrollWidth, client: tablist.clientWidth, page: document.documentElement.scrollWidth };
  });
  assert.ok(list.scroll <= list.client, `the tab strip does not scroll sideways (${list.scroll} > ${list.client})`);
  assert.ok(list.page <= 390, `the page does not scroll sideways (${list.page})`);
  for (const tab of await p.locator('[role="tab"]').all()) {
    const box = await tab.boundingBox();
    const name = await tab.textContent();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.width > 0, `${name} is on screen`);
  }
  const preview = await p.locator('#preview-card').boundingBox();
  const policy = await p.locator('#policy-form').boundingBox();
  assert.ok(preview.y < policy.y, 'the preview comes first');
  await p.close();
});

test('screenshots of the main views at desktop and narrow widths', async () => {
  const sizes = [['desktop', { width: 1280, height: 900 }], ['narrow', { width: 390, height: 844 }]];
  for (const [size, viewport] of sizes) {
    for (const scheme of ['light', 'dark']) {
      const suffix = scheme === 'light' ? size : `${size}-dark`;
      const p = await newPage(`screens ${suffix}`, viewport);
      await p.emulateMedia({ colorScheme: scheme });
      await p.goto(baseUrl);
      await p.waitForSelector('#loading', { state: 'hidden', timeout: WAIT });
      for (const name of ['rigs', 'pricing', 'market', 'rentals', 'history', 'devices', 'alerts', 'settings']) {
        await openPanel(p, name);
        if (name === 'history') await p.click('#history-load');
        if (name === 'market') await p.click('#market-form button[type="submit"]');
        if (name === 'rentals') {
          await p.check('#rentals-past');
          await p.click('#rentals-form button[type="submit"]');
        }
        await p.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: WAIT });
        await shoot(p, `${name}-${suffix}`);
      }
      await p.close();
    }
  }
});

test('no request left 127.0.0.1 and the console stayed clean', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(problems, []);
});
