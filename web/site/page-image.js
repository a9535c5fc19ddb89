// Pixels from a decoded page, which stays at one bit a pixel ({ width, height,
// stride, bits }: rows top first, 1 for black, as decodeVork gives them): RGBA
// rows for the screen, at full size or scaled down (each pixel the share of
// black in the area it covers, as grey), and the page as a 1-bit greyscale PNG.
// Used by the viewer's worker (importScripts) and by Node (require).
'use strict';

// Each byte of eight pixels as eight little-endian RGBA words (0xAABBGGRR).
let spreadTable = null;
function spread() {
  if (spreadTable === null) {
    spreadTable = new Uint32Array(256 * 8);
    for (let byte = 0; byte < 256; byte++) {
      for (let bit = 0; bit < 8; bit++) {
        spreadTable[byte * 8 + bit] = (byte >> (7 - bit)) & 1 ? 0xff000000 : 0xffffffff;
      }
    }
  }
  return spreadTable;
}

// Rows [first, first + count) of the page at full size into `rgba` (a
// Uint8ClampedArray of at least width x count x 4 bytes): `width` columns from
// column `left`, a multiple of 8 (the whole row by default).
function pageRowsRgba(page, first, count, rgba, left = 0, width = page.width - left) {
  const table = spread();
  const words = new Uint32Array(rgba.buffer, rgba.byteOffset, width * count);
  const fullBytes = width >> 3;
  const spare = width & 7;
  let out = 0;
  for (let y = first; y < first + count; y++) {
    const row = y * page.stride + (left >> 3);
    for (let i = 0; i < fullBytes; i++, out += 8) {
      const from = page.bits[row + i] * 8;
      for (let bit = 0; bit < 8; bit++) words[out + bit] = table[from + bit];
    }
    if (spare !== 0) {
      const from = page.bits[row + fullBytes] * 8;
      for (let bit = 0; bit < spare; bit++) words[out + bit] = table[from + bit];
      out += spare;
    }
  }
}

// The page scaled down to width x height (no larger than the page): which
// output column each page column falls in, and how many fall in each.
function scaling(page, width, height) {
  const column = new Uint32Array(page.width);
  const columns = new Uint32Array(width);
  for (let x = 0; x < page.width; x++) {
    column[x] = Math.floor((x * width) / page.width);
    columns[column[x]]++;
  }
  return { width, height, column, columns, black: new Uint32Array(width) };
}

// The first page row of output row `y`.
function firstPageRow(page, scale, y) {
  return Math.ceil((y * page.height) / scale.height);
}

// Rows [first, first + count) of the scaled page into `rgba`: grey from the
// share of black pixels each covers (rows of white bytes cost one test a byte).
function scaledRowsRgba(page, scale, first, count, rgba) {
  const words = new Uint32Array(rgba.buffer, rgba.byteOffset, scale.width * count);
  const { column, columns, black } = scale;
  const stride = page.stride;
  for (let y = first; y < first + count; y++) {
    black.fill(0);
    const top = firstPageRow(page, scale, y);
    const bottom = firstPageRow(page, scale, y + 1);
    for (let row = top; row < bottom; row++) {
      const start = row * stride;
      for (let i = 0; i < stride; i++) {
        let byte = page.bits[start + i];
        if (byte === 0) continue;
        for (let x = i * 8; byte !== 0; x++, byte = (byte << 1) & 0xff) {
          if (byte & 0x80) black[column[x]]++;
        }
      }
    }
    const rows = bottom - top;
    const out = (y - first) * scale.width;
    for (let x = 0; x < scale.width; x++) {
      const grey = 255 - Math.round((255 * black[x]) / (columns[x] * rows));
      words[out + x] = 0xff000000 | (grey << 16) | (grey << 8) | grey;
    }
  }
}

// ------------------------------------------------------------------ PNG

let crcTable = null;
function crc32(bytes, crc = 0xffffffff) {
  if (crcTable === null) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return crc;
}

function pngChunk(type, data) {
  const chunk = new Uint8Array(12 + data.length);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) chunk[4 + i] = type.charCodeAt(i);
  chunk.set(data, 8);
  view.setUint32(8 + data.length, (crc32(chunk.subarray(4, 8 + data.length)) ^ 0xffffffff) >>> 0);
  return chunk;
}

// The page as a PNG of one bit a pixel, greyscale (0 black, 1 white), rows
// unfiltered and compressed with the platform's zlib (CompressionStream, in
// browsers and in Node): a Promise of a Uint8Array.
async function encodePng(page) {
  const rowBytes = (page.width + 7) >> 3;
  const deflate = new CompressionStream('deflate');
  const writer = deflate.writable.getWriter();
  const written = (async () => {
    const rowsAtOnce = Math.max(1, Math.floor((1 << 20) / (rowBytes + 1)));
    for (let first = 0; first < page.height; first += rowsAtOnce) {
      const count = Math.min(rowsAtOnce, page.height - first);
      const rows = new Uint8Array(count * (rowBytes + 1));
      for (let y = 0; y < count; y++) {
        const from = (first + y) * page.stride;
        const to = y * (rowBytes + 1) + 1;  // after the row's filter byte, 0: none
        for (let i = 0; i < rowBytes; i++) rows[to + i] = ~page.bits[from + i];
      }
      await writer.write(rows);
    }
    await writer.close();
  })();
  const compressed = [];
  const reader = deflate.readable.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    compressed.push(value);
  }
  await written;

  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, page.width);
  view.setUint32(4, page.height);
  header.set([1, 0, 0, 0, 0], 8);  // bit depth 1, greyscale, deflate, adaptive filters, no interlace
  const parts = [Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a), pngChunk('IHDR', header),
    pngChunk('IDAT', joined(compressed)), pngChunk('IEND', new Uint8Array(0))];
  return joined(parts);
}

function joined(parts) {
  const whole = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  return whole;
}

if (typeof module === 'object' && module.exports) {
  module.exports = { pageRowsRgba, scaling, scaledRowsRgba, encodePng };
}
