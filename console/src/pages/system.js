// The controller itself: counts and versions, backup and restore, manual
// updates and their settings, the update daemon's state and history, the
// remote-access tunnel, the SD card, restarts, date and time. Every
// step that replaces data or stops the controller asks first.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { errorText } from '../errors.js';
import { html, ErrorText, useId, toLocalInput, fromLocalInput } from '../ui.js';

const COUNTS = [
  ['user_count', 'Users'], ['badge_count', 'Badges'], ['group_count', 'Groups'], ['zone_count', 'Zones'],
  ['schedule_count', 'Schedules'], ['passage_count', 'Passages'], ['reader_count', 'Readers'],
  ['io_connection_count', 'I/O connections'], ['rem_count', 'Remote I/O modules'], ['camera_count', 'Cameras'],
  ['counter_count', 'Counters'], ['scenario_count', 'Scenarios'], ['printer_count', 'Printers'],
  ['ticket_template_count', 'Ticket templates'], ['ticket_count', 'Tickets'], ['acs_count', 'Controllers in the site'],
];
const VERSIONS = [['acs_version', 'Access control'], ['distri_db_version', 'Database'], ['network_version', 'Network']];
const OTA_STATES = { 0: 'No package loaded', 1: 'Package loaded and verified', 2: 'Installing…', 3: 'Installed', 4: 'Installation failed' };

// Some zones an installer picks most; anything else goes in by hand.
const ZONES = [
  ['UTC', 'UTC0'], ['Europe/London', 'GMT0BST,M3.5.0/1,M10.5.0'], ['Europe/Amsterdam', 'CET-1CEST,M3.5.0,M10.5.0/3'],
  ['Europe/Berlin', 'CET-1CEST,M3.5.0,M10.5.0/3'], ['Europe/Paris', 'CET-1CEST,M3.5.0,M10.5.0/3'],
  ['Europe/Helsinki', 'EET-2EEST,M3.5.0/3,M10.5.0/4'], ['America/New_York', 'EST5EDT,M3.2.0,M11.1.0'],
  ['America/Chicago', 'CST6CDT,M3.2.0,M11.1.0'], ['America/Los_Angeles', 'PST8PDT,M3.2.0,M11.1.0'],
  ['Asia/Tokyo', 'JST-9'], ['Australia/Sydney', 'AEST-10AEDT,M10.1.0,M4.1.0/3'],
];

function Section({ title, id, children }) {
  return html`<section class="panel" aria-labelledby=${id}><h3 id=${id}>${title}</h3>${children}</section>`;
}

function useLoad(loader, deps = []) {
  const [value, setValue] = useState(null);
  const [error, setError] = useState(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    loader().then((v) => { if (live) { setValue(v); setError(null); } }).catch((e) => live && setError(e));
    return () => { live = false; };
  }, [...deps, tick]);
  return [value, error, () => setTick((t) => t + 1), setValue];
}

function Overview() {
  const [counts, countsError] = useLoad(api.system.overview);
  const [versions, versionsError] = useLoad(api.system.versions);
  return html`<${Section} title="Overview" id="sys-overview">
    <${ErrorText} id="sys-overview-err" error=${countsError || versionsError} />
    <div class="table-wrap"><table aria-label="Counts">
      <tbody>${COUNTS.map(([key, label]) => html`<tr><th scope="row">${label}</th>
        <td data-testid=${'count-' + key}>${counts ? String(counts[key]) : '…'}</td></tr>`)}</tbody>
    </table></div>
    <div class="table-wrap"><table aria-label="Versions">
      <tbody>${VERSIONS.map(([key, label]) => html`<tr><th scope="row">${label}</th>
        <td data-testid=${'version-' + key}>${versions ? versions[key] : '…'}</td></tr>`)}</tbody>
    </table></div>
  <//>`;
}

function Backup() {
  const [withoutLog, setWithoutLog] = useState(false);
  const [file, setFile] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [done, setDone] = useState('');
  const fileId = useId('restore');
  const restore = async () => {
    if (!file) { setError('Choose a backup file first.'); return; }
    if (!confirm(`Replace the access database with the backup "${file.name}"? Changes made since it was taken are lost.`)) return;
    setBusy(true); setError(null); setDone('');
    try { await api.system.restore(file, withoutLog); setDone('Restored.'); } catch (e) { setError(e); }
    finally { setBusy(false); }
  };
  return html`<${Section} title="Backup and restore" id="sys-backup">
    <label class="check"><input type="checkbox" checked=${withoutLog} onChange=${(e) => setWithoutLog(e.target.checked)} />
      Without the event log</label>
    <div class="actions">
      <a class="button" href=${api.system.backupUrl(withoutLog)} download="px301.bak">Download a backup</a>
    </div>
    <div class="field">
      <label for=${fileId}>Backup file to restore</label>
      <input id=${fileId} type="file" accept=".bak,application/x-tar" onChange=${(e) => setFile(e.target.files[0] || null)} />
    </div>
    <div class="actions">
      <button class="danger" disabled=${busy} onClick=${restore}>${busy ? 'Restoring…' : 'Restore'}</button>
      <${ErrorText} id=${fileId + '-err'} error=${error} />
      ${done ? html`<p role="status">${done}</p>` : null}
    </div>
  <//>`;
}

