// Shared pieces of the pages: fields with their error text, the entity
// form, and the list page (searched, sorted and paged by the page routes).
import { h } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import htm from 'htm';
import { errorText } from './errors.js';

export const html = htm.bind(h);

let seq = 0;
export function useId(prefix = 'f') {
  const ref = useRef(null);
  if (ref.current === null) ref.current = `${prefix}${++seq}`;
  return ref.current;
}

export function ErrorText({ id, error }) {
  if (!error) return null;
  return html`<p class="error" id=${id} role="alert">${typeof error === 'string' ? error : errorText(error)}</p>`;
}

export function Field({ label, error, hint, children, id }) {
  const errId = id + '-err';
  return html`<div class=${'field' + (error ? ' invalid' : '')}>
    <label for=${id}>${label}</label>
    ${children}
    ${hint ? html`<small>${hint}</small>` : null}
    <${ErrorText} id=${errId} error=${error} />
  </div>`;
}

export function getPath(object, path) {
  return path.split('.').reduce((o, k) => (o == null ? undefined : o[k]), object);
}

export function setPath(object, path, value) {
  const keys = path.split('.');
  const copy = Array.isArray(object) ? [...object] : { ...object };
  let at = copy;
  for (let i = 0; i < keys.length - 1; i++) {
    const inner = at[keys[i]];
    if (Array.isArray(inner)) at[keys[i]] = [...inner];
    else if (inner && typeof inner === 'object') at[keys[i]] = { ...inner };
    else at[keys[i]] = /^\d+$/.test(keys[i + 1]) ? [] : {};
    at = at[keys[i]];
  }
  at[keys[keys.length - 1]] = value;
  return copy;
}

