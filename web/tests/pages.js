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
  tool, sample, site, workFolder, writePagePbm, encode, referencePixels, blackOfRgba,
  firstDifferentRow, check, writeDamagedFiles,
};