function Update() {
  const [state, stateError, reload, setState] = useLoad(api.ota.state);
  const [file, setFile] = useState(null);
  const [loaded, setLoaded] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const fileId = useId('ota');
  // No topic carries the install: it is followed while it runs, and
  // across the restart it may cause (this route needs no token).
  useEffect(() => {
    if (!state || state.ota_state !== 2) return undefined;
    const timer = setTimeout(reload, 2000);
    return () => clearTimeout(timer);
  }, [state]);
  const act = async (work) => {
    setBusy(true); setError(null);
    try { await work(); } catch (e) { setError(e); } finally { setBusy(false); reload(); }
  };
  const upload = () => act(async () => {
    if (!file) throw 'Choose an update file first.';
    setLoaded(null);
    setLoaded(await api.ota.upload(file));
  });
  const version = loaded ? loaded.ota_version : state && state.loaded_version;
  const install = () => act(async () => {
    const reboot = loaded && loaded.reboot_required ? ' The board restarts afterwards.' : '';
    if (!confirm(`Install version ${version}?${reboot}`)) return;
    await api.ota.install(version);
    setState({ ota_state: 2, loaded_version: version });
  });
  const discard = () => act(async () => { await api.ota.discard(); setLoaded(null); });
  return html`<${Section} title="Software update" id="sys-update">
    <p>State: <span data-testid="ota-state">${state ? OTA_STATES[state.ota_state] ?? `state ${state.ota_state}` : '…'}</span>
      ${state && state.loaded_version ? html` — version <span data-testid="ota-version">${state.loaded_version}</span>` : null}
      ${loaded && loaded.reboot_required ? ' (needs a restart of the board)' : null}</p>
    <${ErrorText} id=${fileId + '-state-err'} error=${stateError} />
    <div class="field">
      <label for=${fileId}>Update file</label>
      <input id=${fileId} type="file" onChange=${(e) => setFile(e.target.files[0] || null)} />
    </div>
    <div class="actions">
      <button disabled=${busy} onClick=${upload}>Upload and verify</button>
      <button class="primary" disabled=${busy || !state || state.ota_state !== 1} onClick=${install}>Install</button>
      <button disabled=${busy || !state || state.ota_state === 0 || state.ota_state === 2} onClick=${discard}>Discard</button>
      <${ErrorText} id=${fileId + '-err'} error=${error} />
    </div>
  <//>`;
}

// The update daemon's states; it works through 3 to 9 on its own.
const DAEMON_STATES = {
  0: 'Starting', 1: 'Up to date', 2: 'Update available', 3: 'Downloading', 4: 'Downloaded', 5: 'Unpacking',
  6: 'Unpacked', 7: 'Verifying', 8: 'Verified', 9: 'Installing', 10: 'Installed', 500: 'Update failed',
};
const daemonState = (n) => DAEMON_STATES[n] ?? `state ${n}`;
const DAEMON_ERRORS = { 10: 'The update daemon has not written its state (is it running?).',
  50: 'The update daemon\'s state file is not readable.' };

function Updates() {
  const [status, error, reload] = useLoad(api.system.updateStatus);
  // No topic carries the daemon's progress: it is followed while it works.
  useEffect(() => {
    if (!status || status.state < 3 || status.state > 9) return undefined;
    const timer = setTimeout(reload, 2000);
    return () => clearTimeout(timer);
  }, [status]);
  const history = status ? [...status.history].reverse() : [];
  return html`<${Section} title="Updates" id="sys-updates">
    ${error ? html`<p class="error" role="alert">${DAEMON_ERRORS[error.err] || errorText(error)}</p>` : null}
    <div class="table-wrap"><table aria-label="Update state">
      <tbody>
        <tr><th scope="row">State</th><td data-testid="update-state">${status ? daemonState(status.state) : '…'}</td></tr>
        <tr><th scope="row">Installed version</th><td data-testid="update-current">${status ? String(status.current_version) : '…'}</td></tr>
        <tr><th scope="row">Newest version</th><td data-testid="update-target">${status ? (status.target_version ? String(status.target_version) : 'none known') : '…'}</td></tr>
        ${status && status.steps ? html`<tr><th scope="row">Updates behind</th><td>${status.steps}</td></tr>` : null}
      </tbody>
    </table></div>
    <div class="table-wrap"><table aria-label="Update history">
      <thead><tr><th scope="col">Since</th><th scope="col">State</th><th scope="col">Installed</th><th scope="col">Newest</th></tr></thead>
      <tbody>${history.length ? history.map((h) => html`<tr data-testid="update-history-row">
        <td>${new Date(h.time * 1000).toLocaleString()}</td><td>${daemonState(h.state)}</td>
        <td>${h.current_version}</td><td>${h.target_version || '—'}</td></tr>`)
        : html`<tr><td colspan="4">${status ? 'No changes seen yet.' : '…'}</td></tr>`}</tbody>
    </table></div>
    <div class="actions"><button onClick=${reload}>Refresh the update state</button></div>
  <//>`;
}

