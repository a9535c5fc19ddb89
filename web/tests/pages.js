// What the viewer's tests share: their folder, page-like test images, VORK files
// made by our encoder, and the reference pixels that `vork decode` gives.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const tool = process.env.VORK_TOOL;
const sample = process.env.VORK_SAMPLE;
const site = process.env.VORK_WEB_SITE;

if (!tool || !fs.existsSync(tool)) {
  throw new Error(`the native vork tool is needed for the reference images (VORK_TOOL=${tool}): ` +
    'build the native preset first');
}

// A folder of this process's own: tests run in parallel.
function workFolder(name) {
  const folder = path.join(process.env.VORK_TEST_DIR, `${name}-${process.pid}`);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// A small deterministic generator, so every run codes the same pages.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

// A page-like bilevel image as P4 (1 is black): a frame, lines of text-like
// strokes, and rows given twice (flagged pairs).
function writePagePbm(file, width, height, seed) {
  const random = generator(seed);
  const stride = (width + 7) >> 3;
  const bits = Buffer.alloc(stride * height);
  const set = (x, y) => { bits[y * stride + (x >> 3)] |= 0x80 >> (x & 7); };
  for (let x = 0; x < width; x++) { set(x, 0); set(x, height - 1); }
  for (let y = 2; y < height - 2; y++) {
    if (y % 11 < 7) {
      for (let x = 3; x < width - 3;) {
        const run = 1 + Math.floor(random() * 9);
        if (random() < 0.45) for (let i = 0; i < run && x + i < width - 3; i++) set(x + i, y);
        x += run;
      }
    } else if (y % 11 === 8) {
      bits.copy(bits, (y + 1) * stride, y * stride, (y + 1) * stride);
    }
  }
  fs.writeFileSync(file, Buffer.concat([Buffer.from(`P4\n${width} ${height}\n`), bits]));
  return file;
}

function encode(pbm, file, options = []) {
  execFileSync(tool, ['encode', ...options, pbm, file], { stdio: 'pipe' });
  return file;
}

// The tool's pixels for a file as one byte per pixel, 1 for black, top row first;
// for a file whose data ends early, the rows it recovers (--partial, exit 7).
let references = null;
let referenceCount = 0;
function referencePixels(vorkFile) {
  if (references === null) references = workFolder('references');
  const pbm = path.join(references, `${referenceCount++}-${path.basename(vorkFile)}.pbm`);
  const run = spawnSync(tool, ['decode', '--partial', vorkFile, pbm], { encoding: 'utf8' });
  if (run.status !== 0 && run.status !== 7) {
    throw new Error(`vork decode ${vorkFile} failed (${run.status}): ${run.stderr}`);
  }
  const data = fs.readFileSync(pbm);
  // The magic, then width and height, with comments (a partial page's note) between.
  const header = /^P4(?:\s|#[^\n]*\n)+(\d+)(?:\s|#[^\n]*\n)+(\d+)\s/.exec(data.toString('latin1', 0, 1024));
  const width = Number(header[1]);
  const height = Number(header[2]);
  const stride = (width + 7) >> 3;
  const bits = data.subarray(header[0].length);
  const pixels = new Uint8Array(width * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      pixels[y * width + x] = (bits[y * stride + (x >> 3)] >> (7 - (x & 7))) & 1;
    }
  }
  return { width, height, pixels };
}

// A decoded page's bits (rows of `stride` bytes, 1 for black) as one byte per
// pixel, 1 for black.
function blackOfBits(page) {
  const pixels = new Uint8Array(page.width * page.height);
  for (let y = 0; y < page.height; y++) {
    for (let x = 0; x < page.width; x++) {
      pixels[y * page.width + x] = (page.bits[y * page.stride + (x >> 3)] >> (7 - (x & 7))) & 1;
    }
  }
  return pixels;
}

// A PNG as netpbm's reader sees it: one byte per pixel, 1 for black; throws on
// any pixel that is neither black nor white.
function pngPixels(file) {
  const pnm = execFileSync('pngtopnm', [file]);
  const header = /^P([456])\s+(\d+)\s+(\d+)\s+(?:(\d+)\s)?/.exec(pnm.toString('latin1', 0, 64));
  const [kind, width, height] = [header[1], Number(header[2]), Number(header[3])];
  const samples = pnm.subarray(header[0].length);
  const pixels = new Uint8Array(width * height);
  if (kind === '4') {  // a bitmap: 1 is black, rows padded to bytes
    const stride = (width + 7) >> 3;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) pixels[y * width + x] = (samples[y * stride + (x >> 3)] >> (7 - (x & 7))) & 1;
    }
    return { width, height, pixels };
  }
  const channels = kind === '6' ? 3 : 1;
  for (let i = 0; i < pixels.length; i++) {
    const grey = samples[i * channels];
    for (let c = 1; c < channels; c++) {
      if (samples[i * channels + c] !== grey) throw new Error(`${file}: pixel ${i} is not grey`);
    }
    if (grey !== 0 && grey !== Number(header[4])) throw new Error(`${file}: pixel ${i} is ${grey}`);
    pixels[i] = grey === 0 ? 1 : 0;
  }
  return { width, height, pixels };
}

