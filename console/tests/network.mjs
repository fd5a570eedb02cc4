// The network and camera view pages in a real browser, against the
// controller (serving the console), the network manager and the camera
// proxy on their own ports. Environment: CONSOLE_URL, NM_PORT, PROXY_PORT,
// UCI_ROOT (the manager's settings files), JPEG_PATH (where the fake camera
// reads its picture), OPERATOR_EMAIL, OPERATOR_PASSWORD, SHOTS_DIR.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const url = process.env.CONSOLE_URL;
const shots = process.env.SHOTS_DIR || 'shots';
mkdirSync(shots, { recursive: true });
let step = 0;
async function shot(page, name) {
  await page.screenshot({ path: join(shots, `net-${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });
}
function check(condition, message) { if (!condition) throw new Error(message); }

const executablePath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, args, headless: true, timeout: 60000 });
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(10000);
const host = new URL(url).hostname;
const outside = [];
page.on('request', (r) => { const u = new URL(r.url()); if (!['data:', 'blob:'].includes(u.protocol) && u.hostname !== host) outside.push(r.url()); });
page.on('pageerror', (e) => console.error('page error:', e.message));

try {
  // The camera's picture: a real JPEG, made by the browser itself.
  await page.setContent('<div style="width:64px;height:48px;background:linear-gradient(90deg,#c33,#33c)"></div>');
  writeFileSync(process.env.JPEG_PATH, await page.locator('div').screenshot({ type: 'jpeg' }));

  await context.addInitScript(({ nm, proxy }) => {
    localStorage.setItem('networkManagerPort', nm);
    localStorage.setItem('cameraProxyPort', proxy);
  }, { nm: process.env.NM_PORT, proxy: process.env.PROXY_PORT });
  await page.goto(url);
  await page.getByLabel('E-mail').fill(process.env.OPERATOR_EMAIL);
  await page.getByLabel('Password').fill(process.env.OPERATOR_PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();

  // Network: the port with its counters, the access points in range.
  await page.getByRole('link', { name: 'Network' }).click();
  await page.getByTestId('ports-ethernet').locator('td', { hasText: 'wan' }).first().waitFor();
  check((await page.getByTestId('ports-ethernet').innerText()).includes('1234567'), 'the port counters are shown');
  const scan = page.getByTestId('scan-list');
  await scan.locator('td', { hasText: 'Site WiFi' }).waitFor();
  await shot(page, 'network');

  // Join the scanned network: its name and security come from the list.
  const wlan = page.getByTestId('wlan-form');
  await wlan.getByRole('button', { name: 'Use Site WiFi' }).click();
  check(await wlan.getByLabel('Network name (SSID)').inputValue() === 'Site WiFi', 'the scanned SSID fills the form');
  await wlan.getByLabel('Wi-Fi password').fill('browser-secret-1');
  await wlan.getByRole('button', { name: 'Apply' }).click();
  await wlan.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
  const wireless = readFileSync(join(process.env.UCI_ROOT, 'wireless'), 'utf8');
  check(wireless.includes("option ssid 'Site WiFi'") && wireless.includes("option encryption 'psk2'"), 'the Wi-Fi settings are written');

  // A refused form says why, next to it.
  const eth = page.getByTestId('ethernet-form');
  await eth.getByLabel('Address').selectOption('MANUAL');
  await eth.getByLabel('IPv4 address').fill('192.0.2.300');
  await eth.getByLabel('Netmask').fill('255.255.255.0');
  await eth.getByRole('button', { name: 'Apply' }).click();
  await eth.getByRole('alert').filter({ hasText: 'refused these settings' }).waitFor();
  await shot(page, 'network-refused');
  check(!(await page.content()).includes('browser-secret-1'), 'no password comes back to the page');

  // The camera streams through the proxy.
  await page.getByRole('link', { name: 'Camera view' }).click();
  const still = page.locator('img[data-alias="gate-still"]');
  const video = page.locator('img[data-alias="gate"]');
  await still.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('img[data-alias]')].every((i) => i.complete ? i.naturalWidth > 0 : i.naturalWidth > 0));
  const sizes = await page.evaluate(() => [...document.querySelectorAll('img[data-alias]')].map((i) => [i.dataset.alias, i.naturalWidth]));
  check(sizes.length === 2 && sizes.every(([, w]) => w === 64), 'both streams show the camera picture: ' + JSON.stringify(sizes));
  check((await still.getAttribute('src')).startsWith(`http://${host}:${process.env.PROXY_PORT}/`), 'streams come from the proxy');
  check(!(await video.getAttribute('src')).includes('cam-secret'), 'no camera password in the page');
  await shot(page, 'camera-view');

  // Keyboard and phone width.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('link', { name: 'Network' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Network' }).waitFor();
  await shot(page, 'network-phone');
  check(outside.length === 0, 'nothing loaded from another host: ' + outside.join(', '));
  console.log('network and camera pages: all steps passed');
} catch (e) {
  await shot(page, 'failure').catch(() => {});
  console.error(e.stack || String(e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
