// Schedules: a week editor (drag across the grid to draw or erase weekly
// periods, arrow keys and space for the keyboard) and one-off periods.
import { useRef, useState } from 'preact/hooks';
import { api } from '../api.js';
import { html, ListPage, toLocalInput, fromLocalInput } from '../ui.js';

const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const SLOTS = 48; // half hours
const ANY = { second: -1, minute: -1, hour: -1, day_in_week: -1, day_in_month: -1, week: -1, month: -1, year: -1 };

function weekGrid(periods) {
  const grid = DAYS.map(() => new Array(SLOTS).fill(false));
  for (const p of periods || []) {
    if (p.repetition !== 4 || p.start.day_in_week !== p.stop.day_in_week) continue;
    const from = p.start.hour * 2 + Math.floor(Math.max(0, p.start.minute) / 30);
    const to = p.stop.hour === 23 && p.stop.minute === 59 ? SLOTS : p.stop.hour * 2 + Math.floor(Math.max(0, p.stop.minute) / 30);
    for (let s = from; s < to && s < SLOTS; s++) grid[p.start.day_in_week][s] = true;
  }
  return grid;
}

function slotTime(slot) {
  if (slot >= SLOTS) return { hour: 23, minute: 59, second: 59 };
  return { hour: Math.floor(slot / 2), minute: (slot % 2) * 30, second: 0 };
}

function gridPeriods(grid) {
  const out = [];
  grid.forEach((slots, day) => {
    let s = 0;
    while (s < SLOTS) {
      if (!slots[s]) { s++; continue; }
      let e = s;
      while (e < SLOTS && slots[e]) e++;
      out.push({ repetition: 4, start: { ...ANY, ...slotTime(s), day_in_week: day },
        stop: { ...ANY, ...slotTime(e), day_in_week: day }, days: [], weeks: [], months: [] });
      s = e;
    }
  });
  return out;
}

function isOneOff(p) { return p.repetition === 0; }

function oneOffPeriod(from, to) {
  const t = (sec) => { const d = new Date(sec * 1000);
    return { ...ANY, second: 0, minute: d.getMinutes(), hour: d.getHours(), day_in_month: d.getDate(), month: d.getMonth(), year: d.getFullYear() }; };
  return { repetition: 0, start: t(from), stop: t(to), days: [], weeks: [], months: [] };
}

function periodSeconds(pt) {
  return Math.floor(new Date(pt.year, pt.month, pt.day_in_month, pt.hour, pt.minute).getTime() / 1000);
}

export function WeekEditor({ periods, onChange, id }) {
  const grid = weekGrid(periods);
  const drag = useRef(null);
  const [focus, setFocus] = useState([1, 16]);
  const others = (periods || []).filter((p) => !(p.repetition === 4 && p.start.day_in_week === p.stop.day_in_week));
  const apply = (day, slot, value) => {
    if (grid[day][slot] === value) return;
    const next = grid.map((r) => [...r]);
    next[day][slot] = value;
    onChange([...others, ...gridPeriods(next)]);
  };
  const down = (day, slot, e) => {
    e.preventDefault();
    drag.current = { day, value: !grid[day][slot] };
    apply(day, slot, drag.current.value);
  };
  const enter = (day, slot) => { if (drag.current) apply(day, slot, drag.current.value); };
  const key = (e) => {
    const [d, s] = focus;
    const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0] };
    if (moves[e.key]) {
      e.preventDefault();
      const nd = Math.min(6, Math.max(0, d + moves[e.key][0])), ns = Math.min(SLOTS - 1, Math.max(0, s + moves[e.key][1]));
      setFocus([nd, ns]);
      if (e.shiftKey) apply(nd, ns, grid[d][s]);
    } else if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); apply(d, s, !grid[d][s]); }
  };
  const t = slotTime(focus[1]);
  return html`<div class="week" id=${id} tabindex="0" role="grid" onKeyDown=${key}
      aria-label=${`Week editor: ${DAYS[focus[0]]} ${String(t.hour).padStart(2, '0')}:${String(t.minute).padStart(2, '0')} ${grid[focus[0]][focus[1]] ? 'on' : 'off'}. Arrows move, space switches, shift+arrow draws.`}
      onPointerUp=${() => { drag.current = null; }} onPointerLeave=${() => { drag.current = null; }}>
    <div class="hours" aria-hidden="true"><span></span>${[0, 6, 12, 18].map((hh) => html`<span style=${`grid-column: ${2 + hh * 2} / span 12`}>${hh}:00</span>`)}</div>
    ${DAYS.map((name, day) => html`<div class="day" role="row"><span class="dname">${name}</span>
      ${grid[day].map((on, slot) => html`<span role="gridcell" aria-selected=${on ? 'true' : 'false'}
        class=${'slot' + (on ? ' on' : '') + (focus[0] === day && focus[1] === slot ? ' focus' : '')}
        data-day=${day} data-slot=${slot}
        onPointerDown=${(e) => down(day, slot, e)} onPointerEnter=${() => enter(day, slot)}></span>`)}</div>`)}
  </div>`;
}

function OneOffs({ periods, onChange }) {
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const list = (periods || []).filter(isOneOff);
  const rest = (periods || []).filter((p) => !isOneOff(p));
  const add = () => {
    const a = fromLocalInput(from), b = fromLocalInput(to);
    if (a && b && b > a) { onChange([...periods, oneOffPeriod(a, b)]); setFrom(''); setTo(''); }
  };
  return html`<div class="oneoffs"><ul>${list.map((p, i) => html`<li>${toLocalInput(periodSeconds(p.start)).replace('T', ' ')} – ${toLocalInput(periodSeconds(p.stop)).replace('T', ' ')}
      <button type="button" onClick=${() => onChange([...rest, ...list.filter((_, j) => j !== i)])}>Remove</button></li>`)}</ul>
    <label>From <input type="datetime-local" value=${from} onInput=${(e) => setFrom(e.target.value)} /></label>
    <label>To <input type="datetime-local" value=${to} onInput=${(e) => setTo(e.target.value)} /></label>
    <button type="button" onClick=${add}>Add one-off period</button></div>`;
}

const parse = (p) => (typeof p === 'string' ? JSON.parse(p || '[]') : p || []);

export function SchedulesPage() {
  return html`<${ListPage} title="Schedules" family=${api.schedule}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'enabled', label: 'Enabled', render: (s) => (s.enabled ? 'yes' : 'no') },
      { key: 'periods', label: 'Periods', render: (s) => String(parse(s.periods).length) }]}
    blank=${{ name: '', enabled: true, periods: [] }}
    fields=${[
      { key: 'name', label: 'Name', required: true },
      { key: 'enabled', label: 'Enabled', type: 'bool' },
      { key: 'periods', label: 'Week (drag to draw)', type: 'custom',
        render: ({ value, set, id }) => html`<${WeekEditor} id=${id} periods=${parse(value)} onChange=${set} />` },
      { key: 'periods', label: 'One-off periods', type: 'custom',
        render: ({ value, set }) => html`<${OneOffs} periods=${parse(value)} onChange=${set} />` },
    ]}
    errorField=${{ 110: 'name', 21: 'periods' }}
    toPayload=${(s) => ({ ...s, periods: parse(s.periods) })}
  />`;
}
