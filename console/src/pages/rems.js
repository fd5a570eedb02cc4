// Remote I/O modules on the field bus: their online state, relays (on, off,
// pulse, test) and inputs. The list follows the REM topic; a relay command
// reloads it when the module has answered.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { on, topics } from '../topics.js';
import { html, ListPage, ErrorText } from '../ui.js';

const onOff = (v) => (v ? 'on' : 'off');
const TEST_PULSE_MS = 1000;

// A test pulses the relay for a second and says whether the module reported
// it switched (its relay report reaches the list through the REM topic).
function testText(test) {
  if (!test) return '';
  if (test.seen) return `Relay ${test.relay} switched`;
  if (test.done) return `Relay ${test.relay} did not report switching`;
  return `Testing relay ${test.relay}…`;
}

function RelayActions({ rem, reload }) {
  const [error, setError] = useState(null);
  const [pulse, setPulse] = useState(500);
  const act = async (relay, cmd, time = 0) => {
    try { await api.rem.relay(rem.serial, relay, cmd, time); setError(null); setTimeout(reload, 300); }
    catch (e) { setError(e); }
  };
  const [test, setTest] = useState(null);
  useEffect(() => {
    if (test && !test.seen && rem['out' + test.relay]) setTest({ ...test, seen: true });
  }, [rem.out1, rem.out2, test]);
  const runTest = async (relay) => {
    setTest({ relay, seen: false, done: false });
    await act(relay, 3, TEST_PULSE_MS);
    setTimeout(() => setTest((t) => (t && t.relay === relay ? { ...t, done: true } : t)), TEST_PULSE_MS + 1000);
  };
  const id = 'rem-' + rem.id;
  return html`<span class="inline">
    ${[1, 2].map((relay) => html`<span class="inline" role="group" aria-label=${`Relay ${relay} of ${rem.name}`}>
      <button onClick=${() => act(relay, 1)} aria-label=${`Relay ${relay} of ${rem.name} on`}>R${relay} on</button>
      <button onClick=${() => act(relay, 2)} aria-label=${`Relay ${relay} of ${rem.name} off`}>R${relay} off</button>
      <button onClick=${() => act(relay, 3, pulse)} aria-label=${`Pulse relay ${relay} of ${rem.name}`}>R${relay} pulse</button>
      <button onClick=${() => runTest(relay)} aria-label=${`Test relay ${relay} of ${rem.name}`}>R${relay} test</button>
    </span>`)}
    <label>Pulse ms <input type="number" min="1" max="600000" value=${pulse} style="width:6em"
      aria-label=${'Pulse length of ' + rem.name} onInput=${(e) => setPulse(Number(e.target.value) || 0)} /></label>
    <span role="status" data-testid=${'rem-test-' + rem.serial}>${testText(test)}</span>
    <${ErrorText} id=${id} error=${error} />
  </span>`;
}

export function RemsPage() {
  return html`<${ListPage} title="Remote I/O modules" family=${api.rem}
    columns=${[{ key: 'name', label: 'Name', sort: 'name' }, { key: 'serial', label: 'Serial', sort: 'serial' },
      { key: 'moduleid', label: 'Module' },
      { key: 'online', label: 'State', render: (r) => html`<span data-testid=${'rem-online-' + r.serial}>${r.online ? 'online' : 'offline'}</span>` },
      { key: 'relays', label: 'Relays', render: (r) => html`<span data-testid=${'rem-relays-' + r.serial}>${onOff(r.out1)} / ${onOff(r.out2)}</span>` },
      { key: 'inputs', label: 'Inputs', render: (r) => `${onOff(r.in1)} / ${onOff(r.in2)}` }]}
    blank=${{ name: '', moduleid: '', port: 1, type: 1, serial: '' }}
    describe=${(r) => `${r.name} (${r.serial})`}
    fields=${[
      { key: 'name', label: 'Name', required: true, maxlength: 127 },
      { key: 'moduleid', label: 'Module id', required: true, maxlength: 16, hint: 'The controller the module is wired to.' },
      { key: 'serial', label: 'Serial', required: true, hint: 'Six hexadecimal digits, up to FFFFFF.' },
      { key: 'port', label: 'CAN port', type: 'number', min: 1 },
      { key: 'type', label: 'Type', type: 'number', min: 0 },
    ]}
    errorField=${{ 110: 'serial', 20: 'serial' }}
    toPayload=${({ online, in1, in2, out1, out2, ...r }) => r}
    rowActions=${(r, reload) => html`<${RelayActions} rem=${r} reload=${reload} />`}
    onTopic=${(fn) => on(topics.rem, fn)}
  />`;
}
