// Event-log entries in words.
export const LEVELS = { 1: 'normal', 3: 'refusal', 4: 'failure' };
export const ORIGINS = { 1: 'access', 2: 'system', 3: 'scenario' };
export const TYPES = {
  1: 'access granted', 2: 'access denied', 3: 'unknown PIN', 4: 'unknown code', 5: 'system event',
  6: 'inactive badge', 7: 'ticket granted', 8: 'ticket denied', 9: 'unknown barcode', 10: 'code without user',
  11: 'operator action', 12: 'scenario message', 13: 'ticket event', 14: 'plate read', 15: 'plate corrected',
};
const SYSTEM = { 1: 'passage unreadable', 2: 'controller started', 3: 'code from a reader without passage',
  4: 'database lookup failed', 5: 'user lookup by PIN failed', 6: 'REM offline', 7: 'REM online' };
const ACTIONS = { 1: 'open once', 2: 'stop', 3: 'close', 4: 'activate', 5: 'deactivate' };

const person = (u) => (u ? [u.firstname, u.lastname].filter(Boolean).join(' ') : '');

export function isGranted(e) { return e.origin === 1 && (e.type === 1 || e.type === 7 || e.type === 13); }
export function isDenied(e) { return e.origin === 1 && e.level === 3; }

export function describe(e) {
  const d = e.data || {};
  const where = d.passage && d.passage.name ? ` at ${d.passage.name}` : '';
  const code = d.code && typeof d.code === 'object' ? d.code.badge || (d.code.pin ? 'PIN' : '') : d.code || '';
  switch (e.type) {
    case 1: return `${person(d.user)} granted${where}${d.from ? ` (${d.from.name} → ${d.to?.name})` : ''}${code ? `, ${code}` : ''}`;
    case 2: return `${person(d.user)} denied${where}${d.reason != null ? ` (reason ${d.reason})` : ''}`;
    case 3: case 4: case 6: case 10: return `${TYPES[e.type]} ${d.code ?? ''}${d.reader ? ` at ${d.reader}` : where}`;
    case 5: return `${SYSTEM[d.evt] || 'system event ' + d.evt}${d.name ? ' ' + d.name : ''}${d.mdl ? ' (' + d.mdl + ')' : ''}`;
    case 11: return `operator: ${ACTIONS[d.evt] || d.evt} ${d.psg || ''}`;
    case 12: return d.msg || '';
    default: return TYPES[e.type] || `type ${e.type}`;
  }
}

export function timeText(ms) {
  const d = new Date(Number(ms));
  return d.toLocaleString();
}
