// Network settings: the ports and their counters, Wi-Fi with the access
// points in range, cellular modems, and the set-up access point. Passwords
// and the SIM PIN are write-only: the manager says only whether one is set.
import { useEffect, useState } from 'preact/hooks';
import { network, servicePort, setServicePort } from '../network.js';
import { html, ErrorText, Field, useId } from '../ui.js';

const COUNTERS = ['rx_packets', 'tx_packets', 'rx_bytes', 'tx_bytes', 'rx_errors', 'tx_errors', 'rx_dropped', 'tx_dropped'];
const SECURITY = ['NONE', 'WEP', 'WPA-PERSONAL', 'WPA-ENTERPRISE', 'WPA2-PERSONAL', 'WPA2-ENTERPRISE', 'WPA3-PERSONAL', 'WPA3-ENTERPRISE'];

function Text({ label, value, onInput, type = 'text', placeholder, required, ...rest }) {
  const id = useId('net');
  return html`<${Field} label=${label} id=${id}>
    <input id=${id} type=${type} value=${value ?? ''} placeholder=${placeholder} required=${required}
      onInput=${(e) => onInput(type === 'number' ? Number(e.target.value) : e.target.value)} ...${rest} /></${Field}>`;
}

function Choice({ label, value, options, onInput }) {
  const id = useId('net');
  return html`<${Field} label=${label} id=${id}>
    <select id=${id} value=${value} onChange=${(e) => onInput(e.target.value)}>
      ${options.map((o) => html`<option value=${o}>${o}</option>`)}</select></${Field}>`;
}

function Check({ label, value, onInput }) {
  const id = useId('net');
  return html`<div class="field"><label for=${id}><input id=${id} type="checkbox" checked=${value}
    onChange=${(e) => onInput(e.target.checked)} /> ${label}</label></div>`;
}

// Sends the form; the refusal is shown under it, in words.
function SettingsForm({ title, onSubmit, children, testid, wide }) {
  const [error, setError] = useState(null);
  const [saved, setSaved] = useState(false);
  const errId = useId('neterr');
  const submit = async (e) => {
    e.preventDefault();
    setSaved(false);
    try { await onSubmit(); setError(null); setSaved(true); } catch (err) { setError(err); }
  };
  return html`<form class=${wide ? 'card wide' : 'card'} onSubmit=${submit} data-testid=${testid} aria-describedby=${error ? errId : undefined}>
    <h3>${title}</h3>${children}
    <${ErrorText} id=${errId} error=${error && error.info} />
    ${saved ? html`<p role="status">Saved; the network is being reloaded.</p>` : null}
    <button type="submit">Apply</button></form>`;
}

function ipv4Of(form) {
  if (form.method === 'DHCP') return { cfg_method: 'DHCP' };
  const dns = form.dns.split(/[\s,]+/).filter(Boolean);
  const out = { cfg_method: 'MANUAL', addr: form.addr, subnet: form.subnet, dns };
  if (form.gateway) out.gateway = form.gateway;
  return out;
}

function EthernetForm({ ports, onApplied }) {
  const [form, setForm] = useState({ name: ports[0] || 'wan', method: 'DHCP', addr: '', subnet: '', gateway: '', dns: '' });
  const set = (k) => (v) => setForm({ ...form, [k]: v });
  return html`<${SettingsForm} title="Ethernet" testid="ethernet-form"
    onSubmit=${async () => { await network.ethernet({ name: form.name, ipv4: ipv4Of(form) }); onApplied(); }}>
    <${Text} label="Port" value=${form.name} onInput=${set('name')} required />
    <${Choice} label="Address" value=${form.method} options=${['DHCP', 'MANUAL']} onInput=${set('method')} />
    ${form.method === 'MANUAL' ? html`
      <${Text} label="IPv4 address" value=${form.addr} onInput=${set('addr')} required />
      <${Text} label="Netmask" value=${form.subnet} onInput=${set('subnet')} required />
      <${Text} label="Gateway" value=${form.gateway} onInput=${set('gateway')} />
      <${Text} label="Name servers" value=${form.dns} onInput=${set('dns')} placeholder="up to 4, separated by spaces" />` : null}
  </${SettingsForm}>`;
}

