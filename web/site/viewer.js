// The page: files from the button or dropped anywhere, each decoded by the
// worker, which keeps the page (at one bit a pixel, or as its file). A page
// near the window is drawn at the size it is shown (at 1:1, the part in view):
// the worker makes the pixels and sends them in strips of a megabyte, which
// this thread only puts on the canvas, one strip a task; once far from the
// window the canvas lets its pixels go. So no page freezes this thread, and
// memory follows what is on screen, not what is open. Each page shows its size,
// the library's verdict, a notice for a damaged file, a PNG download and a
// close button. Nothing is sent anywhere.
'use strict';

const pagesView = document.getElementById('pages');
const dropHint = document.getElementById('drop-hint');
const worker = new Worker('decode-worker.js');
const calls = new Map();  // call number -> { resolve, strip }
let nextCall = 1;

worker.onmessage = (event) => {
  const { call, strip, last } = event.data;
  const waiting = calls.get(call);
  if (!waiting) return;
  if (strip) {
    waiting.strip(strip);
    // The buffer goes back to the worker for the next strip.
    worker.postMessage({ op: 'ack', draw: call, rgba: strip.rgba }, [strip.rgba]);
    if (!last) return;
  }
  calls.delete(call);
  waiting.resolve(event.data);
};

// A worker that fails to start (its script missing, say) answers nothing: every
// call waiting for it, and every later one, is told so instead of waiting for ever.
let workerFailure = null;
worker.onerror = (event) => {
  event.preventDefault();
  workerFailure = event.message || 'the decoder could not start';
  for (const { resolve } of calls.values()) resolve({ error: workerFailure });
  calls.clear();
};

// One request to the worker; `strip` takes each strip of a draw as it comes.
function ask(op, page, fields = {}, transfer = [], strip = null, started = null) {
  if (workerFailure) return Promise.resolve({ error: workerFailure });
  const call = nextCall++;
  if (started) started(call);
  return new Promise((resolve) => {
    calls.set(call, { resolve, strip });
    worker.postMessage({ call, op, page, ...fields }, transfer);
  });
}

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

function button(className, text, action) {
  const made = element('button', className, text);
  made.type = 'button';
  made.addEventListener('click', action);
  return made;
}

function noticeFor(result) {
  if (result.verdict === 'complete') return null;
  if (result.shown) {
    return `This file is damaged: ${result.message}. The page is shown as far as it decodes; ` +
      'the rest is left white.';
  }
  return `This file cannot be shown: ${result.message}.`;
}

function pngName(name) {
  return name.replace(/\.vork$/i, '') + '.png';
}

// ------------------------------------------------------------------ drawing

const views = new Map();  // section -> { number, section, name, width, height, frame, canvas, ... }
let nextPage = 1;
let drawing = false;      // one draw at a time: the worker makes the nearest page first

// Pages within a tenth of a window of the window are drawn; the rest let go.
const observer = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const view = views.get(entry.target.closest('section.page'));
    if (!view) continue;
    view.near = entry.isIntersecting;
    if (!view.near) release(view);
  }
  schedule();
}, { rootMargin: '10% 0px' });

// The size to draw a page at: as many pixels as the screen shows of it, never
// more than the page has.
function drawSize(view) {
  const shown = view.frame.getBoundingClientRect().width * (window.devicePixelRatio || 1);
  if (shown >= view.width || shown === 0) return { width: view.width, height: view.height };
  const scale = shown / view.width;
  return { width: Math.max(1, Math.round(view.width * scale)), height: Math.max(1, Math.round(view.height * scale)) };
}

// Page pixels drawn around what is seen when a page is drawn at its own size.
const kMargin = 256;

