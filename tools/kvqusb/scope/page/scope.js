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
  let tdiv = 1e-3;
  let shown = [];          // per channel: drawn or hidden
  let autosetPending = true;  // autoset once the first measurements arrive
  // What the last drawing showed; tests read it.
  scope.drawn = { tdiv: null, vdiv: null, xTicks: [], yTicks: [], legend: null, fTicks: [], dbTicks: [] };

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
  // The time/div steps whose window the server can show at this stream's
  // rate: at least a frame per division, at most the longest window it holds.
  function allowedTdivs() {
    if (!scope.hello) return TDIVS;
    const rate = scope.hello.stream.channel_rate;
    const limits = scope.hello.stream.span_frames || { min: 2, max: 1 << 20 };
    const ok = TDIVS.filter((t) => 10 * t * rate >= Math.max(10, limits.min) && 10 * t * rate <= limits.max);
    return ok.length ? ok : [TDIVS.find((t) => 10 * t * rate >= limits.min) || TDIVS[TDIVS.length - 1]];
  }
  function setTdiv(value) {
    const allowed = allowedTdivs();
    // The nearest allowed step (by ratio), so a menu rebuilt for another rate keeps its place.
    tdiv = allowed.reduce((best, t) => (Math.abs(Math.log(t / value)) < Math.abs(Math.log(best / value)) ? t : best), allowed[0]);
    options($('tdiv'), allowed, (v) => si(v, 's', 3) + '/div', tdiv);
    view.span = 10 * tdiv;
  }
  function setVdiv(value) {
    vdiv = VDIVS.includes(value) ? value : VDIVS[VDIVS.length - 1];
    $('vdiv').value = String(vdiv);
  }
  function firstShown() {
    const i = shown.indexOf(true);
    return i < 0 ? 0 : i;
  }
  // Autoset: about three periods of the first shown channel's tone across
  // the screen, its swing filling most of the height, the trigger at its
  // middle on that channel.
  function autoset() {
    const m = scope.measurements && scope.measurements[firstShown()];
    if (!m) return false;
    if (m.frequency) {
      const wanted = 3 / m.frequency / 10;
      const allowed = allowedTdivs();
      setTdiv(allowed.find((t) => t >= wanted) || allowed[allowed.length - 1]);
    }
    const swing = Math.max(1, m.max - m.min);
    setVdiv(VDIVS.find((v) => 8 * v >= 1.25 * swing) || VDIVS[VDIVS.length - 1]);
    voffset = Math.round((m.max + m.min) / 2);
    $('voffset').value = String(voffset);
    view.trigger.level = voffset;
    $('tlevel').value = String(voffset);
    view.trigger.channel = firstShown();
    $('tchannel').value = String(view.trigger.channel);
    sendView();
    draw();
    return true;
  }
  function setupChannels(count) {
    shown = Array(count).fill(true);
    const box = $('channels');
    box.replaceChildren();
    for (let c = 0; c < count; c++) {
      const label = document.createElement('label');
      const check = document.createElement('input');
      check.type = 'checkbox';
      check.checked = true;
      check.id = `show-${c}`;
      check.addEventListener('change', () => { shown[c] = check.checked; draw(); });
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = COLORS[c % COLORS.length];
      label.append(check, swatch, `ch ${c + 1}`);
      box.appendChild(label);
    }
  }
  function setupControls() {
    setTdiv(tdiv);
    options($('vdiv'), VDIVS, (v) => String(v), vdiv);
    options($('fftsize'), FFTS, (v) => String(v), view.fft.size);
    $('tdiv').addEventListener('change', (e) => { setTdiv(Number(e.target.value)); sendView(); draw(); });
    $('autoset').addEventListener('click', () => { autosetPending = !autoset(); });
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
    // The server records to the file its command line named; the page only
    // starts and stops it.
    $('record').addEventListener('click', () => {
      const on = !(scope.frame && scope.frame.counts.record && scope.frame.counts.record.on);
      if (scope.socket && scope.socket.readyState === WebSocket.OPEN) {
        scope.socket.send(JSON.stringify({ type: 'record', on }));
      }
    });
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
  // The plot area of a canvas: margins on the left and at the bottom hold
  // the tick labels, so no trace is ever drawn over them.
  function area(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const left = Math.round(64 * ratio);
    const bottom = Math.round(20 * ratio);
    const top = Math.round(6 * ratio);
    const right = Math.round(8 * ratio);
    return { x: left, y: top, w: canvas.width - left - right, h: canvas.height - top - bottom, ratio };
  }
  function grid(ctx, canvas, a, xdivs, ydivs) {
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.strokeStyle = GRID;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 1; i < xdivs; i++) { const x = a.x + Math.round(i * a.w / xdivs) + 0.5; ctx.moveTo(x, a.y); ctx.lineTo(x, a.y + a.h); }
    for (let i = 1; i < ydivs; i++) { const y = a.y + Math.round(i * a.h / ydivs) + 0.5; ctx.moveTo(a.x, y); ctx.lineTo(a.x + a.w, y); }
    ctx.stroke();
    ctx.strokeStyle = AXIS;
    ctx.strokeRect(a.x + 0.5, a.y + 0.5, a.w - 1, a.h - 1);
  }
  // Tick labels: `xs` along the bottom margin, `ys` in the left margin, each
  // at its division line.
  function ticks(ctx, a, xs, ys) {
    ctx.fillStyle = LABEL;
    ctx.font = `${Math.round(11 * a.ratio)}px system-ui, sans-serif`;
    ctx.textBaseline = 'top';
    xs.forEach((text, i) => {
      const x = a.x + i * a.w / (xs.length - 1);
      ctx.textAlign = i === 0 ? 'left' : (i === xs.length - 1 ? 'right' : 'center');
      ctx.fillText(text, x, a.y + a.h + 4 * a.ratio);
    });
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    ys.forEach((text, j) => {
      const y = a.y + j * a.h / (ys.length - 1);
      ctx.fillText(text, a.x - 4 * a.ratio, Math.min(Math.max(y, a.y + 6 * a.ratio), a.y + a.h - 6 * a.ratio));
    });
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
  }
  // A channel's calibration from the hello (scale, offset, unit), or codes.
  function calibration(c) {
    const list = scope.hello && scope.hello.stream.calibration;
    const cal = list && list[c];
    return cal && cal.unit ? cal : null;
  }
  function level(code, c) {
    const cal = calibration(c);
    return cal ? si(code * cal.scale + cal.offset, cal.unit, 3) : String(Math.round(code));
  }

  function drawTrace() {
    const canvas = $('trace');
    const ctx = canvas.getContext('2d');
    const a = area(canvas);
    grid(ctx, canvas, a, 10, 8);
    const y = (code) => a.y + a.h / 2 - (code - voffset) / vdiv * (a.h / 8);
    const trace = scope.trace;
    const rate = scope.hello ? scope.hello.stream.channel_rate : 0;
    // The window chosen, in frames: the trace is drawn on that time scale,
    // whatever it holds (fewer frames while the stream fills the window).
    const spanFrames = rate ? 10 * tdiv * rate : (trace ? trace.span : 1);
    ctx.save();
    ctx.beginPath();
    ctx.rect(a.x, a.y, a.w, a.h);
    ctx.clip();
    if (trace) {
      const perFrame = a.w / spanFrames;
      trace.channels.forEach((ch, c) => {
        if (shown[c] === false) return;
        ctx.fillStyle = COLORS[c % COLORS.length];
        ctx.strokeStyle = COLORS[c % COLORS.length];
        if (ch.values) {
          // Each frame a point: a line through them, the trigger crossing where it belongs.
          let shift = 0;
          if (trace.trigger) shift = trace.trigger.frame - 1 + trace.trigger.fraction - view.trigger.position * spanFrames;
          ctx.lineWidth = 1.5;
          ctx.beginPath();
          ch.values.forEach((v, k) => {
            const x = a.x + (k - shift) * perFrame;
            if (k === 0) ctx.moveTo(x, y(v)); else ctx.lineTo(x, y(v));
          });
          ctx.stroke();
        } else {
          // A min/max envelope per column, joined to its neighbours.
          const n = ch.min.length;
          const cw = trace.span / n * perFrame;
          for (let i = 0; i < n; i++) {
            let lo = ch.min[i];
            let hi = ch.max[i];
            if (i > 0) { lo = Math.min(lo, ch.max[i - 1]); hi = Math.max(hi, ch.min[i - 1]); }
            const top = Math.floor(y(hi));
            const bottom = Math.ceil(y(lo));
            ctx.fillRect(Math.floor(a.x + i * cw), top, Math.max(1, Math.ceil(cw)), Math.max(1, bottom - top));
          }
        }
      });
    }
    // Trigger level and position.
    ctx.strokeStyle = TRIGGER;
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    const ty = Math.round(y(view.trigger.level)) + 0.5;
    ctx.moveTo(a.x, ty); ctx.lineTo(a.x + a.w, ty);
    const tx = a.x + Math.round(view.trigger.position * a.w) + 0.5;
    ctx.moveTo(tx, a.y); ctx.lineTo(tx, a.y + a.h);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.restore();
    // Time from the trigger position, levels of the first shown channel.
    const xs = [];
    for (let i = 0; i <= 10; i++) {
      const t = (i - 10 * view.trigger.position) * tdiv;
      xs.push(Math.abs(t) < tdiv * 1e-6 ? '0' : si(t, 's', 3));
    }
    const ys = [];
    for (let j = 0; j <= 8; j++) ys.push(level(voffset + (4 - j) * vdiv, firstShown()));
    ticks(ctx, a, xs, ys);
    const cal = calibration(firstShown());
    const per = cal ? `${si(vdiv * cal.scale, cal.unit, 3)}/div` : `${vdiv} codes/div`;
    ctx.fillStyle = LABEL;
    ctx.fillText(`${si(tdiv, 's', 3)}/div   ${per}`, a.x + 6 * a.ratio, a.y + 14 * a.ratio);
    scope.drawn.tdiv = tdiv;
    scope.drawn.vdiv = vdiv;
    scope.drawn.xTicks = xs;
    scope.drawn.yTicks = ys;
  }

  function drawSpectrum() {
    const canvas = $('spectrum');
    const ctx = canvas.getContext('2d');
    const a = area(canvas);
    grid(ctx, canvas, a, 10, 7);
    const s = scope.frame && scope.frame.spectrum;
    const y = (db) => a.y + (DB_TOP - db) / (DB_TOP - DB_BOTTOM) * a.h;
    ctx.save();
    ctx.beginPath();
    ctx.rect(a.x, a.y, a.w, a.h);
    ctx.clip();
    if (s) {
      s.channels.forEach((ch, c) => {
        if (shown[c] === false) return;
        ctx.strokeStyle = COLORS[c % COLORS.length];
        ctx.lineWidth = 1;
        ctx.beginPath();
        const n = ch.db.length;
        ch.db.forEach((db, i) => {
          const x = a.x + (i + 0.5) * a.w / n;
          if (i === 0) ctx.moveTo(x, y(db)); else ctx.lineTo(x, y(db));
        });
        ctx.stroke();
      });
    }
    ctx.restore();
    const fs = [];
    const dbs = [];
    if (scope.hello) {
      const nyquist = scope.hello.stream.channel_rate / 2;
      for (let i = 0; i <= 10; i++) fs.push(i === 0 ? '0' : si(i * nyquist / 10, 'Hz', 3));
    }
    for (let j = 0; j <= 7; j++) dbs.push(`${DB_TOP - j * (DB_TOP - DB_BOTTOM) / 7} dB`);
    ticks(ctx, a, fs, dbs);
    // The legend on an opaque box in the top right corner, above every trace.
    const channels = scope.hello ? scope.hello.stream.channels : 0;
    const visible = [...Array(channels).keys()].filter((c) => shown[c] !== false);
    if (visible.length) {
      const line = Math.round(15 * a.ratio);
      ctx.font = `${Math.round(11 * a.ratio)}px system-ui, sans-serif`;
      const texts = visible.map((c) => `ch ${c + 1}`);
      const bw = Math.ceil(Math.max(...texts.map((t) => ctx.measureText(t).width))) + Math.round(30 * a.ratio);
      const bh = visible.length * line + Math.round(6 * a.ratio);
      const bx = a.x + a.w - bw - Math.round(6 * a.ratio);
      const by = a.y + Math.round(6 * a.ratio);
      ctx.fillStyle = 'rgba(16, 20, 24, 0.92)';
      ctx.fillRect(bx, by, bw, bh);
      ctx.strokeStyle = AXIS;
      ctx.strokeRect(bx + 0.5, by + 0.5, bw - 1, bh - 1);
      visible.forEach((c, k) => {
        const ly = by + Math.round(3 * a.ratio) + k * line;
        ctx.fillStyle = COLORS[c % COLORS.length];
        ctx.fillRect(bx + Math.round(6 * a.ratio), ly + line / 2 - 1, Math.round(14 * a.ratio), Math.max(2, Math.round(2 * a.ratio)));
        ctx.fillStyle = '#d8dee4';
        ctx.textBaseline = 'middle';
        ctx.fillText(texts[k], bx + Math.round(24 * a.ratio), ly + line / 2);
        ctx.textBaseline = 'alphabetic';
      });
      const ratio = a.ratio;
      scope.drawn.legend = [bx / ratio, by / ratio, bw / ratio, bh / ratio];
    } else {
      scope.drawn.legend = null;
    }
    scope.drawn.fTicks = fs;
    scope.drawn.dbTicks = dbs;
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
    const r = c.record;
    if (r) {
      $('record').textContent = r.on ? 'Stop recording' : 'Record';
      $('record').classList.toggle('on', r.on);
      setValue('record-state', r.on ? 'recording' : `${r.done} recorded`, r.on ? 1 : 0);
      setValue('record-size', si(r.bytes, 'B', 4), r.bytes);
      setValue('record-lost', String(r.lost), r.lost);
      $('record-error').textContent = r.error || '';
    }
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
    $('recording').hidden = !message.record;
    const card = message.card;
    const stream = message.stream;
    $('card').textContent = `${card.driver}, serial ${card.serial}`;
    setValue('driver', `${card.driver} (V${card.generation}.x, ${card.high_speed ? 'high' : 'full'} speed)`);
    setValue('serial', String(card.serial), card.serial);
    setValue('firmware', `${card.firmware}, library ${card.library}`);
    setValue('rate', si(stream.stream_rate, 'S/s', 8), stream.stream_rate);
    setValue('channel-rate', `${stream.channels} \u00d7 ${si(stream.channel_rate, 'S/s', 8)}`, stream.channel_rate);
    setValue('buffer', `${stream.buffer_length} samples, ${stream.buffer_rate.toPrecision(4)} /s`, stream.buffer_length);
    options($('tchannel'), [...Array(stream.channels).keys()], (v) => `${v + 1}`, view.trigger.channel);
    if (shown.length !== stream.channels) setupChannels(stream.channels);
    setTdiv(tdiv);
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
      if (autosetPending && message.measurements && message.measurements.some((m) => m.frequency)) {
        autosetPending = !autoset();
      }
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
      if (scope.socket && scope.socket.readyState === WebSocket.OPEN) scope.socket.send('{"type":"next"}');
    });
  }

  // A server that went away is asked again, every second and then less
  // often, until it answers; the page says meanwhile that it shows nothing live.
  let retryMs = 1000;
  scope.reconnects = 0;
  function connect() {
    const socket = new WebSocket(`ws://${location.host}/ws`);
    scope.socket = socket;
    socket.onopen = () => {
      $('status').textContent = 'connected';
      $('status').classList.remove('bad');
      $('state').textContent = view.running ? 'running' : 'paused';
      retryMs = 1000;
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
      if (scope.socket !== socket) return;
      $('status').textContent = `disconnected${event.reason ? ': ' + event.reason : ''}, reconnecting`;
      $('status').classList.add('bad');
      $('state').textContent = 'stopped';
      $('fps').textContent = '';
      fpsCount = 0;
      setTimeout(() => { scope.reconnects++; connect(); }, retryMs);
      retryMs = Math.min(5000, retryMs * 2);
    };
  }

  setupControls();
  fitCanvases();
  draw();
  connect();
})();
