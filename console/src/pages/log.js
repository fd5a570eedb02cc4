// The event log: time window, level/origin/type filters, search, sort,
// pages and CSV export, all through the log page route.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { html, ErrorText, Pager, toLocalInput, fromLocalInput } from '../ui.js';
import { describe, timeText, LEVELS, ORIGINS, TYPES } from '../events.js';

const PER_PAGE = 25;

function Choice({ label, codes, value, set }) {
  return html`<label>${label} <select value=${value} onChange=${(e) => set(e.target.value)}>
    <option value="">all</option>${Object.entries(codes).map(([k, v]) => html`<option value=${k}>${v}</option>`)}</select></label>`;
}

function csvCell(v) { const s = String(v ?? ''); return /[",\n;]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s; }

export function LogPage() {
  const now = Math.floor(Date.now() / 1000);
  const [from, setFrom] = useState(now - 7 * 86400);
  const [to, setTo] = useState(now + 3600);
  const [level, setLevel] = useState('');
  const [origin, setOrigin] = useState('');
  const [type, setType] = useState('');
  const [search, setSearch] = useState('');
  const [order, setOrder] = useState(1);
  const [page, setPage] = useState(1);
  const [data, setData] = useState({ data: [], page_count: 0 });
  const [error, setError] = useState(null);
  const [exporting, setExporting] = useState(false);
  const request = (p, perPage = PER_PAGE) => ({ start: from, stop: to, levels: level ? [Number(level)] : [],
    origins: origin ? [Number(origin)] : [], types: type ? [Number(type)] : [], page: p, perPage, search,
    sort: [{ column: 'time', order }] });
  useEffect(() => {
    let live = true;
    api.log.page(request(page)).then((d) => { if (live) { setData(d || { data: [] }); setError(null); } })
      .catch((e) => live && setError(e));
    return () => { live = false; };
  }, [from, to, level, origin, type, search, order, page]);
  const filter = (setter) => (v) => { setter(v); setPage(1); };
  const exportCsv = async () => {
    setExporting(true);
    try {
      const rows = [['time', 'level', 'origin', 'type', 'event', 'data']];
      for (let p = 1, pages = 1; p <= pages && p <= 200; p++) {
        const d = await api.log.page(request(p, 500));
        pages = d.page_count || 1;
        for (const e of d.data || []) rows.push([new Date(Number(e.time)).toISOString(), LEVELS[e.level] || e.level,
          ORIGINS[e.origin] || e.origin, TYPES[e.type] || e.type, describe(e), JSON.stringify(e.data)]);
      }
      const blob = new Blob([rows.map((r) => r.map(csvCell).join(',')).join('\n') + '\n'], { type: 'text/csv' });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = `event-log-${new Date().toISOString().slice(0, 10)}.csv`;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    } catch (e) { setError(e); } finally { setExporting(false); }
  };
  return html`<section aria-labelledby="page-title"><h2 id="page-title">Event log</h2>
    <div class="toolbar wrap">
      <label>From <input type="datetime-local" value=${toLocalInput(from)} onInput=${(e) => filter(setFrom)(fromLocalInput(e.target.value))} /></label>
      <label>To <input type="datetime-local" value=${toLocalInput(to)} onInput=${(e) => filter(setTo)(fromLocalInput(e.target.value))} /></label>
      <${Choice} label="Level" codes=${LEVELS} value=${level} set=${filter(setLevel)} />
      <${Choice} label="Origin" codes=${ORIGINS} value=${origin} set=${filter(setOrigin)} />
      <${Choice} label="Type" codes=${TYPES} value=${type} set=${filter(setType)} />
      <label>Search <input type="search" value=${search} onInput=${(e) => filter(setSearch)(e.target.value)} /></label>
      <button onClick=${exportCsv} disabled=${exporting}>${exporting ? 'Exporting…' : 'Export CSV'}</button>
    </div>
    <${ErrorText} id="log-err" error=${error} />
    <div class="table-wrap"><table><thead><tr>
      <th scope="col" aria-sort=${order === 2 ? 'ascending' : 'descending'}><button class="link" onClick=${() => { setOrder(order === 1 ? 2 : 1); setPage(1); }}>Time ${order === 1 ? '▼' : '▲'}</button></th>
      <th scope="col">Level</th><th scope="col">Origin</th><th scope="col">Event</th></tr></thead>
      <tbody>${(data.data || []).map((e) => html`<tr class=${'lvl-' + e.level}><td data-label="Time">${timeText(e.time)}</td>
        <td data-label="Level">${LEVELS[e.level] || e.level}</td><td data-label="Origin">${ORIGINS[e.origin] || e.origin}</td>
        <td data-label="Event">${describe(e)}</td></tr>`)}
      ${data.data && data.data.length === 0 ? html`<tr><td colspan="4">No entries.</td></tr>` : null}</tbody></table></div>
    <${Pager} page=${page} pages=${Math.max(1, data.page_count || 0)} setPage=${setPage} />
  </section>`;
}
