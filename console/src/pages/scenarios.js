// Scenarios: the trigger, the rules (conditions, then commands) and a
// manual run from the list.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { html, ListPage, ErrorText } from '../ui.js';

const TYPES = [{ value: 1, label: 'event' }, { value: 2, label: 'veto' }, { value: 3, label: 'schedule' }];
const SOURCES = [
  [1, 'PIN asks for access (veto)'], [2, 'badge asks for access (veto)'], [3, 'user granted'], [4, 'user refused'],
  [5, 'zone population changed'], [6, 'passage opened'], [7, 'input changed'], [8, 'input on'], [9, 'input off'],
  [10, 'group member granted'], [11, 'group member refused'], [12, 'output changed'], [13, 'output on'],
  [14, 'output off'], [15, 'reader about to read (veto)'], [16, 'passage activated'], [17, 'passage deactivated'],
  [18, 'passage closed'], [19, 'printer paper low'], [20, 'printer faulty'], [21, 'paper low resolved'],
  [22, 'fault resolved'], [23, 'ticket scanned'], [24, 'unknown barcode'], [25, 'anyone refused'],
  [26, 'unknown badge'], [27, 'unknown PIN'], [28, 'ticket about to print (veto)'],
].map(([value, label]) => ({ value, label: `${value} ${label}` }));
const PARAMETERS = [[1, 'passage state'], [2, 'I/O state'], [4, 'seconds since last scan'], [5, 'zone full'],
  [6, 'zone population'], [7, 'group members in zone'], [8, 'group of the trigger'], [9, 'schedule active'],
  [10, 'groups of last scan'], [11, 'groups of a fresh scan'], [12, 'passage activated'], [13, 'ticket state'],
  [14, 'counter value']];
const COMPARATORS = [[1, '='], [2, '<'], [3, '>'], [4, '≤'], [5, '≥'], [6, 'contains']];
const ACTIONS = [[1, 'passage action'], [2, 'send a message'], [3, 'wait (ms)'], [5, 'I/O action'],
  [6, 'zone offset +1'], [7, 'zone offset −1'], [8, 'move group to zone'], [9, 'counter +1'], [10, 'counter −1'],
  [11, 'counter reset'], [12, 'counter set'], [13, 'run scenario'], [14, 'event log message']];

const blankCondition = () => ({ invert: false, parameter: { type: 6, id: '0', id2: '0', value: 0 }, comparator: 1, next_logic: 1, value: 0 });
const blankCommand = () => ({ action: 14, int_param: 0, str_param: '', io_connection_action: 0, passage_action: 0 });

// A value typed as JSON (true, 3, 2.5, [1,2], "text"); anything else is text.
function readValue(text) {
  try { const v = JSON.parse(text); return v === null || typeof v === 'object' && !Array.isArray(v) ? text : v; } catch { return text; }
}
const showValue = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

function Select({ label, value, options, onChange }) {
  return html`<label>${label} <select aria-label=${label} value=${value} onChange=${(e) => onChange(Number(e.target.value))}>
    ${options.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select></label>`;
}

function Text({ label, value, onChange, type = 'text' }) {
  return html`<label>${label} <input aria-label=${label} type=${type} value=${value} onInput=${(e) => onChange(type === 'number' ? Number(e.target.value) : e.target.value)} /></label>`;
}

function Condition({ c, set, remove, n }) {
  const p = c.parameter;
  return html`<fieldset class="condition"><legend>Condition ${n}</legend>
    <${Select} label="Parameter" value=${p.type} options=${PARAMETERS} onChange=${(type) => set({ ...c, parameter: { ...p, type } })} />
    <${Text} label="Object id" value=${p.id} onChange=${(id) => set({ ...c, parameter: { ...p, id } })} />
    <${Text} label="Second id" value=${p.id2} onChange=${(id2) => set({ ...c, parameter: { ...p, id2 } })} />
    <${Select} label="Comparison" value=${c.comparator} options=${COMPARATORS} onChange=${(comparator) => set({ ...c, comparator })} />
    <${Text} label="Value" value=${showValue(c.value)} onChange=${(t) => set({ ...c, value: readValue(t) })} />
    <label><input type="checkbox" checked=${c.invert} onChange=${(e) => set({ ...c, invert: e.target.checked })} /> Invert</label>
    <${Select} label="Then" value=${c.next_logic} options=${[[1, 'and'], [2, 'or'], [0, 'skip the next']]} onChange=${(next_logic) => set({ ...c, next_logic })} />
    <button type="button" onClick=${remove}>Remove condition</button></fieldset>`;
}

