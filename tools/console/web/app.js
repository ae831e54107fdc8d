// The console's page: agents, live view and control, and the panels for the other commands.
// Everything an agent reports is put on the page as text (textContent), never as markup.
// The messages to and from the console are those of PAGE_PROTOCOL (protocol.js, made from the
// console's page_protocol.json): request() checks what it sends against it, and HANDLERS holds
// one handler for each message the console sends.
'use strict';

const $ = (id) => document.getElementById(id);

// Builds an element; children that are strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'className') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function show(text) {
  return text === null || text === undefined ? '' : String(text);
}

const state = {
  socket: null,
  agents: [],        // entries as the console describes them
  selected: 0,       // agent number shown below the list
  selectedId: null,  // its device id, to follow the machine when it reconnects
  watching: 0,       // agent number whose stream this page watches
};

// What each agent's panels show, kept while the operator looks at another agent and shown again
// on return; forgotten when the console forgets the agent.
const MAX_LOG_LINES = 300;
const MAX_KEPT_BRIDGES = 256;
const SHOT_WAIT_MS = 30000;
const results = new Map();

function resultsOf(number) {
  let r = results.get(number);
  if (!r) {
    r = { log: [], shot: null, shotWaiting: 0, diag: null, diagWaiting: false, scan: [], usbList: null,
          bridges: new Map(), update: [] };
    results.set(number, r);
  }
  return r;
}

// ---------------------------------------------------------------- link to the console

function connect() {
  // Served over HTTPS, the page's WebSocket is encrypted too.
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const socket = new WebSocket(`${scheme}://${location.host}/ws`);
  socket.binaryType = 'arraybuffer';
  state.socket = socket;
  socket.addEventListener('open', () => setLinkState('connected to the console', 'ok'));
  socket.addEventListener('close', () => {
    setLinkState('console unreachable; retrying…', 'bad');
    live.reset();
    state.watching = 0;
    updateLiveButtons();
    setTimeout(connect, 2000);
  });
  socket.addEventListener('message', (event) => {
    if (typeof event.data === 'string') onConsoleMessage(JSON.parse(event.data));
    else live.onPicture(event.data);
  });
}

function setLinkState(text, kind) {
  const badge = $('link-state');
  badge.textContent = text;
  badge.className = 'badge ' + kind;
}

// Fields of a message of the table: a missing field, an unknown one or a wrong type is a fault
// of this page, thrown at once.
function checkFields(section, type, fields) {
  const spec = PAGE_PROTOCOL[section][type];
  if (!spec) throw new Error(`no message "${type}" in the page protocol`);
  const kind = (value) => Number.isInteger(value) ? 'integer' : Array.isArray(value) ? 'array'
    : value === null ? 'null' : typeof value === 'number' ? 'number' : typeof value;
  for (const [name, declared] of Object.entries(spec)) {
    const optional = declared.endsWith('?');
    const wanted = optional ? declared.slice(0, -1) : declared;
    if (!(name in fields)) {
      if (optional) continue;
      throw new Error(`"${type}" lacks "${name}"`);
    }
    if (wanted !== 'any' && kind(fields[name]) !== wanted) throw new Error(`"${type}": "${name}" is not ${wanted}`);
  }
  for (const name of Object.keys(fields)) {
    if (!(name in spec)) throw new Error(`"${type}" has no field "${name}"`);
  }
}

function request(type, fields) {
  checkFields('toConsole', type, fields);
  if (state.socket && state.socket.readyState === WebSocket.OPEN) {
    state.socket.send(JSON.stringify({ type, ...fields }));
    return true;
  }
  notice('not connected to the console');
  return false;
}

function sendCommand(command) {
  if (!state.selected) return false;
  return request('send', { agent: state.selected, command });
}

let noticeTimer = 0;
function notice(text) {
  $('notice').textContent = text;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { $('notice').textContent = ''; }, 8000);
}

const HANDLERS = {
  agents: (m) => onAgents(m.agents),
  message: (m) => onAgentMessage(m.agent, m.message),
  invalid: (m) => addLogLine(m.agent, `not JSON (${m.problem}, ${m.size} bytes): ${m.text}`),
  notice: (m) => notice(m.text),
};

function onConsoleMessage(message) {
  const handler = HANDLERS[message.type];
  if (handler) handler(message);
}

