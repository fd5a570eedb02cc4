// The list pages of the entity families.
import { useEffect, useState } from 'preact/hooks';
import { renderSVG } from 'uqr';
import { api } from '../api.js';
import { on, topics } from '../topics.js';
import { html, ListPage, refLoader, ErrorText, toLocalInput } from '../ui.js';

const zones = refLoader(api.zone);
const groups = refLoader(api.group);
const schedules = refLoader(api.schedule);
const passages = refLoader(api.passage);
const idOf = (v) => (v && typeof v === 'object' ? String(v.id) : String(v ?? '0'));

function QrImage({ text }) {
  if (!text) return html`<small>Saved users get a QR code.</small>`;
  const svg = renderSVG(text, { border: 2 });
  const src = 'data:image/svg+xml;base64,' + btoa(svg);
  return html`<img class="qr" src=${src} alt=${'QR code of the user: ' + text} width="160" height="160" />`;
}

function BadgeList({ value, set, id }) {
  const [code, setCode] = useState('');
  const list = value || [];
  const add = () => { if (code.trim()) { set([...list, { id: '0', code: code.trim() }]); setCode(''); } };
  return html`<div id=${id} class="badges">
    <ul>${list.map((b, i) => html`<li><code>${b.code}</code>
      <button type="button" aria-label=${'Remove badge ' + b.code} onClick=${() => set(list.filter((_, j) => j !== i))}>Remove</button></li>`)}</ul>
    <input aria-label="New badge code" value=${code} onInput=${(e) => setCode(e.target.value)}
      onKeyDown=${(e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } }} />
    <button type="button" onClick=${add}>Add badge</button>
  </div>`;
}

export function UsersPage() {
  return html`<${ListPage} title="Users" family=${api.user}
    columns=${[{ key: 'firstname', label: 'First name', sort: 'firstname' }, { key: 'lastname', label: 'Last name', sort: 'lastname' },
      { key: 'company', label: 'Company', sort: 'company' },
      { key: 'badges', label: 'Badges', render: (u) => (u.badges || []).map((b) => b.code).join(', ') },
      { key: 'groups', label: 'Groups', render: (u) => (u.groups || []).map((g) => g.name).join(', ') },
      { key: 'temp_stop', label: 'Valid until', render: (u) => (u.temp_stop ? toLocalInput(u.temp_stop).replace('T', ' ') : '') }]}
    blank=${{ title: 0, firstname: '', lastname: '', company: '', notes: '', pin: '', telno: '', email: '', cur_position: '0', badges: [], groups: [], temp_start: 0, temp_stop: 0 }}
    describe=${(u) => `${u.firstname} ${u.lastname}`}
    fields=${[
      { key: 'firstname', label: 'First name', required: true, maxlength: 127 },
      { key: 'lastname', label: 'Last name', maxlength: 127 },
      { key: 'company', label: 'Company', maxlength: 127 },
      { key: 'email', label: 'E-mail', inputType: 'email', maxlength: 255 },
      { key: 'telno', label: 'Telephone', maxlength: 127 },
      { key: 'pin', label: 'PIN', inputType: 'text', hint: 'Digits only; empty for none.' },
      { key: 'temp_start', label: 'Valid from', type: 'datetime', hint: 'Empty: always.' },
      { key: 'temp_stop', label: 'Valid until', type: 'datetime' },
      { key: 'badges', label: 'Badges', hint: 'A badge code belongs to one user only.', type: 'custom', render: (p) => html`<${BadgeList} ...${p} />` },
      { key: 'groups', label: 'Groups', type: 'refs', load: groups },
      { key: 'notes', label: 'Notes', type: 'textarea' },
      { key: 'qr', label: 'QR code', type: 'custom', render: ({ value }) => html`<${QrImage} text=${value} />` },
    ]}
    errorField=${{ 110: 'badges', 21: 'pin', 65: 'groups', 30: 'badges' }}
    toPayload=${(u) => { const { qr, apb_attempts, last_move, ...rest } = u; return { ...rest, cur_position: idOf(u.cur_position), groups: (u.groups || []).map((g) => ({ id: g.id })) }; }}
  />`;
}

