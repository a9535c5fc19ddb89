// The WebAssembly module and the page's pixel code on their own, in Node: the
// same pixels as `vork decode`, the library's verdict names and messages for
// damaged, cut, empty and foreign files, the screen's pixels at full size and
// scaled, and the 1-bit PNG as a real reader (netpbm's) sees it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const pages = require('./pages.js');

const { createVorkModule, decodeVork } = require(path.join(pages.site, 'vork-decoder.js'));
const { pageRowsRgba, scaling, scaledRowsRgba, encodePng } = require(path.join(pages.site, 'page-image.js'));
const folder = pages.workFolder('module');
const modulePromise = createVorkModule();

function decodeFile(vorkModule, file) {
  return decodeVork(vorkModule, new Uint8Array(fs.readFileSync(file)));
}

test('pages decode to the pixels vork decode gives, and to the same RGBA', async () => {
  const vorkModule = await modulePromise;
  const pbm = pages.writePagePbm(path.join(folder, 'page.pbm'), 613, 389, 14);
  const files = [
    pages.sample,
    pages.encode(pbm, path.join(folder, 'variant0.vork'), ['--variant', '0']),
    pages.encode(pbm, path.join(folder, 'black1-bottom-up.vork'),
      ['--variant', '1', '--black-index', '1', '--bottom-up']),
    pages.encode(pbm, path.join(folder, 'escape6.vork'), ['--variant', '5', '--escape-width', '6']),
  ];
  for (const file of files) {
    const result = decodeFile(vorkModule, file);
    const expected = pages.referencePixels(file);
    assert.equal(result.verdict, 'complete', file);
    assert.equal(result.message, '');
    assert.deepEqual([result.width, result.height], [expected.width, expected.height]);
    assert.equal(result.stride, (result.width + 7) >> 3);
    assert.equal(pages.firstDifferentRow(pages.blackOfBits(result), expected.pixels, result.width), -1, file);
    const rgba = new Uint8ClampedArray(result.width * result.height * 4);
    pageRowsRgba(result, 0, result.height, rgba);
    const shown = pages.blackOfRgba(rgba, result.width, result.height);
    assert.equal(pages.firstDifferentRow(shown, expected.pixels, result.width), -1, file);
  }
});

test('a damaged file gives the rows before the damage and the library\'s message', async () => {
  const vorkModule = await modulePromise;
  const { damaged, intact, truncated, rowsIntact, failure } = pages.writeDamagedFiles(folder);

  const invalid = decodeFile(vorkModule, damaged);
  assert.equal(invalid.verdict, 'invalid');
  assert.equal(invalid.message, failure);
  assert.equal(invalid.toolkitResult, 0);
  const reference = pages.referencePixels(intact);
  const width = invalid.width;
  assert.equal(pages.firstDifferentRow(pages.blackOfBits(invalid).subarray(0, rowsIntact * width),
    reference.pixels.subarray(0, rowsIntact * width), width), -1);

  const cut = decodeFile(vorkModule, truncated);
  assert.equal(cut.verdict, 'truncated');
  assert.equal(cut.toolkitResult, 1);
  assert.match(cut.message, /^data ends early in row \d+ of 2339: \d+ rows complete/);
  // And a bottom-up page whose palette puts black at index 1, the decoder's
  // starting colour: what the data never reached is white all the same.
  const pbm = pages.writePagePbm(path.join(folder, 'cut.pbm'), 301, 203, 7);
  const whole = fs.readFileSync(pages.encode(pbm, path.join(folder, 'cut-source.vork'),
    ['--black-index', '1', '--bottom-up']));
  const cutBlack = path.join(folder, 'cut-black1.vork');
  fs.writeFileSync(cutBlack, whole.subarray(0, whole.length >> 1));
  for (const file of [truncated, cutBlack]) {
    const shown = decodeFile(vorkModule, file);
    assert.equal(shown.verdict, 'truncated', file);
    const expected = pages.referencePixels(file);
    assert.equal(pages.firstDifferentRow(pages.blackOfBits(shown), expected.pixels, shown.width), -1, file);
  }
});