// ---------------------------------------------------------------- agents

const CAPABILITIES = [['canTouch', 'touch'], ['canStream', 'stream'], ['canScan', 'scan'], ['canInstall', 'install'],
                      ['canUsb', 'usb']];

function capabilityText(hello) {
  if (!hello) return '';
  const names = CAPABILITIES.filter(([key]) => hello[key] === true).map(([, name]) => name);
  if (Array.isArray(hello.usbCapabilities) && hello.usbCapabilities.length) {
    names.push('USB: ' + hello.usbCapabilities.map(show).join(', '));
  }
  return names.join(', ');
}

function onAgents(agents) {
  state.agents = agents;
  // Follow a machine whose connection was replaced by a new one (never one that only claims
  // the id of another connected agent), taking what its panels showed along.
  if (state.selected && !agents.some((a) => a.agent === state.selected) && state.selectedId !== null) {
    const again = agents.find((a) => a.hello && a.hello.id === state.selectedId && a.duplicateOf === null);
    if (again) {
      if (results.has(state.selected) && !results.has(again.agent)) results.set(again.agent, results.get(state.selected));
      select(again.agent);
    }
  }
  for (const number of [...results.keys()]) {
    if (!agents.some((a) => a.agent === number)) results.delete(number);
  }
  const body = $('agents').tBodies[0];
  body.replaceChildren();
  for (const agent of agents) {
    const hello = agent.hello || {};
    const row = el('tr', { className: agent.agent === state.selected ? 'selected' : '', dataset: { agent: agent.agent } },
      el('td', {}, agent.agent),
      el('td', { className: 'state ' + (agent.state === 'disconnected' || agent.duplicateOf !== null ? 'bad' : 'ok') },
        agent.state + (agent.closedWhy ? ` (${agent.closedWhy})` : '') +
        (agent.duplicateOf !== null ? `; claims the device id of agent ${agent.duplicateOf}` : '')),
      el('td', {}, show(hello.id)),
      el('td', {}, show(hello.model)),
      el('td', {}, show(hello.lan)),
      el('td', {}, hello.w !== undefined ? `${show(hello.w)} × ${show(hello.h)}` : ''),
      el('td', {}, show(hello.agentVersion)),
      el('td', {}, capabilityText(agent.hello)),
      el('td', {}, agent.remote + ', since ' + new Date(agent.since).toLocaleTimeString()));
    row.addEventListener('click', () => select(agent.agent));
    body.append(row);
  }
  $('no-agents').hidden = agents.length > 0;
  if (!state.selected && agents.length) select(agents[agents.length - 1].agent);
  refreshTitle();
}

function currentAgent() {
  return state.agents.find((a) => a.agent === state.selected) || null;
}

function refreshTitle() {
  const agent = currentAgent();
  $('agent-view').hidden = !agent;
  if (!agent) return;
  const hello = agent.hello || {};
  $('agent-title').textContent = `Agent ${agent.agent}: ${show(hello.id) || 'no hello yet'}` +
    (hello.model ? ` (${show(hello.model)})` : '') + ` — ${agent.state}`;
  for (const row of $('agents').tBodies[0].rows) row.classList.toggle('selected', Number(row.dataset.agent) === agent.agent);
  if (state.watching === agent.agent && agent.state === 'disconnected') {
    state.watching = 0;
    live.reset();
    updateLiveButtons();
  }
}

function select(number) {
  if (number === state.selected) return;
  if (state.watching && state.watching !== number) stopWatching();
  const replacing = state.selectedId !== null && (state.agents.find((a) => a.agent === number) || {}).hello &&
    state.agents.find((a) => a.agent === number).hello.id === state.selectedId;
  state.selected = number;
  const agent = currentAgent();
  state.selectedId = agent && agent.hello ? agent.hello.id : null;
  if (!replacing) showResults(number);
  refreshTitle();
  // The USB list comes on connection and on changes; ask for it so the panel is filled now.
  if (agent && agent.state !== 'disconnected' && agent.hello && agent.hello.canUsb) sendCommand({ cmd: 'usb_list' });
}

// ---------------------------------------------------------------- agent messages

