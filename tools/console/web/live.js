// The live view (H.264 through WebCodecs, or JPEG) and the pointer and keyboard input on it.

import { currentAgent } from './agents.js';
import { $ } from './dom.js';
import { notice, request, sendCommand } from './link.js';
import { state } from './state.js';

const H264_CODEC = 'avc1.42E01F';
const KEY_RETRY_MS = 2000;

export const live = {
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

export function clampNumber(text, low, high, fallback) {
  const n = Math.round(Number(text));
  if (!Number.isFinite(n) || text === '') return fallback;
  return Math.min(high, Math.max(low, n));
}

export function startWatching() {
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

export function stopWatching() {
  if (state.watching) request('unwatch', { agent: state.watching });
  state.watching = 0;
  live.reset();
  updateLiveButtons();
}

export function updateLiveButtons() {
  $('live-start').textContent = state.watching ? 'Restart' : 'Start';
  $('live-stop').disabled = !state.watching;
}

// ---------------------------------------------------------------- control

const NAMED_KEYS = {
  Enter: 'enter', Tab: 'tab', Escape: 'escape', Backspace: 'backspace', Delete: 'delete',
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Home: 'home', End: 'end', F5: 'f5',
};

export const control = {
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
