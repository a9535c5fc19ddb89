// The viewer at scale, in headless Chromium: the memory of the browser's
// renderer and GPU processes with 40 A4 pages open (2479 x 3508, scrolled through
// one by one, at each zoom), and how long the page's thread stalls while large
// pages (16384 x 8192) are drawn: the longest gap of a 10 ms timer. Not a test:
// prints figures.
//
//   node web/bench/scale.js            (after the native and web presets are built)
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
process.env.VORK_TOOL ||= path.join(root, 'build', 'native', 'tools', 'vork');
process.env.VORK_WEB_SITE ||= path.join(root, 'build', 'web', 'site');
process.env.VORK_SAMPLE ||= path.join(root, 'samples', 'sample.vork');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vork-scale-'));
process.env.VORK_TEST_DIR = scratch;
// playwright-core as the web preset installs it, for this file and the tests' helpers.
process.env.NODE_PATH ||= path.join(root, 'build', 'web', 'web', 'npm', 'node_modules');
require('node:module').Module._initPaths();
const pages = require('../tests/pages.js');
const { serveSite, launchBrowser, browserMemory } = require('../tests/chromium.js');

const mb = (bytes) => `${(bytes / 1e6).toFixed(0)} MB`;

// Sections drawn: a verdict for each, and no drawing pending.
async function settled(tab, count) {
  await tab.waitForFunction((n) => document.querySelectorAll('section.page[data-verdict]').length === n &&
    document.querySelectorAll('section.page[data-drawing="pending"]').length === 0, count,
  { timeout: 300000, polling: 50 });
}

async function fortyPages(tab, folder) {
  const files = [];
  for (let seed = 0; seed < 4; seed++) {
    const pbm = pages.writePagePbm(path.join(folder, `a4-${seed}.pbm`), 2479, 3508, seed + 1);
    const coded = pages.encode(pbm, path.join(folder, `a4-${seed}.vork`), ['--variant', '2']);
    for (let copy = seed; copy < 40; copy += 4) {
      const name = path.join(folder, `page-${String(copy + 1).padStart(2, '0')}.vork`);
      fs.copyFileSync(coded, name);
      files.push(name);
    }
  }
  files.sort();
  let peak = { renderer: 0, gpu: 0, total: 0 };
  const sampler = setInterval(() => {
    const now = browserMemory();
    for (const kind of Object.keys(peak)) peak[kind] = Math.max(peak[kind], now[kind]);
  }, 50);
  const before = browserMemory();
  await tab.setInputFiles('#files', files);
  await settled(tab, 40);
  if (process.env.VORK_SCALE_TRACE) console.log('decoded', browserMemory());
  const zooms = await tab.evaluate(() => [...document.querySelectorAll('.zoom button')].map((b) => b.id));
  for (const zoom of zooms) {
    await tab.click(`#${zoom}`);
    for (let i = 0; i < 40; i++) {
      await tab.evaluate((n) => document.querySelectorAll('section.page')[n].scrollIntoView(), i);
      await tab.waitForTimeout(60);
      await settled(tab, 40);
      if (process.env.VORK_SCALE_TRACE) console.log(zoom, i, browserMemory());
    }
  }
  const after = browserMemory();
  clearInterval(sampler);
  console.log(`40 pages of 2479 x 3508 (${fs.statSync(files[0]).size} bytes each), zooms ${zooms.join(', ')}:`);
  console.log(`  renderer: ${mb(before.renderer)} before, ${mb(peak.renderer)} peak, ${mb(after.renderer)} at the end`);
  console.log(`  GPU process: ${mb(before.gpu)} before, ${mb(peak.gpu)} peak, ${mb(after.gpu)} at the end`);
  console.log(`  both: ${mb(before.total)} before, ${mb(peak.total)} peak, ${mb(after.total)} at the end`);
  const closeAll = await tab.$('#close-all');
  if (closeAll) {
    await closeAll.click();
    await tab.waitForTimeout(500);
    const closed = browserMemory();
    console.log(`  after "Close all": renderer ${mb(closed.renderer)}, GPU process ${mb(closed.gpu)}, both ${mb(closed.total)}`);
  }
}

// The longest gap of a 10 ms timer on the page's thread while `files` open and draw.
async function longestGap(tab, files, count) {
  await tab.evaluate(() => {
    window.gap = { last: performance.now(), longest: 0 };
    window.gapTimer = setInterval(() => {
      const now = performance.now();
      window.gap.longest = Math.max(window.gap.longest, now - window.gap.last);
      window.gap.last = now;
    }, 10);
  });
  const started = Date.now();
  await tab.setInputFiles('#files', files);
  await settled(tab, count);
  await tab.waitForTimeout(300);
  const longest = await tab.evaluate(() => {
    clearInterval(window.gapTimer);
    return window.gap.longest;
  });
  return { longest, seconds: (Date.now() - started) / 1000 };
}

async function largePages(address, folder) {
  const width = 16384;
  const height = 8192;
  const stride = width / 8;
  const bits = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    bits[y * stride] |= 0x80;
    bits[y * stride + stride - 1] |= 1;
    if (y < 4 || y >= height - 4) bits.fill(0xff, y * stride, (y + 1) * stride);
  }
  const pbm = path.join(folder, 'large.pbm');
  fs.writeFileSync(pbm, Buffer.concat([Buffer.from(`P4\n${width} ${height}\n`), bits]));
  const large = pages.encode(pbm, path.join(folder, 'large.vork'), ['--variant', '2']);
  const eight = [];
  for (let i = 0; i < 8; i++) {
    eight.push(path.join(folder, `large-${i}.vork`));
    fs.copyFileSync(large, eight[i]);
  }
  const browser = await launchBrowser();
  try {
    const one = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    await one.goto(address);
    const single = await longestGap(one, [large], 1);
    const many = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    await many.goto(address);
    const all = await longestGap(many, eight, 8);
    console.log(`${width} x ${height} pages (${fs.statSync(large).size} bytes each), longest gap of a 10 ms timer:`);
    console.log(`  one page: ${single.longest.toFixed(0)} ms (${single.seconds.toFixed(1)} s to draw)`);
    console.log(`  eight at once: ${all.longest.toFixed(0)} ms (${all.seconds.toFixed(1)} s to draw)`);
  } finally {
    await browser.close();
  }
}

async function main() {
  const server = await serveSite(process.env.VORK_WEB_SITE);
  const address = `http://127.0.0.1:${server.address().port}/`;
  try {
    const browser = await launchBrowser();
    try {
      const tab = await browser.newPage({ viewport: { width: 1100, height: 900 } });
      await tab.goto(address);
      await fortyPages(tab, scratch);
    } finally {
      await browser.close();
    }
    if (!process.argv.includes('--memory-only')) await largePages(address, scratch);
  } finally {
    server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
