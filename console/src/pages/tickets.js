// Parking tickets: templates, issued tickets (with the QR code of a new
// one) and the purge settings.
import { useEffect, useState } from 'preact/hooks';
import { renderSVG } from 'uqr';
import { api } from '../api.js';
import { html, ListPage, refLoader, ErrorText, EntityForm } from '../ui.js';

const zones = refLoader(api.zone);
const passages = refLoader(api.passage);
const templates = refLoader(api.ticketTemplate, (t) => `${t.name} (${TYPES[t.type] || 'unknown'})`);

const TYPES = { 1: 'offline', 2: 'online', 3: 'user QR', 4: 'licence plate' };
const STATES = ['valid', 'payment required', 'expired', 'zone not allowed', 'passage not allowed', 'error',
  'not yet valid', 'not enough credits'];
const FORMATS = [{ value: 0, label: 'not used' }, { value: 1, label: 'seconds after issue' },
  { value: 2, label: 'absolute (UNIX seconds)' }, { value: 3, label: 'the issue time (start only)' }];

// A set of ids chosen from a list (the templates hold plain ids).
function IdChecklist({ load, value, set, id, label }) {
  const [options, setOptions] = useState([]);
  useEffect(() => { load().then(setOptions).catch(() => setOptions([])); }, []);
  const chosen = new Set((value || []).map(String));
  const toggle = (v, on) => set(on ? [...chosen, String(v)] : [...chosen].filter((x) => x !== String(v)));
  return html`<fieldset class="reflist" id=${id}><legend class="sr-only">${label}</legend>
    ${options.length === 0 ? html`<small>None defined yet.</small>` : null}
    ${options.map((o) => html`<label class="check"><input type="checkbox" checked=${chosen.has(String(o.value))}
      onChange=${(e) => toggle(o.value, e.target.checked)} /> ${o.label}</label>`)}</fieldset>`;
}

const ids = (key, label, load) => ({ key, label, type: 'custom',
  render: (p) => html`<${IdChecklist} ...${p} load=${load} label=${label} />` });

const COMMON = [
  { key: 'name', label: 'Name', required: true, maxlength: 31 },
  { key: 'type', label: 'Type', type: 'select', number: true, options: [1, 2, 4].map((v) => ({ value: v, label: TYPES[v] })) },
  { key: 'title', label: 'Title', maxlength: 31 },
  { key: 'subtitle', label: 'Subtitle', maxlength: 63 },
  { key: 'message', label: 'Message', type: 'textarea' },
];
const OFFLINE = [
  { key: 'start_time_format', label: 'Start', type: 'select', number: true, options: FORMATS },
  { key: 'start_time', label: 'Start time', type: 'number' },
  { key: 'free_time_format', label: 'Free time', type: 'select', number: true, options: FORMATS },
  { key: 'free_time', label: 'Free time (s or UNIX time)', type: 'number' },
  { key: 'max_pay_time_format', label: 'Pay time', type: 'select', number: true, options: FORMATS },
  { key: 'max_pay_time', label: 'Pay time (s or UNIX time)', type: 'number' },
  { key: 'max_pay_grace_period', label: 'Grace period (s)', type: 'number', min: 0 },
  { key: 'leave_time_format', label: 'Leave time', type: 'select', number: true, options: FORMATS },
  { key: 'leave_time', label: 'Leave time (s or UNIX time)', type: 'number' },
  { key: 'credits', label: 'Credits per use', type: 'number', min: 0 },
  { key: 'hmac_psk', label: 'Signing key', inputType: 'password', maxlength: 31,
    hint: 'Never shown again. Leave empty when editing to keep the stored key.' },
];
const ONLINE = [
  { key: 'free_time', label: 'Free time (s)', type: 'number', min: 0 },
  { key: 'max_pay_time', label: 'Pay time (s)', type: 'number', min: 0 },
  { key: 'max_pay_grace_period', label: 'Grace period (s)', type: 'number', min: 0 },
  { key: 'leave_time', label: 'Leave time after payment (s)', type: 'number', min: 0 },
  { key: 'expiration_date', label: 'Expires (UNIX time, 0 never)', type: 'number', min: 0 },
];
const PLATE = [
  { key: 'accuracy', label: 'Plate accuracy (edits)', type: 'number', min: 0 },
  { key: 'creation_option', label: 'At entry', type: 'select', number: true,
    options: [{ value: 0, label: 'issue at the scan' }, { value: 1, label: 'wait for the print button' },
      { value: 2, label: 'print at the scan' }] },
  { key: 'free_exit', label: 'Free exit without ticket', type: 'bool' },
];
const LISTS = [ids('allowed_zones', 'Allowed zones', zones), ids('allowed_passages', 'Allowed passages (none: all)', passages)];

function templateFields(type) {
  const t = Number(type);
  return [...COMMON, ...(t === 1 ? OFFLINE : t === 4 ? [...ONLINE, ...PLATE] : ONLINE), ...LISTS];
}

const TEMPLATE_BLANK = { name: '', type: 1, title: '', subtitle: '', message: '', start_time_format: 3, start_time: 0,
  free_time_format: 1, free_time: 3600, max_pay_time_format: 0, max_pay_time: 0, max_pay_grace_period: 0,
  leave_time_format: 0, leave_time: 0, credits: 1, hmac_psk: '', expiration_date: 0, accuracy: 0, creation_option: 0,
  free_exit: false, allowed_zones: [], allowed_passages: [] };

