// The page: files from the button or dropped anywhere, each decoded by the
// worker and drawn on a canvas of its own, with its size, the verdict, a notice
// for a damaged file and a PNG download. Nothing is sent anywhere.
'use strict';

const pagesView = document.getElementById('pages');
const worker = new Worker('decode-worker.js');
const waiting = new Map();  // request id -> resolve
let nextId = 1;

worker.onmessage = (event) => {
  const { id } = event.data;
  const resolve = waiting.get(id);
  waiting.delete(id);
  if (resolve) resolve(event.data);
};

// A worker that fails to start (its script missing, say) answers nothing: every
// page waiting for it, and every later one, is told so instead of staying
// "decoding" for ever.
let workerFailure = null;
worker.onerror = (event) => {
  event.preventDefault();
  workerFailure = event.message || 'the decoder could not start';
  for (const resolve of waiting.values()) resolve({ error: workerFailure });
  waiting.clear();
};

function decodeInWorker(bytes) {
  if (workerFailure) return Promise.resolve({ error: workerFailure });
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    worker.postMessage({ id, bytes }, [bytes]);
  });
}

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

const kVerdictLabels = {
  complete: 'complete',
  'data-ended': 'damaged: the data ends early',
  invalid: 'damaged: invalid coded data',
  refused: 'not shown',
};

function noticeFor(result) {
  switch (result.verdict) {
    case 'data-ended':
    case 'invalid':
      return `This file is damaged: ${result.message}. The page is shown as far as it decodes; ` +
        'the rest is left white.';
    case 'refused':
      return `This file cannot be shown: ${result.message}.`;
    default:
      return null;
  }
}

function pngName(name) {
  return name.replace(/\.vork$/i, '') + '.png';
}

function showResult(section, name, reply) {
  const result = reply.error
    ? { verdict: 'refused', message: `the decoder failed (${reply.error})`, width: 0, height: 0 }
    : reply.result;
  section.dataset.verdict = result.verdict;
  section.dataset.width = result.width;
  section.dataset.height = result.height;
  if (result.decodeMs !== undefined) {
    section.dataset.decodeMs = result.decodeMs.toFixed(1);
    section.dataset.totalMs = result.totalMs.toFixed(1);
  }
  section.querySelector('.facts').replaceChildren(
    `${result.width} × ${result.height} pixels · `,
    element('span', 'verdict', kVerdictLabels[result.verdict] || result.verdict));

  const notice = noticeFor(result);
  if (notice) {
    const box = element('p', 'notice', notice);
    if (result.verdict === 'refused') box.classList.add('refused');
    box.setAttribute('role', 'alert');
    section.querySelector('.facts').after(box);
  }
  if (!result.rgba) return;

  const canvas = element('canvas');
  canvas.width = result.width;
  canvas.height = result.height;
  canvas.setAttribute('aria-label', `${name}, ${result.width} by ${result.height} pixels`);
  const pixels = new ImageData(new Uint8ClampedArray(result.rgba.buffer), result.width, result.height);
  canvas.getContext('2d').putImageData(pixels, 0, 0);

  const save = element('button', 'save', 'Save as PNG');
  save.type = 'button';
  save.addEventListener('click', () => {
    canvas.toBlob((blob) => {
      const link = element('a');
      link.href = URL.createObjectURL(blob);
      link.download = pngName(name);
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    }, 'image/png');
  });
  const sheet = element('div', 'sheet');
  sheet.append(canvas);
  section.append(save, sheet);
}

async function openFiles(files) {
  document.getElementById('drop-hint')?.remove();
  // Sections in the order given, filled in as each decode ends.
  const jobs = Array.from(files, (file) => {
    const section = element('section', 'page');
    section.dataset.name = file.name;
    section.append(element('h2', null, file.name), element('p', 'facts', 'decoding…'));
    pagesView.append(section);
    return { file, section };
  });
  await Promise.all(jobs.map(async ({ file, section }) => {
    let reply;
    try {
      reply = await decodeInWorker(await file.arrayBuffer());
    } catch (error) {
      reply = { error: `cannot read the file: ${error.message}` };
    }
    showResult(section, file.name, reply);
  }));
}

document.getElementById('files').addEventListener('change', (event) => {
  openFiles(event.target.files);
  event.target.value = '';
});

// Dropping anywhere on the page opens the files here, never as a navigation.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) document.body.classList.remove('dragging');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  if (event.dataTransfer.files.length > 0) openFiles(event.dataTransfer.files);
});

function setZoom(fit) {
  document.body.classList.toggle('fit', fit);
  document.getElementById('fit').setAttribute('aria-pressed', String(fit));
  document.getElementById('actual').setAttribute('aria-pressed', String(!fit));
}
document.getElementById('fit').addEventListener('click', () => setZoom(true));
document.getElementById('actual').addEventListener('click', () => setZoom(false));
setZoom(true);
