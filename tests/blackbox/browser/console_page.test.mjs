// mero-console's web page in Debian's chromium (headless, driven by playwright-core), against a
// real agent on a private Xvfb. Runs inside tests/harness/netns-run: the agent, the console and
// the browser see only this namespace's loopback and a veth pair made here. The page is
// served on that interface's address, so it asks for its token, over TLS with a certificate the
// test makes with openssl; the browser signs in with the address the console printed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync, openSync, closeSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
const SCREEN_W = 640;
const SCREEN_H = 400;
// A string an agent reports that holds markup: it must appear as text and never become elements.
const MARKUP = '<img src=x onerror="window.__injected=1"><b id="injected">bold</b>';

const processes = [];
const servers = [];
let root;
let display;
let console_;
let context;
let page;
let pageUrl;      // the page's address, without the token
let signInUrl;    // the address with the token
let webPort;      // the page's port, which names its cookie
const sentFrames = [];  // what the page sent on its WebSocket
const WEB_ADDRESS = '10.213.0.1';
let agentPort;

function start(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  processes.push(child);
  child.output = '';
  if (child.stdout) child.stdout.on('data', (d) => { child.output += d; });
  if (child.stderr) child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

function waitFor(what, check, timeoutMs = 15000, everyMs = 100) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + timeoutMs;
    const tick = async () => {
      let value;
      try {
        value = await check();
      } catch (e) {
        value = undefined;
      }
      if (value) return resolve(value);
      if (Date.now() > deadline) return reject(new Error('timed out waiting for ' + what));
      setTimeout(tick, everyMs);
    };
    tick();
  });
}

