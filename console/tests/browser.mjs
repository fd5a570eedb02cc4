// The console in a real browser against a whole module on the simulated
// board. Environment: CONSOLE_URL, BOARDSIM, BOARD_ROOT, MODULE_ID,
// SHOTS_DIR, COMMANDS_LOG (what the recording stand-ins of reboot, date,
// hwclock and the init scripts were asked to do), OTA_IPC_FILE and
// CONNECTOR_FILE (the update daemon's and the remote-access connector's
// state files, which the steps rewrite as those daemons do). Exits non-zero
// at the first failed step.
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const url = process.env.CONSOLE_URL;
const shots = process.env.SHOTS_DIR || 'shots';
const moduleId = process.env.MODULE_ID;
mkdirSync(shots, { recursive: true });

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

function board(...args) {
  return execFileSync(process.env.BOARDSIM, ['ctl', '--root', process.env.BOARD_ROOT, ...args.map(String)],
    { encoding: 'utf8', timeout: 20000 });
}

function boardLater(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.BOARDSIM, ['ctl', '--root', process.env.BOARD_ROOT, ...args.map(String)]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`boardsim ctl ${args.join(' ')}: ${code} ${out}`))));
  });
}

let step = 0;
async function shot(page, name) {
  await page.screenshot({ path: join(shots, `${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });
}

function check(condition, message) { if (!condition) throw new Error(message); }

// Whole-file replacement, as the daemons write their state files.
function writeState(path, text) {
  writeFileSync(path + '.tmp', text);
  renameSync(path + '.tmp', path);
}
const otaState = (state, target) => JSON.stringify({ state, current_version: 100, target_version: target, steps: target ? 1 : 0 });

function commands() {
  const log = process.env.COMMANDS_LOG;
  return log && existsSync(log) ? readFileSync(log, 'utf8') : '';
}

async function until(what, predicate, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Answers the next confirmation dialog.
function nextDialog(page, accept) {
  return new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await (accept ? d.accept() : d.dismiss()); }));
}

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: chromiumPath(), args, headless: true, timeout: 60000 });
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(10000);
const outside = [];
page.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) outside.push(r.url()); });
page.on('pageerror', (e) => console.error('page error:', e.message));
const operator = { email: 'ada@example.com', password: 'correct horse battery' };

try {
  // First install: the module has no user yet.
  await page.goto(url);
  await page.getByRole('heading', { name: 'First install' }).waitFor();
  await page.getByLabel('First name').fill('Ada');
  await page.getByLabel('Last name').fill('Admin');
  await page.getByLabel('E-mail (the login name)').fill(operator.email);
  await page.getByLabel('Password (also the board’s root password)').fill(operator.password);
  await page.getByLabel('Password again').fill(operator.password);
  await shot(page, 'first-install');
  await page.getByRole('button', { name: 'Create the operator' }).click();
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  await page.getByTestId('link-state').filter({ hasText: 'live' }).waitFor();
  const cookie = (await context.cookies()).find((c) => c.name === 'acs_token');
  check(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', 'the token cookie is HttpOnly and SameSite=Strict');

  // A zone, then the door with its reader (through the API), a group and a user.
  await page.getByRole('link', { name: 'Zones' }).click();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Name').fill('Lobby');
  await page.getByLabel('Capacity').fill('10');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('td', { hasText: 'Lobby' }).first().waitFor();
  const lobby = await page.evaluate(async () => (await (await fetch('/apiv1/zone/all')).json()).find((z) => z.name === 'Lobby').id);
  const made = await page.evaluate(async ({ lobby, moduleId }) => {
    const none = { installed: false, moduleid: '', io: -1, pulse_time: 500 };
    const post = async (path, body) => (await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();
    const passage = await post('/apiv1/passage/create', { name: 'Main entrance', zone_1: { id: '0' }, zone_2: { id: lobby }, direction: 3, type: 1,
      apb_active: false, out_pulse: { moduleid: moduleId, io: 1, pulse_time: 500 }, out_open: none, out_stop: none, out_close: none,
      in_opened: { moduleid: moduleId, io: 1 }, in_closed: { moduleid: moduleId, io: 2 }, in_obstacle: { moduleid: '', io: -1 }, readers: [] });
    const reader = await post('/apiv1/reader/create', { name: 'Entrance reader', moduleid: moduleId, passage: passage.id, zone: '0', type: 4,
      connection: 5, port: 1, address: '', baudrate: 115200, arm_input: '0', disarm_after_scan: true, scan_allowed_input: '0',
      enable_buzzer: true, ticket_template: '0' });
    return { passage: passage.id, reader: reader.id };
  }, { lobby, moduleId });
  check(made.passage && made.reader, 'passage and reader made: ' + JSON.stringify(made));

  await page.getByRole('link', { name: 'Groups' }).click();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Staff');
  await page.getByRole('checkbox', { name: 'Lobby' }).check();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('td', { hasText: 'Staff' }).first().waitFor();

  await page.getByRole('link', { name: 'Users' }).click();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('First name').fill('Dana');
  await page.getByLabel('Last name').fill('Demo');
  await page.getByLabel('New badge code').fill('0012345678');
  await page.getByRole('button', { name: 'Add badge' }).click();
  await page.getByRole('checkbox', { name: 'Staff' }).check();
  await shot(page, 'user-form');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('td', { hasText: 'Dana' }).first().waitFor();

  // A refused form: the same badge for a second user.
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('First name').fill('Eve');
  await page.getByLabel('New badge code').fill('0012345678');
  await page.getByRole('button', { name: 'Add badge' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  const refusal = page.locator('.field.invalid').filter({ hasText: 'Badges' }).getByRole('alert');
  await refusal.waitFor();
  check(/database refused/i.test(await refusal.textContent()), 'the refusal is in words beside the badges');
  await shot(page, 'refused-form');
  await page.getByRole('button', { name: 'Cancel' }).click();

  // The badge at the reader: the dashboard follows without a reload.
  await page.getByRole('link', { name: 'Dashboard' }).click();
  const passage = page.locator(`[data-passage="${made.passage}"]`);
  await passage.waitFor();
  const granted = Number(await page.getByTestId('granted-total').textContent());
  const navigations = [];
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) navigations.push(f.url()); });
  board('badge', 1, '0012345678');
  await passage.getByTestId('door-state').filter({ hasText: 'open' }).waitFor();
  await page.getByTestId('live-log').getByText('Dana Demo granted at Main entrance').waitFor();
  await page.getByTestId('granted-total').filter({ hasText: String(granted + 1) }).waitFor();
  await page.locator(`[data-reader="${made.reader}"]`).getByTestId('last-code').filter({ hasText: '0012345678' }).waitFor();
  // Dana is in the lobby now: its population follows her move.
  await page.locator(`[data-zone="${lobby}"]`).getByTestId('population').filter({ hasText: /^1$/ }).waitFor();
  await shot(page, 'dashboard-granted');
  await passage.getByTestId('door-state').filter({ hasText: 'closed' }).waitFor({ timeout: 20000 });

  // The operator opens the door; the board sees its output.
  const since = String(Date.now() * 1e6);
  const output = boardLater('wait-output', 1, 'on', 5000);
  await passage.getByRole('button', { name: 'Open', exact: true }).click();
  await output;
  await passage.getByTestId('door-state').filter({ hasText: 'open' }).waitFor();
  check(navigations.length === 0, 'no reload: ' + navigations.join(', '));
  void since;

  // A scenario with one rule, listed, then run by hand: its event log
  // message reaches the log.
  await page.getByRole('link', { name: 'Scenarios' }).click();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Door drill');
  await page.getByRole('button', { name: 'Add rule' }).click();
  await page.getByRole('button', { name: 'Add condition' }).click();
  await page.getByLabel('Object id', { exact: true }).fill(lobby);
  await page.getByLabel('Comparison', { exact: true }).selectOption('5');
  await page.getByLabel('Value', { exact: true }).fill('0');
  await page.getByRole('button', { name: 'Add command' }).click();
  await page.getByLabel('Target id or text').fill('Drill at the main entrance');
  await shot(page, 'scenario-form');
  await page.getByRole('button', { name: 'Save' }).click();
  const scenarioRow = page.locator('tr', { has: page.locator('td', { hasText: 'Door drill' }) });
  await scenarioRow.waitFor();
  check((await scenarioRow.locator('td').nth(3).textContent()) === '1', 'the scenario has its one rule');
  await scenarioRow.getByRole('button', { name: 'Run Door drill' }).click();
  await scenarioRow.getByTestId('run-result').filter({ hasText: 'ran' }).waitFor();
  const drill = await page.evaluate(async () => {
    for (let i = 0; i < 50; i++) {
      const answer = await (await fetch('/apiv1/log/page', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ start: 0, stop: 4102444800, levels: [], origins: [3], types: [], page_number: 1, items_per_page: 5,
          sort_rules: [], searchstring: '' }) })).json();
      const found = (answer.data || []).find((e) => e.data && e.data.msg === 'Drill at the main entrance');
      if (found) return found;
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  });
  check(drill && drill.type === 12, 'the manual run wrote its message to the event log: ' + JSON.stringify(drill));
  await shot(page, 'scenario-run');
  // Parking: an offline template, a ticket issued from it, its QR code read
  // back from the screen by zbarimg.
  await page.getByRole('link', { name: 'Ticket templates' }).click();
  await page.getByRole('heading', { name: 'Ticket templates' }).waitFor();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Visitor');
  await page.getByLabel('Title', { exact: true }).fill('Car park');
  await page.getByLabel('Credits per use (offline)').fill('2');
  await page.getByLabel('Signing key (offline)').fill('browser test key');
  await page.getByRole('checkbox', { name: 'Lobby' }).first().check();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('td', { hasText: 'Visitor' }).first().waitFor();
  const templates = await page.evaluate(async () => (await fetch('/apiv1/ticket/template/all')).text());
  check(!templates.includes('browser test key'), 'the signing key is never answered');
  await page.getByRole('link', { name: 'Tickets', exact: true }).click();
  await page.getByRole('heading', { name: 'Tickets' }).waitFor();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Template').selectOption({ label: 'Visitor (offline)' });
  await page.getByRole('button', { name: 'Save' }).click();
  const qr = page.getByTestId('ticket-qr');
  await qr.waitFor();
  const qrText = await page.getByTestId('ticket-qr-text').textContent();
  check(/^\[\d+,0,0,\d+,1,\d+,2\.00,"[A-Za-z0-9+/=]{40}"\]$/.test(qrText), 'offline ticket code: ' + qrText);
  await shot(page, 'ticket-qr');
  const qrPng = join(shots, 'ticket-qr-only.png');
  await qr.screenshot({ path: qrPng });
  const decoded = execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', qrPng],
    { encoding: 'utf8', timeout: 20000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  check(decoded === qrText, 'the QR code on screen reads back: ' + decoded);
  await page.getByRole('link', { name: 'Ticket settings' }).click();
  await page.getByLabel('Age of tickets removed (s)').fill('86400');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved.' }).waitFor();
  // A ticket printer on this module for the template: listed as ready, a
  // print request is taken (this module has no USB printer: the job ends
  // in the daemon's log).
  await page.getByRole('link', { name: 'Printers' }).click();
  await page.getByRole('heading', { name: 'Printers' }).waitFor();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Entry printer');
  await page.getByLabel('Module id').fill(moduleId);
  await page.getByLabel('Ticket template').selectOption({ label: 'Visitor' });
  await page.getByRole('button', { name: 'Save' }).click();
  const printerRow = page.locator('tr', { hasText: 'Entry printer' });
  await printerRow.filter({ hasText: 'ready' }).waitFor();
  await printerRow.getByRole('button', { name: 'Print', exact: true }).click();
  await printerRow.getByRole('status').filter({ hasText: /printing|not printed/ }).waitFor();
  const printersJson = await page.evaluate(async () => (await fetch('/apiv1/printer/all')).json());
  check(printersJson.length === 1 && printersJson[0].moduleid === moduleId, 'the printer is stored: ' + JSON.stringify(printersJson));
  await shot(page, 'printers');
  // The module page shows this board's front panel: the status LED lit,
  // normal operation.
  await page.getByRole('link', { name: 'Modules' }).click();
  const panelTable = page.getByRole('table', { name: 'Front panel of this module' });
  await panelTable.waitFor();
  await panelTable.locator('tr', { hasText: '5 Status' }).filter({ hasText: 'lit' }).waitFor();
  await page.getByTestId('panel-state').filter({ hasText: 'Normal operation' }).waitFor();
  await shot(page, 'front-panel');
  // A remote I/O module: made in its page, online once it beats on the
  // bus, a relay switched from the page.
  await page.getByRole('link', { name: 'Remote I/O' }).click();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Yard REM');
  await page.getByLabel('Module id').fill(moduleId);
  await page.getByLabel('Serial').fill('00A1B2');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByTestId('rem-online-00A1B2').filter({ hasText: 'offline' }).waitFor();
  board('rem-add', '00A1B2', 300);
  await page.getByTestId('rem-online-00A1B2').filter({ hasText: 'online' }).waitFor();
  const relay = boardLater('wait-rem-relay', '00A1B2', 1, 'on', 5000);
  await page.getByRole('button', { name: 'Relay 1 of Yard REM on' }).click();
  await relay;
  await page.getByTestId('rem-relays-00A1B2').filter({ hasText: 'on / off' }).waitFor();
  // The relay test pulses relay 2 and shows the module's report of it.
  const tested = boardLater('wait-rem-relay', '00A1B2', 2, 'on', 5000);
  await page.getByRole('button', { name: 'Test relay 2 of Yard REM' }).click();
  await tested;
  await page.getByTestId('rem-test-00A1B2').filter({ hasText: 'Relay 2 switched' }).waitFor();
  await shot(page, 'remote-io');

  // The system page: counts and versions of what the steps above made.
  await page.getByRole('link', { name: 'System' }).click();
  await page.getByRole('heading', { name: 'System', exact: true }).waitFor();
  // Each count is the length of its family's list (Dana and Ada, Lobby
  // beside the built-in zone, and so on).
  const lists = await page.evaluate(async () => {
    const out = {};
    for (const [key, path] of [['user_count', 'user'], ['zone_count', 'zone'], ['passage_count', 'passage'],
      ['reader_count', 'reader'], ['group_count', 'group'], ['rem_count', 'rem'], ['scenario_count', 'scenario']])
      out[key] = (await (await fetch(`/apiv1/${path}/all`)).json()).length;
    return out;
  });
  check(lists.user_count === 2 && lists.rem_count === 1 && lists.passage_count === 1, 'the lists: ' + JSON.stringify(lists));
  for (const [key, count] of Object.entries(lists))
    await page.getByTestId('count-' + key).filter({ hasText: new RegExp(`^${count}$`) }).waitFor();
  await page.getByTestId('version-acs_version').filter({ hasText: '1.0.97-sdpatch2' }).waitFor();
  await shot(page, 'system');

  // Updates: the daemon's state as its file says. A change made while
  // nobody looks is in the history too (the controller watches the file),
  // and once a download runs the page follows it by itself.
  const updates = page.locator('[aria-labelledby="sys-updates"]');
  await page.getByTestId('update-state').filter({ hasText: /^Up to date$/ }).waitFor();
  await page.getByTestId('update-current').filter({ hasText: /^100$/ }).waitFor();
  await page.getByTestId('update-target').filter({ hasText: 'none known' }).waitFor();
  writeState(process.env.OTA_IPC_FILE, otaState(2, 200));
  await new Promise((r) => setTimeout(r, 3000));
  writeState(process.env.OTA_IPC_FILE, otaState(3, 200));
  await page.getByRole('button', { name: 'Refresh the update state' }).click();
  await page.getByTestId('update-state').filter({ hasText: /^Downloading$/ }).waitFor();
  await page.getByTestId('update-target').filter({ hasText: /^200$/ }).waitFor();
  const historyStates = async () => (await updates.getByTestId('update-history-row').allInnerTexts())
    .map((row) => row.split('\t')[1]);
  await until('the history with the unseen change', async () =>
    JSON.stringify(await historyStates()) === JSON.stringify(['Downloading', 'Update available', 'Up to date']));
  writeState(process.env.OTA_IPC_FILE, otaState(500, 200));
  await page.getByTestId('update-state').filter({ hasText: /^Update failed$/ }).waitFor();
  check((await historyStates())[0] === 'Update failed', 'the failure heads the history: ' + await historyStates());
  await shot(page, 'system-updates');

  // Remote access: the connector's step, and the tunnel up once it runs.
  await page.getByTestId('remote-tunnel').filter({ hasText: /^Down$/ }).waitFor();
  await page.getByTestId('remote-step').filter({ hasText: 'Starting the tunnel' }).waitFor();
  writeState(process.env.CONNECTOR_FILE, '5');
  await page.getByRole('button', { name: 'Refresh the remote-access state' }).click();
  await page.getByTestId('remote-tunnel').filter({ hasText: /^Up$/ }).waitFor();
  await page.getByTestId('remote-step').filter({ hasText: 'Tunnel running' }).waitFor();
  await shot(page, 'system-remote-access');
  // Down again: with the link up a login would go to the cloud platform.
  writeState(process.env.CONNECTOR_FILE, '3');

  // A backup downloads as a tar file.
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download a backup' }).click()]);
  check(download.suggestedFilename() === 'px301.bak', 'backup file name: ' + download.suggestedFilename());
  const backupFile = join(shots, 'px301.bak');
  await download.saveAs(backupFile);
  const backup = readFileSync(backupFile);
  check(backup.length > 1024 && backup.subarray(257, 262).toString() === 'ustar', 'the backup is a tar archive');

  // A restore asks first; once confirmed, a zone made after the backup is gone.
  const temporary = await page.evaluate(async () => (await (await fetch('/apiv1/zone/create', { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Temporary', max_users: 1 }) })).json()).id);
  check(temporary, 'a zone made after the backup');
  const zoneNames = async () => page.evaluate(async () => (await (await fetch('/apiv1/zone/all')).json()).map((z) => z.name));
  await page.getByLabel('Backup file to restore').setInputFiles(backupFile);
  let question = nextDialog(page, false);
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  check(/Replace the access database/.test(await question), 'the restore asks first');
  check((await zoneNames()).includes('Temporary'), 'a refused confirmation restores nothing');
  question = nextDialog(page, true);
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  await question;
  await page.getByRole('status').filter({ hasText: 'Restored.' }).waitFor({ timeout: 20000 });
  const restored = await zoneNames();
  check(restored.includes('Lobby') && !restored.includes('Temporary'), 'the restore brings the backup back: ' + restored);

  // A file that is no update package is refused in words; nothing is loaded.
  await page.getByLabel('Update file').setInputFiles({ name: 'update.tar', mimeType: 'application/x-tar', buffer: Buffer.from('not a package') });
  await page.getByRole('button', { name: 'Upload and verify' }).click();
  await page.locator('[aria-labelledby="sys-update"]').getByRole('alert').filter({ hasText: 'cannot be unpacked' }).waitFor();
  await page.getByTestId('ota-state').filter({ hasText: 'No package loaded' }).waitFor();
  check(await page.getByRole('button', { name: 'Install', exact: true }).isDisabled(), 'nothing to install');

  // Update settings: a night window.
  await page.getByRole('checkbox', { name: 'Install updates from the cloud' }).check();
  await page.getByLabel('Install window from').fill('02:00');
  await page.getByLabel('Install window until').fill('04:30');
  await page.getByRole('button', { name: 'Save update settings' }).click();
  await page.locator('[aria-labelledby="sys-update-settings"]').getByRole('status').filter({ hasText: 'Saved.' }).waitFor();
  const otaConfig = await page.evaluate(async () => (await fetch('/apiv1/ota/config')).json());
  check(JSON.stringify(otaConfig) === JSON.stringify({ enabled: true, install_window_start: 120, install_window_end: 270, force_install: false }),
    'update settings stored: ' + JSON.stringify(otaConfig));

  // No SD card on this board: nothing to format.
  await page.getByTestId('sd-state').filter({ hasText: 'No SD card' }).waitFor();
  check(await page.getByRole('button', { name: 'Format the SD card' }).isDisabled(), 'no format without a card');

  // Time zone and date go to every module; this one applies them through
  // the UCI store and the recording stand-ins.
  await page.getByLabel('Time zone', { exact: true }).selectOption('Europe/Berlin');
  await page.getByRole('button', { name: 'Set the time zone' }).click();
  await page.getByRole('status').filter({ hasText: 'Time zone sent' }).waitFor();
  await until('the time zone applied', async () => {
    const tz = await page.evaluate(async () => (await fetch('/apiv1/datetime/timezone')).json());
    return tz.zonename === 'Europe/Berlin' && tz.timezone === 'CET-1CEST,M3.5.0,M10.5.0/3';
  });
  await page.getByTestId('zone-name').filter({ hasText: 'Europe/Berlin' }).waitFor();
  await until('the system service restarted', () => commands().includes('init.d/system restart'));
  await page.getByLabel('New date and time').fill('2031-05-06T07:08');
  await page.getByRole('button', { name: 'Set the date and time' }).click();
  await page.getByRole('status').filter({ hasText: 'Date and time sent' }).waitFor();
  await until('the clock set through date and hwclock', () => /date -u -s .*\nhwclock -w/.test(commands()));
  await shot(page, 'system-datetime');

  // Restarts ask first. The access control's is refused here (nothing
  // would start the daemon again); the board's goes to the stand-in.
  question = nextDialog(page, false);
  await page.getByRole('button', { name: 'Restart the access control' }).click();
  check(/Restart the access control/.test(await question), 'the restart asks first');
  await new Promise((r) => setTimeout(r, 1000));
  check((await page.evaluate(async () => (await fetch('/apiv1/system/overview')).status)) === 200, 'still running');
  check(!commands().includes('reboot'), 'no reboot yet');
  question = nextDialog(page, true);
  await page.getByRole('button', { name: 'Restart the board' }).click();
  await question;
  await page.getByRole('status').filter({ hasText: 'The board restarts' }).waitFor();
  await until('the reboot stand-in called', () => /^reboot/m.test(commands()));

  // Phone width: the menu folds away and the dashboard still works.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('link', { name: 'Event log' }).click();
  await page.getByRole('heading', { name: 'Event log' }).waitFor();
  await shot(page, 'phone-event-log');
  await page.setViewportSize({ width: 1280, height: 900 });

  // Log out: no way back without logging in.
  await page.goto(url + '#/dashboard');
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('heading', { name: 'Log in' }).waitFor();
  check(!(await context.cookies()).some((c) => c.name === 'acs_token' && c.value), 'the cookie is cleared');
  await page.goto(url + '#/users');
  await page.getByRole('heading', { name: 'Log in' }).waitFor();
  const status = await page.evaluate(async () => (await fetch('/apiv1/user/all')).status);
  check(status === 401, 'the API refuses after logout: ' + status);
  // The old token, sent by hand, is no longer accepted either.
  const replay = (await fetch(url + 'apiv1/user/all', { headers: { Cookie: 'acs_token=' + cookie.value } })).status;
  check(replay === 401, 'replayed token refused: ' + replay);
  await page.getByLabel('E-mail').fill(operator.email);
  await page.getByLabel('Password').fill('wrong password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Not authorized' }).waitFor();
  await page.getByLabel('Password').fill(operator.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  // Back where the operator was sent to log in.
  await page.getByRole('heading', { name: 'Users' }).waitFor();
  await page.getByRole('link', { name: 'Dashboard' }).click();
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  await page.getByTestId('link-state').filter({ hasText: 'live' }).waitFor();
  await shot(page, 'dashboard');
  check(outside.length === 0, 'requests to other hosts: ' + outside.join(', '));
  console.log('console browser test: all steps passed');
} catch (e) {
  await shot(page, 'failure').catch(() => {});
  console.error('console browser test failed at step', step, ':', e.message);
  process.exitCode = 1;
} finally {
  await browser.close();
}