// What a PNG's header says: [width, height, bit depth, colour type].
function pngHeader(png) {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (!signature.every((byte, i) => png[i] === byte)) throw new Error('not a PNG');
  return [png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]];
}

// The cases of the verdict vocabulary that no decode can show, made from the
// sample: [name, bytes, the library's verdict].
function unshownFiles() {
  const data = fs.readFileSync(sample);
  const header = (width, height) => {
    const made = Buffer.from(data.subarray(0, 200));
    made.writeUInt16LE(width, 16);
    made.writeUInt16LE(height, 18);
    return made;
  };
  const version2 = Buffer.from(data);
  version2[20] = 2;
  return [
    ['cut-after-magic.vork', data.subarray(0, 4), 'truncated'],
    ['cut-in-header.vork', data.subarray(0, 10), 'truncated'],
    ['cut-before-end-of-header.vork', data.subarray(0, 23), 'truncated'],
    ['empty.vork', Buffer.alloc(0), 'empty'],
    ['no-rows.vork', header(13, 0), 'no-image'],
    ['no-columns.vork', header(0, 3), 'no-image'],
    ['version2.vork', version2, 'not-vork'],
    ['two-bytes.vork', data.subarray(0, 2), 'not-vork'],
    ['text.vork', Buffer.from('%PDF-1.4 not a page of ours, but long enough'), 'not-vork'],
  ];
}

// RGBA as the viewer draws it, one byte per pixel, 1 for black; throws on any
// pixel that is neither black nor white.
function blackOfRgba(rgba, width, height) {
  const pixels = new Uint8Array(width * height);
  for (let i = 0; i < width * height; i++) {
    const r = rgba[4 * i];
    const g = rgba[4 * i + 1];
    const b = rgba[4 * i + 2];
    const a = rgba[4 * i + 3];
    if (a !== 255 || r !== g || g !== b || (r !== 0 && r !== 255)) {
      throw new Error(`pixel ${i % width},${Math.floor(i / width)} is neither black nor white`);
    }
    pixels[i] = r === 0 ? 1 : 0;
  }
  return pixels;
}

// The first row where two pixel arrays differ, or -1.
function firstDifferentRow(a, b, width) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    if (a[i] !== b[i]) return Math.floor(i / width);
  }
  return a.length === b.length ? -1 : Math.floor(Math.min(a.length, b.length) / width);
}

// What `vork info --check` says of a file.
function check(vorkFile) {
  return spawnSync(tool, ['info', '--check', vorkFile], { encoding: 'utf8' }).stdout;
}

// The damaged and cut files every test shows: the sample's first 3000 bytes,
// then bytes that make an invalid mode; and the sample cut in half.
function writeDamagedFiles(folder) {
  const data = fs.readFileSync(sample);
  const damaged = path.join(folder, 'damaged.vork');
  fs.writeFileSync(damaged, Buffer.concat([data.subarray(0, 3000), Buffer.alloc(4000, 0xff)]));
  const intact = path.join(folder, 'damaged-intact-part.vork');
  fs.writeFileSync(intact, data.subarray(0, 3000));
  const truncated = path.join(folder, 'truncated.vork');
  fs.writeFileSync(truncated, data.subarray(0, data.length >> 1));
  const rowsIntact = Number(/(\d+) rows complete/.exec(check(intact))[1]);
  const failure = /check:\s+invalid, result 0, (.*?);/.exec(check(damaged))[1];
  return { damaged, intact, truncated, rowsIntact, failure };
}

module.exports = {
  tool, sample, site, workFolder, writePagePbm, encode, referencePixels, blackOfBits, blackOfRgba,
  pngPixels, pngHeader, firstDifferentRow, check, writeDamagedFiles, unshownFiles,
};
