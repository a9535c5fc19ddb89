// The WebAssembly module on its own, in Node: the same pixels as `vork decode`,
// the library's verdicts and messages for damaged and foreign files, bytes only
// as Uint8Array.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const pages = require('./pages.js');

const { createVorkModule, decodeVork } = require(path.join(pages.site, 'vork-decoder.js'));
const folder = pages.workFolder('module');
const modulePromise = createVorkModule();

function decodeFile(vorkModule, file) {
  return decodeVork(vorkModule, new Uint8Array(fs.readFileSync(file)));
}

test('pages decode to the pixels vork decode gives', async () => {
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
    const got = pages.blackOfRgba(result.rgba, result.width, result.height);
    assert.equal(pages.firstDifferentRow(got, expected.pixels, result.width), -1, file);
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
  const got = pages.blackOfRgba(invalid.rgba, invalid.width, invalid.height);
  const width = invalid.width;
  assert.equal(pages.firstDifferentRow(got.subarray(0, rowsIntact * width),
    reference.pixels.subarray(0, rowsIntact * width), width), -1);

  const cut = decodeFile(vorkModule, truncated);
  assert.equal(cut.verdict, 'data-ended');
  assert.equal(cut.toolkitResult, 1);
  assert.match(cut.message, /^the data ends early, in row \d+ of 2339: \d+ rows complete/);
  // And a bottom-up page whose palette puts black at index 1, the decoder's
  // starting colour: what the data never reached is white all the same.
  const pbm = pages.writePagePbm(path.join(folder, 'cut.pbm'), 301, 203, 7);
  const whole = fs.readFileSync(pages.encode(pbm, path.join(folder, 'cut-source.vork'),
    ['--black-index', '1', '--bottom-up']));
  const cutBlack = path.join(folder, 'cut-black1.vork');
  fs.writeFileSync(cutBlack, whole.subarray(0, whole.length >> 1));
  for (const file of [truncated, cutBlack]) {
    const shown = decodeFile(vorkModule, file);
    assert.equal(shown.verdict, 'data-ended', file);
    const expected = pages.referencePixels(file);
    assert.equal(pages.firstDifferentRow(pages.blackOfRgba(shown.rgba, shown.width, shown.height),
      expected.pixels, shown.width), -1, file);
  }
});

test('foreign and short data are refused with a message, bytes only as Uint8Array', async () => {
  const vorkModule = await modulePromise;
  const data = fs.readFileSync(pages.sample);
  const version2 = Uint8Array.from(data);
  version2[20] = 2;
  // The largest page the header can describe: beyond a canvas, refused before decoding.
  const huge = Uint8Array.from(data);
  huge.set([0xff, 0xff, 0xff, 0xff], 16);
  const cases = [
    [huge, /^the page is too large for the browser viewer: 65535 x 65535 pixels$/],
    [version2, /unknown version 2/],
    [new TextEncoder().encode('%PDF-1.4 not a page of ours, but long enough'), /no VORK magic/],
    [data.subarray(0, 10), /too short for a header: 10 of 24 bytes/],
    [new Uint8Array(0), /too short for a header: 0 of 24 bytes/],
  ];
  for (const [bytes, message] of cases) {
    const result = decodeVork(vorkModule, new Uint8Array(bytes));
    assert.equal(result.verdict, 'refused');
    assert.equal(result.rgba, null);
    assert.match(result.message, message);
  }
  assert.throws(() => decodeVork(vorkModule, data.toString('latin1')), TypeError);
  assert.throws(() => decodeVork(vorkModule, Array.from(data)), TypeError);
});

test('repeated decodes give the heap back', async () => {
  const vorkModule = await modulePromise;
  const bytes = new Uint8Array(fs.readFileSync(pages.sample));
  decodeVork(vorkModule, bytes);
  const heap = vorkModule.HEAPU8.length;
  for (let i = 0; i < 20; i++) decodeVork(vorkModule, bytes);
  assert.equal(vorkModule.HEAPU8.length, heap);
});