test('files with nothing to show get the library\'s verdict and message, and no pixels', async () => {
  const vorkModule = await modulePromise;
  const data = fs.readFileSync(pages.sample);
  // The largest page the header can describe: beyond what the viewer draws,
  // refused before decoding.
  const huge = Uint8Array.from(data);
  huge.set([0xff, 0xff, 0xff, 0xff], 16);
  const cases = [
    ...pages.unshownFiles(),
    ['huge.vork', huge, 'over-memory-limit', /^the page is too large for the browser viewer: 65535 x 65535 pixels$/],
  ];
  const messages = {
    'cut-in-header.vork': /^data ends early in the header: 10 of 24 bytes$/,
    'two-bytes.vork': /too short for a header: 2 of 24 bytes/,
    'version2.vork': /unknown version 2/,
    'text.vork': /no VORK magic/,
    'no-rows.vork': /13 x 0/,
  };
  for (const [name, bytes, verdict, message = messages[name]] of cases) {
    const result = decodeVork(vorkModule, new Uint8Array(bytes));
    assert.equal(result.verdict, verdict, name);
    assert.equal(result.bits, null, name);
    assert.notEqual(result.message, '', name);
    if (message) assert.match(result.message, message, name);
  }
  assert.throws(() => decodeVork(vorkModule, data.toString('latin1')), TypeError);
  assert.throws(() => decodeVork(vorkModule, Array.from(data)), TypeError);
});

test('every file of the front ends\' table gets the verdict and the words vork check gives it', async () => {
  const vorkModule = await modulePromise;
  const data = fs.readFileSync(pages.sample);
  const sized = (width, height) => {
    const header = Buffer.from(data.subarray(0, 24));
    header.writeUInt16LE(width, 16);
    header.writeUInt16LE(height, 18);
    return header;
  };
  const pbm = pages.writePagePbm(path.join(folder, 'table-page.pbm'), 301, 203, 9);
  const bottomUp = fs.readFileSync(
    pages.encode(pbm, path.join(folder, 'table-bottom-up.vork'), ['--bottom-up']));
  // The words differ only where the viewer has a reason of its own: its smaller
  // page limit, and the report's own words for a file of no byte.
  const ownWords = new Set(['huge.vork', 'zero.vork']);
  const table = {
    'complete.vork': data,
    'cut4.vork': data.subarray(0, 4),
    'cut13.vork': data.subarray(0, 13),
    'cut23.vork': data.subarray(0, 23),
    'cut-data.vork': data.subarray(0, data.length >> 1),
    'cut-bottom-up.vork': bottomUp.subarray(0, bottomUp.length >> 1),
    'invalid.vork': Buffer.concat([data.subarray(0, 3000), Buffer.alloc(4000, 0xff)]),
    'zero.vork': Buffer.alloc(0),
    '13x0.vork': sized(13, 0),
    '0x3.vork': sized(0, 3),
    'foreign.vork': Buffer.concat([Buffer.from('%PDF-1.4\n'), Buffer.alloc(40)]),
    'huge.vork': Buffer.concat([sized(65535, 65535), Buffer.alloc(64)]),
  };
  for (const [name, bytes] of Object.entries(table)) {
    const file = path.join(folder, 'table-' + name);
    fs.writeFileSync(file, bytes);
    let out;
    try {
      out = execFileSync(pages.tool, ['check', '--json', '-q', file], { encoding: 'utf8' });
    } catch (failed) {
      out = failed.stdout;  // a file that is not complete exits with its verdict's code
    }
    const checked = JSON.parse(out.split('\n')[0]);
    const decoded = decodeVork(vorkModule, new Uint8Array(bytes));
    assert.equal(decoded.verdict, checked.verdict, name);
    if (!ownWords.has(name)) assert.equal(decoded.message, checked.detail ?? '', name);
  }
});

