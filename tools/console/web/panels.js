// The panels for the other commands: screenshot, diagnostics, network sweep, USB, update.

import { currentAgent } from './agents.js';
import { $, el, show } from './dom.js';
import { notice, sendCommand } from './link.js';
import { clampNumber } from './live.js';
import { SHOT_WAIT_MS, resultsOf, state } from './state.js';

// ---------------------------------------------------------------- screenshot

export const shot = {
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

export const diag = {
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

export const scan = {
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

export const usb = {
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
  // A pairing token for the next bind: 128 random bits, unless the operator typed one.
  offerToken(form) {
    const field = form.elements.token;
    if (field.value) return;
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    field.value = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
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

export const update = {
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
