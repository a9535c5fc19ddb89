// Decode time of a 300 dpi page: the viewer in headless Chromium (in its worker)
// and the same module in Node, against the native decoder on the same page
// (bench/decode_bench); and the size of the JavaScript file. Not a test: prints
// figures.
//
//   node web/bench/measure.js            (after the native and web presets are built)
//
// The page is rendered at 300 dpi by Ghostscript and coded by our encoder (see
// pageSource). Each figure is the fastest of several decodes: the machine may be
// shared, and the fastest run is the one least disturbed.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const site = process.env.VORK_WEB_SITE || path.join(root, 'build', 'web', 'site');
const tool = process.env.VORK_TOOL || path.join(root, 'build', 'native', 'tools', 'vork');
const bench = path.join(path.dirname(path.dirname(tool)), 'bench', 'decode_bench');
module.paths.push(path.join(root, 'build', 'web', 'web', 'npm', 'node_modules'));
const kRuns = 11;

function fastest(values) {
  return Math.min(...values);
}

function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error('chromium not found on PATH');
}

// A dense page of body text: page 28 of the libtasn1 manual (libtasn1-doc), as the
// native decode benchmark uses it; our own sample page when that is missing.
function pageSource() {
  const docs = '/usr/share/doc/libtasn1-doc';
  const pdf = fs.existsSync(docs) && fs.readdirSync(docs).find((name) => name.endsWith('.pdf'));
  if (pdf) return { file: path.join(docs, pdf), range: ['-dFirstPage=28', '-dLastPage=28'], name: 'libtasn1 manual, page 28' };
  return { file: path.join(root, 'samples', 'sample-page.ps'), range: [], name: 'samples/sample-page.ps' };
}

function makePage(folder) {
  const pbm = path.join(folder, 'page-300dpi.pbm');
  const page = path.join(folder, 'page-300dpi.vork');
  const source = pageSource();
  console.log(`source: ${source.name}`);
  execFileSync('gs', ['-q', '-dNOPAUSE', '-dBATCH', '-dSAFER', '-sDEVICE=pbmraw', '-r300', ...source.range,
    `-sOutputFile=${pbm}`, source.file]);
  execFileSync(tool, ['encode', '--variant', '2', pbm, page]);
  return page;
}

// The native decoder core on the same page, from memory, warm: the fastest of
// decode_bench's repetitions (it renders and codes the page the same way).
function nativeDecodeMs(folder) {
  if (!fs.existsSync(bench)) return null;
  const out = path.join(folder, 'bench.json');
  spawnSync(bench, ['--benchmark_filter=^VorkDecode/libtasn1-p28-300dpi$', '--benchmark_repetitions=5',
    '--benchmark_report_aggregates_only=true', `--benchmark_out=${out}`, '--benchmark_out_format=json']);
  if (!fs.existsSync(out)) return null;
  const fastestRun = JSON.parse(fs.readFileSync(out, 'utf8')).benchmarks.find((b) => b.aggregate_name === 'min');
  return fastestRun && fastestRun.time_unit === 'ms' ? fastestRun.real_time : null;
}

async function inBrowser(page) {
  const { chromium } = require('playwright-core');
  const server = http.createServer((request, response) => {
    const name = request.url === '/' ? 'index.html' : path.basename(request.url);
    const file = path.join(site, name);
    if (!fs.existsSync(file)) return response.writeHead(404).end();
    response.writeHead(200, { 'Content-Type': name.endsWith('.html') ? 'text/html' : 'text/javascript' });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${server.address().port}/`);
    const decode = [];
    const total = [];
    // One at a time, so that the runs do not share the worker.
    for (let i = 0; i < kRuns; i++) {
      await tab.setInputFiles('#files', page);
      await tab.waitForFunction((n) => document.querySelectorAll('section.page[data-verdict]').length === n, i + 1);
      const times = await tab.evaluate(() => {
        const sections = document.querySelectorAll('section.page[data-verdict]');
        const last = sections[sections.length - 1];
        return [Number(last.dataset.decodeMs), Number(last.dataset.totalMs)];
      });
      decode.push(times[0]);
      total.push(times[1]);
    }
    return { decode: fastest(decode), total: fastest(total) };
  } finally {
    await browser.close();
    server.close();
  }
}

async function main() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vork-measure-'));
  try {
    const page = makePage(folder);
    const info = execFileSync(tool, ['info', page], { encoding: 'utf8' });
    const width = /width:\s+(\d+)/.exec(info)[1];
    const height = /height:\s+(\d+)/.exec(info)[1];
    console.log(`page: ${width} x ${height} pixels at 300 dpi, ${fs.statSync(page).size} bytes`);

    const { createVorkModule, decodeVork } = require(path.join(site, 'vork-decoder.js'));
    const vorkModule = await createVorkModule();
    const bytes = new Uint8Array(fs.readFileSync(page));
    const nodeDecode = [];
    const nodeTotal = [];
    for (let i = 0; i < kRuns + 1; i++) {
      const started = performance.now();
      const result = decodeVork(vorkModule, bytes);
      if (i === 0) continue;  // the first run grows the heap
      nodeTotal.push(performance.now() - started);
      nodeDecode.push(result.decodeMs);
    }

    const browser = await inBrowser(page);

    const native = nativeDecodeMs(folder);

    const size = fs.statSync(path.join(site, 'vork-decoder.js')).size;
    console.log(`vork-decoder.js: ${size} bytes (${(size / 1024).toFixed(1)} KiB), WebAssembly inside`);
    console.log(native === null
      ? `native: build the native preset's decode_bench (and install libtasn1-doc) for its figure`
      : `native decoder core (decode_bench, same page): ${native.toFixed(1)} ms`);
    console.log(`WebAssembly in Chromium's worker: decode ${browser.decode.toFixed(1)} ms, ` +
      `with the copies in and out ${browser.total.toFixed(1)} ms`);
    console.log(`WebAssembly in Node: decode ${fastest(nodeDecode).toFixed(1)} ms, ` +
      `with the copies in and out ${fastest(nodeTotal).toFixed(1)} ms`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