export function toLocalInput(seconds) {
  if (!seconds) return '';
  const d = new Date(Number(seconds) * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(text) {
  return text ? Math.floor(new Date(text).getTime() / 1000) : 0;
}

// Options of a reference field: [{value, label}] from a loader.
export function useOptions(loader, deps = []) {
  const [options, setOptions] = useState([]);
  useEffect(() => {
    let live = true;
    if (loader) loader().then((o) => live && setOptions(o)).catch(() => live && setOptions([]));
    return () => { live = false; };
  }, deps);
  return options;
}

function Input({ field, value, onInput, id, error }) {
  const common = { id, name: field.key, 'aria-invalid': error ? 'true' : 'false',
    'aria-describedby': error ? id + '-err' : undefined, required: field.required, disabled: field.readonly };
  switch (field.type) {
    case 'number':
      return html`<input type="number" ...${common} value=${value ?? ''} min=${field.min} max=${field.max}
        onInput=${(e) => onInput(e.target.value === '' ? 0 : Number(e.target.value))} />`;
    case 'bool':
      return html`<input type="checkbox" ...${common} checked=${!!value} onChange=${(e) => onInput(e.target.checked)} />`;
    case 'select':
      return html`<select ...${common} value=${String(value ?? '')} onChange=${(e) => onInput(field.number ? Number(e.target.value) : e.target.value)}>
        ${field.options.map((o) => html`<option value=${String(o.value)}>${o.label}</option>`)}
      </select>`;
    case 'datetime':
      return html`<input type="datetime-local" ...${common} value=${toLocalInput(value)}
        onInput=${(e) => onInput(fromLocalInput(e.target.value))} />`;
    case 'password':
      // Never shown: an empty field leaves the stored password as it is.
      return html`<input type="password" autocomplete="new-password" ...${common} value=${value ?? ''}
        placeholder=${field.placeholder || ''} onInput=${(e) => onInput(e.target.value)} />`;
    case 'textarea':
      return html`<textarea ...${common} value=${value ?? ''} onInput=${(e) => onInput(e.target.value)} />`;
    default:
      return html`<input type=${field.inputType || 'text'} ...${common} value=${value ?? ''}
        maxlength=${field.maxlength} autocomplete=${field.autocomplete || 'off'} onInput=${(e) => onInput(e.target.value)} />`;
  }
}

function RefSelect({ field, value, onInput, id }) {
  const options = useOptions(field.load, []);
  const current = value && typeof value === 'object' ? value.id : value;
  return html`<select id=${id} name=${field.key} value=${String(current ?? '0')}
      onChange=${(e) => onInput(e.target.value)}>
    <option value="0">— none —</option>
    ${options.map((o) => html`<option value=${String(o.value)}>${o.label}</option>`)}
  </select>`;
}

function RefList({ field, value, onInput, id }) {
  const options = useOptions(field.load, []);
  const chosen = new Set((value || []).map((v) => String(v.id)));
  const toggle = (option, on) => {
    const rest = (value || []).filter((v) => String(v.id) !== String(option.value));
    onInput(on ? [...rest, { id: String(option.value), name: option.label }] : rest);
  };
  return html`<fieldset class="reflist" id=${id}>
    <legend class="sr-only">${field.label}</legend>
    ${options.length === 0 ? html`<small>None defined yet.</small>` : null}
    ${options.map((o) => html`<label class="check"><input type="checkbox" checked=${chosen.has(String(o.value))}
        onChange=${(e) => toggle(o, e.target.checked)} /> ${o.label}</label>`)}
  </fieldset>`;
}

// fields: [{key, label, type, required, ...}]; errorField: {code: key}.
export function EntityForm({ fields, initial, onSave, onCancel, errorField = {}, title, children, submitLabel = 'Save' }) {
  const [value, setValue] = useState(initial);
  const [error, setError] = useState(null);
  const [missing, setMissing] = useState({});
  const [busy, setBusy] = useState(false);
  const formId = useId('form');
  const errorKey = error && error.err != null ? errorField[error.err] : null;
  const submit = async (e) => {
    e.preventDefault();
    const lacking = {};
    for (const f of fields) {
      const v = getPath(value, f.key);
      if (f.required && (v === undefined || v === null || v === '')) lacking[f.key] = 'Required.';
    }
    setMissing(lacking);
    if (Object.keys(lacking).length) return;
    setBusy(true);
    setError(null);
    try {
      await onSave(value);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return html`<form class="entity-form" onSubmit=${submit} aria-labelledby=${formId + '-t'} novalidate>
    ${title ? html`<h3 id=${formId + '-t'}>${title}</h3>` : null}
    <div class="grid">
      ${fields.map((f, i) => {
        const id = `${formId}-${i}`;
        const fieldError = missing[f.key] || (errorKey === f.key ? error : null);
        const set = (v) => setValue((old) => setPath(old, f.key, v));
        const v = getPath(value, f.key);
        let control;
        if (f.type === 'ref') control = html`<${RefSelect} field=${f} value=${v} onInput=${set} id=${id} />`;
        else if (f.type === 'refs') control = html`<${RefList} field=${f} value=${v} onInput=${set} id=${id} />`;
        else if (f.type === 'custom') control = f.render({ value: v, set, id, all: value });
        else control = html`<${Input} field=${f} value=${v} onInput=${set} id=${id} error=${fieldError} />`;
        return html`<${Field} label=${f.label} id=${id} error=${fieldError} hint=${f.hint}>${control}<//>`;
      })}
    </div>
    ${children ? children(value, setValue) : null}
    <div class="actions">
      <button type="submit" class="primary" disabled=${busy}>${busy ? 'Working…' : submitLabel}</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}
      ${error && !errorKey ? html`<${ErrorText} id=${formId + '-err'} error=${error} />` : null}
    </div>
  </form>`;
}

// A list of one entity family: search, sort by column, pages.
// columns: [{key, label, render?, sort?}]
export function ListPage({ title, family, columns, fields, blank, toPayload = (v) => v, errorField,
  perPage = 20, rowActions, formExtra, topic, onTopic, describe }) {
  const [page, setPage] = useState(1);
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState(null);
  const [data, setData] = useState({ data: [], page_count: 0 });
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null);
  const [tick, setTick] = useState(0);
  const searchId = useId('search');
  useEffect(() => {
    let live = true;
    family.page({ page, perPage, search, sort: sort ? [sort] : [] })
      .then((d) => { if (live) { setData(d || { data: [], page_count: 0 }); setError(null); } })
      .catch((e) => live && setError(e));
    return () => { live = false; };
  }, [page, search, sort, tick]);
  useEffect(() => (onTopic ? onTopic(() => setTick((t) => t + 1)) : undefined), []);
  const reload = () => setTick((t) => t + 1);
  const save = async (value) => {
    const payload = toPayload(value);
    if (value.id && value.id !== '0') await family.update(payload);
    else await family.create(payload);
    setEditing(null);
    reload();
  };
  const remove = async (row) => {
    if (!confirm(`Delete ${describe ? describe(row) : row.name || row.id}?`)) return;
    try { await family.remove(row.id); reload(); } catch (e) { setError(e); }
  };
  const sortBy = (column) => {
    if (!column.sort) return;
    setSort((s) => (s && s.column === column.sort ? (s.order === 2 ? { column: column.sort, order: 1 } : null)
      : { column: column.sort, order: 2 }));
    setPage(1);
  };
  const pages = Math.max(1, data.page_count || 0);
  return html`<section aria-labelledby="page-title">
    <header class="page-head">
      <h2 id="page-title">${title}</h2>
      <button class="primary" onClick=${() => setEditing({ ...blank })}>New</button>
    </header>
    ${editing ? html`<div class="panel"><${EntityForm} key=${editing.id || 'new'} title=${editing.id ? 'Edit' : 'New'}
      fields=${fields} initial=${editing} onSave=${save} onCancel=${() => setEditing(null)} errorField=${errorField}>
      ${formExtra ? (v, set) => formExtra(v, set) : null}<//></div>` : null}
    <div class="toolbar">
      <label for=${searchId}>Search</label>
      <input id=${searchId} type="search" value=${search} onInput=${(e) => { setSearch(e.target.value); setPage(1); }} />
    </div>
    <${ErrorText} id=${searchId + '-err'} error=${error} />
    <div class="table-wrap"><table>
      <thead><tr>${columns.map((c) => html`<th scope="col" aria-sort=${sort && sort.column === c.sort ? (sort.order === 2 ? 'ascending' : 'descending') : undefined}>
        ${c.sort ? html`<button class="link" onClick=${() => sortBy(c)}>${c.label}${sort && sort.column === c.sort ? (sort.order === 2 ? ' ▲' : ' ▼') : ''}</button>` : c.label}</th>`)}
        <th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>
        ${(data.data || []).map((row) => html`<tr>
          ${columns.map((c) => html`<td data-label=${c.label}>${c.render ? c.render(row) : String(getPath(row, c.key) ?? '')}</td>`)}
          <td class="row-actions">
            ${rowActions ? rowActions(row, reload) : null}
            <button onClick=${() => setEditing(row)}>Edit</button>
            <button class="danger" onClick=${() => remove(row)}>Delete</button>
          </td></tr>`)}
        ${data.data && data.data.length === 0 ? html`<tr><td colspan=${columns.length + 1}>Nothing found.</td></tr>` : null}
      </tbody>
    </table></div>
    <${Pager} page=${page} pages=${pages} setPage=${setPage} />
  </section>`;
}

export function Pager({ page, pages, setPage }) {
  return html`<nav class="pager" aria-label="Pages">
    <button disabled=${page <= 1} onClick=${() => setPage(page - 1)}>Previous</button>
    <span aria-live="polite">Page ${page} of ${pages}</span>
    <button disabled=${page >= pages} onClick=${() => setPage(page + 1)}>Next</button>
  </nav>`;
}

export function refLoader(family, label = (o) => o.name) {
  return () => family.all().then((list) => (list || []).map((o) => ({ value: o.id, label: label(o) })));
}

export function useMemoOnce(fn) { return useMemo(fn, []); }
