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