// What to draw of a page: { width, height } (the size to draw at) and the part
// x, y, w, h of it. Scaled down, the whole page; at its own size (1:1, or a
// small page), what the sheet shows of it within the window's reach and a
// margin around, so that a large page costs a window's pixels, not its own.
// `seen` is the part that must be drawn for the plan to stand; null when none.
function drawPlan(view) {
  const size = drawSize(view);
  if (size.width !== view.width) {
    const whole = { ...size, x: 0, y: 0, w: size.width, h: size.height };
    return { plan: whole, seen: whole };
  }
  const frame = view.frame.getBoundingClientRect();
  if (frame.width === 0) return null;
  const sheet = view.sheet.getBoundingClientRect();
  const reach = window.innerHeight * 0.1;  // as the observer's margin
  const pixels = view.width / frame.width;   // page pixels a CSS pixel
  const span = (from, to, start, length) => [
    Math.max(0, Math.floor((from - start) * pixels)), Math.min(length, Math.ceil((to - start) * pixels))];
  const [left, right] = span(Math.max(sheet.left, 0), Math.min(sheet.right, window.innerWidth), frame.left, view.width);
  const [top, bottom] = span(Math.max(sheet.top, -reach), Math.min(sheet.bottom, window.innerHeight + reach),
    frame.top, view.height);
  if (right <= left || bottom <= top) return null;
  const x = Math.max(0, left - kMargin) & ~7;  // whole bytes of the page's rows
  const y = Math.max(0, top - kMargin);
  const plan = { ...size, x, y, w: Math.min(view.width, right + kMargin) - x, h: Math.min(view.height, bottom + kMargin) - y };
  return { plan, seen: { x: left, y: top, w: right - left, h: bottom - top } };
}

// A drawing stands when it is at the size asked for and holds all that is seen.
function stands(drawn, { plan, seen }) {
  return Boolean(drawn) && drawn.width === plan.width && drawn.height === plan.height &&
    drawn.x <= seen.x && drawn.y <= seen.y && drawn.x + drawn.w >= seen.x + seen.w &&
    drawn.y + drawn.h >= seen.y + seen.h;
}

// The canvas lets its pixels go (a canvas of no size holds none); a draw on its
// way is stopped.
function release(view) {
  if (view.drawing) {
    worker.postMessage({ op: 'cancel', draw: view.drawing.call });
    view.drawing = null;
  }
  if (view.drawn || view.canvas?.width) {
    view.canvas.width = 0;
    view.canvas.height = 0;
    view.drawn = null;
  }
  for (const name of ['drawing', 'drawnWidth', 'drawnHeight', 'drawnPart']) delete view.section.dataset[name];
}

function schedule() {
  let next = null;
  for (const view of views.values()) {
    if (!view.near || view.failed) continue;
    const wanted = drawPlan(view);
    if (wanted === null) {
      release(view);
      continue;
    }
    const current = stands(view.drawn, wanted);
    view.section.dataset.drawing = current ? 'done' : 'pending';
    if (!current && next === null) next = { view, plan: wanted.plan };
  }
  if (next && !drawing) draw(next.view, next.plan);
}

// Draws a page's part as `plan` says, strip by strip as the worker sends them:
// each put is one task of this thread, of at most a strip's rows. The canvas
// covers that part of the page's frame.
async function draw(view, plan) {
  drawing = true;
  const job = { call: 0 };
  view.drawing = job;
  view.drawn = null;
  view.canvas.width = plan.w;
  view.canvas.height = plan.h;
  const percent = (part, whole) => `${(100 * part) / whole}%`;
  Object.assign(view.canvas.style, {
    left: percent(plan.x, plan.width), top: percent(plan.y, plan.height),
    width: percent(plan.w, plan.width), height: percent(plan.h, plan.height),
  });
  // With alpha, so that rows not yet put show the frame's white, not black.
  const context = view.canvas.getContext('2d');
  const reply = await ask('draw', view.number, plan, [], (strip) => {
    if (view.drawing !== job) return;  // let go meanwhile
    const rows = new ImageData(new Uint8ClampedArray(strip.rgba, 0, strip.bytes), strip.width, strip.count);
    context.putImageData(rows, 0, strip.first);
  }, (call) => { job.call = call; });
  drawing = false;
  if (view.drawing === job) {
    view.drawing = null;
    if (reply.error) {
      view.failed = true;
      view.section.dataset.drawing = 'failed';
      view.frame.after(element('p', 'notice refused', `The page cannot be drawn: ${reply.error}.`));
    } else {
      view.drawn = plan;
      view.section.dataset.drawnWidth = plan.width;
      view.section.dataset.drawnHeight = plan.height;
      view.section.dataset.drawnPart = [plan.x, plan.y, plan.w, plan.h].join(' ');
    }
  }
  schedule();
}

let layoutPending = false;
function scheduleAfterLayout() {
  if (layoutPending) return;
  layoutPending = true;
  requestAnimationFrame(() => {
    layoutPending = false;
    schedule();
  });
}
window.addEventListener('resize', scheduleAfterLayout);
// Scrolling the window or a sheet brings other parts of a page at 1:1 into view.
document.addEventListener('scroll', scheduleAfterLayout, { capture: true, passive: true });