// Every agent's messages are kept for its panels; those of the agent shown are shown at once.
function onAgentMessage(number, message) {
  addLogLine(number, JSON.stringify(message, (key, value) =>
    key === 'shot' && typeof value === 'string' ? `<${value.length} characters of base64>` : value));
  if (typeof message !== 'object' || message === null) return;
  const r = resultsOf(number);
  const shown = number === state.selected;
  if ('hello' in message && shown) {
    state.selectedId = message.id;
    refreshTitle();
  }
  if ('shot' in message) {
    r.shot = message;
    r.shotWaiting = 0;
    if (shown) shot.onReply(message);
  }
  if ('diag' in message) {
    r.diag = { report: message.diag, at: new Date() };
    r.diagWaiting = false;
    if (shown) diag.onReport(r.diag.report, r.diag.at);
  }
  if ('netscan' in message) {
    if (message.netscan === 'started') r.scan = [{ message, at: performance.now() }];
    else r.scan = r.scan.filter((s) => s.message.netscan === 'started').concat([{ message }]);
    if (shown) scan.onMessage(message, performance.now());
  }
  if ('usbList' in message) {
    r.usbList = { list: message.usbList, at: new Date() };
    if (shown) usb.onList(r.usbList.list, r.usbList.at);
  }
  if ('usbStatus' in message && message.usbStatus && typeof message.usbStatus === 'object') {
    const id = show(message.usbStatus.bridgeId);
    if (r.bridges.has(id) || r.bridges.size < MAX_KEPT_BRIDGES) {
      r.bridges.set(id, { ...message.usbStatus, at: new Date().toLocaleTimeString() });
    }
    if (shown) usb.showBridges(r.bridges);
  }
  if ('update' in message) {
    r.update.push(`${show(message.update)}: ${show(message.detail)}`);
    if (r.update.length > 50) r.update.splice(1, r.update.length - 50);
    if (shown) update.show(r.update);
  }
}

function addLogLine(number, text) {
  const log = resultsOf(number).log;
  log.push(new Date().toLocaleTimeString() + '  ' + text);
  if (log.length > MAX_LOG_LINES) log.splice(0, log.length - MAX_LOG_LINES);
  if (number === state.selected) $('message-log').textContent = log.join('\n');
}

// The panels of one agent as they were when the operator last looked at it.
function showResults(number) {
  clearPanels();
  const r = resultsOf(number);
  $('message-log').textContent = r.log.join('\n');
  if (r.shot) shot.onReply(r.shot);
  else if (r.shotWaiting) $('shot-status').textContent = 'waiting for the picture…';
  if (r.diag) diag.onReport(r.diag.report, r.diag.at);
  else if (r.diagWaiting) $('diag-status').textContent = 'gathering the report…';
  for (const step of r.scan) scan.onMessage(step.message, step.at);
  if (r.usbList) usb.onList(r.usbList.list, r.usbList.at);
  usb.showBridges(r.bridges);
  update.show(r.update);
}

function clearPanels() {
  $('message-log').textContent = '';
  shot.clear();
  diag.clear();
  scan.clear();
  usb.clear();
  update.clear();
  live.reset();
}

// ---------------------------------------------------------------- live view

const H264_CODEC = 'avc1.42E01F';
const KEY_RETRY_MS = 2000;

