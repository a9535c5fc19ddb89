// The viewer page in headless Chromium (the system's, driven by playwright-core),
// served from a static server on 127.0.0.1: files opened and dropped, canvas
// pixels against `vork decode`, the library's verdicts and the damaged-file
// notices, zoom, the 1-bit PNG download, closing pages, no request but the
// page's own files and no console error; and the viewer at scale: 40 A4 pages in
// bounded memory, a 16384 x 8192 page drawn without the page's thread putting
// more than a strip at once. Keeps screenshots in the build tree.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const pages = require('./pages.js');
const { serveSite, launchBrowser, browserMemory } = require('./chromium.js');

const folder = pages.workFolder('browser');
const screenshots = process.env.VORK_SCREENSHOT_DIR;
// The most pixels the page's thread puts at once: the worker's strip.
const kStripBytes = 1 << 20;

const section = (name) => `section.page[data-name="${name}"]`;

// Every putImageData of the page's own thread, logged before the viewer runs.
function logPuts(context) {
  return context.addInitScript(() => {
    window.putLog = { calls: 0, largestBytes: 0 };
    const put = CanvasRenderingContext2D.prototype.putImageData;
    CanvasRenderingContext2D.prototype.putImageData = function logged(data, x, y, ...dirty) {
      const [width, height] = dirty.length === 4 ? [dirty[2], dirty[3]] : [data.width, data.height];
      window.putLog.calls++;
      window.putLog.largestBytes = Math.max(window.putLog.largestBytes, width * height * 4);
      return put.call(this, data, x, y, ...dirty);
    };
  });
}

// Waits until a section's page is drawn at the size its zoom asks for: after
// the frames in which the viewer hears of a scroll or a zoom and plans anew.
async function drawn(page, name) {
  await page.evaluate(() => new Promise((resolve) => {
    let frames = 3;
    const next = () => (--frames === 0 ? resolve() : requestAnimationFrame(next));
    requestAnimationFrame(next);
  }));
  await page.waitForSelector(`${section(name)}[data-drawing="done"]`, { timeout: 30000 });
}

