// The link to the console: the WebSocket, the messages of PAGE_PROTOCOL (protocol.js, made from
// the console's page_protocol.json) that request() checks before sending, and HANDLERS, one
// handler for each message the console sends.

import { addLogLine, onAgentMessage, onAgents, onRows } from './agents.js';
import { $ } from './dom.js';
import { live, updateLiveButtons } from './live.js';
import { PAGE_PROTOCOL } from './protocol.js';
import { state } from './state.js';

export function connect() {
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

export function request(type, fields) {
  checkFields('toConsole', type, fields);
  if (state.socket && state.socket.readyState === WebSocket.OPEN) {
    state.socket.send(JSON.stringify({ type, ...fields }));
    return true;
  }
  notice('not connected to the console');
  return false;
}

export function sendCommand(command) {
  if (!state.selected) return false;
  return request('send', { agent: state.selected, command });
}

let noticeTimer = 0;
export function notice(text) {
  $('notice').textContent = text;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { $('notice').textContent = ''; }, 8000);
}

export const HANDLERS = {
  agents: (m) => onAgents(m.agents),
  rows: (m) => onRows(m.rows, m.gone),
  message: (m) => onAgentMessage(m.agent, m.message),
  invalid: (m) => addLogLine(m.agent, `not JSON (${m.problem}, ${m.size} bytes): ${m.text}`),
  notice: (m) => notice(m.text),
};

function onConsoleMessage(message) {
  const handler = HANDLERS[message.type];
  if (handler) handler(message);
}