const live = {
  decoder: null,
  codecText: '',
  needKey: true,
  keyAskedAt: 0,  // when a key frame was last asked for; asked again when none came within KEY_RETRY_MS
  timestamp: 0,
  frames: 0,
  bytes: 0,
  windowStart: performance.now(),
  drawing: Promise.resolve(),
  canvas: null,
  context: null,

  init() {
    this.canvas = $('screen');
    this.context = this.canvas.getContext('2d');
    setInterval(() => this.showStats(), 1000);
  },

  reset() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.needKey = true;
    this.keyAskedAt = 0;
    this.codecText = '';
    this.frames = 0;
    this.bytes = 0;
    this.windowStart = performance.now();
    this.showStats();
  },

  showStats() {
    const now = performance.now();
    const seconds = Math.max(0.001, (now - this.windowStart) / 1000);
    if (!state.watching) {
      $('live-stats').textContent = '';
    } else {
      const fps = (this.frames / seconds).toFixed(1);
      const kbps = Math.round(this.bytes / seconds / 1024);
      const agent = state.agents.find((a) => a.agent === state.watching);
      const stopped = agent && agent.stream && agent.stream.running === false;
      $('live-stats').textContent = stopped ? 'the stream was stopped from the console; Restart starts it again'
        : `${this.codecText || 'waiting for pictures'} · ${fps} fps · ${kbps} KB/s`;
    }
    this.frames = 0;
    this.bytes = 0;
    this.windowStart = now;
  },

  onPicture(buffer) {
    const bytes = new Uint8Array(buffer);
    if (bytes.length < 4) return;
    const agent = ((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3]) >>> 0;
    if (agent !== state.watching) return;
    const picture = bytes.subarray(4);
    this.frames += 1;
    this.bytes += picture.length;
    if (picture.length >= 2 && picture[0] === 0xff && picture[1] === 0xd8) this.drawJpeg(picture);
    else if (picture.length) this.decodeH264(picture);
  },

  size(width, height) {
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
  },

  drawJpeg(picture) {
    if (this.decoder) this.reset();  // the stream fell back from H.264
    const blob = new Blob([picture], { type: 'image/jpeg' });
    // Pictures are drawn in the order they came.
    this.drawing = this.drawing.then(() => createImageBitmap(blob)).then((bitmap) => {
      this.size(bitmap.width, bitmap.height);
      this.context.drawImage(bitmap, 0, 0);
      this.codecText = `JPEG ${bitmap.width}×${bitmap.height}`;
      bitmap.close();
    }).catch(() => {});
  },

  decodeH264(picture) {
    if (!('VideoDecoder' in window)) {
      this.codecText = 'H.264 cannot be decoded by this browser: choose JPEG';
      return;
    }
    const types = nalTypes(picture);
    const key = types.includes(5);
    if (!this.decoder) {
      this.decoder = new VideoDecoder({
        output: (frame) => {
          // The software decoder may pad the coded size; the display size is the picture's.
          this.size(frame.displayWidth, frame.displayHeight);
          this.context.drawImage(frame, 0, 0, frame.displayWidth, frame.displayHeight);
          this.codecText = `H.264 ${frame.displayWidth}×${frame.displayHeight}`;
          frame.close();
        },
        error: () => {
          this.decoder = null;
          this.needKey = true;
          this.askKey();
        },
      });
      this.decoder.configure({ codec: codecFromSps(picture) || H264_CODEC, optimizeForLatency: true });
      this.needKey = true;
    }
    if (this.needKey && !key) {
      this.askKey();
      return;
    }
    this.needKey = false;
    this.keyAskedAt = 0;
    this.timestamp += 50000;
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: this.timestamp, data: picture }));
    } catch (e) {
      this.reset();
      this.askKey();
    }
  },

  askKey() {
    const now = performance.now();
    if (!state.watching || (this.keyAskedAt && now - this.keyAskedAt < KEY_RETRY_MS)) return;
    this.keyAskedAt = now;
    request('keyframe', { agent: state.watching });
  },
};