function Command({ c, set, remove, n }) {
  return html`<fieldset class="command"><legend>Command ${n}</legend>
    <${Select} label="Action" value=${c.action} options=${ACTIONS} onChange=${(action) => set({ ...c, action })} />
    <${Text} label="Target id or text" value=${c.str_param} onChange=${(str_param) => set({ ...c, str_param })} />
    <${Text} label="Number" type="number" value=${c.int_param} onChange=${(int_param) => set({ ...c, int_param })} />
    ${c.action === 1 ? html`<${Select} label="Passage action" value=${c.passage_action} options=${[[1, 'open once'], [2, 'stop'], [3, 'close'], [4, 'activate'], [5, 'deactivate'], [6, 'toggle']]} onChange=${(passage_action) => set({ ...c, passage_action })} />` : null}
    ${c.action === 5 ? html`<${Select} label="I/O action" value=${c.io_connection_action} options=${[[1, 'on'], [2, 'off'], [3, 'pulse'], [4, 'toggle']]} onChange=${(io_connection_action) => set({ ...c, io_connection_action })} />` : null}
    ${c.action === 2 ? html`<${Select} label="Message kind" value=${c.message_type || 1} options=${[[1, 'e-mail'], [2, 'SMS'], [3, 'phone call'], [4, 'app notification']]} onChange=${(message_type) => set({ ...c, message_type, message_destination: c.message_destination || '' })} />
      <${Text} label="Destination" value=${c.message_destination || ''} onChange=${(message_destination) => set({ ...c, message_type: c.message_type || 1, message_destination })} />` : null}
    <button type="button" onClick=${remove}>Remove command</button></fieldset>`;
}

function RulesEditor({ value, set, id }) {
  const rules = value || [];
  const put = (i, rule) => set(rules.map((r, j) => (j === i ? rule : r)));
  const edit = (list, i, item) => list.map((x, j) => (j === i ? item : x));
  return html`<div id=${id} class="rules">
    ${rules.map((r, i) => html`<fieldset class="rule"><legend>Rule ${i + 1}</legend>
      ${r.conditions.map((c, k) => html`<${Condition} n=${k + 1} c=${c} set=${(v) => put(i, { ...r, conditions: edit(r.conditions, k, v) })}
        remove=${() => put(i, { ...r, conditions: r.conditions.filter((_, j) => j !== k) })} />`)}
      <button type="button" disabled=${r.conditions.length >= 8} onClick=${() => put(i, { ...r, conditions: [...r.conditions, blankCondition()] })}>Add condition</button>
      ${r.commands.map((c, k) => html`<${Command} n=${k + 1} c=${c} set=${(v) => put(i, { ...r, commands: edit(r.commands, k, v) })}
        remove=${() => put(i, { ...r, commands: r.commands.filter((_, j) => j !== k) })} />`)}
      <button type="button" disabled=${r.commands.length >= 8} onClick=${() => put(i, { ...r, commands: [...r.commands, blankCommand()] })}>Add command</button>
      <button type="button" onClick=${() => set(rules.filter((_, j) => j !== i))}>Remove rule</button></fieldset>`)}
    <button type="button" disabled=${rules.length >= 16} onClick=${() => set([...rules, { conditions: [], commands: [] }])}>Add rule</button>
  </div>`;
}

function RunButton({ row }) {
  const [state, setState] = useState(null);
  const run = async () => {
    try { const answer = await api.scenario.run(row.id); setState({ ok: answer && answer.result }); } catch (e) { setState({ error: e }); }
  };
  return html`<button onClick=${run} aria-label=${'Run ' + row.name}>Run</button>
    ${state && !state.error ? html`<span role="status" data-testid="run-result">${state.ok ? 'ran' : 'did not run'}</span>` : null}
    ${state && state.error ? html`<${ErrorText} error=${state.error} />` : null}`;
}

const typeName = (t) => (TYPES.find((x) => x.value === t) || { label: String(t) }).label;

export function ScenariosPage() {
  return html`<${ListPage} title="Scenarios" family=${api.scenario}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'type', label: 'Kind', render: (s) => typeName(s.type) },
      { key: 'trigger', label: 'Trigger', render: (s) => (SOURCES.find((x) => x.value === s.trigger.source) || { label: String(s.trigger.source) }).label },
      { key: 'rules', label: 'Rules', render: (s) => String((s.rules || []).length) }]}
    blank=${{ name: '', type: 1, trigger: { id: '0', source: 6 }, schedules: [], rules: [] }}
    fields=${[
      { key: 'name', label: 'Name', required: true, maxlength: 127 },
      { key: 'type', label: 'Kind', type: 'select', number: true, options: TYPES },
      { key: 'trigger.source', label: 'Trigger', type: 'select', number: true, options: SOURCES },
      { key: 'trigger.id', label: 'Trigger object id', hint: 'The reader, user, passage, zone or I/O connection; 0 for none.' },
      { key: 'rules', label: 'Rules', type: 'custom', render: (p) => html`<${RulesEditor} ...${p} />` },
    ]}
    errorField=${{ 20: 'rules', 21: 'rules' }}
    rowActions=${(row) => html`<${RunButton} row=${row} />`}
    toPayload=${(s) => ({ ...s, trigger: { id: String(s.trigger.id || '0'), source: Number(s.trigger.source) },
      schedules: (s.schedules || []).map((x) => ({ id: String(x.id) })) })}
  />`;
}
