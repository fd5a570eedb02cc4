// First install (the first user, only while there is none) and login.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { EntityForm, html, ErrorText } from '../ui.js';

const INIT_FIELDS = [
  { key: 'firstname', label: 'First name', required: true },
  { key: 'lastname', label: 'Last name', required: true },
  { key: 'company', label: 'Company' },
  { key: 'email', label: 'E-mail (the login name)', required: true, inputType: 'email', autocomplete: 'username' },
  { key: 'telno', label: 'Telephone' },
  { key: 'password', label: 'Password (also the board\u2019s root password)', type: 'password', required: true },
  { key: 'confirm', label: 'Password again', type: 'password', required: true },
];

export function LoginPage({ onLoggedIn }) {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { api.auth.firstInstall().then(setState).catch(setError); }, []);
  if (error) return html`<main class="login"><${ErrorText} id="fi-err" error=${error} /></main>`;
  if (!state) return html`<main class="login"><p>Loading…</p></main>`;
  if (!state.user_created) {
    const save = async (v) => {
      if (v.password !== v.confirm) throw { err: null, info: 'The two passwords differ.', status: 400 };
      await api.auth.init({ title: 0, firstname: v.firstname, lastname: v.lastname, company: v.company || '',
        email: v.email, telno: v.telno || '', password: v.password });
      onLoggedIn();
    };
    return html`<main class="login"><h1>First install</h1>
      <p>This controller has no operator yet. The first operator is made here.</p>
      <${EntityForm} fields=${INIT_FIELDS} initial=${{}} onSave=${save} errorField=${{ 21: 'email' }} submitLabel="Create the operator" /></main>`;
  }
  const login = async (v) => { await api.auth.login(v.username, v.password); onLoggedIn(); };
  return html`<main class="login"><h1>Log in</h1>
    <${EntityForm} fields=${[
      { key: 'username', label: 'E-mail', required: true, inputType: 'email', autocomplete: 'username' },
      { key: 'password', label: 'Password', type: 'password', required: true },
    ]} initial=${{}} onSave=${login} errorField=${{ 15: 'password', 20: 'username' }} submitLabel="Log in" /></main>`;
}