// The NAL unit types of an Annex B access unit.
function nalTypes(bytes) {
  const types = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      types.push(bytes[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

// "avc1.PPCCLL" from the first sequence parameter set: profile, constraint flags and level.
function codecFromSps(bytes) {
  for (let i = 0; i + 6 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, '0').toUpperCase();
      return 'avc1.' + hex(bytes[i + 4]) + hex(bytes[i + 5]) + hex(bytes[i + 6]);
    }
  }
  return null;
}

function liveSettings() {
  return {
    codec: $('live-codec').value,
    width: clampNumber($('live-width').value, 320, 1920, 1280),
    bitrate: clampNumber($('live-bitrate').value, 500000, 8000000, 2000000),
  };
}

function clampNumber(text, low, high, fallback) {
  const n = Math.round(Number(text));
  if (!Number.isFinite(n) || text === '') return fallback;
  return Math.min(high, Math.max(low, n));
}

function startWatching() {
  if (!state.selected) return;
  const agent = currentAgent();
  if (!agent || agent.state === 'disconnected') {
    notice('the agent is not connected');
    return;
  }
  live.reset();
  if (request('watch', { agent: state.selected, ...liveSettings() })) state.watching = state.selected;
  updateLiveButtons();
  $('screen').focus();
}

function stopWatching() {
  if (state.watching) request('unwatch', { agent: state.watching });
  state.watching = 0;
  live.reset();
  updateLiveButtons();
}

function updateLiveButtons() {
  $('live-start').textContent = state.watching ? 'Restart' : 'Start';
  $('live-stop').disabled = !state.watching;
}

// ---------------------------------------------------------------- control

const NAMED_KEYS = {
  Enter: 'enter', Tab: 'tab', Escape: 'escape', Backspace: 'backspace', Delete: 'delete',
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Home: 'home', End: 'end', F5: 'f5',
};

const control = {
  press: null,  // {x, y, button, clientX, clientY} while a button is held on the picture

  // The agent's pixel under a point of the picture: the picture shows the whole screen.
  agentPoint(event) {
    const agent = currentAgent();
    const hello = (agent && agent.hello) || {};
    const rect = $('screen').getBoundingClientRect();
    const w = Number(hello.w) || $('screen').width;
    const h = Number(hello.h) || $('screen').height;
    const fx = (event.clientX - rect.left) / rect.width;
    const fy = (event.clientY - rect.top) / rect.height;
    return {
      x: Math.min(w - 1, Math.max(0, Math.floor(fx * w))),
      y: Math.min(h - 1, Math.max(0, Math.floor(fy * h))),
    };
  },

  init() {
    const canvas = $('screen');
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    canvas.addEventListener('mousedown', (e) => {
      e.preventDefault();
      canvas.focus();
      this.press = { ...this.agentPoint(e), button: e.button, clientX: e.clientX, clientY: e.clientY };
    });
    canvas.addEventListener('mouseup', (e) => {
      e.preventDefault();
      const press = this.press;
      this.press = null;
      if (!press || press.button !== e.button) return;
      const end = this.agentPoint(e);
      const moved = Math.hypot(e.clientX - press.clientX, e.clientY - press.clientY) > 6;
      if (moved && e.button === 0) {
        sendCommand({ cmd: 'swipe', x1: press.x, y1: press.y, x2: end.x, y2: end.y });
      } else {
        const command = { cmd: 'tap', x: press.x, y: press.y };
        if (e.button === 1) command.button = 'middle';
        if (e.button === 2) command.button = 'right';
        sendCommand(command);
      }
    });
    canvas.addEventListener('mouseleave', () => { this.press = null; });
    canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      const pixels = e.deltaMode === 1 ? e.deltaY * 40 : e.deltaMode === 2 ? e.deltaY * 800 : e.deltaY;
      if (!pixels) return;
      const notches = Math.max(1, Math.round(Math.abs(pixels) / 100));
      // Wheel away from the user (negative deltaY) scrolls up: a positive amount.
      sendCommand({ cmd: 'scroll', amount: -Math.sign(pixels) * 120 * notches });
    }, { passive: false });
    canvas.addEventListener('keydown', (e) => {
      // AltGr makes characters (@ [ ] { } \ € on German and French layouts): the browser reports
      // it as the AltGraph modifier, or on Windows as Ctrl and Alt together.
      const altGr = (e.getModifierState && e.getModifierState('AltGraph')) || (e.ctrlKey && e.altKey && !e.metaKey);
      const character = e.key.length === 1 || [...e.key].length === 1;
      if ((e.ctrlKey || e.metaKey || e.altKey) && !(altGr && character)) return;
      if (NAMED_KEYS[e.key]) {
        e.preventDefault();
        sendCommand({ cmd: 'key', name: NAMED_KEYS[e.key] });
      } else if (e.key.length === 1 || [...e.key].length === 1) {
        e.preventDefault();
        sendCommand({ cmd: 'type', text: e.key });
      }
    });
    $('type-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const text = $('type-text').value;
      if (text && sendCommand({ cmd: 'type', text })) $('type-text').value = '';
    });
    for (const button of document.querySelectorAll('[data-key]')) {
      button.addEventListener('click', () => sendCommand({ cmd: 'key', name: button.dataset.key }));
    }
  },
};

// ---------------------------------------------------------------- screenshot