test('repeated decodes give the heap back', async () => {
  const vorkModule = await modulePromise;
  const bytes = new Uint8Array(fs.readFileSync(pages.sample));
  decodeVork(vorkModule, bytes);
  const heap = vorkModule.HEAPU8.length;
  for (let i = 0; i < 20; i++) decodeVork(vorkModule, bytes);
  assert.equal(vorkModule.HEAPU8.length, heap);
});

// A page of `width` x `height` whose pixel (x, y) is black where black(x, y).
function pageOf(width, height, black) {
  const stride = (width + 7) >> 3;
  const bits = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) if (black(x, y)) bits[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
  }
  return { width, height, stride, bits };
}

function greys(page, width, height) {
  const rgba = new Uint8ClampedArray(width * height * 4);
  const scale = scaling(page, width, height);
  // In two calls, as the worker draws in strips.
  const half = height >> 1;
  scaledRowsRgba(page, scale, 0, half, rgba);
  scaledRowsRgba(page, scale, half, height - half, rgba.subarray(half * width * 4));
  const out = [];
  for (let i = 0; i < width * height; i++) {
    assert.equal(rgba[4 * i + 3], 255);
    assert.ok(rgba[4 * i] === rgba[4 * i + 1] && rgba[4 * i + 1] === rgba[4 * i + 2]);
    out.push(rgba[4 * i]);
  }
  return out;
}

test('a page scaled down shows each area\'s share of black as grey', () => {
  // Black left half, then a checkerboard: halved, the left is black, the right mid-grey.
  const page = pageOf(8, 4, (x, y) => x < 4 || (x + y) % 2 === 0);
  assert.deepEqual(greys(page, 4, 2), [0, 0, 127, 127, 0, 0, 127, 127]);
  // Sizes that do not divide: every output pixel covers at least one page pixel,
  // and the whole page's darkness is kept within rounding.
  const odd = pageOf(37, 23, (x, y) => (x * 7 + y * 3) % 5 < 2);
  const shown = greys(odd, 10, 7);
  assert.equal(shown.length, 70);
  assert.ok(shown.every((grey) => grey > 0 && grey < 255));
  const darkness = shown.reduce((sum, grey) => sum + (255 - grey), 0) / (255 * 70);
  const black = Array.from({ length: 37 * 23 }, (_, i) => ((i % 37) * 7 + Math.floor(i / 37) * 3) % 5 < 2)
    .filter(Boolean).length / (37 * 23);
  assert.ok(Math.abs(darkness - black) < 0.03, `${darkness} against ${black}`);
  // Not scaled in one direction: a one-pixel line stays where it is.
  const line = pageOf(16, 16, (x, y) => y === 5);
  assert.deepEqual(greys(line, 8, 16).filter((grey, i) => Math.floor(i / 8) !== 5), new Array(120).fill(255));
});

test('the PNG is 1-bit greyscale, as small as the tool\'s, and a real reader sees vork decode\'s pixels', async () => {
  const vorkModule = await modulePromise;
  const pbm = pages.writePagePbm(path.join(folder, 'odd.pbm'), 613, 389, 3);
  for (const file of [pages.sample, pages.encode(pbm, path.join(folder, 'odd.vork'), [])]) {
    const name = path.basename(file, '.vork');
    const page = decodeFile(vorkModule, file);
    const png = Buffer.from(await encodePng(page));
    assert.deepEqual(pages.pngHeader(png), [page.width, page.height, 1, 0]);
    const written = path.join(folder, `${name}.png`);
    fs.writeFileSync(written, png);
    const seen = pages.pngPixels(written);
    const expected = pages.referencePixels(file);
    assert.deepEqual([seen.width, seen.height], [expected.width, expected.height]);
    assert.equal(pages.firstDifferentRow(seen.pixels, expected.pixels, seen.width), -1, name);
    const tools = path.join(folder, `${name}-tool.png`);
    execFileSync(pages.tool, ['decode', file, tools]);
    const toolSize = fs.statSync(tools).size;
    assert.ok(png.length <= toolSize * 1.25, `${name}: ${png.length} bytes, the tool's ${toolSize}`);
  }
});