export function GroupsPage() {
  return html`<${ListPage} title="Groups" family=${api.group}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' },
      { key: 'zones', label: 'Zones', render: (g) => (g.zones || []).map((z) => z.name).join(', ') },
      { key: 'users', label: 'Members', render: (g) => String((g.users || []).length) },
      { key: 'max_members', label: 'Limit', render: (g) => (g.max_members >= 2147483647 ? '—' : g.max_members) }]}
    blank=${{ name: '', apb_type: 0, apb_enabled: false, apb_retries: 0, apb_retry_time: 0, apb_blanking_time: 0,
      apb_reset_time: 0, apb_strict_zone_check: false, max_members: 2147483647, portal_access: false, users: [], zones: [], schedules: [] }}
    fields=${[
      { key: 'name', label: 'Name', required: true },
      { key: 'max_members', label: 'Most members', type: 'number', min: 0 },
      { key: 'zones', label: 'Zones', type: 'refs', load: zones },
      { key: 'schedules', label: 'Schedules (access allowed while active)', type: 'refs', load: schedules },
      { key: 'apb_enabled', label: 'Anti-passback', type: 'bool' },
      { key: 'apb_type', label: 'Anti-passback kind', type: 'select', number: true,
        options: [{ value: 0, label: 'soft' }, { value: 1, label: 'hard' }, { value: 2, label: 'timed' }] },
      { key: 'apb_retries', label: 'Retries', type: 'number', min: 0 },
      { key: 'apb_retry_time', label: 'Retry time (s)', type: 'number', min: 0 },
      { key: 'apb_blanking_time', label: 'Blanking time (s)', type: 'number', min: 0 },
      { key: 'apb_reset_time', label: 'Reset time (s)', type: 'number', min: 0 },
      { key: 'apb_strict_zone_check', label: 'Strict zone check', type: 'bool' },
      { key: 'portal_access', label: 'Portal access', type: 'bool' },
    ]}
    errorField=${{ 110: 'name', 65: 'max_members' }}
    toPayload=${(g) => ({ ...g, zones: (g.zones || []).map((z) => ({ id: z.id })),
      schedules: (g.schedules || []).map((s) => ({ id: s.id, allowed: s.allowed ?? true })),
      users: (g.users || []).map((u) => ({ id: u.id })) })}
  />`;
}

function OffsetAction({ zone, reload }) {
  const [error, setError] = useState(null);
  const change = async (delta) => {
    try { await api.zone.setOffset(zone.id, (zone.population_offset || 0) + delta); setError(null); reload(); }
    catch (e) { setError(e); }
  };
  return html`<span class="inline"><button aria-label=${'One more in ' + zone.name} onClick=${() => change(1)}>+1</button>
    <button aria-label=${'One less in ' + zone.name} onClick=${() => change(-1)}>−1</button>
    <${ErrorText} id=${'zo-' + zone.id} error=${error} /></span>`;
}

export function ZonesPage() {
  return html`<${ListPage} title="Zones" family=${api.zone}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' },
      { key: 'population', label: 'Population' }, { key: 'population_offset', label: 'Offset' },
      { key: 'max_users', label: 'Capacity', render: (z) => (z.max_users >= 2147483647 ? '—' : z.max_users) }]}
    blank=${{ name: '', max_users: 2147483647 }}
    fields=${[{ key: 'name', label: 'Name', required: true }, { key: 'max_users', label: 'Capacity', type: 'number', min: 0 }]}
    toPayload=${({ population, population_offset, ...z }) => z}
    errorField=${{ 110: 'name', 21: 'max_users' }}
    rowActions=${(z, reload) => html`<${OffsetAction} zone=${z} reload=${reload} />`}
    onTopic=${(fn) => on(topics.zone, fn)}
  />`;
}

const IO_FIELDS = (kind) => [
  { key: `${kind}.installed`, label: 'installed', type: 'bool' },
  { key: `${kind}.moduleid`, label: 'module' },
  { key: `${kind}.io`, label: 'I/O number', type: 'number', min: -1 },
];