const shot = {
  url: null,
  clear() {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    $('shot-image').hidden = true;
    $('shot-image').removeAttribute('src');
    $('shot-download').hidden = true;
    $('shot-status').textContent = '';
  },
  request() {
    const width = clampNumber($('shot-width').value, 320, 1600, 800);
    if (!sendCommand({ cmd: 'shot', width })) return;
    const number = state.selected;
    const r = resultsOf(number);
    const asked = performance.now();
    r.shotWaiting = asked;
    $('shot-status').textContent = 'waiting for the picture…';
    // A reply that never comes ends the wait.
    setTimeout(() => {
      if (r.shotWaiting !== asked) return;
      r.shotWaiting = 0;
      if (state.selected === number && !r.shot) $('shot-status').textContent = `no picture came within ${SHOT_WAIT_MS / 1000} s`;
      else if (state.selected === number) $('shot-status').textContent += ` · no newer picture came within ${SHOT_WAIT_MS / 1000} s`;
    }, SHOT_WAIT_MS);
  },
  onReply(message) {
    let bytes;
    try {
      bytes = Uint8Array.from(atob(show(message.shot)), (c) => c.charCodeAt(0));
    } catch (e) {
      $('shot-status').textContent = 'the reply holds no valid base64';
      return;
    }
    this.clear();
    this.url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    const image = $('shot-image');
    image.onload = () => {
      $('shot-status').textContent = `${image.naturalWidth}×${image.naturalHeight} JPEG, ${bytes.length} bytes`;
    };
    image.src = this.url;
    image.hidden = false;
    const link = $('shot-download');
    link.href = this.url;
    const agent = currentAgent();
    const id = agent && agent.hello ? show(agent.hello.id).replace(/[^A-Za-z0-9_-]/g, '_') : 'agent';
    link.download = `shot-${id}-${new Date().toISOString().replace(/[:.]/g, '-')}.jpg`;
    link.hidden = false;
    $('shot-status').textContent = `${bytes.length} bytes`;
  },
};

// ---------------------------------------------------------------- diagnostics

const diag = {
  clear() {
    $('diag-report').replaceChildren();
    $('diag-status').textContent = '';
  },
  request() {
    if (!sendCommand({ cmd: 'diag' })) return;
    resultsOf(state.selected).diagWaiting = true;
    $('diag-status').textContent = 'gathering the report…';
  },
  onReport(report, at) {
    $('diag-status').textContent = 'report of ' + at.toLocaleTimeString();
    const r = report && typeof report === 'object' ? report : {};
    const facts = el('dl', { className: 'facts' },
      el('dt', {}, 'Uptime'), el('dd', {}, show(r.uptime)),
      el('dt', {}, 'Free memory'), el('dd', {}, `${show(r.ramFreePct)} % (${show(r.ramFreeMB)} MB)`),
      el('dt', {}, 'Free disk space'), el('dd', {}, `${show(r.diskFreeGB)} GB`));
    const list = (title, items, className) => {
      if (!Array.isArray(items) || !items.length) return null;
      return el('div', { className: 'diag-list' }, el('h4', {}, title),
        el(className === 'log' ? 'pre' : 'ul', { className },
          ...(className === 'log' ? [items.map(show).join('\n')] : items.map((item) => el('li', {}, show(item))))));
    };
    $('diag-report').replaceChildren(facts,
      list('Processes using the most memory', r.topRam, 'processes'),
      list('Recent errors', r.errors, 'errors') || el('p', {}, 'No recent errors.'),
      list('Application log (last lines)', r.appLog, 'log') || el('p', {}, 'No application log.'));
  },
};

// ---------------------------------------------------------------- network sweep