// The connector's steps, in the order it takes them.
const CONNECTOR_STEPS = {
  0: 'Waiting for remote access to be enabled', 1: 'Checking that the cloud platform is reachable',
  4: 'Preparing the keys', 2: 'Asking the cloud platform for a relay', 3: 'Starting the tunnel', 5: 'Tunnel running',
};
const CONNECTOR_ERRORS = { 10: 'The remote-access connector has not written its state (is it running?).',
  50: 'The remote-access connector\'s state file is not readable.' };

function RemoteAccess() {
  const [remote, error, reload] = useLoad(api.system.remoteAccess);
  return html`<${Section} title="Remote access" id="sys-remote">
    ${error ? html`<p class="error" role="alert">${CONNECTOR_ERRORS[error.err] || errorText(error)}</p>` : null}
    <p>Tunnel: <span data-testid="remote-tunnel">${remote ? (remote.connected ? 'Up' : 'Down') : error ? 'Unknown' : '…'}</span>
      ${remote ? html` — <span data-testid="remote-step">${CONNECTOR_STEPS[remote.status] ?? `step ${remote.status}`}</span>` : null}</p>
    <div class="actions"><button onClick=${reload}>Refresh the remote-access state</button></div>
  <//>`;
}

const toClock = (minutes) => `${String(Math.floor(minutes / 60) % 24).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;
const fromClock = (text) => { const [h, m] = text.split(':').map(Number); return (h || 0) * 60 + (m || 0); };

function UpdateSettings() {
  const [config, error, , setConfig] = useLoad(api.ota.config);
  const [saveError, setSaveError] = useState(null);
  const [saved, setSaved] = useState(false);
  const id = useId('otacfg');
  if (!config) return html`<${Section} title="Update settings" id="sys-update-settings"><${ErrorText} id=${id} error=${error} /><//>`;
  const set = (key, value) => { setSaved(false); setConfig({ ...config, [key]: value }); };
  const save = async (e) => {
    e.preventDefault();
    setSaveError(null);
    try {
      setConfig(await api.ota.setConfig({ enabled: !!config.enabled, force_install: !!config.force_install,
        install_window_start: config.install_window_start, install_window_end: config.install_window_end }));
      setSaved(true);
    } catch (err) { setSaveError(err); }
  };
  return html`<${Section} title="Update settings" id="sys-update-settings">
    <form onSubmit=${save}>
      <label class="check"><input type="checkbox" checked=${!!config.enabled} onChange=${(e) => set('enabled', e.target.checked)} />
        Install updates from the cloud</label>
      <div class="grid">
        <div class="field"><label for=${id + '-s'}>Install window from</label>
          <input id=${id + '-s'} type="time" value=${toClock(config.install_window_start)} onInput=${(e) => set('install_window_start', fromClock(e.target.value))} /></div>
        <div class="field"><label for=${id + '-e'}>Install window until</label>
          <input id=${id + '-e'} type="time" value=${toClock(config.install_window_end)} onInput=${(e) => set('install_window_end', fromClock(e.target.value))} /></div>
      </div>
      <label class="check"><input type="checkbox" checked=${!!config.force_install} onChange=${(e) => set('force_install', e.target.checked)} />
        Install outside the window too</label>
      <div class="actions"><button type="submit" class="primary">Save update settings</button>
        <${ErrorText} id=${id + '-err'} error=${saveError} />
        ${saved ? html`<p role="status">Saved.</p>` : null}</div>
    </form>
  <//>`;
}

function Storage() {
  const [storage, error, reload] = useLoad(api.system.storage);
  const [formatError, setFormatError] = useState(null);
  const [done, setDone] = useState(false);
  const format = async () => {
    if (!confirm('Format the SD card? Everything on it is erased.')) return;
    setFormatError(null); setDone(false);
    try { await api.system.formatStorage(); setDone(true); } catch (e) { setFormatError(e); } finally { reload(); }
  };
  const text = !storage ? '…' : !storage.sd_detected ? 'No SD card' : storage.sd_active ? 'SD card in use' : 'SD card present, not mounted';
  return html`<${Section} title="Storage" id="sys-storage">
    <p>SD card: <span data-testid="sd-state">${text}</span></p>
    <${ErrorText} id="sys-storage-err" error=${error} />
    <div class="actions">
      <button class="danger" disabled=${!storage || !storage.sd_detected} onClick=${format}>Format the SD card</button>
      <${ErrorText} id="sys-format-err" error=${formatError} />
      ${done ? html`<p role="status">Formatted.</p>` : null}
    </div>
  <//>`;
}

