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

