// Appended to the Emscripten module (--extern-post-js): the one way JavaScript
// decodes a VORK file. The file's bytes go in as a Uint8Array; out come the page's
// RGBA pixels (top row first, ready for an ImageData) with the library's verdict.
// Used by the viewer's worker (importScripts) and by Node (require).

// The fields of the decoder's result record, 32 bits each, in their order there.
const kVorkResultFields = ['width', 'height', 'verdict', 'toolkitResult', 'rowsDecoded',
  'rowsIntact', 'failedRow', 'bottomUp', 'rgba', 'message', 'decodeMicros'];
const kVorkVerdicts = ['complete', 'data-ended', 'invalid', 'refused'];

// decodeVork(module, bytes) -> { width, height, verdict, message, rgba, ... }
// verdict: 'complete'; 'data-ended' (the rows the data holds, the rest blank);
// 'invalid' (the rows before the damage, the rest blank); 'refused' (no pixels).
function decodeVork(vorkModule, bytes) {
  if (!(bytes instanceof Uint8Array)) {
    throw new TypeError('decodeVork takes the file as a Uint8Array');
  }
  const refused = (message) => ({
    width: 0, height: 0, verdict: 'refused', toolkitResult: 0, rowsDecoded: 0, rowsIntact: 0,
    failedRow: -1, bottomUp: false, rgba: null, message,
  });
  const input = vorkModule._malloc(Math.max(bytes.length, 1)) >>> 0;
  if (input === 0) return refused('not enough memory to read the file');
  vorkModule.HEAPU8.set(bytes, input);
  const record = vorkModule._vork_decode(input, bytes.length) >>> 0;
  vorkModule._free(input);
  if (record === 0) return refused('not enough memory to decode the file');
  const words = record >>> 2;
  const field = (name) => vorkModule.HEAPU32[words + kVorkResultFields.indexOf(name)];
  const width = field('width');
  const height = field('height');
  const pixels = field('rgba');
  const result = {
    width,
    height,
    verdict: kVorkVerdicts[field('verdict')],
    toolkitResult: field('toolkitResult') | 0,
    rowsDecoded: field('rowsDecoded'),
    rowsIntact: field('rowsIntact'),
    failedRow: field('failedRow') | 0,
    bottomUp: field('bottomUp') !== 0,
    // A copy: the module's heap is reused by the next decode.
    rgba: pixels !== 0 ? vorkModule.HEAPU8.slice(pixels, pixels + width * height * 4) : null,
    message: vorkModule.UTF8ToString(field('message')),
    decodeMs: field('decodeMicros') / 1000,  // the library's decode, without the RGBA
  };
  vorkModule._vork_release(record);
  return result;
}

if (typeof module === 'object' && module.exports) {
  module.exports = { createVorkModule, decodeVork };
}
