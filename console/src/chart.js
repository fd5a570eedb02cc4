// Access events per minute, granted and denied, on a small uPlot chart.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

export function createChart(element, minutes) {
  const width = () => Math.max(260, element.clientWidth || 300);
  const plot = new uPlot({
    width: width(), height: 180,
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(4, max + 1)] } },
    axes: [{}, { label: 'per minute', size: 50 }],
    series: [{}, { label: 'granted', stroke: '#1b7f3b', fill: 'rgba(27,127,59,.15)', width: 2, paths: uPlot.paths.stepped({ align: 1 }) },
      { label: 'denied', stroke: '#b3261e', fill: 'rgba(179,38,30,.12)', width: 2, paths: uPlot.paths.stepped({ align: 1 }) }],
    legend: { live: false },
  }, [[], [], []], element);
  const resize = () => plot.setSize({ width: width(), height: 180 });
  window.addEventListener('resize', resize);
  return {
    // buckets: Map minute (s) -> [granted, denied]
    update(buckets, now) {
      const last = Math.floor(now / 60000) * 60;
      const xs = [], g = [], d = [];
      for (let t = last - (minutes - 1) * 60; t <= last; t += 60) {
        const b = buckets.get(t) || [0, 0];
        xs.push(t); g.push(b[0]); d.push(b[1]);
      }
      plot.setData([xs, g, d]);
    },
    destroy() { window.removeEventListener('resize', resize); plot.destroy(); },
  };
}
