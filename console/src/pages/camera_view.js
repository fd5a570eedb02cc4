// The cameras' streams as the camera proxy serves them: the controller
// names each stream by its alias, the proxy fetches it from the camera
// with the camera's login, so the browser never sees the camera's address
// or password.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { cameraStreamUrl, servicePort, setServicePort } from '../network.js';
import { html, ErrorText, useId } from '../ui.js';
import './camera_view.css';

function Stream({ label, stream }) {
  const [failed, setFailed] = useState(false);
  if (!stream || !stream.alias) return null;
  return html`<figure class="camera-stream">
    ${failed ? html`<p class="error" role="alert">The ${label} stream "${stream.alias}" could not be shown: the camera proxy
      or the camera does not answer.</p>`
    : html`<img src=${cameraStreamUrl(stream.alias)} alt=${`${label} of the camera`} loading="lazy"
        onError=${() => setFailed(true)} data-alias=${stream.alias} />`}
    <figcaption>${label} (${stream.alias})</figcaption></figure>`;
}

export function CameraViewPage() {
  const [cameras, setCameras] = useState(null);
  const [error, setError] = useState(null);
  const [port, setPort] = useState(servicePort('cameraProxyPort'));
  const [generation, setGeneration] = useState(0);
  useEffect(() => { api.camera.all().then((c) => setCameras(c || [])).catch(setError); }, []);
  const portId = useId('cam');
  return html`<section aria-labelledby="page-title"><h2 id="page-title">Camera view</h2>
    <form class="inline" onSubmit=${(e) => { e.preventDefault(); setServicePort('cameraProxyPort', port); setGeneration(generation + 1); }}>
      <label for=${portId}>Camera proxy port</label>
      <input id=${portId} type="number" min="1" max="65535" value=${port} onInput=${(e) => setPort(Number(e.target.value))} />
      <button type="submit">Connect</button></form>
    <${ErrorText} id="cam-err" error=${error} />
    <div class="cards" key=${generation}>${(cameras || []).map((c) => html`<article class="card" data-testid="camera-view">
      <h3>${c.name}</h3><${Stream} label="Video" stream=${c.video} /><${Stream} label="Still image" stream=${c.still} /></article>`)}
      ${cameras && cameras.length === 0 ? html`<p>No camera yet: add one on the Cameras page.</p>` : null}</div>
  </section>`;
}