export function PassagesPage() {
  const io = (key, label, pulse) => [
    { key: `${key}.installed`, label: `${label}: installed`, type: 'bool' },
    { key: `${key}.moduleid`, label: `${label}: module` },
    { key: `${key}.io`, label: `${label}: number`, type: 'number', min: -1 },
    ...(pulse ? [{ key: `${key}.pulse_time`, label: `${label}: pulse (ms)`, type: 'number', min: 0 }] : []),
  ];
  const none = (pulse) => (pulse ? { installed: false, moduleid: '', io: -1, pulse_time: 500 } : { installed: false, moduleid: '', io: -1 });
  return html`<${ListPage} title="Passages" family=${api.passage}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'zone_1.name', label: 'From zone' }, { key: 'zone_2.name', label: 'To zone' },
      { key: 'readers', label: 'Readers', render: (p) => (p.readers || []).map((r) => r.name).join(', ') }]}
    blank=${{ name: '', zone_1: '0', zone_2: '0', direction: 3, type: 1, activated: false, apb_active: false,
      out_pulse: none(true), out_open: none(true), out_stop: none(true), out_close: none(true),
      in_opened: none(false), in_closed: none(false), in_obstacle: none(false), readers: [] }}
    fields=${[
      { key: 'name', label: 'Name', required: true },
      { key: 'zone_1', label: 'Zone on side 1', type: 'ref', load: zones },
      { key: 'zone_2', label: 'Zone on side 2', type: 'ref', load: zones },
      { key: 'direction', label: 'Direction', type: 'select', number: true,
        options: [{ value: 1, label: '1 → 2' }, { value: 2, label: '2 → 1' }, { value: 3, label: 'both ways' }] },
      { key: 'type', label: 'Kind', type: 'select', number: true, options: [{ value: 1, label: 'door' }, { value: 2, label: 'barrier' }, { value: 3, label: 'turnstile' }] },
      { key: 'apb_active', label: 'Anti-passback', type: 'bool' },
      ...io('out_pulse', 'Open pulse', true), ...io('in_opened', 'Opened contact'), ...io('in_closed', 'Closed contact'),
      ...io('in_obstacle', 'Obstacle input'),
    ]}
    errorField=${{ 110: 'name', 21: 'zone_1' }}
    toPayload=${(p) => { const { state, obstacle_state, ...rest } = p; return { ...rest, zone_1: idOf(p.zone_1), zone_2: idOf(p.zone_2) }; }}
    onTopic=${(fn) => on(topics.passage, fn)}
  />`;
}

// The reader types the drivers serve (the type decides the driver, the
// connection what it is wired to).
export const READER_TYPES = [
  { value: 4, label: 'badge reader (board port)' }, { value: 9, label: 'badge reader, type 9' },
  { value: 14, label: 'badge reader, prefixed codes' },
  { value: 5, label: 'keypad (board port)' }, { value: 6, label: 'keypad, type 6' }, { value: 7, label: 'keypad, type 7' },
  { value: 8, label: 'Wiegand reader' }, { value: 15, label: 'Wiegand reader, type 15' },
  { value: 1, label: 'long-range reader, target' }, { value: 2, label: 'long-range reader, access' },
  { value: 3, label: 'long-range reader, type 3' },
  { value: 10, label: 'field-bus badge reader' }, { value: 12, label: 'field-bus keypad' },
  { value: 11, label: 'serial barcode scanner' }, { value: 16, label: 'USB barcode scanner' },
  { value: 13, label: 'HTTP reader' }, { value: 17, label: 'licence-plate camera' }];

export const READER_CONNECTIONS = [
  { value: 1, label: 'serial port' }, { value: 2, label: 'Wiegand' }, { value: 3, label: 'TCP/IP network' },
  { value: 4, label: 'LoRa' }, { value: 5, label: 'built-in badge port' }, { value: 6, label: 'CAN bus' },
  { value: 7, label: 'built-in keypad port' }, { value: 8, label: 'HTTP' }, { value: 9, label: 'USB' }];

export function ReadersPage() {
  return html`<${ListPage} title="Readers" family=${api.reader}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'moduleid', label: 'Module' },
      { key: 'port', label: 'Port' }, { key: 'last_scan.code', label: 'Last code' }]}
    blank=${{ name: '', moduleid: '', passage: '0', zone: '0', type: 4, connection: 5, port: 1, address: '', baudrate: 115200,
      arm_input: '0', disarm_after_scan: true, scan_allowed_input: '0', enable_buzzer: true, ticket_template: '0' }}
    fields=${[
      { key: 'name', label: 'Name', required: true },
      { key: 'moduleid', label: 'Module id', required: true },
      { key: 'passage', label: 'Passage', type: 'ref', load: passages },
      { key: 'zone', label: 'Zone side', type: 'ref', load: zones },
      { key: 'type', label: 'Kind', type: 'select', number: true, options: READER_TYPES },
      { key: 'connection', label: 'Connection', type: 'select', number: true, options: READER_CONNECTIONS },
      { key: 'port', label: 'Port', type: 'number', min: 0 },
      { key: 'address', label: 'Address', hint: 'Network reader: its IPv4 address. Field-bus reader: six hexadecimal digits. USB scanner: its USB serial number.' },
      { key: 'baudrate', label: 'Baud rate', type: 'number', min: 0 },
      { key: 'enable_buzzer', label: 'Buzzer', type: 'bool' },
      { key: 'disarm_after_scan', label: 'Disarm after a scan', type: 'bool' },
    ]}
    errorField=${{ 110: 'port', 21: 'type' }}
    toPayload=${(r) => { const { last_scan, ...rest } = r; return { ...rest, passage: idOf(r.passage), zone: idOf(r.zone) }; }}
    onTopic=${(fn) => on(topics.reader, fn)}
  />`;
}

