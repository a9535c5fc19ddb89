// Decodes off the page's thread, so that a large page never freezes it. One
// message in (the file's bytes, transferred), one out (the pixels, transferred).
importScripts('vork-decoder.js');

const decoder = createVorkModule();

self.onmessage = async (event) => {
  const { id, bytes } = event.data;
  try {
    const vorkModule = await decoder;
    const started = performance.now();
    const result = decodeVork(vorkModule, new Uint8Array(bytes));
    result.totalMs = performance.now() - started;  // with the copies in and out and the RGBA
    self.postMessage({ id, result }, result.rgba ? [result.rgba.buffer] : []);
  } catch (error) {
    self.postMessage({ id, error: String((error && error.message) || error) });
  }
};
