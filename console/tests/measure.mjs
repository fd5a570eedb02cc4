// Figures of the console on a running controller (CONSOLE_URL, OPERATOR
// "email password"): first load (bytes, requests, time until the dashboard
// is live) and the dashboard's CPU with 100 access events a second fed
// through its topic client.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

const url = process.env.CONSOLE_URL;
const [email, password] = process.env.OPERATOR.split(' ');
const exe = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: exe, args, headless: true });
const context = await browser.newContext();
await context.request.post(url + 'apiv1/auth/login', { data: { username: email, password } });
await context.addInitScript(() => {
  const Native = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = function (...a) { const ws = new Native(...a); window.__sockets.push(ws); return ws; };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { OPEN: 1, CLOSED: 3, CONNECTING: 0, CLOSING: 2 });
});
const page = await context.newPage();
const cdp = await context.newCDPSession(page);
await cdp.send('Network.enable');
await cdp.send('Performance.enable');
let bytes = 0, requests = 0;
cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
cdp.on('Network.requestWillBeSent', () => { requests++; });
const start = Date.now();
await page.goto(url);
await page.getByTestId('link-state').filter({ hasText: 'live' }).waitFor();
await page.locator('[data-passage]').first().waitFor();
await page.locator('[data-testid="live-log"] li').first().waitFor();
const live = Date.now() - start;
await page.waitForTimeout(500);
console.log(`first load: ${requests} requests, ${bytes} bytes on the wire, dashboard live after ${live} ms`);

const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
await page.evaluate(() => {
  const ws = window.__sockets[window.__sockets.length - 1];
  const enc = new TextEncoder();
  let n = 0;
  window.__feed = setInterval(() => {
    for (let i = 0; i < 10; i++) {
      const entry = { time: String(Date.now()), id: String(1e15 + n++), level: n % 5 ? 1 : 3, origin: 1, type: n % 5 ? 1 : 2,
        data: { user: { title: 0, firstname: 'Load', lastname: String(n) }, passage: { name: 'Main entrance' },
          from: { name: 'Street' }, to: { name: 'Lobby' }, code: { badge: '00' + n, pin: '' } } };
      const t = enc.encode('/v1/log'), p = enc.encode(JSON.stringify(entry));
      const b = new Uint8Array(4 + t.length + p.length);
      b[0] = 1; b[1] = 255; b[2] = 0; b[3] = t.length; b.set(t, 4); b.set(p, 4 + t.length);
      ws.onmessage({ data: b.buffer });
    }
  }, 100);
});
const before = await metric();
const t0 = Date.now();
await page.waitForTimeout(10000);
const after = await metric();
const wall = (Date.now() - t0) / 1000;
await page.evaluate(() => clearInterval(window.__feed));
const busy = (after.TaskDuration - before.TaskDuration) / wall;
const script = (after.ScriptDuration - before.ScriptDuration) / wall;
const layout = (after.LayoutDuration - before.LayoutDuration + after.RecalcStyleDuration - before.RecalcStyleDuration) / wall;
console.log(`100 events/s for ${wall.toFixed(1)} s: main thread busy ${(busy * 100).toFixed(1)} % (script ${(script * 100).toFixed(1)} %, style+layout ${(layout * 100).toFixed(1)} %), JS heap ${(after.JSHeapUsedSize / 1e6).toFixed(1)} MB`);
await browser.close();