function startXvfb() {
  const fifo = join(root, 'display');
  writeFileSync(fifo, '');
  const fd = openSync(fifo, 'w');
  start('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN_W}x${SCREEN_H}x24`, '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', fd] });
  closeSync(fd);
  return waitFor('Xvfb', () => {
    const number = readFileSync(fifo, 'utf8').trim();
    return number ? ':' + number : null;
  });
}

const xEnv = () => ({ ...process.env, DISPLAY: display });
const x = (program, ...args) => execFileSync(program, args, { env: xEnv() });

function pointer() {
  const [px, py] = execFileSync('python3', [join(HERE, 'x_pointer.py')], { env: xEnv() }).toString().trim().split(' ');
  return { x: Number(px), y: Number(py) };
}

// A TCP listener on a loopback address of this namespace, for the sweep to find.
function listen(host, port) {
  return new Promise((resolve, reject) => {
    const server = createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen(port, host, () => { servers.push(server); resolve(); });
  });
}

// Colour of the canvas at a fraction of its width and height.
function canvasColour(fx, fy) {
  return page.evaluate(([fx, fy]) => {
    const canvas = document.getElementById('screen');
    const data = canvas.getContext('2d').getImageData(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1).data;
    return [data[0], data[1], data[2]];
  }, [fx, fy]);
}

// The agent encodes H.264 with BT.601 and no colour description; chromium converts back with
// BT.709, which moves saturated colours by a few tens of levels.
function near(colour, expected, tolerance) {
  return colour.every((c, i) => Math.abs(c - expected[i]) <= tolerance);
}

async function canvasShows(expected, tolerance) {
  let last;
  try {
    await waitFor(`canvas colour ${expected}`, async () => {
      last = await canvasColour(0.3, 0.3);
      return near(last, expected, tolerance);
    }, 15000, 200);
  } catch (e) {
    throw new Error(`the canvas shows ${last}, expected about ${expected}`);
  }
}

async function clickCanvasAt(fx, fy, options = {}) {
  const box = await page.locator('#screen').boundingBox();
  const cx = box.x + box.width * fx;
  const cy = box.y + box.height * fy;
  await page.mouse.click(cx, cy, options);
  return {
    x: Math.floor(((cx - box.x) / box.width) * SCREEN_W),
    y: Math.floor(((cy - box.y) / box.height) * SCREEN_H),
  };
}

before(async () => {
  assert.equal(process.env.MERO_IN_NETNS, '1', 'run this test inside tests/harness/netns-run');
  root = mkdtempSync(join(tmpdir(), 'mero-browser-'));
  for (const dir of ['appdata', 'brenix', 'programdata', 'run', 'out', 'profile', 'home/Documents']) {
    mkdirSync(join(root, dir), { recursive: true });
  }
  writeFileSync(join(root, 'home/Documents/brenix-devlog.txt'), `till opened\n${MARKUP}\n`);

  display = await startXvfb();
  x('xsetroot', '-solid', '#3366cc');

  // An address beyond loopback, inside this namespace only.
  execFileSync('ip', ['link', 'add', 'mero-web', 'type', 'veth', 'peer', 'name', 'mero-web-peer']);
  execFileSync('ip', ['addr', 'add', `${WEB_ADDRESS}/32`, 'dev', 'mero-web']);
  execFileSync('ip', ['link', 'set', 'mero-web', 'up']);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${WEB_ADDRESS}`,
    '-addext', `subjectAltName=IP:${WEB_ADDRESS}`, '-keyout', join(root, 'key.pem'), '-out', join(root, 'cert.pem')],
    { stdio: 'ignore' });

  // Without a terminal the console takes its token from a file (it shows a random one only on a terminal).
  const token = randomBytes(16).toString('hex');
  writeFileSync(join(root, 'token'), `${token}\n`, { mode: 0o600 });
  console_ = start(process.env.MERO_CONSOLE, ['--port', '0', '--out', join(root, 'out'), '--web', `${WEB_ADDRESS}:0`,
    '--token-file', join(root, 'token'), '--tls-cert', join(root, 'cert.pem'), '--tls-key', join(root, 'key.pem')]);
  agentPort = await waitFor('console', () => (console_.output.match(/listening on 127\.0\.0\.1:(\d+)/) || [])[1]);
  const printed = await waitFor('web page', () =>
    console_.output.match(/web page at (https:\/\/10\.213\.0\.1:(\d+)\/) \(open it once as /));
  pageUrl = printed[1];
  webPort = printed[2];
  signInUrl = `${printed[1]}?token=${token}`;

  start(process.env.MERO_AGENT, ['127.0.0.1', agentPort], {
    env: {
      ...xEnv(),
      LOCALAPPDATA: join(root, 'appdata'),
      MERO_BRENIX_DIR: join(root, 'brenix'),
      MERO_PROGRAMDATA_DIR: join(root, 'programdata'),
      MERO_RUNTIME_DIR: join(root, 'run'),
      USERPROFILE: join(root, 'home'),
    },
  });

  context = await chromium.launchPersistentContext(join(root, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 1000 },
    ignoreHTTPSErrors: true,  // the test's own self-signed certificate
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => { page.errors = (page.errors || []).concat(String(e)); });
  page.on('websocket', (ws) => ws.on('framesent', (frame) => sentFrames.push(String(frame.payload))));
});

after(async () => {
  if (page && process.env.MERO_ARTEFACT_DIR) {
    mkdirSync(process.env.MERO_ARTEFACT_DIR, { recursive: true });
    await page.screenshot({ path: join(process.env.MERO_ARTEFACT_DIR, 'console-page.png'), fullPage: true }).catch(() => {});
  }
  if (context) await context.close().catch(() => {});
  for (const server of servers) server.close();
  for (const child of processes) child.kill('SIGKILL');
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the page, its files and its WebSocket need the token; the address with it signs in', async () => {
  // Without the token: nothing but the request for it.
  for (const path of ['', 'app.js', 'protocol.js', 'style.css']) {
    const reply = await page.request.get(pageUrl + path);
    assert.equal(reply.status(), 401, path);
    assert.match(await reply.text(), /asks for its access token/);
  }
  const upgrade = await page.request.get(pageUrl + 'ws', {
    headers: { Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Version': '13',
               'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: pageUrl.slice(0, -1) } });
  assert.equal(upgrade.status(), 401, 'WebSocket without the token');
  const wrong = await page.request.get(signInUrl.slice(0, -4) + 'abcd', { maxRedirects: 0 });
  assert.equal(wrong.status(), 401, 'a wrong token');

  // With it: the token goes into a cookie and out of the address.
  await page.goto(signInUrl);
  assert.equal(page.url(), pageUrl);
  const [cookie] = await context.cookies(pageUrl);
  assert.equal(cookie.name, `mero_console_token_${webPort}`);
  assert.deepEqual([cookie.httpOnly, cookie.secure, cookie.sameSite], [true, true, 'Strict']);
  assert.equal(await page.evaluate(() => document.cookie), '', 'the page script cannot read the token');
  await waitFor('link to the console', async () => (await page.textContent('#link-state')) === 'connected to the console');
  assert.equal(await page.evaluate(() => location.protocol), 'https:');
});

test('the agent appears with the facts of its hello', async () => {
  const row = page.locator('#agents tbody tr').first();
  await waitFor('agent row', async () => (await row.textContent()).includes('640 × 400'));
  const cells = await row.locator('td').allTextContents();
  assert.equal(cells[0], '1');
  assert.equal(cells[1], 'connected');
  assert.match(cells[2], /\S/, 'device id');
  assert.match(cells[4], /^127\.0\.0\.1$/, 'LAN address');
  assert.equal(cells[5], '640 × 400');
  assert.match(cells[6], /^\d+\.\d+\.\d+$/, 'agent version');
  assert.match(cells[7], /touch, stream, scan, install, usb, USB: usbip-host/);
  assert.match(await page.locator('#agent-title').textContent(), /^Agent 1: /);
});

test('live view in JPEG shows the screen and follows it', async () => {
  await page.selectOption('#live-codec', 'jpeg');
  await page.fill('#live-width', '640');
  await page.click('#live-start');
  await canvasShows([0x33, 0x66, 0xcc], 12);
  await waitFor('JPEG stats', async () => /^JPEG 640×400 · \d+\.\d fps · \d+ KB\/s$/.test(await page.textContent('#live-stats')));
  x('xsetroot', '-solid', '#cc3333');
  await canvasShows([0xcc, 0x33, 0x33], 12);
});

test('live view in H.264 decodes with WebCodecs', async (t) => {
  const supported = await page.evaluate(async () => 'VideoDecoder' in window &&
    (await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F' })).supported === true);
  if (!supported) {
    t.skip('this chromium has no H.264 decoder in WebCodecs');
    return;
  }
  await page.selectOption('#live-codec', 'h264');
  await page.click('#live-start');  // restarts the stream with the new codec
  await waitFor('H.264 stats', async () => /^H\.264 640×400 · /.test(await page.textContent('#live-stats')));
  await canvasShows([0xcc, 0x33, 0x33], 40);
  x('xsetroot', '-solid', '#3366cc');
  await canvasShows([0x33, 0x66, 0xcc], 40);
});

test('a click, a right-click, a drag and the wheel reach the X server at the matching point', async () => {
  // A window that reports what it receives, on the lower right of the screen.
  // (stdbuf: xev's output is a pipe here, which would hold its lines back.)
  const xev = start('stdbuf', ['-oL', 'xev', '-geometry', '200x150+400+220', '-event', 'keyboard', '-event', 'button'],
    { env: xEnv() });
  xev.isXev = true;
  await waitFor('xev window', () => /Outer window is/.test(xev.output));

  let target = await clickCanvasAt(0.25, 0.75);
  await waitFor(`pointer at ${target.x},${target.y}`, () => {
    const p = pointer();
    return Math.abs(p.x - target.x) <= 1 && Math.abs(p.y - target.y) <= 1;
  });

  // Press at one point and let go at another: a swipe ends where the mouse was let go.
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.1);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.2, { steps: 5 });
  await page.mouse.up();
  target = { x: Math.floor(0.5 * SCREEN_W), y: Math.floor(0.2 * SCREEN_H) };
  await waitFor('pointer at the end of the swipe', () => {
    const p = pointer();
    return Math.abs(p.x - target.x) <= 2 && Math.abs(p.y - target.y) <= 2;
  });

  // Inside the xev window: the right button, then the wheel towards the user (button 5).
  await clickCanvasAt(0.8, 0.8, { button: 'right' });
  await waitFor('right button in xev', () => /ButtonPress event[\s\S]*?button 3,/.test(xev.output));
  await page.mouse.wheel(0, 100);
  await waitFor('wheel in xev', () => /ButtonPress event[\s\S]*?button 5,/.test(xev.output));
});

test('typed characters and named keys reach an X client', async () => {
  const xev = processes.find((p) => p.isXev);
  assert.ok(xev, 'the xev window of the previous test');
  await clickCanvasAt(0.8, 0.8);  // pointer, and with it the keyboard focus, into the xev window
  await page.locator('#screen').focus();
  await page.keyboard.type('q');
  await waitFor('q in xev', () => /KeyPress event[\s\S]*?keysym 0x71, q\)/.test(xev.output));
  await page.keyboard.press('Enter');
  await waitFor('Return in xev', () => /KeyPress event[\s\S]*?keysym 0xff0d, Return\)/.test(xev.output));
});

test('AltGr characters reach the agent', async () => {
  const xev = processes.find((p) => p.isXev);
  await page.locator('#screen').focus();
  // AltGr as Windows reports it: Ctrl and Alt held with the character.
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('@');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  await waitFor('@ in xev', () => /KeyPress event[\s\S]*?keysym 0x40, at\)/.test(xev.output));
  // AltGr as the AltGraph modifier, as on Linux: the € of German and French layouts.
  await page.locator('#screen').evaluate((canvas) => canvas.dispatchEvent(
    new KeyboardEvent('keydown', { key: '€', code: 'KeyE', modifierAltGraph: true, bubbles: true, cancelable: true })));
  await page.locator('#screen').evaluate((canvas) => canvas.dispatchEvent(
    new KeyboardEvent('keydown', { key: '{', code: 'Digit7', ctrlKey: true, altKey: true, bubbles: true, cancelable: true })));
  const typed = () => sentFrames.map((f) => JSON.parse(f)).filter((m) => m.type === 'send' && m.command.cmd === 'type')
    .map((m) => m.command.text);
  await waitFor('€ and { sent', () => typed().includes('€') && typed().includes('{'));
  // A shortcut is not a character: Ctrl+Alt with a named key types nothing.
  const before = sentFrames.length;
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('Delete');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(sentFrames.slice(before).filter((f) => f.includes('"cmd"')), []);
});

test('diagnostics render as a report, and agent text stays text', async () => {
  await page.click('#diag-form button');
  await waitFor('diagnostics', async () => (await page.textContent('#diag-status')).startsWith('report of'), 20000);
  const facts = await page.locator('#diag-report dl.facts').textContent();
  assert.match(facts, /Uptime\d+d \d+h \d+m/);
  assert.match(facts, /Free memory\d+ % \(\d+ MB\)/);
  assert.match(facts, /Free disk space[\d.]+ GB/);
  assert.ok(await page.locator('#diag-report ul.processes li').count() > 0, 'processes listed');
  const log = await page.locator('#diag-report pre.log').textContent();
  assert.ok(log.includes(MARKUP), 'the application log line is shown as written');
  assert.equal(await page.locator('#injected').count(), 0, 'no element made from agent text');
  assert.equal(await page.evaluate(() => window.__injected), undefined, 'no script ran from agent text');
});

test('a loopback sweep shows its progress and a sortable host table', async () => {
  await listen('127.0.0.5', 80);
  await listen('127.0.0.5', 8080);
  await listen('127.0.0.9', 80);
  await page.fill('#scan-ports', '80, 8080, 9');
  await page.click('#scan-form button');
  // The start notice shows as progress until the result replaces it; a loopback sweep is quick,
  // so the notice is also looked for in the message log.
  await waitFor('sweep result', async () => / found on 127\.0\.0\.0\/24 in /.test(await page.textContent('#scan-status')), 40000);
  assert.ok((await page.textContent('#message-log')).includes('{"detail":"127.0.0.0/24, 253 addresses","netscan":"started"}'));
  assert.equal(await page.locator('#scan-progress').isHidden(), true);
  const rows = () => page.locator('#scan-hosts tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual((await rows()).map((r) => [r[0], r[2], r[4]]), [['127.0.0.5', '80, 8080', 'tcp'], ['127.0.0.9', '80', 'tcp']]);
  await page.click('#scan-hosts th[data-sort="ip"]');  // already sorted by address: now descending
  assert.deepEqual((await rows()).map((r) => r[0]), ['127.0.0.9', '127.0.0.5']);
  await page.click('#scan-hosts th[data-sort="open"]');
  assert.deepEqual((await rows()).map((r) => r[0]), ['127.0.0.9', '127.0.0.5']);
  assert.match(await page.textContent('#scan-self'), /This PC127\.0\.0\.1\//);
});

test('a screenshot is shown and offered for download', async () => {
  await page.fill('#shot-width', '320');
  await page.click('#shot-form button');
  await waitFor('screenshot', async () => /^320×200 JPEG, \d+ bytes$/.test(await page.textContent('#shot-status')), 15000);
  const href = await page.getAttribute('#shot-download', 'href');
  assert.match(href, /^blob:/);
  assert.match(await page.getAttribute('#shot-download', 'download'), /^shot-.+\.jpg$/);
  assert.deepEqual(page.errors || [], [], 'no script errors on the page');
});

test('USB bind and unbind forms give live bridge rows', async () => {
  // A raw client bridge towards a relay port where nobody listens: it reports its state all the same.
  const form = page.locator('#usb-bind-form');
  await form.locator('[name=bridgeId]').fill('<i>b1</i>');
  await form.locator('[name=role]').selectOption('client');
  await form.locator('[name=deviceId]').fill('1-1');
  await form.locator('[name=mode]').selectOption('raw');
  await form.locator('[name=relayHost]').fill('127.0.0.1');
  await form.locator('[name=relayPort]').fill('9');
  // The page offers a fresh 128-bit token (the relay refuses one under 16 characters).
  assert.match(await form.locator('[name=token]').inputValue(), /^[0-9a-f]{32}$/);
  await form.locator('button').click();
  const row = page.locator('#usb-bridges tbody tr').first();
  await waitFor('bridge row', async () => (await row.count()) > 0 && (await row.locator('td').first().textContent()) === '<i>b1</i>');
  assert.equal(await row.locator('td').nth(1).textContent(), 'client');
  await page.locator('#usb-unbind-form [name=bridgeId]').fill('<i>b1</i>');
  await page.locator('#usb-unbind-form button').click();
  await waitFor('bridge stopped', async () => (await row.locator('td').nth(2).textContent()) === 'stopped', 15000);
  assert.equal(await page.locator('#usb-bridges i').count(), 0);
});

test('results stay with their agent while the operator looks at another one', async () => {
  // A second agent, spoken by hand: its hello and nothing more.
  const second = connect(Number(agentPort), '127.0.0.1');
  await new Promise((resolve) => second.once('connect', resolve));
  const hello = Buffer.from(JSON.stringify({ hello: 1, os: 'windows', model: 'Second till', id: 'second-till', w: 800, h: 600 }));
  const header = Buffer.alloc(5);
  header.writeUInt32BE(hello.length, 1);
  second.write(Buffer.concat([header, hello]));
  const row = page.locator('#agents tbody tr', { hasText: 'second-till' });
  await waitFor('second agent row', async () => (await row.count()) === 1);

  await row.click();
  await waitFor('second agent shown', async () => /second-till/.test(await page.textContent('#agent-title')));
  assert.equal(await page.locator('#diag-report dl.facts').count(), 0, 'its own, empty panels');
  assert.equal(await page.locator('#shot-image').isHidden(), true);
  assert.equal(await page.locator('#usb-bridges tbody tr').count(), 0);

  await page.locator('#agents tbody tr').first().click();
  await waitFor('first agent shown', async () => /^Agent 1: /.test(await page.textContent('#agent-title')));
  assert.equal(await page.locator('#diag-report dl.facts').count(), 1, 'the diagnostics report is back');
  assert.equal(await page.locator('#shot-image').isHidden(), false, 'the screenshot is back');
  assert.match(await page.textContent('#shot-status'), /^320×200 JPEG, \d+ bytes$/);
  assert.equal(await page.locator('#scan-hosts tbody tr').count(), 2, 'the sweep result is back');
  assert.equal(await page.locator('#usb-bridges tbody tr').first().locator('td').nth(2).textContent(), 'stopped');
  assert.match(await page.textContent('#message-log'), /"netscan":"started"/);
  second.destroy();
  assert.deepEqual(page.errors || [], [], 'no script errors on the page');
});

// Last, since it puts the page on a fake clock: a screenshot that a silent agent never sends ends
// its wait instead of showing "waiting" for ever.
test('a screenshot that never comes ends its wait', async () => {
  const silent = connect(Number(agentPort), '127.0.0.1');
  await new Promise((resolve) => silent.once('connect', resolve));
  const hello = Buffer.from(JSON.stringify({ hello: 1, os: 'windows', model: 'Silent till', id: 'silent-till', w: 800, h: 600 }));
  const header = Buffer.alloc(5);
  header.writeUInt32BE(hello.length, 1);
  silent.write(Buffer.concat([header, hello]));
  const row = page.locator('#agents tbody tr', { hasText: 'silent-till' });
  await waitFor('silent agent row', async () => (await row.count()) === 1);
  await row.click();
  await waitFor('silent agent shown', async () => /silent-till/.test(await page.textContent('#agent-title')));

  await page.clock.install();
  await page.click('#shot-form button');
  await waitFor('waiting line', async () => /^waiting for the picture/.test(await page.textContent('#shot-status')));
  await page.clock.runFor(29000);
  assert.match(await page.textContent('#shot-status'), /^waiting for the picture/);
  await page.clock.runFor(2000);
  await waitFor('wait ended', async () => (await page.textContent('#shot-status')) === 'no picture came within 30 s');
  silent.destroy();
  assert.deepEqual(page.errors || [], [], 'no script errors on the page');
});