function Restarts() {
  const [error, setError] = useState(null);
  const [done, setDone] = useState('');
  const restart = async (question, work, message) => {
    if (!confirm(question)) return;
    setError(null);
    try { await work(); setDone(message); } catch (e) { setError(e); }
  };
  return html`<${Section} title="Restarts" id="sys-restarts">
    <div class="actions">
      <button class="danger" onClick=${() => restart('Restart the access control? Doors are not served for a few seconds.',
        api.system.restartController, 'The access control restarts; log in again once it is back.')}>Restart the access control</button>
      <button class="danger" onClick=${() => restart('Restart the whole board? Nothing is served until it is back.',
        api.system.restartBoard, 'The board restarts; log in again once it is back.')}>Restart the board</button>
      <${ErrorText} id="sys-restart-err" error=${error} />
      ${done ? html`<p role="status">${done}</p>` : null}
    </div>
  <//>`;
}

function DateTime() {
  const [now, nowError, reload] = useLoad(api.datetime.now);
  const [zone, setZone] = useState(null);
  const [when, setWhen] = useState('');
  const [error, setError] = useState(null);
  const [done, setDone] = useState('');
  const id = useId('dt');
  useEffect(() => { if (now && zone === null) setZone({ timezone: now.timezone, zonename: now.zonename }); }, [now]);
  const act = async (work, message) => {
    setError(null); setDone('');
    try { await work(); setDone(message); setTimeout(reload, 1000); } catch (e) { setError(e); }
  };
  const pick = (name) => { const preset = ZONES.find((z) => z[0] === name); if (preset) setZone({ zonename: preset[0], timezone: preset[1] }); };
  return html`<${Section} title="Date and time" id="sys-datetime">
    <p>Now: <span data-testid="local-time">${now ? now.local_time_string : '…'}</span>
      ${now ? html` (<span data-testid="zone-name">${now.zonename}</span>)` : null}</p>
    <${ErrorText} id=${id + '-now-err'} error=${nowError} />
    ${zone ? html`<form onSubmit=${(e) => { e.preventDefault(); act(() => api.datetime.setTimezone(zone.timezone, zone.zonename), 'Time zone sent to every module.'); }}>
      <div class="grid">
        <div class="field"><label for=${id + '-p'}>Time zone</label>
          <select id=${id + '-p'} value=${ZONES.some((z) => z[0] === zone.zonename) ? zone.zonename : ''} onChange=${(e) => pick(e.target.value)}>
            <option value="">Other (below)</option>
            ${ZONES.map(([name]) => html`<option value=${name}>${name}</option>`)}
          </select></div>
        <div class="field"><label for=${id + '-n'}>Zone name</label>
          <input id=${id + '-n'} value=${zone.zonename} maxlength="255" onInput=${(e) => setZone({ ...zone, zonename: e.target.value })} /></div>
        <div class="field"><label for=${id + '-t'}>Time zone rule</label>
          <input id=${id + '-t'} value=${zone.timezone} maxlength="63" onInput=${(e) => setZone({ ...zone, timezone: e.target.value })} /></div>
      </div>
      <div class="actions"><button type="submit" class="primary">Set the time zone</button></div>
    </form>` : null}
    <form onSubmit=${(e) => {
      e.preventDefault();
      if (!when) { setError('Choose a date and time first.'); return; }
      act(() => api.datetime.set(fromLocalInput(when)), 'Date and time sent to every module.');
    }}>
      <div class="field"><label for=${id + '-d'}>New date and time (this browser's time zone)</label>
        <input id=${id + '-d'} type="datetime-local" value=${when} onInput=${(e) => setWhen(e.target.value)} /></div>
      <div class="actions">
        <button type="button" onClick=${() => setWhen(toLocalInput(Math.floor(Date.now() / 1000)))}>This browser's time</button>
        <button type="submit" class="primary">Set the date and time</button></div>
    </form>
    <${ErrorText} id=${id + '-err'} error=${error} />
    ${done ? html`<p role="status">${done}</p>` : null}
  <//>`;
}

export function SystemPage() {
  return html`<section aria-labelledby="page-title">
    <header class="page-head"><h2 id="page-title">System</h2></header>
    <${Overview} />
    <${Backup} />
    <${Update} />
    <${UpdateSettings} />
    <${Updates} />
    <${RemoteAccess} />
    <${Storage} />
    <${Restarts} />
    <${DateTime} />
  </section>`;
}
