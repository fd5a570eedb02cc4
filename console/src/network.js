// The one module that speaks to the network manager and names the camera
// proxy's URLs. Both run on the controller beside the console's own port:
// the network manager on its port (8081 unless the operator set another
// here), the camera proxy on its own (8082 unless set). Requests carry the
// operator's login cookie; POST bodies go as text/plain so that the
// browser sends them without a preflight (the manager reads them as JSON).
import { ApiError } from './api.js';

const DEFAULTS = { networkManagerPort: 8081, cameraProxyPort: 8082 };

export function servicePort(name) {
  const stored = Number(localStorage.getItem(name));
  return Number.isInteger(stored) && stored > 0 && stored < 65536 ? stored : DEFAULTS[name];
}

export function setServicePort(name, port) {
  if (Number.isInteger(port) && port > 0 && port < 65536) localStorage.setItem(name, String(port));
  else localStorage.removeItem(name);
}

function base(name) { return `${location.protocol}//${location.hostname}:${servicePort(name)}`; }

// The network manager answers a refusal with its status alone.
const REFUSALS = {
  400: 'The network manager refused these settings: a required field is missing or a value is not valid.',
  401: 'The network manager did not accept your login: log in again.',
  403: 'The network manager refused a request from this page.',
  500: 'The network manager could not store or apply the settings.',
};

async function call(method, path, body) {
  const options = { method, credentials: 'include', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'text/plain';
    options.body = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(base('networkManagerPort') + path, options);
  } catch {
    throw new ApiError(0, null, `The network manager cannot be reached on port ${servicePort('networkManagerPort')}.`);
  }
  const text = await answer.text();
  if (!answer.ok) throw new ApiError(answer.status, null, REFUSALS[answer.status] || `HTTP ${answer.status}`);
  try { return text ? JSON.parse(text) : null; } catch { return null; }
}

export const network = {
  status: () => call('GET', '/network/system'),
  available: () => call('GET', '/network/wlan/available'),
  ethernet: (settings) => call('POST', '/network/ethernet', settings),
  wlan: (settings) => call('POST', '/network/wlan', settings),
  setupAccessPoint: (settings) => call('POST', '/network/wlanconfignetwork', settings),
  cellular: (settings) => call('POST', '/network/cellular', settings),
};

// The camera proxy serves a stream at /<alias>.
export function cameraStreamUrl(alias) {
  return `${base('cameraProxyPort')}/${encodeURIComponent(alias)}`;
}
