// The live dashboard: passages with door state and actions, last code per
// reader, zone populations, access events per minute and the event log.
// A snapshot from REST when the link (re)opens, then topics only.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api.js';
import { on, onLinkState, topics, CREATE, DELETE } from '../topics.js';
import { html, ErrorText } from '../ui.js';
import { createChart } from '../chart.js';
import { describe, isDenied, isGranted, timeText, LEVELS } from '../events.js';

const DOOR = { 0: 'unknown', 1: 'open', 2: 'closed', 3: 'moving', 4: 'fault (both contacts)' };
const MINUTES = 30;
const LOG_ROWS = 50;

function byId(list) { return Object.fromEntries((list || []).map((o) => [String(o.id), o])); }

function upsert(setter, payload, method) {
  setter((old) => {
    const next = { ...old };
    if (method === DELETE) delete next[String(payload.id)];
    else next[String(payload.id)] = { ...(old[String(payload.id)] || {}), ...payload };
    return next;
  });
}

export function Dashboard() {
  const [passages, setPassages] = useState({});
  const [readers, setReaders] = useState({});
  const [zones, setZones] = useState({});
  const [log, setLog] = useState([]);
  const [error, setError] = useState(null);
  const [actionError, setActionError] = useState({});
  const [totals, setTotals] = useState([0, 0]);
  const chartEl = useRef(null);
  const chart = useRef(null);
  const buckets = useRef(new Map());
  const pending = useRef([]);
  const zonesStale = useRef(false);

  const snapshot = async () => {
    try {
      const since = Math.floor(Date.now() / 1000) - MINUTES * 60;
      const [p, r, z, l] = await Promise.all([api.passage.all(), api.reader.all(), api.zone.all(),
        api.log.page({ start: since, perPage: 500, sort: [{ column: 'time', order: 1 }] })]);
      setPassages(byId(p)); setReaders(byId(r)); setZones(byId(z));
      buckets.current = new Map();
      const entries = (l && l.data) || [];
      for (const e of entries) count(e);
      setLog(entries.slice(0, LOG_ROWS));
      redraw();
      setError(null);
    } catch (e) { setError(e); }
  };

  const count = (e) => {
    const granted = isGranted(e), denied = !granted && isDenied(e);
    if (!granted && !denied) return;
    const minute = Math.floor(Number(e.time) / 60000) * 60;
    const b = buckets.current.get(minute) || [0, 0];
    b[granted ? 0 : 1]++;
    buckets.current.set(minute, b);
  };
  const redraw = () => {
    if (chart.current) chart.current.update(buckets.current, Date.now());
    let g = 0, d = 0;
    for (const [, b] of buckets.current) { g += b[0]; d += b[1]; }
    setTotals([g, d]);
  };

  useEffect(() => {
    chart.current = createChart(chartEl.current, MINUTES);
    // Entries are gathered and drawn four times a second, however many arrive.
    const flush = setInterval(() => {
      if (zonesStale.current) {
        zonesStale.current = false;
        api.zone.all().then((z) => setZones(byId(z))).catch(setError);
      }
      if (!pending.current.length) return;
      const fresh = pending.current.reverse();
      pending.current = [];
      setLog((old) => fresh.concat(old).slice(0, LOG_ROWS));
      redraw();
    }, 250);
    const minuteTick = setInterval(redraw, 15000);
    const offs = [
      onLinkState((s) => { if (s === 'open') snapshot(); }),
      on(topics.passage, (p, m) => upsert(setPassages, p, m)),
      on(topics.passageState, (p) => upsert(setPassages, { id: p.id, state: p.state })),
      on(topics.passageObstacle, (p) => upsert(setPassages, { id: p.id, obstacle_state: p.obstacle_state })),
      on(topics.reader, (p, m) => upsert(setReaders, p, m)),
      on(topics.readerScan, (p) => upsert(setReaders, { id: p.reader, last_scan: { time: p.time, type: p.type, code: p.code } })),
      on(topics.zone, (p, m) => upsert(setZones, p, m)),
      // A zone's population is its users' positions: a user who moved
      // changes it without a zone message, so the zones are read again
      // (at most four times a second).
      on(topics.user, () => { zonesStale.current = true; }),
      on(topics.log, (e, m) => { if (m === CREATE && e) { count(e); pending.current.push(e); } }),
    ];
    snapshot();
    return () => { clearInterval(flush); clearInterval(minuteTick); offs.forEach((f) => f()); chart.current.destroy(); };
  }, []);

  const act = async (id, action) => {
    setActionError((e) => ({ ...e, [id]: null }));
    try { await api.passage.action(id, action); } catch (e) { setActionError((x) => ({ ...x, [id]: e })); }
  };

  return html`<section aria-labelledby="page-title" class="dashboard">
    <h2 id="page-title">Dashboard</h2>
    <${ErrorText} id="dash-err" error=${error} />
    <div class="cards">
      <section class="card" aria-labelledby="h-passages"><h3 id="h-passages">Passages</h3>
        ${Object.values(passages).map((p) => html`<div class="passage" data-passage=${p.id}>
          <div><strong>${p.name}</strong> <span class=${'door door-' + (p.state ?? 0)} data-testid="door-state">${DOOR[p.state ?? 0]}</span>
            ${p.activated ? html` <span class="badge">held open</span>` : null}
            ${p.obstacle_state ? html` <span class="badge warn">obstacle</span>` : null}</div>
          <div class="buttons">
            <button onClick=${() => act(p.id, 1)}>Open</button>
            <button onClick=${() => act(p.id, 2)}>Stop</button>
            <button onClick=${() => act(p.id, 3)}>Close</button>
            ${p.activated ? html`<button onClick=${() => act(p.id, 5)}>Release</button>`
              : html`<button onClick=${() => act(p.id, 4)}>Hold open</button>`}
          </div>
          <${ErrorText} id=${'pa-' + p.id} error=${actionError[p.id]} />
        </div>`)}
        ${Object.keys(passages).length === 0 ? html`<p>No passages.</p>` : null}
      </section>
      <section class="card" aria-labelledby="h-readers"><h3 id="h-readers">Last code per reader</h3>
        <table><tbody>${Object.values(readers).map((r) => html`<tr data-reader=${r.id}><th scope="row">${r.name}</th>
          <td data-testid="last-code">${r.last_scan && r.last_scan.code ? r.last_scan.code : '—'}</td>
          <td>${r.last_scan && Number(r.last_scan.time) ? timeText(Number(r.last_scan.time) * (Number(r.last_scan.time) < 1e11 ? 1000 : 1)) : ''}</td></tr>`)}
        </tbody></table>
      </section>
      <section class="card" aria-labelledby="h-zones"><h3 id="h-zones">Zone populations</h3>
        <table><tbody>${Object.values(zones).map((z) => html`<tr data-zone=${z.id}><th scope="row">${z.name}</th>
          <td data-testid="population">${z.population}</td><td>${z.max_users < 2147483647 ? 'of ' + z.max_users : ''}</td></tr>`)}
        </tbody></table>
      </section>
      <section class="card wide" aria-labelledby="h-chart"><h3 id="h-chart">Access events per minute</h3>
        <p class="totals">Last ${MINUTES} minutes: <span data-testid="granted-total">${totals[0]}</span> granted,${' '}<span data-testid="denied-total">${totals[1]}</span> denied</p>
        <div ref=${chartEl} class="chart" role="img" aria-label=${`${totals[0]} granted and ${totals[1]} denied in the last ${MINUTES} minutes`}></div>
      </section>
      <section class="card wide" aria-labelledby="h-log"><h3 id="h-log">Event log</h3>
        <ol class="live-log" aria-live="polite" data-testid="live-log">
          ${log.map((e) => html`<li key=${e.id} class=${'lvl-' + e.level}><time>${timeText(e.time)}</time>
            <span class="lvl">${LEVELS[e.level] || e.level}</span> ${describe(e)}</li>`)}
        </ol>
      </section>
    </div>
  </section>`;
}