function WlanForm({ radios, points, onApplied }) {
  const [form, setForm] = useState({ enabled: true, phy: radios[0] || '', mode: 'STA', zone: 'WAN', ssid: '',
    security: 'WPA2-PERSONAL', username: '', password: '' });
  const set = (k) => (v) => setForm({ ...form, [k]: v });
  const pick = (p) => setForm({ ...form, ssid: p.ssid, security: p.security, mode: 'STA' });
  const enterprise = form.security.endsWith('ENTERPRISE');
  return html`<${SettingsForm} title="Wi-Fi" testid="wlan-form" wide onSubmit=${async () => {
      const body = { enabled: form.enabled, phy: form.phy, mode: form.mode, zone: form.zone, ssid: form.ssid, security: form.security };
      if (enterprise) body.username = form.username;
      if (form.password) body.password = form.password;
      await network.wlan(body);
      onApplied();
    }}>
    <${Check} label="Enabled" value=${form.enabled} onInput=${set('enabled')} />
    <${Text} label="Radio" value=${form.phy} onInput=${set('phy')} required />
    <${Choice} label="Mode" value=${form.mode} options=${['STA', 'AP']} onInput=${set('mode')} />
    <${Choice} label="Zone" value=${form.zone} options=${['WAN', 'LAN']} onInput=${set('zone')} />
    <${Text} label="Network name (SSID)" value=${form.ssid} onInput=${set('ssid')} required maxlength="32" />
    <${Choice} label="Security" value=${form.security} options=${SECURITY} onInput=${set('security')} />
    ${enterprise ? html`<${Text} label="User name" value=${form.username} onInput=${set('username')} />` : null}
    <${Text} label="Wi-Fi password" type="password" value=${form.password} onInput=${set('password')}
      placeholder="unchanged when empty" autocomplete="new-password" />
    <h4>Access points in range</h4>
    <div class="table-wrap"><table data-testid="scan-list"><thead><tr><th scope="col">Network</th><th scope="col">Security</th>
      <th scope="col">Signal</th><th scope="col">Channel</th><th scope="col"></th></tr></thead>
      <tbody>${points.map((p) => html`<tr><td data-label="Network">${p.ssid || '(hidden)'}</td><td data-label="Security">${p.security}</td>
        <td data-label="Signal">${p.quality}% (${p.signal} dBm)</td><td data-label="Channel">${p.channel || '5 GHz'}</td>
        <td><button type="button" onClick=${() => pick(p)} aria-label=${'Use ' + (p.ssid || p.bssid)}>Use</button></td></tr>`)}
      ${points.length === 0 ? html`<tr><td colspan="5">No access point found yet.</td></tr>` : null}</tbody></table></div>
  </${SettingsForm}>`;
}

function CellularForm({ stored, onApplied }) {
  const first = stored[0] || {};
  const [form, setForm] = useState({ enabled: first.enabled ?? true, modem: first.modem || 'cdc-wdm0', apn: first.apn || '',
    auth: first.auth || 'none', username: first.username || '', password: '', pincode: '', metric: first.metric ?? 10 });
  const set = (k) => (v) => setForm({ ...form, [k]: v });
  return html`<${SettingsForm} title="Cellular" testid="cellular-form" onSubmit=${async () => {
      const body = { ...form };
      if (!body.password && first.password_set) delete body.password;
      if (!body.pincode && first.pincode_set) delete body.pincode;
      await network.cellular(body);
      onApplied();
    }}>
    <${Check} label="Enabled" value=${form.enabled} onInput=${set('enabled')} />
    <${Text} label="Modem" value=${form.modem} onInput=${set('modem')} required />
    <${Text} label="APN" value=${form.apn} onInput=${set('apn')} required />
    <${Choice} label="Authentication" value=${form.auth} options=${['none', 'pap', 'chap', 'both']} onInput=${set('auth')} />
    <${Text} label="APN user" value=${form.username} onInput=${set('username')} />
    <${Text} label="APN password" type="password" value=${form.password} onInput=${set('password')}
      placeholder=${first.password_set ? 'set; unchanged when empty' : ''} autocomplete="new-password" />
    <${Text} label="SIM PIN" type="password" value=${form.pincode} onInput=${set('pincode')} inputmode="numeric"
      placeholder=${first.pincode_set ? 'set; unchanged when empty' : ''} autocomplete="off" maxlength="8" />
    <${Text} label="Route metric" type="number" value=${form.metric} onInput=${set('metric')} />
  </${SettingsForm}>`;
}

