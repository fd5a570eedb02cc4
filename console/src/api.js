// The one module that speaks the controller's REST API: every URL the
// console uses is built here. Refusals become ApiError (status, err, info).
const BASE = '/apiv1';

export class ApiError extends Error {
  constructor(status, err, info) {
    super(info || `HTTP ${status}`);
    this.status = status;
    this.err = err;
    this.info = info;
  }
}

let unauthorized = () => {};
export function onUnauthorized(fn) { unauthorized = fn; }

async function call(method, path, body, raw) {
  const options = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (raw !== undefined) {
    // A file as it stands (backups, update packages).
    options.headers['Content-Type'] = 'application/octet-stream';
    options.body = raw;
  } else if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(BASE + path, options);
  } catch (e) {
    throw new ApiError(0, null, 'The controller cannot be reached');
  }
  const text = await answer.text();
  let data = null;
  if (text) {
    try { data = JSON.parse(text); } catch { data = null; }
  }
  if (!answer.ok) {
    if (answer.status === 401 && !path.startsWith('/auth/')) unauthorized();
    const err = data && typeof data === 'object' && 'err' in data ? data.err : null;
    const info = data && typeof data === 'object' && 'info' in data ? data.info : answer.statusText;
    throw new ApiError(answer.status, err, info);
  }
  return data;
}

// page: {page, perPage, sort: [{column, order}] (order 1 descending, 2 ascending), search}
function pageBody({ page = 1, perPage = 20, sort = [], search = '' }) {
  return {
    page_number: page,
    items_per_page: perPage,
    sort_rules: sort.map((s) => ({ column: s.column, sort_order: s.order })),
    searchstring: search,
  };
}

function family(word) {
  const base = '/' + word;
  return {
    all: () => call('GET', base + '/all'),
    get: (id) => call('GET', `${base}/${encodeURIComponent(id)}`),
    create: (object) => call('POST', base + '/create', object),
    update: (object) => call('PUT', base + '/update', object),
    remove: (id) => call('DELETE', base + '/delete', { id: String(id) }),
    removeList: (ids) => call('DELETE', base + '/delete/list', ids.map((id) => ({ id: String(id) }))),
    search: (text) => call('POST', base + '/search', { searchstring: text }),
    page: (request) => call('POST', base + '/page', pageBody(request)),
  };
}

export const api = {
  auth: {
    login: (username, password) => call('POST', '/auth/login', { username, password }),
    logout: () => call('POST', '/auth/logout'),
    init: (fields) => call('POST', '/auth/init', fields),
    firstInstall: () => call('GET', '/system/first_install'),
    finishWizard: () => call('POST', '/system/first_install'),
    // Any route behind the guard tells whether the cookie is still good.
    check: () => call('GET', '/user/config'),
  },
  user: { ...family('user'), pinInUse: (pin) => call('POST', '/user/pin_in_use', { pin }),
    config: () => call('GET', '/user/config'), setConfig: (c) => call('PUT', '/user/config', c) },
  badge: { ...family('badge'), exists: (code) => call('POST', '/badge/exists', { code }) },
  group: family('group'),
  zone: { ...family('zone'),
    setOffset: (id, offset) => call('POST', '/zone/population_offset', { id: String(id), population_offset: offset }) },
  schedule: family('schedule'),
  passage: { ...family('passage'), action: (id, action) => call('POST', '/passage/action', { id: String(id), action }) },
  reader: family('reader'),
  io: { ...family('io_connection'),
    action: (id, action) => call('POST', `/io_connection/${encodeURIComponent(id)}/action`, { action }) },
  camera: family('camera'),
  ticketTemplate: family('ticket/template'),
  ticket: { ...family('ticket'), create: (t) => call('POST', '/ticket/create', t),
    setState: (id, state) => call('PUT', `/ticket/${encodeURIComponent(id)}/state`, { state }),
    config: () => call('GET', '/ticket/config'), setConfig: (c) => call('PUT', '/ticket/config', c) },
  counter: family('counter'),
  printer: { ...family('printer'), print: (id) => call('POST', `/printer/${encodeURIComponent(id)}/print`, {}),
    test: (id) => call('POST', `/printer/${encodeURIComponent(id)}/test`, {}) },
  scenario: { ...family('scenario'), run: (id) => call('POST', '/scenario/run', { id: String(id) }) },
  rem: { ...family('rem'),
    // cmd 1 on, 2 off, 3 pulse on (time in ms); serial as the REM object has it (hexadecimal).
    relay: (serial, relay, cmd, time = 0) =>
      call('PUT', '/protocol/rem/relay/1', { device_serial: parseInt(serial, 16), relay, cmd, time }) },
  apb: { get: () => call('GET', '/apb/global'), put: (settings) => call('PUT', '/apb/global', settings) },
  module: { all: () => call('GET', '/module/all') },
  hal: { frontPanel: () => call('GET', '/hal/frontpanel') },
  log: {
    // start and stop in seconds; levels, origins, types: arrays of codes (empty: all)
    page: ({ start = 0, stop = 4102444800, levels = [], origins = [], types = [], ...rest }) =>
      call('POST', '/log/page', { start, stop, levels, origins, types, ...pageBody(rest) }),
  },
  system: {
    overview: () => call('GET', '/system/overview'),
    versions: () => call('GET', '/system/versions'),
    // The backup is downloaded by the browser itself, from this address.
    backupUrl: (withoutLog) => BASE + '/system/backup' + (withoutLog ? '?exclude_logs=true' : ''),
    restore: (file, withoutLog) => call('POST', '/system/restore' + (withoutLog ? '?exclude_logs=true' : ''), undefined, file),
    storage: () => call('GET', '/system/storage'),
    formatStorage: () => call('POST', '/system/storage/format'),
    restartBoard: () => call('POST', '/system/restart/board'),
    restartController: () => call('POST', '/system/restart/accesscontrol'),
    updateStatus: () => call('GET', '/system/update/status'),
    remoteAccess: () => call('GET', '/system/remote_access'),
  },
  ota: {
    // Answered without a token too: an install restarts the controller.
    state: () => call('GET', '/system/ota'),
    upload: (file) => call('POST', '/system/ota', undefined, file),
    install: (version) => call('POST', '/system/ota_install', { ota_version: version }),
    discard: () => call('DELETE', '/system/ota'),
    config: () => call('GET', '/ota/config'),
    setConfig: (c) => call('PUT', '/ota/config', c),
  },
  datetime: {
    now: () => call('GET', '/datetime/now'),
    timezone: () => call('GET', '/datetime/timezone'),
    setTimezone: (timezone, zonename) => call('POST', '/datetime/timezone', { timezone, zonename }),
    // seconds since 1970, UTC
    set: (seconds) => call('POST', '/datetime/datetime', { datetime: seconds }),
  },
  openapi: () => call('GET', '/openapi.json'),
};