function IoActions({ io }) {
  const [error, setError] = useState(null);
  if (io.type !== 1) return null;
  const act = async (a) => { try { await api.io.action(io.id, a); setError(null); } catch (e) { setError(e); } };
  return html`<span class="inline">
    <button onClick=${() => act(1)}>On</button><button onClick=${() => act(2)}>Off</button>
    <button onClick=${() => act(3)}>Pulse</button><button onClick=${() => act(4)}>Toggle</button>
    <${ErrorText} id=${'io-' + io.id} error=${error} /></span>`;
}

function useLiveIoState() {
  const [states, setStates] = useState({});
  useEffect(() => on(topics.ioState, (p) => setStates((s) => ({ ...s, [String(p.id)]: p.state }))), []);
  return states;
}

export function IoPage() {
  const live = useLiveIoState();
  const state = (io) => (String(io.id) in live ? live[String(io.id)] : io.state);
  return html`<${ListPage} title="I/O connections" family=${api.io}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'type', label: 'Kind', render: (i) => (i.type === 1 ? 'output' : 'input') },
      { key: 'moduleid', label: 'Module' }, { key: 'io', label: 'Number' },
      { key: 'state', label: 'State', render: (i) => html`<span class=${state(i) ? 'on' : 'off'} data-testid="io-state">${state(i) ? 'on' : 'off'}</span>` }]}
    blank=${{ name: '', moduleid: '', io: 1, type: 1, pulse_time: 1000, schedule: '0', schedule_action: 1, display_on_control_page: true }}
    fields=${[
      { key: 'name', label: 'Name', required: true },
      { key: 'type', label: 'Kind', type: 'select', number: true, options: [{ value: 1, label: 'output' }, { value: 2, label: 'input' }] },
      { key: 'moduleid', label: 'Module id', required: true },
      { key: 'io', label: 'Number', type: 'number', min: 0 },
      { key: 'pulse_time', label: 'Pulse (ms)', type: 'number', min: 0 },
      { key: 'schedule', label: 'Schedule', type: 'ref', load: schedules },
      { key: 'schedule_action', label: 'While the schedule is active', type: 'select', number: true,
        options: [{ value: 1, label: 'on' }, { value: 2, label: 'off' }] },
      { key: 'display_on_control_page', label: 'On the dashboard', type: 'bool' },
    ]}
    errorField=${{ 110: 'io', 21: 'io' }}
    toPayload=${(i) => { const { state: s, ...rest } = i; return { ...rest, schedule: idOf(i.schedule) }; }}
    rowActions=${(i) => html`<${IoActions} io=${i} />`}
    onTopic=${(fn) => on(topics.io, fn)}
  />`;
}

export function CamerasPage() {
  return html`<${ListPage} title="Cameras" family=${api.camera}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'passage', label: 'Passage', render: (c) => idOf(c.passage) === '0' ? '' : (c.passage.name || idOf(c.passage)) }]}
    blank=${{ name: '', display_on_control_page: false, passage: '0', zone: '0', streams: [] }}
    fields=${[
      { key: 'name', label: 'Name', required: true },
      { key: 'passage', label: 'Passage', type: 'ref', load: passages },
      { key: 'zone', label: 'Zone', type: 'ref', load: zones },
      { key: 'display_on_control_page', label: 'On the dashboard', type: 'bool' },
      { key: 'streams.0.alias', label: 'Stream alias' },
      { key: 'streams.0.url', label: 'Stream URL' },
      { key: 'streams.0.username', label: 'Stream user' },
      { key: 'streams.0.password', label: 'Stream password', type: 'password', placeholder: 'unchanged when empty' },
    ]}
    errorField=${{ 110: 'name' }}
    toPayload=${(c) => {
      const streams = (c.streams || []).map((s) => { const out = { ...s }; if (!out.password) delete out.password; return out; });
      return { ...c, passage: idOf(c.passage), zone: idOf(c.zone), streams };
    }}
  />`;
}