const scan = {
  hosts: [],
  sortKey: 'ip',
  sortDown: false,
  timer: 0,
  started: 0,
  clear() {
    clearInterval(this.timer);
    this.hosts = [];
    $('scan-progress').hidden = true;
    $('scan-status').textContent = '';
    $('scan-self').replaceChildren();
    $('scan-hosts').hidden = true;
    $('scan-hosts').tBodies[0].replaceChildren();
  },
  request() {
    const command = { cmd: 'netscan' };
    const range = $('scan-range').value.trim();
    if (range) command.range = range;
    const portsText = $('scan-ports').value.trim();
    if (portsText) {
      const ports = portsText.split(/[\s,]+/).filter(Boolean).map(Number);
      if (ports.some((p) => !Number.isInteger(p) || p < 0 || p > 65535)) {
        $('scan-status').textContent = 'ports are numbers from 0 to 65535';
        return;
      }
      command.ports = ports;
    }
    if (sendCommand(command)) $('scan-status').textContent = 'asking the agent…';
  },
  onMessage(message, startedAt) {
    const word = show(message.netscan);
    if (word === 'started') {
      clearInterval(this.timer);
      this.started = startedAt;
      $('scan-progress').hidden = false;
      const tick = () => {
        const seconds = ((performance.now() - this.started) / 1000).toFixed(0);
        $('scan-status').textContent = `sweeping ${show(message.detail)} · ${seconds} s`;
      };
      tick();
      this.timer = setInterval(tick, 1000);
      return;
    }
    clearInterval(this.timer);
    $('scan-progress').hidden = true;
    if (word !== 'done') {
      $('scan-status').textContent = `${word}: ${show(message.detail)}`;
      return;
    }
    $('scan-status').textContent = show(message.detail) + (message.cut ? ' (cut short after 60 s)' : '');
    const self = message.self && typeof message.self === 'object' ? message.self : {};
    const wifi = self.wifi && typeof self.wifi === 'object' ? self.wifi : null;
    $('scan-self').replaceChildren(el('dl', { className: 'facts' },
      el('dt', {}, 'This PC'), el('dd', {}, `${show(self.ip)}/${show(self.prefix)}`),
      el('dt', {}, 'Gateway'), el('dd', {}, show(self.gw) || 'none found'),
      el('dt', {}, 'Adapter'), el('dd', {}, `${show(self.iface) || 'unknown'} (${show(self.type)})`),
      wifi ? el('dt', {}, 'Wi-Fi') : null,
      wifi ? el('dd', {}, `${show(wifi.ssid)} ${show(wifi.bssid)}` +
        (wifi.signalPct !== undefined ? ` · ${show(wifi.signalPct)} %` : '') +
        (wifi.channel !== undefined ? ` · channel ${show(wifi.channel)}` : '')) : null,
      el('dt', {}, 'Ports probed'), el('dd', {}, Array.isArray(message.ports) ? message.ports.map(show).join(', ') || 'none' : ''),
      el('dt', {}, 'ARP table'), el('dd', {}, message.arp ? 'used' : 'nothing usable')));
    this.hosts = Array.isArray(message.hosts) ? message.hosts.filter((h) => h && typeof h === 'object') : [];
    this.render();
  },
  sortValue(host, key) {
    if (key === 'ip') return show(host.ip).split('.').reduce((n, part) => n * 256 + (Number(part) || 0), 0);
    if (key === 'rtt') return typeof host.rtt === 'number' ? host.rtt : Infinity;
    if (key === 'open') return Array.isArray(host.open) ? host.open.length : 0;
    return show(host[key]);
  },
  sortBy(key) {
    this.sortDown = this.sortKey === key ? !this.sortDown : false;
    this.sortKey = key;
    this.render();
  },
  render() {
    const rows = [...this.hosts].sort((a, b) => {
      const x = this.sortValue(a, this.sortKey);
      const y = this.sortValue(b, this.sortKey);
      const order = x < y ? -1 : x > y ? 1 : 0;
      return this.sortDown ? -order : order;
    });
    for (const th of $('scan-hosts').tHead.rows[0].cells) {
      th.classList.toggle('sorted', th.dataset.sort === this.sortKey);
      th.classList.toggle('down', th.dataset.sort === this.sortKey && this.sortDown);
    }
    $('scan-hosts').tBodies[0].replaceChildren(...rows.map((h) => el('tr', {},
      el('td', {}, show(h.ip)),
      el('td', {}, show(h.mac)),
      el('td', {}, Array.isArray(h.open) ? h.open.map(show).join(', ') : ''),
      el('td', {}, show(h.rtt)),
      el('td', {}, show(h.via)))));
    $('scan-hosts').hidden = false;
  },
};

// ---------------------------------------------------------------- USB

