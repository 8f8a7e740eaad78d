// Drives the control page in chromium for RemoteTest: loads it, checks its tiles, picks a flow and
// clicks a tile to assign it, waits for the tile to say so over the events stream, checks a
// snapshot loaded, parses /metrics with a Prometheus text-format parser, and takes a screenshot.
// Usage: node page-test.mjs <chromium> <port> <token> <flowId> <screenshot.png>
// Prints "PAGE OK" on success; anything else, with a non-zero exit, is the failure.
import { chromium } from 'playwright-core';
import parsePrometheusTextFormat from 'parse-prometheus-text-format';
import { writeFileSync } from 'node:fs';

const [browserPath, port, token, flowId, screenshot] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const fail = (message) => { console.error('PAGE FAILED: ' + message); process.exit(1); };

const browser = await chromium.launch({
  executablePath: browserPath,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  await page.goto(`${base}/#token=${token}`);
  await page.waitForFunction(() => document.querySelectorAll('#wall .tile').length === 4, null, { timeout: 30000 });
  const states = await page.$$eval('#wall .tile', (tiles) => tiles.map((t) => t.dataset.state));
  if (states[0] !== 'bars') fail('tile 1 is ' + states[0]);
  await page.waitForSelector(`#flows li[data-flow="${flowId}"]`, { timeout: 30000 });
  await page.waitForFunction(() => {
    const img = document.querySelector('#wall .tile[data-slot="1"] img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 30000 });
  await page.click(`#flows li[data-flow="${flowId}"]`);
  await page.click('#wall .tile[data-slot="2"]');
  await page.waitForFunction((id) => {
    const tile = document.querySelector('#wall .tile[data-slot="2"]');
    return tile && tile.dataset.flow === id && tile.dataset.state === 'live';
  }, flowId, { timeout: 30000 });
  // A snapshot asked for after the tile went live, so it shows the flow.
  const before = await page.$eval('#wall .tile[data-slot="2"] img', (img) => img.src);
  await page.waitForFunction((old) => {
    const img = document.querySelector('#wall .tile[data-slot="2"] img');
    return img && img.src !== old && img.complete && img.naturalWidth > 0;
  }, before, { timeout: 30000 });
  writeFileSync(screenshot, await page.screenshot());

  const metrics = parsePrometheusTextFormat(await (await fetch(`${base}/metrics`)).text());
  const byName = Object.fromEntries(metrics.map((family) => [family.name, family]));
  if (!(Number(byName.gridlume_fps?.metrics[0].value) > 0)) fail('no frame rate in /metrics');
  const shown = byName.gridlume_grains_shown_total?.metrics.find((m) => m.labels.slot === '2');
  if (!shown || !(Number(shown.value) > 0)) fail('slot 2 showed no grains: ' + JSON.stringify(shown));
  if (byName.gridlume_alarm?.type !== 'GAUGE') fail('no alarm gauges');
  console.log('PAGE OK');
} finally {
  await browser.close();
}