// The part of a page drawn at 1:1 as one byte per pixel, 1 for black (read
// through a canvas of the test's own), and where it lies on the page.
async function drawnPart(page, name) {
  await drawn(page, name);
  const packed = await page.evaluate((selector) => {
    const shown = document.querySelector(selector);
    const canvas = shown.querySelector('canvas');
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext('2d');
    context.drawImage(canvas, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    // One character per pixel: 0 black, 1 white, 2 anything else.
    let text = '';
    for (let i = 0; i < data.length; i += 4) {
      const grey = data[i] === data[i + 1] && data[i + 1] === data[i + 2] && data[i + 3] === 255;
      text += !grey ? '2' : data[i] === 0 ? '0' : data[i] === 255 ? '1' : '2';
    }
    const [x, y] = shown.dataset.drawnPart.split(' ').map(Number);
    return { x, y, width: canvas.width, height: canvas.height, size: [Number(shown.dataset.drawnWidth),
      Number(shown.dataset.drawnHeight)], text };
  }, section(name));
  assert.ok(!packed.text.includes('2'), `${name}: a pixel neither black nor white`);
  const pixels = new Uint8Array(packed.width * packed.height);
  for (let i = 0; i < pixels.length; i++) pixels[i] = packed.text.charCodeAt(i) === 48 ? 1 : 0;
  return { ...packed, pixels };
}

// Shows a page at 1:1 and compares what is drawn, with its sheet scrolled to the
// top left, the middle and the bottom right, with `expected` (reference
// pixels), in rows before `rows`. Returns the rows and columns compared.
async function compareShown(page, name, expected, rows = expected.height) {
  await page.click('#actual');
  await page.evaluate((selector) => document.querySelector(selector).scrollIntoView(), section(name));
  const covered = { rows: new Set(), columns: new Set() };
  for (const [corner, share] of [['top left', 0], ['middle', 0.5], ['bottom right', 1]]) {
    await page.evaluate(([selector, along]) => {
      const sheet = document.querySelector(`${selector} .sheet`);
      sheet.scrollTo(along * (sheet.scrollWidth - sheet.clientWidth), along * (sheet.scrollHeight - sheet.clientHeight));
    }, [section(name), share]);
    const part = await drawnPart(page, name);
    assert.deepEqual(part.size, [expected.width, expected.height], name);
    for (let y = 0; y < part.height && part.y + y < rows; y++) {
      covered.rows.add(part.y + y);
      for (let x = 0; x < part.width; x++) {
        covered.columns.add(part.x + x);
        const want = expected.pixels[(part.y + y) * expected.width + part.x + x];
        if (part.pixels[y * part.width + x] !== want) {
          assert.fail(`${name}, ${corner}: pixel ${part.x + x}, ${part.y + y} differs`);
        }
      }
    }
  }
  await page.click('#fit');
  return { rows: covered.rows.size, columns: covered.columns.size };
}

async function sectionFacts(page, name) {
  return page.evaluate((selector) => {
    const shown = document.querySelector(selector);
    const notice = shown.querySelector('.notice');
    return {
      verdict: shown.dataset.verdict,
      width: Number(shown.dataset.width),
      height: Number(shown.dataset.height),
      facts: shown.querySelector('.facts').textContent,
      notice: notice ? notice.textContent : null,
      noticeRole: notice ? notice.getAttribute('role') : null,
      hasCanvas: shown.querySelector('canvas') !== null,
    };
  }, section(name));
}

async function openAndWait(page, files) {
  const before = await page.evaluate(() => document.querySelectorAll('section.page').length);
  await page.setInputFiles('#files', files);
  await page.waitForFunction((count) => document.querySelectorAll('section.page[data-verdict]').length === count,
    before + files.length, { timeout: 60000 });
}

test('the viewer shows pages, damaged files and foreign files as it should', async (t) => {
  const requests = [];
  const server = await serveSite(pages.site, requests);
  const address = `http://127.0.0.1:${server.address().port}/`;
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    server.close();
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  await logPuts(context);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') pageErrors.push(`console: ${message.text()}`);
  });
  const browserRequests = [];  // every request of the page and its worker, to any address
  context.on('request', (request) => browserRequests.push(request.url()));
  await page.goto(address);

  const pbm = pages.writePagePbm(path.join(folder, 'page.pbm'), 613, 389, 41);
  const sample = path.join(folder, 'sample.vork');
  fs.copyFileSync(pages.sample, sample);
  const good = [
    sample,
    pages.encode(pbm, path.join(folder, 'bottom-up.vork'), ['--variant', '0', '--bottom-up', '--black-index', '1']),
    pages.encode(pbm, path.join(folder, 'variant2.vork'), ['--variant', '2']),
  ];
  const { damaged, intact, truncated, rowsIntact, failure } = pages.writeDamagedFiles(folder);
  const foreign = path.join(folder, 'foreign.vork');
  fs.writeFileSync(foreign, 'This is a text file, named as if it were a page.\n');
  const unshown = pages.unshownFiles().map(([name, bytes, verdict]) => {
    fs.writeFileSync(path.join(folder, name), bytes);
    return { file: path.join(folder, name), name, verdict };
  });

  await openAndWait(page, [...good, damaged, truncated, foreign, ...unshown.map(({ file }) => file)]);

  await t.test('the decoder runs in the worker, not on the page\'s thread', async () => {
    assert.equal(await page.evaluate(() => typeof createVorkModule), 'undefined');
    assert.ok(requests.includes('GET /vork-decoder.js'));
  });

  await t.test('pages match vork decode, with their size and verdict', async () => {
    for (const file of good) {
      const name = path.basename(file);
      const facts = await sectionFacts(page, name);
      const expected = pages.referencePixels(file);
      assert.equal(facts.verdict, 'complete', name);
      assert.equal(facts.notice, null);
      assert.match(facts.facts, new RegExp(`^${expected.width} × ${expected.height} pixels · complete$`));
      // Every pixel of the page, between the two corners.
      const covered = await compareShown(page, name, expected);
      assert.deepEqual([covered.columns, covered.rows], [expected.width, expected.height], name);
    }
  });

  await t.test('a damaged file is shown as far as it decodes, with a notice', async () => {
    const facts = await sectionFacts(page, 'damaged.vork');
    assert.equal(facts.verdict, 'invalid');
    assert.equal(facts.noticeRole, 'alert');
    assert.ok(facts.notice.startsWith(`This file is damaged: ${failure}.`), facts.notice);
    const reference = pages.referencePixels(intact);
    await compareShown(page, 'damaged.vork', { ...reference, height: 2339 }, rowsIntact);

    const cut = await sectionFacts(page, 'truncated.vork');
    assert.equal(cut.verdict, 'truncated');
    assert.match(cut.facts, / · truncated$/);
    assert.match(cut.notice, /^This file is damaged: data ends early in row \d+ of 2339/);
    await compareShown(page, 'truncated.vork', pages.referencePixels(truncated));

    const refused = await sectionFacts(page, 'foreign.vork');
    assert.equal(refused.verdict, 'not-vork');
    assert.equal(refused.hasCanvas, false);
    assert.match(refused.notice, /^This file cannot be shown: no VORK magic\.$/);
  });

  await t.test('files with nothing to show are named with the library\'s verdict', async () => {
    for (const { name, verdict } of unshown) {
      const facts = await sectionFacts(page, name);
      assert.equal(facts.verdict, verdict, name);
      assert.ok(facts.facts.endsWith(` · ${verdict}`), `${name}: ${facts.facts}`);
      assert.equal(facts.hasCanvas, false, name);
      assert.match(facts.notice, /^This file cannot be shown: .+\.$/, name);
    }
  });

  await t.test('fit to width, fit page and 1:1', async () => {
    await page.evaluate((selector) => window.scrollTo(0, document.querySelector(selector).offsetTop - 60),
      section('sample.vork'));
    const geometry = () => page.evaluate((selector) => {
      const shown = document.querySelector(selector);
      const frame = shown.querySelector('.frame').getBoundingClientRect();
      const sheet = shown.querySelector('.sheet');
      return {
        width: frame.width, height: frame.height, top: frame.top, bottom: frame.bottom,
        sheet: sheet.clientWidth, sheetScrolls: sheet.scrollHeight > sheet.clientHeight + 1,
        drawnWidth: Number(shown.dataset.drawnWidth), drawnHeight: Number(shown.dataset.drawnHeight),
        window: window.innerHeight, ratio: devicePixelRatio,
      };
    }, section('sample.vork'));
    await drawn(page, 'sample.vork');
    const fitted = await geometry();
    assert.ok(Math.abs(fitted.width - fitted.sheet) <= 1, JSON.stringify(fitted));
    assert.ok(fitted.width < 1653);
    // Drawn as the screen shows it, not at the page's size.
    assert.equal(fitted.drawnWidth, Math.round(fitted.width * fitted.ratio));
    assert.ok(Math.abs(fitted.drawnHeight - fitted.drawnWidth * 2339 / 1653) <= 1);
    if (screenshots) {
      fs.mkdirSync(screenshots, { recursive: true });
      await page.screenshot({ path: path.join(screenshots, 'viewer-fit-width.png') });
    }

    await page.click('#fit-page');
    await drawn(page, 'sample.vork');
    const whole = await geometry();
    assert.equal(whole.sheetScrolls, false);
    assert.ok(whole.height <= whole.window - 100, JSON.stringify(whole));
    assert.ok(Math.abs(whole.width / whole.height - 1653 / 2339) < 0.01);
    assert.equal(whole.drawnWidth, Math.round(whole.width * whole.ratio));
    if (screenshots) {
      await page.evaluate((selector) => document.querySelector(selector).scrollIntoView(), section('sample.vork'));
      await drawn(page, 'sample.vork');
      await page.screenshot({ path: path.join(screenshots, 'viewer-fit-page.png') });
    }

    await page.click('#actual');
    await drawn(page, 'sample.vork');
    const actual = await geometry();
    assert.equal(actual.width, 1653);
    assert.deepEqual([actual.drawnWidth, actual.drawnHeight], [1653, 2339]);
    // At its own size only the part in view and a margin is drawn.
    const part = await page.evaluate((selector) => document.querySelector(selector).dataset.drawnPart,
      section('sample.vork'));
    const [, , partWidth, partHeight] = part.split(' ').map(Number);
    assert.ok(partHeight < 2339 && partWidth * partHeight < 1653 * 2339, part);
    if (screenshots) await page.screenshot({ path: path.join(screenshots, 'viewer-1to1.png') });
    await page.click('#fit');
    await drawn(page, 'sample.vork');
    assert.ok(Math.abs((await geometry()).width - fitted.sheet) <= 1);
    if (screenshots) {
      await page.evaluate(() => document.querySelector('section.page[data-name="damaged.vork"]').scrollIntoView());
      await drawn(page, 'damaged.vork');
      await page.screenshot({ path: path.join(screenshots, 'viewer-damaged.png') });
    }
  });

  await t.test('save as PNG downloads the page as a 1-bit PNG that a real reader reads', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click(`${section('variant2.vork')} button.save`),
    ]);
    assert.equal(download.suggestedFilename(), 'variant2.png');
    const saved = await download.path();
    const png = fs.readFileSync(saved);
    assert.deepEqual(pages.pngHeader(png), [613, 389, 1, 0]);
    // The pixels as another PNG reader (netpbm's) sees them, against `vork decode`.
    const shown = pages.pngPixels(saved);
    const expected = pages.referencePixels(good[2]);
    assert.deepEqual([shown.width, shown.height], [expected.width, expected.height]);
    assert.equal(pages.firstDifferentRow(shown.pixels, expected.pixels, shown.width), -1);
    const tools = path.join(folder, 'variant2-tool.png');
    execFileSync(pages.tool, ['decode', good[2], tools]);
    assert.ok(png.length <= fs.statSync(tools).size * 1.25, `${png.length} bytes`);
  });

  await t.test('a dropped file opens', async () => {
    const bytes = [...fs.readFileSync(good[1])];
    const transfer = await page.evaluateHandle((content) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(content)], 'dropped.vork'));
      return data;
    }, bytes);
    await page.dispatchEvent('main', 'drop', { dataTransfer: transfer });
    await page.waitForSelector(`${section('dropped.vork')}[data-verdict]`);
    await compareShown(page, 'dropped.vork', pages.referencePixels(good[1]));
  });

  await t.test('the page\'s thread puts no more than a strip of pixels at once', async () => {
    const log = await page.evaluate(() => window.putLog);
    assert.ok(log.calls > 0);
    assert.ok(log.largestBytes <= kStripBytes, JSON.stringify(log));
  });

  await t.test('pages close one by one or all at once', async () => {
    await page.click(`${section('foreign.vork')} button.close`);
    await page.click(`${section('sample.vork')} button.close`);
    assert.equal(await page.$(section('sample.vork')), null);
    assert.equal(await page.$(section('foreign.vork')), null);
    assert.ok(await page.$(section('variant2.vork')));
    await page.click('#close-all');
    assert.equal(await page.evaluate(() => document.querySelectorAll('section.page').length), 0);
    assert.equal(await page.isVisible('#drop-hint'), true);
    // And the viewer goes on: a page opened again is drawn.
    await openAndWait(page, [sample]);
    await drawn(page, 'sample.vork');
    assert.equal(await page.isVisible('#drop-hint'), false);
  });

  await t.test('nothing but the page\'s own files was requested, and nothing went wrong', () => {
    const allowed = new Set(['/', '/viewer.css', '/viewer.js', '/decode-worker.js', '/vork-decoder.js',
      '/page-image.js']);
    for (const request of requests) {
      const [method, url] = request.split(' ');
      assert.equal(method, 'GET', request);
      assert.ok(allowed.has(url), request);
    }
    for (const url of browserRequests) {
      assert.ok(url.startsWith(address) || url.startsWith('blob:') || url.startsWith('data:'), url);
    }
    assert.deepEqual(pageErrors, []);
  });
});

