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

