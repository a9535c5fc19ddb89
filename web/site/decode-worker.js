// Everything that costs time for a page happens here, off the page's thread,
// so that no page freezes it however large: decoding, keeping the page (at one
// bit a pixel, or as its file when that is smaller), making the screen's pixels
// (in strips the page only puts on its canvas) and the PNG.
//
// Messages in: { call, op, page, ... } with op
//   'decode' (bytes: the file, transferred) -> { result } without the bits
//     (result.shown: the page has pixels to draw, kept here under its number);
//   'draw' (width, height: the size to draw at, no larger than the page; x, y,
//     w, h: the part of it to draw, all of it when scaled down, x a multiple of 8)
//     -> { strip: { first, count, width, rgba, bytes }, last } for each strip of
//     the part's rows, in order, first counted from its top (RGBA in the first
//     `bytes` of the buffer `rgba`); the page
//     answers each strip it put with { op: 'ack', draw: call, rgba } (the buffer,
//     transferred back) and may stop the draw with { op: 'cancel', draw: call };
//   'png' -> { png: an ArrayBuffer }; 'close' -> {} (the page is forgotten).
// Each answer carries the call's number, or { call, error }.
importScripts('vork-decoder.js', 'page-image.js');

const decoder = createVorkModule();

// Each open page is kept as the smaller of its file and its bits (a page of
// text codes to a third of its bits, or less): { coded } or { page }. The pages
// drawn last stay decoded, so that drawing them again decodes nothing.
const kept = new Map();  // page number -> { coded: Uint8Array } or { page: { width, height, stride, bits } }
const kRecentPages = 3;
let recent = [];  // [{ number, page }], the last used first

function remember(number, page) {
  recent = [{ number, page }, ...recent.filter((entry) => entry.number !== number)].slice(0, kRecentPages);
}

async function pageOf(number) {
  const held = kept.get(number);
  if (!held) throw new Error(`no page ${number}`);
  if (held.page) return held.page;
  const known = recent.find((entry) => entry.number === number);
  if (known) {
    remember(number, known.page);
    return known.page;
  }
  const result = decodeVork(await decoder, held.coded);
  if (!result.bits) throw new Error(`page ${number} no longer decodes: ${result.message}`);
  const page = { width: result.width, height: result.height, stride: result.stride, bits: result.bits };
  remember(number, page);
  return page;
}

// The screen's pixels go to the page in strips of at most this many bytes of
// RGBA, each a message of its own: the page puts one strip at a time, a few
// milliseconds of its thread, so timers and input run between strips however
// large the page.
const kStripBytes = 1 << 20;

function stripRows(width) {
  return Math.max(1, Math.floor(kStripBytes / (width * 4)));
}

// Strips posted and not yet put by the page: the worker waits beyond this, so
// the strips in flight stay a few megabytes however large the page.
const kStripsAhead = 4;
const draws = new Map();  // call number -> { unacknowledged, resume, cancelled }

// The strips' buffers, kStripBytes each, go to the page and come back with its
// answer: every draw reuses them, so drawing leaves no garbage behind.
const spareStrips = [];
function stripBuffer() {
  return spareStrips.pop() || new ArrayBuffer(kStripBytes);
}

// The page at width x height (its own size, or smaller: scaled), or the part
// `region` of it, as strips posted to the page, the last one marked; a draw the
// page cancels ends with { cancelled: true } instead.
async function draw(call, page, width, height, region) {
  const state = { unacknowledged: 0, resume: null, cancelled: false };
  draws.set(call, state);
  try {
    const full = width === page.width && height === page.height;
    const scale = full ? null : scaling(page, width, height);
    const rows = stripRows(region.w);
    for (let first = 0; first < region.h; first += rows) {
      if (state.unacknowledged >= kStripsAhead) await new Promise((resolve) => { state.resume = resolve; });
      if (state.cancelled) {
        self.postMessage({ call, cancelled: true });
        return;
      }
      const count = Math.min(rows, region.h - first);
      const rgba = new Uint8ClampedArray(stripBuffer(), 0, region.w * count * 4);
      if (full) pageRowsRgba(page, region.y + first, count, rgba, region.x, region.w);
      else scaledRowsRgba(page, scale, first, count, rgba);
      const last = first + count >= region.h;
      state.unacknowledged++;
      self.postMessage({ call, strip: { first, count, width: region.w, rgba: rgba.buffer, bytes: rgba.length }, last },
        [rgba.buffer]);
    }
  } finally {
    draws.delete(call);
  }
}

// The page put a strip of draw `call` and gave its buffer back ('ack'), or
// wants no more of the draw ('cancel').
function steer(op, call, buffer) {
  if (buffer && buffer.byteLength === kStripBytes && spareStrips.length <= kStripsAhead) spareStrips.push(buffer);
  const state = draws.get(call);
  if (!state) return;
  if (op === 'ack') state.unacknowledged--;
  else state.cancelled = true;
  if (state.resume) {
    const resume = state.resume;
    state.resume = null;
    resume();
  }
}

self.onmessage = async (event) => {
  const { call, op, page: number } = event.data;
  if (op === 'ack' || op === 'cancel') {
    steer(op, event.data.draw, event.data.rgba);
    return;
  }
  try {
    switch (op) {
      case 'decode': {
        const vorkModule = await decoder;
        const started = performance.now();
        const coded = new Uint8Array(event.data.bytes);
        const result = decodeVork(vorkModule, coded);
        result.totalMs = performance.now() - started;  // with the copies in and out
        if (result.bits) {
          const page = { width: result.width, height: result.height, stride: result.stride, bits: result.bits };
          kept.set(number, coded.length < page.bits.length ? { coded } : { page });
          remember(number, page);
        }
        result.shown = result.bits !== null;  // the page stays here; the answer says there is one
        result.bits = null;
        self.postMessage({ call, result });
        break;
      }
      case 'draw': {
        const { width, height, x, y, w, h } = event.data;
        const page = await pageOf(number);
        const inside = x % 8 === 0 && x + w <= width && y + h <= height && w > 0 && h > 0;
        const scaled = width !== page.width || height !== page.height;
        if (!inside || (scaled && (x !== 0 || y !== 0 || w !== width || h !== height))) {
          throw new Error(`no such part to draw: ${x}, ${y}, ${w} x ${h} of ${width} x ${height}`);
        }
        await draw(call, page, width, height, { x, y, w, h });
        break;
      }
      case 'png': {
        const png = await encodePng(await pageOf(number));
        self.postMessage({ call, png: png.buffer }, [png.buffer]);
        break;
      }
      case 'close':
        kept.delete(number);
        recent = recent.filter((entry) => entry.number !== number);
        self.postMessage({ call });
        break;
      default:
        throw new Error(`unknown request ${op}`);
    }
  } catch (error) {
    self.postMessage({ call, error: String((error && error.message) || error) });
  }
};