function templatePayload(t) {
  const keys = templateFields(t.type).map((f) => f.key);
  const out = { id: t.id };
  for (const k of keys) out[k] = t[k] ?? TEMPLATE_BLANK[k];
  for (const k of ['start_time', 'free_time', 'max_pay_time', 'max_pay_grace_period', 'leave_time', 'expiration_date',
    'accuracy', 'start_time_format', 'free_time_format', 'max_pay_time_format', 'leave_time_format', 'creation_option'])
    if (k in out) out[k] = Math.trunc(Number(out[k]) || 0);
  if ('credits' in out) out.credits = Number(out.credits) || 0;
  if (out.id && out.id !== '0' && !out.hmac_psk) delete out.hmac_psk;
  if (!out.id) delete out.id;
  return out;
}

// Every key of every type is in the form; the payload keeps those of the
// template's type.
const ALL_FIELDS = [...COMMON, ...OFFLINE.map((f) => ({ ...f, label: f.label + ' (offline)' })),
  ...ONLINE.filter((f) => f.key !== 'free_time' && f.key !== 'max_pay_time' && f.key !== 'max_pay_grace_period'
    && f.key !== 'leave_time').map((f) => ({ ...f, label: f.label + ' (online)' })),
  ...PLATE.map((f) => ({ ...f, label: f.label + ' (plate)' })), ...LISTS];

export function TicketTemplatesPage() {
  return html`<${ListPage} title="Ticket templates" family=${api.ticketTemplate}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'title', label: 'Title', sort: 'title' },
      { key: 'type', label: 'Type', render: (t) => TYPES[t.type] || 'unknown' }]}
    blank=${TEMPLATE_BLANK}
    fields=${ALL_FIELDS}
    toPayload=${templatePayload}
    errorField=${{}}
  />`;
}

function TicketQr({ ticket, onClose }) {
  const src = 'data:image/svg+xml;base64,' + btoa(renderSVG(ticket.qr, { border: 4 }));
  return html`<div class="panel" role="region" aria-label="New ticket">
    <h3>Ticket issued</h3>
    <img class="qr" src=${src} alt=${'QR code of the new ticket: ' + ticket.qr} width="240" height="240" data-testid="ticket-qr" />
    <p><code data-testid="ticket-qr-text">${ticket.qr}</code></p>
    <button onClick=${onClose}>Close</button></div>`;
}

export function TicketsPage() {
  const [issued, setIssued] = useState(null);
  const family = {
    ...api.ticket,
    create: async (p) => { const t = await api.ticket.create(p); setIssued(t); return t; },
    // Editing a ticket sets its payment state.
    update: (p) => api.ticket.setState(p.id, Math.trunc(Number(p.state) || 0)),
  };
  return html`<div>
    ${issued ? html`<${TicketQr} ticket=${issued} onClose=${() => setIssued(null)} />` : null}
    <${ListPage} title="Tickets" family=${family}
      columns=${[{ key: 'id', label: 'Ticket', sort: 'ticket.id' }, { key: 'title', label: 'Template' },
        { key: 'type', label: 'Type', render: (t) => TYPES[t.type] || 'unknown' },
        { key: 'code', label: 'Plate' },
        { key: 'state', label: 'State / credits', render: (t) => (t.type === 1 ? `${t.credits} credits` : String(t.state)) },
        { key: 'created', label: 'Since', render: (t) => (t.created ? new Date(t.created * 1000).toLocaleString() : '') }]}
      blank=${{ template: '0', zone: '0', passage: '0' }}
      fields=${[{ key: 'template', label: 'Template', type: 'ref', load: templates },
        { key: 'zone', label: 'Zone', type: 'ref', load: zones },
        { key: 'passage', label: 'Passage', type: 'ref', load: passages },
        { key: 'state', label: 'Payment state (0–2 unpaid, 3–4 paid, 5 expired)', type: 'number', min: 0, max: 5 }]}
      toPayload=${(t) => (t.id && t.id !== '0' ? { id: t.id, state: t.state }
        : { template: String(t.template), zone: String(t.zone), passage: String(t.passage) })}
      errorField=${{ 20: 'template', 30: 'template' }}
      describe=${(t) => 'ticket ' + t.id}
    />
  </div>`;
}

export function TicketConfigPage() {
  const [config, setConfig] = useState(null);
  const [error, setError] = useState(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => { api.ticket.config().then(setConfig).catch(setError); }, []);
  const save = async (v) => {
    setSaved(false);
    setConfig(await api.ticket.setConfig({ autopurge: !!v.autopurge, autopurge_age: Math.trunc(Number(v.autopurge_age) || 0) }));
    setSaved(true);
  };
  return html`<section aria-labelledby="page-title">
    <header class="page-head"><h2 id="page-title">Ticket settings</h2></header>
    <${ErrorText} id="ticket-config-err" error=${error} />
    ${config ? html`<div class="panel"><${EntityForm} initial=${config} onSave=${save}
      fields=${[{ key: 'autopurge', label: 'Remove old tickets every hour', type: 'bool' },
        { key: 'autopurge_age', label: 'Age of tickets removed (s)', type: 'number', min: 0 }]} /></div>` : null}
    ${saved ? html`<p role="status">Saved.</p>` : null}
  </section>`;
}
