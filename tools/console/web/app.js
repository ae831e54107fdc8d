// The console's page: agents, live view and control, and the panels for the other commands.
// Everything an agent reports is put on the page as text (textContent), never as markup.
// This module starts the page; the others hold one concern each (see their heads).

import { $ } from './dom.js';
import { HANDLERS, connect, sendCommand } from './link.js';
import { control, live, startWatching, stopWatching } from './live.js';
import { diag, scan, shot, update, usb } from './panels.js';
import { PAGE_PROTOCOL } from './protocol.js';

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
  usb.offerToken($('usb-bind-form'));
  onSubmit('usb-bind-form', (e) => usb.bind(e.target));
  onSubmit('usb-unbind-form', (e) => usb.unbind(e.target));
  onSubmit('update-form', (e) => update.request(e.submitter && e.submitter.value === 'install' ? 'install' : 'update'));
  for (const th of $('scan-hosts').tHead.rows[0].cells) th.addEventListener('click', () => scan.sortBy(th.dataset.sort));
  connect();
}

init();