// A site whose decoder script is missing: the worker cannot start, and each file
// says so instead of waiting for ever.
test('files opened while the decoder cannot start are refused with a notice', async (t) => {
  const server = await serveSite(pages.site, [], new Set(['/vork-decoder.js']));
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    server.close();
  });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const sample = path.join(folder, 'no-decoder.vork');
  fs.copyFileSync(pages.sample, sample);
  await page.setInputFiles('#files', [sample]);
  await page.waitForSelector('section.page[data-verdict]', { timeout: 30000 });
  const facts = await sectionFacts(page, 'no-decoder.vork');
  assert.equal(facts.verdict, 'unreadable');
  assert.match(facts.notice, /^This file cannot be shown: the decoder failed/);
  assert.equal(facts.hasCanvas, false);
});

// The memory the viewer is held to: the renderer's own (chromium.js), with 40
// A4 pages open and each scrolled to at every zoom.
const kMemoryBound = 300e6;

test('forty A4 pages stay within the memory bound; a huge page is drawn in strips', async (t) => {
  const server = await serveSite(pages.site);
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    server.close();
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  await logPuts(context);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);

  const files = [];
  for (let seed = 0; seed < 4; seed++) {
    const pbm = pages.writePagePbm(path.join(folder, `a4-${seed}.pbm`), 2479, 3508, seed + 1);
    const coded = pages.encode(pbm, path.join(folder, `a4-${seed}.vork`), ['--variant', '2']);
    for (let copy = seed; copy < 40; copy += 4) {
      files[copy] = path.join(folder, `a4-page-${String(copy + 1).padStart(2, '0')}.vork`);
      fs.copyFileSync(coded, files[copy]);
    }
  }
  await openAndWait(page, files);
  let peak = 0;
  let mostDrawn = 0;
  for (const zoom of ['fit', 'fit-page', 'actual']) {
    await page.click(`#${zoom}`);
    for (let i = 0; i < files.length; i++) {
      const name = path.basename(files[i]);
      await page.evaluate((selector) => document.querySelector(selector).scrollIntoView(), section(name));
      await drawn(page, name);
      const held = await page.evaluate(() => [...document.querySelectorAll('section.page canvas')]
        .filter((canvas) => canvas.width > 0).length);
      mostDrawn = Math.max(mostDrawn, held);
      peak = Math.max(peak, browserMemory().renderer);
    }
  }
  t.diagnostic(`renderer's memory at most ${(peak / 1e6).toFixed(0)} MB; at most ${mostDrawn} pages drawn at once`);
  assert.ok(mostDrawn <= 4, `${mostDrawn} pages drawn at once`);
  assert.ok(peak < kMemoryBound, `the renderer's memory reached ${(peak / 1e6).toFixed(0)} MB`);
  await page.click('#close-all');
  await page.click('#fit');

  // 16384 x 8192, mostly white: 2.6 KB of file, 512 MB as RGBA at its size.
  const width = 16384;
  const height = 8192;
  const stride = width / 8;
  const bits = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    bits[y * stride] |= 0x80;
    bits[y * stride + stride - 1] |= 1;
    if (y < 4 || y >= height - 4 || y % 1024 === 0) bits.fill(0xff, y * stride, (y + 1) * stride);
  }
  const pbm = path.join(folder, 'huge.pbm');
  fs.writeFileSync(pbm, Buffer.concat([Buffer.from(`P4\n${width} ${height}\n`), bits]));
  const huge = pages.encode(pbm, path.join(folder, 'huge.vork'), ['--variant', '2']);
  fs.rmSync(pbm);
  await page.evaluate(() => { window.putLog.largestBytes = 0; });
  await openAndWait(page, [huge]);
  await drawn(page, 'huge.vork');
  const drawnHuge = await page.evaluate((selector) => {
    const shown = document.querySelector(selector);
    return { width: Number(shown.dataset.drawnWidth), frame: shown.querySelector('.frame').clientWidth };
  }, section('huge.vork'));
  assert.ok(drawnHuge.width <= drawnHuge.frame + 1, JSON.stringify(drawnHuge));
  await page.click('#actual');
  await drawn(page, 'huge.vork');
  const log = await page.evaluate(() => window.putLog);
  assert.ok(log.largestBytes <= kStripBytes, JSON.stringify(log));
});