// ------------------------------------------------------------------ pages

function closeView(view) {
  view.closed = true;
  if (view.frame) observer.unobserve(view.frame);
  release(view);
  views.delete(view.section);
  if (view.decoded) ask('close', view.number);
  view.section.remove();
  dropHint.hidden = pagesView.querySelector('section.page') !== null;
  scheduleAfterLayout();
}

function showResult(view, reply) {
  const { section } = view;
  const result = reply.error
    ? { verdict: 'unreadable', message: `the decoder failed (${reply.error})`, width: 0, height: 0, shown: false }
    : reply.result;
  section.dataset.verdict = result.verdict;
  section.dataset.width = result.width;
  section.dataset.height = result.height;
  if (result.decodeMs !== undefined) {
    section.dataset.decodeMs = result.decodeMs.toFixed(1);
    section.dataset.totalMs = result.totalMs.toFixed(1);
  }
  section.querySelector('.facts').replaceChildren(
    `${result.width} × ${result.height} pixels · `, element('span', 'verdict', result.verdict));

  const notice = noticeFor(result);
  if (notice) {
    const box = element('p', 'notice', notice);
    if (!result.shown) box.classList.add('refused');
    box.setAttribute('role', 'alert');
    section.querySelector('.facts').after(box);
  }
  if (!result.shown) return;

  view.decoded = true;
  view.width = result.width;
  view.height = result.height;
  view.frame = element('div', 'frame');
  view.frame.style.aspectRatio = `${result.width} / ${result.height}`;
  view.frame.style.setProperty('--page-width', `${result.width}px`);
  view.frame.style.setProperty('--ratio', String(result.width / result.height));
  view.canvas = element('canvas');
  view.canvas.width = 0;  // no pixels until drawn
  view.canvas.height = 0;
  view.canvas.setAttribute('aria-label', `${view.name}, ${result.width} by ${result.height} pixels`);
  view.frame.append(view.canvas);
  const sheet = element('div', 'sheet');
  sheet.append(view.frame);
  view.sheet = sheet;

  const save = button('save', 'Save as PNG', async () => {
    const made = await ask('png', view.number);
    if (!made.png) return;
    const link = element('a');
    link.href = URL.createObjectURL(new Blob([made.png], { type: 'image/png' }));
    link.download = pngName(view.name);
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  });
  section.querySelector('.actions').prepend(save);
  section.append(sheet);
  observer.observe(view.frame);
}

async function openFiles(files) {
  dropHint.hidden = true;
  // Sections in the order given, filled in as each decode ends.
  const opened = Array.from(files, (file) => {
    const section = element('section', 'page');
    section.dataset.name = file.name;
    const view = { number: nextPage++, section, name: file.name };
    const actions = element('div', 'actions');
    actions.append(button('close', 'Close', () => closeView(view)));
    section.append(element('h2', null, file.name), element('p', 'facts', 'decoding…'), actions);
    pagesView.append(section);
    views.set(section, view);
    return { file, view };
  });
  await Promise.all(opened.map(async ({ file, view }) => {
    let reply;
    try {
      const bytes = await file.arrayBuffer();
      reply = await ask('decode', view.number, { bytes }, [bytes]);
    } catch (error) {
      reply = { error: `cannot read the file: ${error.message}` };
    }
    if (view.closed) {
      if (reply.result && reply.result.shown) ask('close', view.number);
      return;
    }
    showResult(view, reply);
  }));
}

document.getElementById('files').addEventListener('change', (event) => {
  openFiles(event.target.files);
  event.target.value = '';
});
document.getElementById('close-all').addEventListener('click', () => {
  for (const view of [...views.values()]) closeView(view);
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

// Zoom: each page as wide as the window, each page whole in the window, or a
// pixel of the page to a pixel of the screen (CSS pixels).
const kZooms = { fit: 'fit-width', 'fit-page': 'fit-page', actual: 'actual' };
function setZoom(chosen) {
  for (const [id, zoom] of Object.entries(kZooms)) {
    document.body.classList.toggle(`zoom-${zoom}`, id === chosen);
    document.getElementById(id).setAttribute('aria-pressed', String(id === chosen));
  }
  schedule();  // at once: every page's state says what it waits for
}
for (const id of Object.keys(kZooms)) document.getElementById(id).addEventListener('click', () => setZoom(id));
setZoom('fit');
