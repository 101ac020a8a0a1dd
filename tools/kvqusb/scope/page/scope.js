// The scope's page: draws the frames the server sends over the WebSocket and
// asks for the next one when it has drawn the last, so the server never
// sends more than the page can show. The controls change only the view.
'use strict';
(() => {
  const COLORS = ['#ffd400', '#00d0ff', '#ff4fd8', '#5cff5c'];
  const GRID = '#2a3038';
  const AXIS = '#46505c';
  const LABEL = '#8a96a3';
  const TRIGGER = '#ff8c00';
  const DB_TOP = 0;
  const DB_BOTTOM = -140;

  const $ = (id) => document.getElementById(id);
  // What the page holds; tests and the benchmark read it.
  const scope = {
    hello: null,
    frame: null,    // the newest frame
    trace: null,    // the newest trace (kept while a normal trigger waits)
    measurements: null,
    redraws: 0,
    socket: null,
  };
  window.kvqScope = scope;

  const view = {
    type: 'view', running: true, span: 0.01, columns: 800,
    trigger: { mode: 'auto', edge: 'rising', level: 0, channel: 0, position: 0.5 },
    fft: { size: 8192, window: 'hann' },
  };
  let vdiv = 8192;
  let voffset = 0;

  // --- formatting ---
  function si(value, unit, digits = 4) {
    if (value === null || value === undefined || !isFinite(value)) return '\u2014';
    const a = Math.abs(value);
    const steps = [[1e9, 'G'], [1e6, 'M'], [1e3, 'k'], [1, ''], [1e-3, 'm'], [1e-6, '\u00b5'], [1e-9, 'n']];
    for (const [scale, prefix] of steps) {
      if (a >= scale || scale === 1e-9) {
        return `${Number((value / scale).toPrecision(digits))} ${prefix}${unit}`;
      }
    }
    return `${value} ${unit}`;
  }
  function setValue(id, text, value) {
    const el = $(id);
    el.textContent = text;
    if (value !== undefined) el.dataset.value = String(value);
  }

  // --- controls ---
  function options(select, values, label, chosen) {
    select.replaceChildren();
    for (const v of values) {
      const o = document.createElement('option');
      o.value = String(v);
      o.textContent = label(v);
      if (v === chosen) o.selected = true;
      select.appendChild(o);
    }
  }
  function oneTwoFive(from, to) {
    const out = [];
    for (let decade = from; decade <= to * 1.0001; decade *= 10) {
      for (const m of [1, 2, 5]) if (m * decade <= to * 1.0001) out.push(Number((m * decade).toPrecision(3)));
    }
    return out;
  }
  const TDIVS = oneTwoFive(1e-7, 5);
  const VDIVS = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192];
  const FFTS = [256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536];

  function sendView() {
    if (scope.socket && scope.socket.readyState === WebSocket.OPEN) {
      scope.socket.send(JSON.stringify(view));
    }
  }
  function setupControls() {
    options($('tdiv'), TDIVS, (v) => si(v, 's', 3) + '/div', 1e-3);
    options($('vdiv'), VDIVS, (v) => String(v), vdiv);
    options($('fftsize'), FFTS, (v) => String(v), view.fft.size);
    view.span = 10 * Number($('tdiv').value);
    $('tdiv').addEventListener('change', (e) => { view.span = 10 * Number(e.target.value); sendView(); });
    $('vdiv').addEventListener('change', (e) => { vdiv = Number(e.target.value); draw(); });
    $('voffset').addEventListener('change', (e) => {
      voffset = Math.max(-32768, Math.min(32767, Math.round(Number(e.target.value) || 0)));
      draw();
    });
    $('tmode').addEventListener('change', (e) => { view.trigger.mode = e.target.value; sendView(); });
    $('tedge').addEventListener('change', (e) => { view.trigger.edge = e.target.value; sendView(); });
    $('tlevel').addEventListener('change', (e) => {
      const level = Math.max(-32768, Math.min(32767, Math.round(Number(e.target.value) || 0)));
      e.target.value = String(level);
      view.trigger.level = level;
      sendView();
    });
    $('tchannel').addEventListener('change', (e) => { view.trigger.channel = Number(e.target.value); sendView(); });
    $('tpos').addEventListener('input', (e) => { view.trigger.position = Number(e.target.value) / 100; sendView(); });
    $('fftsize').addEventListener('change', (e) => { view.fft.size = Number(e.target.value); sendView(); });
    $('fftwindow').addEventListener('change', (e) => { view.fft.window = e.target.value; sendView(); });
    $('run').addEventListener('click', () => {
      view.running = !view.running;
      $('run').textContent = view.running ? 'Pause' : 'Run';
      $('state').textContent = view.running ? 'running' : 'paused';
      sendView();
    });
    window.addEventListener('resize', () => { if (fitCanvases()) sendView(); });
  }

  // --- canvases ---
  function fitCanvas(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(16, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(16, Math.round(canvas.clientHeight * ratio));
    if (canvas.width === w && canvas.height === h) return false;
    canvas.width = w;
    canvas.height = h;
    return true;
  }
  function fitCanvases() {
    const a = fitCanvas($('trace'));
    const b = fitCanvas($('spectrum'));
    view.columns = Math.max(16, Math.min(4096, $('trace').width));
    return a || b;
  }
  function grid(ctx, w, h, xdivs, ydivs) {
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, w, h);
    ctx.strokeStyle = GRID;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 1; i < xdivs; i++) { const x = Math.round(i * w / xdivs) + 0.5; ctx.moveTo(x, 0); ctx.lineTo(x, h); }
    for (let i = 1; i < ydivs; i++) { const y = Math.round(i * h / ydivs) + 0.5; ctx.moveTo(0, y); ctx.lineTo(w, y); }
    ctx.stroke();
    ctx.strokeStyle = AXIS;
    ctx.strokeRect(0.5, 0.5, w - 1, h - 1);
  }

  function drawTrace() {
    const canvas = $('trace');
    const ctx = canvas.getContext('2d');
    const w = canvas.width;
    const h = canvas.height;
    grid(ctx, w, h, 10, 8);
    const y = (code) => h / 2 - (code - voffset) / vdiv * (h / 8);
    const trace = scope.trace;
    if (trace) {
      trace.channels.forEach((ch, c) => {
        ctx.fillStyle = COLORS[c % COLORS.length];
        ctx.strokeStyle = COLORS[c % COLORS.length];
        if (ch.values) {
          // Each frame a point: a line through them, the trigger crossing where it belongs.
          const n = trace.span;
          let shift = 0;
          if (trace.trigger) shift = trace.trigger.frame - 1 + trace.trigger.fraction - view.trigger.position * n;
          ctx.lineWidth = 1.5;
          ctx.beginPath();
          ch.values.forEach((v, k) => {
            const x = (k - shift) * w / n;
            if (k === 0) ctx.moveTo(x, y(v)); else ctx.lineTo(x, y(v));
          });
          ctx.stroke();
        } else {
          // A min/max envelope per column, joined to its neighbours.
          const n = ch.min.length;
          const cw = w / n;
          for (let i = 0; i < n; i++) {
            let lo = ch.min[i];
            let hi = ch.max[i];
            if (i > 0) { lo = Math.min(lo, ch.max[i - 1]); hi = Math.max(hi, ch.min[i - 1]); }
            const top = Math.floor(y(hi));
            const bottom = Math.ceil(y(lo));
            ctx.fillRect(Math.floor(i * cw), top, Math.max(1, Math.ceil(cw)), Math.max(1, bottom - top));
          }
        }
      });
    }
    // Trigger level and position.
    ctx.strokeStyle = TRIGGER;
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    const ty = Math.round(y(view.trigger.level)) + 0.5;
    ctx.moveTo(0, ty); ctx.lineTo(w, ty);
    const tx = Math.round(view.trigger.position * w) + 0.5;
    ctx.moveTo(tx, 0); ctx.lineTo(tx, h);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = LABEL;
    ctx.font = `${Math.round(11 * (window.devicePixelRatio || 1))}px system-ui, sans-serif`;
    const span = trace && scope.hello ? trace.span / scope.hello.stream.channel_rate : view.span;
    ctx.fillText(`${si(span / 10, 's', 3)}/div   ${vdiv} codes/div`, 6, h - 6);
  }

  function drawSpectrum() {
    const canvas = $('spectrum');
    const ctx = canvas.getContext('2d');
    const w = canvas.width;
    const h = canvas.height;
    grid(ctx, w, h, 10, 7);
    const s = scope.frame && scope.frame.spectrum;
    const y = (db) => (DB_TOP - db) / (DB_TOP - DB_BOTTOM) * h;
    if (s) {
      s.channels.forEach((ch, c) => {
        ctx.strokeStyle = COLORS[c % COLORS.length];
        ctx.lineWidth = 1;
        ctx.beginPath();
        const n = ch.db.length;
        ch.db.forEach((db, i) => {
          const x = (i + 0.5) * w / n;
          if (i === 0) ctx.moveTo(x, y(db)); else ctx.lineTo(x, y(db));
        });
        ctx.stroke();
      });
    }
    ctx.fillStyle = LABEL;
    ctx.font = `${Math.round(11 * (window.devicePixelRatio || 1))}px system-ui, sans-serif`;
    if (scope.hello) {
      const nyquist = scope.hello.stream.channel_rate / 2;
      ctx.fillText(`${si(nyquist / 10, 'Hz', 3)}/div   20 dB/div, 0 dBFS at top`, 6, h - 6);
    }
  }

  function showReadouts() {
    const f = scope.frame;
    if (!f) return;
    const c = f.counts;
    setValue('buffers', String(c.buffers), c.buffers);
    setValue('overwritten', String(c.overwritten), c.overwritten);
    setValue('lost', String(c.lost), c.lost);
    setValue('not-ready', String(c.not_ready), c.not_ready);
    setValue('elapsed', `${c.elapsed.toFixed(1)} s`, c.elapsed);
    if (scope.trace) setValue('trace-time', `${scope.trace.time.toFixed(6)} s`, scope.trace.time);
    $('triggered').textContent = f.triggered ? 'triggered' : (view.trigger.mode === 'normal' ? 'waiting' : 'auto');
    if (c.ended) {
      $('status').textContent = c.failure ? `acquisition ended (code ${c.failure})` : 'acquisition ended';
      $('status').classList.add('bad');
    }
    const m = scope.measurements || [];
    const spectra = f.spectrum ? f.spectrum.channels : [];
    const channels = scope.hello ? scope.hello.stream.channels : 0;
    for (let c = 0; c < channels; c++) {
      const mc = m[c];
      const freq = mc ? mc.frequency : null;
      setValue(`freq-${c}`, si(freq, 'Hz', 6), freq === null || freq === undefined ? '' : freq);
      setValue(`min-${c}`, mc ? String(mc.min) : '');
      setValue(`max-${c}`, mc ? String(mc.max) : '');
      setValue(`mean-${c}`, mc ? mc.mean.toFixed(1) : '');
      setValue(`rms-${c}`, mc ? mc.rms.toFixed(1) : '');
      const sp = spectra[c];
      setValue(`peak-${c}`, sp ? `${si(sp.peak_hz, 'Hz', 5)}, ${sp.peak_db.toFixed(1)} dB` : '',
               sp ? sp.peak_hz : '');
    }
  }

  function draw() {
    drawTrace();
    drawSpectrum();
    showReadouts();
  }

  // --- the socket ---
  function hello(message) {
    scope.hello = message;
    const card = message.card;
    const stream = message.stream;
    $('card').textContent = `${card.driver}, serial ${card.serial}`;
    setValue('driver', `${card.driver} (V${card.generation}.x, ${card.high_speed ? 'high' : 'full'} speed)`);
    setValue('serial', String(card.serial), card.serial);
    setValue('firmware', `${card.firmware}, library ${card.library}`);
    setValue('rate', si(stream.stream_rate, 'S/s', 8), stream.stream_rate);
    setValue('channel-rate', `${stream.channels} \u00d7 ${si(stream.channel_rate, 'S/s', 8)}`, stream.channel_rate);
    setValue('buffer', `${stream.buffer_length} samples, ${stream.buffer_rate.toPrecision(4)} /s`, stream.buffer_length);
    options($('tchannel'), [...Array(stream.channels).keys()], (v) => `${v + 1}`, 0);
    // One column per channel, headed by its colour.
    const table = $('readouts');
    const head = table.tHead.rows[0];
    while (head.cells.length > 1) head.deleteCell(1);
    const names = ['freq', 'min', 'max', 'mean', 'rms', 'peak'];
    for (const row of table.tBodies[0].rows) while (row.cells.length > 1) row.deleteCell(1);
    for (let c = 0; c < stream.channels; c++) {
      const th = document.createElement('th');
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = COLORS[c % COLORS.length];
      th.append(swatch, `channel ${c + 1}`);
      head.appendChild(th);
      [...table.tBodies[0].rows].forEach((row, i) => { row.insertCell().id = `${names[i]}-${c}`; });
    }
  }

  let drawPending = false;
  let fpsCount = 0;
  let fpsSince = performance.now();
  function frameArrived(message) {
    scope.frame = message;
    if (message.trace) {
      scope.trace = message.trace;
      scope.measurements = message.measurements;
    }
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      draw();
      scope.redraws++;
      fpsCount++;
      const now = performance.now();
      if (now - fpsSince >= 1000) {
        $('fps').textContent = `${(fpsCount * 1000 / (now - fpsSince)).toFixed(0)} frames/s`;
        fpsCount = 0;
        fpsSince = now;
      }
      // Drawn: the next one, please.
      if (scope.socket.readyState === WebSocket.OPEN) scope.socket.send('{"type":"next"}');
    });
  }

  function connect() {
    const socket = new WebSocket(`ws://${location.host}/ws`);
    scope.socket = socket;
    socket.onopen = () => {
      $('status').textContent = 'connected';
      fitCanvases();
      sendView();
      socket.send('{"type":"next"}');
    };
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === 'hello') hello(message);
      else if (message.type === 'frame') frameArrived(message);
    };
    socket.onclose = (event) => {
      $('status').textContent = `disconnected${event.reason ? ': ' + event.reason : ''}`;
      $('status').classList.add('bad');
    };
  }

  setupControls();
  fitCanvases();
  draw();
  connect();
})();