const usb = {
  clear() {
    $('usb-devices').tBodies[0].replaceChildren();
    $('usb-bridges').tBodies[0].replaceChildren();
    $('usb-device-ids').replaceChildren();
    $('usb-status').textContent = '';
  },
  onList(devices, at) {
    const list = Array.isArray(devices) ? devices.filter((d) => d && typeof d === 'object') : [];
    $('usb-status').textContent = `${list.length} device${list.length === 1 ? '' : 's'} · listed ${at.toLocaleTimeString()}`;
    $('usb-devices').tBodies[0].replaceChildren(...list.map((d) => el('tr', {},
      el('td', {}, show(d.id)),
      el('td', {}, show(d.vendor)),
      el('td', {}, show(d.product)),
      el('td', {}, `${show(d.vid)}:${show(d.pid)}`),
      el('td', {}, show(d.className)),
      el('td', {}, show(d.speed)),
      el('td', {}, show(d.serialPort)),
      el('td', {}, show(d.driver)),
      el('td', {}, Array.isArray(d.modes) ? d.modes.map(show).join(', ') : ''))));
    $('usb-device-ids').replaceChildren(...list.map((d) => el('option', { value: show(d.id) })));
  },
  showBridges(bridges) {
    $('usb-bridges').tBodies[0].replaceChildren(...[...bridges.values()].map((s) => el('tr', {},
      el('td', {}, show(s.bridgeId)),
      el('td', {}, show(s.role)),
      el('td', { className: 'state ' + show(s.state) }, show(s.state)),
      el('td', {}, show(s.detail)),
      el('td', {}, show(s.localEndpoint)),
      el('td', {}, show(s.bytesTx)),
      el('td', {}, show(s.bytesRx)),
      el('td', {}, s.vhciAvailable ? 'yes' : 'no'),
      el('td', {}, s.at))));
  },
  bind(form) {
    const data = new FormData(form);
    const command = { cmd: 'usb_bind' };
    for (const [key, value] of data.entries()) {
      const text = String(value).trim();
      if (!text) continue;
      command[key] = ['relayPort', 'localPort', 'baud'].includes(key) ? Number(text) : text;
    }
    if (sendCommand(command)) notice(`bind of ${command.bridgeId} sent`);
  },
  unbind(form) {
    const bridgeId = String(new FormData(form).get('bridgeId')).trim();
    if (bridgeId && sendCommand({ cmd: 'usb_unbind', bridgeId })) notice(`unbind of ${bridgeId} sent`);
  },
};

// ---------------------------------------------------------------- update

const update = {
  clear() {
    $('update-progress').textContent = '';
  },
  show(steps) {
    $('update-progress').textContent = steps.join(' → ');
  },
  request(verb) {
    const url = $('update-url').value.trim();
    const sha256 = $('update-sha').value.trim();
    const command = { cmd: verb };
    if (url || verb === 'install') command.url = url;
    if (sha256 || verb === 'install') command.sha256 = sha256;
    if (!sendCommand(command)) return;
    const steps = resultsOf(state.selected).update;
    steps.splice(0, steps.length, verb === 'install' ? 'install sent (the agent acts only on a URL ending in .exe)' : 'update sent');
    this.show(steps);
  },
};

// ---------------------------------------------------------------- start

function onSubmit(id, handler) {
  $(id).addEventListener('submit', (e) => {
    e.preventDefault();
    handler(e);
  });
}

function init() {
  for (const type of Object.keys(PAGE_PROTOCOL.toPage)) {
    if (!HANDLERS[type]) throw new Error(`no handler for the console's message "${type}"`);
  }
  live.init();
  control.init();
  if (!('VideoDecoder' in window)) $('live-codec').value = 'jpeg';
  onSubmit('live-form', startWatching);
  $('live-stop').addEventListener('click', stopWatching);
  onSubmit('shot-form', () => shot.request());
  onSubmit('diag-form', () => diag.request());
  onSubmit('scan-form', () => scan.request());
  onSubmit('usb-list-form', () => { if (sendCommand({ cmd: 'usb_list' })) $('usb-status').textContent = 'asking for the list…'; });
  onSubmit('usb-bind-form', (e) => usb.bind(e.target));
  onSubmit('usb-unbind-form', (e) => usb.unbind(e.target));
  onSubmit('update-form', (e) => update.request(e.submitter && e.submitter.value === 'install' ? 'install' : 'update'));
  for (const th of $('scan-hosts').tHead.rows[0].cells) th.addEventListener('click', () => scan.sortBy(th.dataset.sort));
  connect();
}

init();
