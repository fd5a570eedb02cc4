// The console's shell: session, navigation (hash routes), the link state.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, onUnauthorized } from './api.js';
import { connect, disconnect, onLinkState, linkState } from './topics.js';
import { html } from './ui.js';
import { LoginPage } from './pages/login.js';
import { Dashboard } from './pages/dashboard.js';
import { UsersPage, GroupsPage, ZonesPage, PassagesPage, ReadersPage, IoPage, CamerasPage, ModulesPage, ApbPage } from './pages/entities.js';
import { SchedulesPage } from './pages/schedules.js';
import { LogPage } from './pages/log.js';
import { ScenariosPage } from './pages/scenarios.js';
import { TicketTemplatesPage, TicketsPage, TicketConfigPage } from './pages/tickets.js';
import { RemsPage } from './pages/rems.js';
import { NetworkPage } from './pages/network.js';
import { CameraViewPage } from './pages/camera_view.js';
import { SystemPage } from './pages/system.js';
import { PrintersPage } from './pages/printers.js';
import './style.css';

const PAGES = [
  ['dashboard', 'Dashboard', Dashboard],
  ['users', 'Users', UsersPage],
  ['groups', 'Groups', GroupsPage],
  ['zones', 'Zones', ZonesPage],
  ['schedules', 'Schedules', SchedulesPage],
  ['passages', 'Passages', PassagesPage],
  ['readers', 'Readers', ReadersPage],
  ['io', 'I/O', IoPage],
  ['rems', 'Remote I/O', RemsPage],
  ['cameras', 'Cameras', CamerasPage],
  ['camera-view', 'Camera view', CameraViewPage],
  ['scenarios', 'Scenarios', ScenariosPage],
  ['apb', 'Anti-passback', ApbPage],
  ['modules', 'Modules', ModulesPage],
  ['ticket-templates', 'Ticket templates', TicketTemplatesPage],
  ['tickets', 'Tickets', TicketsPage],
  ['ticket-settings', 'Ticket settings', TicketConfigPage],
  ['network', 'Network', NetworkPage],
  ['printers', 'Printers', PrintersPage],
  ['log', 'Event log', LogPage],
  ['system', 'System', SystemPage],
];

function currentRoute() { return (location.hash.replace(/^#\/?/, '') || 'dashboard').split('?')[0]; }

function App() {
  const [session, setSession] = useState('unknown');
  const [route, setRoute] = useState(currentRoute());
  const [link, setLink] = useState(linkState());
  const [menu, setMenu] = useState(false);
  useEffect(() => {
    onUnauthorized(() => { disconnect(); setSession('out'); });
    api.auth.check().then(() => setSession('in')).catch(() => setSession('out'));
    const hash = () => { setRoute(currentRoute()); setMenu(false); };
    window.addEventListener('hashchange', hash);
    const off = onLinkState(setLink);
    return () => { window.removeEventListener('hashchange', hash); off(); };
  }, []);
  useEffect(() => { if (session === 'in') connect(); }, [session]);
  useEffect(() => {
    const page = PAGES.find((p) => p[0] === route);
    document.title = `${page ? page[1] : 'Console'} – Access control`;
    const h = document.getElementById('page-title');
    if (h) { h.setAttribute('tabindex', '-1'); h.focus({ preventScroll: true }); }
  }, [route, session]);
  if (session === 'unknown') return html`<main class="login"><p>Loading…</p></main>`;
  if (session === 'out') return html`<${LoginPage} onLoggedIn=${() => setSession('in')} />`;
  const logout = async () => {
    try { await api.auth.logout(); } catch { /* the cookie is cleared either way */ }
    disconnect();
    setSession('out');
    location.hash = '#/dashboard';
  };
  const page = PAGES.find((p) => p[0] === route) || PAGES[0];
  const Page = page[2];
  return html`<div class="shell">
    <a class="skip" href="#main" onClick=${(e) => { e.preventDefault(); document.getElementById('main').focus(); }}>Skip to content</a>
    <header class="top">
      <button class="menu-button" aria-expanded=${menu ? 'true' : 'false'} aria-controls="nav" onClick=${() => setMenu(!menu)}>Menu</button>
      <h1>Access control</h1>
      <span class=${'link link-' + link} role="status" data-testid="link-state">${link === 'open' ? 'live' : link === 'connecting' ? 'connecting…' : 'offline'}</span>
      <button onClick=${logout}>Log out</button>
    </header>
    <nav id="nav" class=${menu ? 'open' : ''} aria-label="Pages"><ul>
      ${PAGES.map(([key, label]) => html`<li><a href=${'#/' + key} aria-current=${key === page[0] ? 'page' : undefined}>${label}</a></li>`)}
    </ul></nav>
    <main id="main" tabindex="-1"><${Page} key=${page[0]} /></main>
  </div>`;
}

render(html`<${App} />`, document.getElementById('app'));