export function ModulesPage() {
  const [modules, setModules] = useState(null);
  const [error, setError] = useState(null);
  const load = () => api.module.all().then((m) => { setModules(m || []); setError(null); }).catch(setError);
  useEffect(() => { load(); return on(topics.moduleVersion, load); }, []);
  return html`<section aria-labelledby="page-title"><h2 id="page-title">Modules</h2>
    <${ErrorText} id="mod-err" error=${error} />
    <div class="table-wrap"><table><thead><tr><th scope="col">Host name</th><th scope="col">Serial</th><th scope="col">Role</th><th scope="col">State</th><th scope="col">Version</th></tr></thead>
    <tbody>${(modules || []).map((m) => html`<tr><td data-label="Host name">${m.hostname}</td><td data-label="Serial">${m.serialno || m.serial || ''}</td>
      <td data-label="Role">${m.role ?? ''}</td><td data-label="State"><span class=${m.online ? 'on' : 'off'}>${m.online ? 'online' : 'offline'}</span></td>
      <td data-label="Version">${m.ota_version || ''}</td></tr>`)}
      ${modules && modules.length === 0 ? html`<tr><td colspan="5">This module is not part of a site yet.</td></tr>` : null}</tbody></table></div>
    <${FrontPanel} />
  </section>`;
}

const LED_NAMES = ['Remote access', 'Network (WAN)', 'Wi-Fi', 'Mobile modem', 'Status', 'WAN link'];
const LED_MODES = ['off', 'on', 'blinks slowly', 'blinks', 'flashes once', 'flashes twice', 'flashes 3 times',
  'flashes 4 times', 'flashes 5 times'];

// This module's front panel: what each LED shows, set-up mode and the last
// button action. Boards without a panel answer 404 and show nothing.
function FrontPanel() {
  const [panel, setPanel] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let stop = false;
    const load = () => api.hal.frontPanel().then((p) => { if (!stop) { setPanel(p); setError(null); } })
      .catch((e) => { if (!stop) setError(e.status === 404 ? null : e); });
    load();
    const timer = setInterval(load, 2000);
    return () => { stop = true; clearInterval(timer); };
  }, []);
  if (!panel) return error ? html`<${ErrorText} id="panel-err" error=${error} />` : null;
  const when = panel.last_action_time ? new Date(panel.last_action_time).toLocaleString() : '';
  return html`<h3 id="panel-title">Front panel of this module</h3>
    <div class="table-wrap"><table aria-labelledby="panel-title"><thead><tr><th scope="col">LED</th><th scope="col">Shows</th><th scope="col">Now</th></tr></thead>
    <tbody>${panel.leds.map((l) => html`<tr><td data-label="LED">${l.led} ${LED_NAMES[l.led - 1] || ''}</td>
      <td data-label="Shows">${LED_MODES[l.mode] || 'mode ' + l.mode}</td>
      <td data-label="Now"><span class=${l.on ? 'on' : 'off'}>${l.on ? 'lit' : 'dark'}</span></td></tr>`)}</tbody></table></div>
    <p data-testid="panel-state">${panel.setup_mode ? `Network set-up mode ${panel.setup_mode}` : 'Normal operation'}${
      panel.last_action ? html`; last button action: <strong>${panel.last_action}</strong> ${when}` : ''}</p>`;
}

export function ApbPage() {
  const [settings, setSettings] = useState(null);
  const [error, setError] = useState(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    api.apb.get().then(setSettings).catch(setError);
    return on(topics.apb, (p) => setSettings((s) => ({ ...s, ...p })));
  }, []);
  if (!settings) return html`<section><h2 id="page-title">Anti-passback</h2><${ErrorText} id="apb-err" error=${error} /></section>`;
  const save = async (e) => {
    e.preventDefault();
    try { await api.apb.put({ enabled: settings.enabled, reset_time_set: settings.reset_time_set, reset_time_end: settings.reset_time_end,
      reset_position_set: !!settings.reset_position_set, reset_position_start: settings.reset_position_start });
      setError(null); setSaved(true); } catch (err) { setError(err); setSaved(false); }
  };
  return html`<section aria-labelledby="page-title"><h2 id="page-title">Anti-passback</h2>
    <form class="entity-form" onSubmit=${save}>
      <div class="field"><label class="check"><input type="checkbox" checked=${settings.enabled}
        onChange=${(e) => setSettings({ ...settings, enabled: e.target.checked })} /> Anti-passback on the whole site</label></div>
      <div class="field"><label class="check"><input type="checkbox" checked=${!!settings.reset_position_set}
        onChange=${(e) => setSettings({ ...settings, reset_position_set: e.target.checked })} /> Reset every user's position</label>
        ${settings.users_total ? html`<small>${settings.users_moved} of ${settings.users_total} users reset</small>` : null}</div>
      <div class="actions"><button class="primary" type="submit">Save</button>
        ${saved ? html`<span role="status">Saved.</span>` : null}<${ErrorText} id="apb-err" error=${error} /></div>
    </form></section>`;
}
