// Appended to the Emscripten module (--extern-post-js): the one way JavaScript
// decodes a VORK file. The file's bytes go in as a Uint8Array; out comes the
// page at one bit a pixel with the library's verdict. Used by the viewer's
// worker (importScripts) and by Node (require).

// The fields of the decoder's result record, 32 bits each, in their order there.
const kVorkResultFields = ['width', 'height', 'verdict', 'toolkitResult', 'rowsDecoded',
  'rowsIntact', 'failedRow', 'bottomUp', 'bits', 'stride', 'message', 'decodeMicros'];

// decodeVork(module, bytes) -> { width, height, verdict, message, bits, stride, ... }
// verdict: the library's name for the file's state: 'complete', 'truncated',
// 'invalid', 'not-vork', 'empty', 'no-image', 'unreadable', 'no-memory',
// 'over-memory-limit'. bits: the page's rows, top row first, stride bytes each,
// 1 for black (pixel x of a row is bit 7 - x % 8 of byte x / 8); a damaged page
// (truncated or invalid) holds the rows decoded from its data, white beyond
// them. null when there is nothing to show.
function decodeVork(vorkModule, bytes) {
  if (!(bytes instanceof Uint8Array)) {
    throw new TypeError('decodeVork takes the file as a Uint8Array');
  }
  const failed = (message) => ({
    width: 0, height: 0, verdict: 'no-memory', toolkitResult: -1, rowsDecoded: 0, rowsIntact: 0,
    failedRow: -1, bottomUp: false, bits: null, stride: 0, message,
  });
  const input = vorkModule._malloc(Math.max(bytes.length, 1)) >>> 0;
  if (input === 0) return failed('not enough memory to read the file');
  vorkModule.HEAPU8.set(bytes, input);
  const record = vorkModule._vork_decode(input, bytes.length) >>> 0;
  vorkModule._free(input);
  if (record === 0) return failed('not enough memory to decode the file');
  const words = record >>> 2;
  const field = (name) => vorkModule.HEAPU32[words + kVorkResultFields.indexOf(name)];
  const height = field('height');
  const bits = field('bits');
  const stride = field('stride');
  const result = {
    width: field('width'),
    height,
    verdict: vorkModule.UTF8ToString(field('verdict')),
    toolkitResult: field('toolkitResult') | 0,
    rowsDecoded: field('rowsDecoded'),
    rowsIntact: field('rowsIntact'),
    failedRow: field('failedRow') | 0,
    bottomUp: field('bottomUp') !== 0,
    // A copy: the module's heap is reused by the next decode.
    bits: bits !== 0 ? vorkModule.HEAPU8.slice(bits, bits + stride * height) : null,
    stride: bits !== 0 ? stride : 0,
    message: vorkModule.UTF8ToString(field('message')),
    decodeMs: field('decodeMicros') / 1000,  // the library's decode alone
  };
  vorkModule._vork_release(record);
  return result;
}

if (typeof module === 'object' && module.exports) {
  module.exports = { createVorkModule, decodeVork };
}
