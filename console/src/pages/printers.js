// Ticket printers: their settings, paper and fault state, a print and a test
// print, and what each job reports as it prints.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { on, topics } from '../topics.js';
import { html, ListPage, refLoader, ErrorText } from '../ui.js';

const passages = refLoader(api.passage);
const zones = refLoader(api.zone);
const inputs = () => api.io.all().then((list) => [{ value: '0', label: 'none' },
  ...(list || []).filter((c) => c.type === 2).map((c) => ({ value: c.id, label: c.name }))]);
const templates = refLoader(api.ticketTemplate);
const printers = () => api.printer.all().then((list) => [{ value: '0', label: 'none' },
  ...(list || []).map((p) => ({ value: p.id, label: p.name }))]);

const DRIVERS = [{ value: 3, label: 'Sanei SK1' }, { value: 1, label: 'Epson ESC/POS (not available)' },
  { value: 2, label: 'Zebra ZPL (not available)' }];
const EVENTS = ['job started', 'ticket in presenter', 'ticket taken', 'ticket retracted', 'printer became faulty',
  'paper became low'];

const id = (v) => String(v && typeof v === 'object' ? v.id : v ?? '0');

function State({ printer }) {
  if (printer.fault) return html`<span class="badge warn">faulty</span>`;
  if (printer.paper_low) return html`<span class="badge warn">paper low</span>`;
  return html`<span class="badge">ready</span>`;
}

function PrintButtons({ printer }) {
  const [note, setNote] = useState('');
  const [error, setError] = useState(null);
  const run = async (what) => {
    setError(null);
    try {
      const answer = what === 'print' ? await api.printer.print(printer.id) : await api.printer.test(printer.id);
      setNote(what === 'test' ? 'test print sent' : answer && answer.printing === false ? 'not printed (busy or conditions)' : 'printing');
    } catch (e) { setError(e); setNote(''); }
  };
  const errId = `print-err-${printer.id}`;
  return html`<span class="print-actions">
    <button onClick=${() => run('print')} aria-describedby=${errId}>Print</button>
    <button onClick=${() => run('test')} aria-describedby=${errId}>Test print</button>
    <span role="status" class="print-note">${note}</span>
    <${ErrorText} id=${errId} error=${error} /></span>`;
}

function LiveEvents() {
  const [events, setEvents] = useState([]);
  useEffect(() => on(topics.printerEvent, (e) => setEvents((list) => [{ ...e, at: new Date() }, ...list].slice(0, 20))), []);
  return html`<section aria-labelledby="printer-events" class="panel">
    <h3 id="printer-events">Printer events</h3>
    ${events.length === 0 ? html`<p>No printer event yet.</p>` : html`<ul class="events" aria-live="polite">
      ${events.map((e) => html`<li>${e.at.toLocaleTimeString()} — printer ${e.printer}: ${EVENTS[e.status] || `status ${e.status}`}
        ${e.ticket && e.ticket !== '0' ? html` (ticket ${e.ticket})` : null}</li>`)}</ul>`}
  </section>`;
}

export function PrintersPage() {
  return html`<div>
    <${ListPage} title="Printers" family=${api.printer}
      columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'moduleid', label: 'Module' },
        { key: 'address', label: 'USB number' }, { key: 'state', label: 'State', render: (p) => html`<${State} printer=${p} />` }]}
      blank=${{ name: '', moduleid: '', connection_type: 3, driver: 3, address: '1', template: '0', fallback_device: '0',
        print_input: '0', condition_input: '0', passage: '0', zone: '0', retract_time: 3000,
        one_ticket_per_condition: false, delay_between_prints: 0 }}
      fields=${[
        { key: 'name', label: 'Name', required: true },
        { key: 'moduleid', label: 'Module id', required: true, maxlength: 16 },
        { key: 'driver', label: 'Driver', type: 'select', number: true, options: DRIVERS },
        { key: 'address', label: 'USB printer number', required: true, maxlength: 31 },
        { key: 'template', label: 'Ticket template', type: 'ref', load: templates },
        { key: 'passage', label: 'Passage opened', type: 'ref', load: passages },
        { key: 'zone', label: 'Zone of issue', type: 'ref', load: zones },
        { key: 'print_input', label: 'Print button input', type: 'ref', load: inputs },
        { key: 'condition_input', label: 'Vehicle present input', type: 'ref', load: inputs },
        { key: 'one_ticket_per_condition', label: 'One ticket per vehicle', type: 'bool' },
        { key: 'retract_time', label: 'Retract after (ms)', type: 'number', min: 0 },
        { key: 'delay_between_prints', label: 'Minimum seconds between prints', type: 'number', min: 0 },
        { key: 'fallback_device', label: 'Fallback printer', type: 'ref', load: printers },
      ]}
      errorField=${{ 21: 'retract_time' }}
      toPayload=${(p) => { const { paper_low, fault, ...rest } = p;
        return { ...rest, connection_type: 3, template: id(p.template), passage: id(p.passage), zone: id(p.zone),
          print_input: id(p.print_input), condition_input: id(p.condition_input), fallback_device: id(p.fallback_device) }; }}
      rowActions=${(p) => html`<${PrintButtons} printer=${p} />`}
      onTopic=${(fn) => on(topics.printer, fn)}
      describe=${(p) => `printer ${p.name}`}
    />
    <${LiveEvents} />
  </div>`;
}
