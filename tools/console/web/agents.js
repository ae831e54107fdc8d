// The agents table, the agent shown below it, and each agent's messages kept for its panels.

import { $, el, show } from './dom.js';
import { sendCommand } from './link.js';
import { live, stopWatching, updateLiveButtons } from './live.js';
import { diag, scan, shot, update, usb } from './panels.js';
import { MAX_KEPT_BRIDGES, MAX_LOG_LINES, results, resultsOf, state } from './state.js';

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

// The host part of a row's "remote" ("10.0.0.5:50123" → "10.0.0.5", "[::1]:5" → "[::1]").
function hostOf(remote) {
  return String(remote).replace(/:\d+$/, '');
}

// Changes of the agents table: the rows that changed and the numbers of those that went.
export function onRows(rows, gone) {
  const merged = new Map(state.agents.map((a) => [a.agent, a]));
  for (const number of gone) merged.delete(number);
  for (const row of rows) merged.set(row.agent, row);
  onAgents([...merged.values()].sort((a, b) => a.agent - b.agent));
}

export function onAgents(agents) {
  state.agents = agents;
  // Follow a machine whose connection was replaced by a new one from the same address (never
  // one that only claims its id), taking what its panels showed along.
  if (state.selected && !agents.some((a) => a.agent === state.selected) && state.selectedId !== null) {
    const again = agents.find((a) => a.hello && a.hello.id === state.selectedId && a.duplicateOf === null &&
                                     hostOf(a.remote) === state.selectedHost);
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
  // Nothing shown yet: the newest agent, but never one that claims another's device id.
  const newest = agents.filter((a) => a.duplicateOf === null).pop();
  if (!state.selected && newest) select(newest.agent);
  refreshTitle();
}

export function currentAgent() {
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
  state.selectedHost = agent ? hostOf(agent.remote) : null;
  if (!replacing) showResults(number);
  refreshTitle();
  // The USB list comes on connection and on changes; ask for it so the panel is filled now.
  if (agent && agent.state !== 'disconnected' && agent.hello && agent.hello.canUsb) sendCommand({ cmd: 'usb_list' });
}

// ---------------------------------------------------------------- agent messages

// Every agent's messages are kept for its panels; those of the agent shown are shown at once.
export function onAgentMessage(number, message) {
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

export function addLogLine(number, text) {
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
