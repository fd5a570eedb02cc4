// The API's refusals in words. A form names, per code, the field the
// refusal belongs to; the rest show beside the form's button.
const TEXTS = {
  0: 'Done.',
  5: 'The request was not understood (invalid JSON).',
  10: 'The controller could not open a file it needs.',
  15: 'Not authorized: the name or the password is wrong, or the session has ended.',
  20: 'A required value is missing.',
  21: 'A value is not valid here.',
  25: 'The other modules of the site could not be reached.',
  30: 'The database refused the change.',
  40: 'The printer reported an error.',
  50: 'The controller had a system error.',
  60: 'It does not exist (any more).',
  65: 'A limit is reached.',
  70: 'This is not allowed.',
  80: 'The update file cannot be unpacked.',
  90: 'The update file has no valid signature.',
  100: 'The update file is for another version.',
  110: 'This already exists.',
};

export function errorText(error) {
  if (!error) return '';
  if (error.err != null && TEXTS[error.err]) {
    const info = error.info && error.info !== 'Unknown' ? ` (${error.info})` : '';
    return TEXTS[error.err] + info;
  }
  if (error.status === 0) return 'The controller cannot be reached.';
  if (error.status === 401) return TEXTS[15];
  if (error.status === 404) return 'Not found.';
  return error.info || error.message || `Refused (HTTP ${error.status}).`;
}