function SetupAccessPoint({ onApplied }) {
  const [password, setPassword] = useState('');
  return html`<${SettingsForm} title="Set-up access point" testid="setup-ap-form"
    onSubmit=${async () => { await network.setupAccessPoint({ enabled: true, password }); setPassword(''); onApplied(); }}>
    <p>Opens a Wi-Fi network named after this controller, as the front panel's set-up button does.</p>
    <${Text} label="Access point password" type="password" value=${password} onInput=${setPassword}
      placeholder="at least 8 characters" autocomplete="new-password" />
  </${SettingsForm}>`;
}

function Ports({ title, ports }) {
  return html`<h3>${title}</h3><div class="table-wrap"><table data-testid=${'ports-' + title.toLowerCase()}>
    <thead><tr><th scope="col">Interface</th><th scope="col">Link</th><th scope="col">Address</th>
      ${COUNTERS.map((c) => html`<th scope="col">${c.replace('_', ' ')}</th>`)}</tr></thead>
    <tbody>${ports.map((p) => html`<tr><td data-label="Interface">${p.name}${p.mac ? html`<br /><small>${p.mac}</small>` : null}</td>
      <td data-label="Link"><span class=${p.connected ? 'on' : 'off'}>${p.connected ? 'up' : 'down'}</span> ${p.speed && p.speed !== 'UNKNOWN' ? p.speed : ''}</td>
      <td data-label="Address">${p.ipv4 && p.ipv4.addr ? `${p.ipv4.addr} / ${p.ipv4.subnet}` : '—'}${p.ipv4 && p.ipv4.gateway ? html`<br /><small>via ${p.ipv4.gateway}</small>` : null}</td>
      ${COUNTERS.map((c) => html`<td data-label=${c}>${p[c] ?? 0}</td>`)}</tr>`)}
    ${ports.length === 0 ? html`<tr><td colspan=${3 + COUNTERS.length}>None.</td></tr>` : null}</tbody></table></div>`;
}

export function NetworkPage() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const [port, setPort] = useState(servicePort('networkManagerPort'));
  const load = () => network.status().then((s) => { setStatus(s); setError(null); }).catch(setError);
  useEffect(() => { load(); }, []);
  const savePort = (e) => { e.preventDefault(); setServicePort('networkManagerPort', port); load(); };
  const portId = useId('net');
  return html`<section aria-labelledby="page-title"><h2 id="page-title">Network</h2>
    <form class="inline" onSubmit=${savePort}>
      <label for=${portId}>Network manager port</label>
      <input id=${portId} type="number" min="1" max="65535" value=${port} onInput=${(e) => setPort(Number(e.target.value))} />
      <button type="submit">Connect</button>
      <button type="button" onClick=${load}>Refresh</button>
    </form>
    <${ErrorText} id="net-status-err" error=${error && error.info} />
    ${status ? html`
      <${Ports} title="Ethernet" ports=${status.ethernet || []} />
      <${Ports} title="Wi-Fi" ports=${status.wlan || []} />
      <h3>Cellular</h3>
      <ul data-testid="modems">${(status.cellular || []).map((m) => html`<li>${m.modem}: ${m.connected ? 'connected' : 'not connected'}</li>`)}
        ${(status.cellular || []).length === 0 ? html`<li>No modem present.</li>` : null}</ul>
      <div class="cards">
        <${EthernetForm} ports=${(status.ethernet || []).map((p) => p.name)} onApplied=${load} />
        <${WlanForm} radios=${status.radios || []} points=${status.available_wlans || []} onApplied=${load} />
        <${CellularForm} stored=${(status.stored && status.stored.cellular) || []} onApplied=${load} />
        <${SetupAccessPoint} onApplied=${load} />
      </div>` : null}
  </section>`;
}
