// The page: takes files from the input or a drop, hands each to the worker, and shows what the
// filter made of it. Nothing leaves the browser: files are read, converted and offered for
// download on this computer.
'use strict';

// A worker from a Blob URL: a page opened from disk may not start one from a file.
const worker = new Worker(URL.createObjectURL(
    new Blob([XPM_WORKER_SOURCE], {type: 'text/javascript'})));
// Magnified view: the picture drawn this many pixels high at most, at 2 to 16 times.
const MAGNIFIED_PIXELS = 160;
const MAGNIFY_MIN = 2;
const MAGNIFY_MAX = 16;

const entries = new Map();  // id -> {element, result}
const zipRequests = new Map();
let nextId = 1;

const input = document.getElementById('files');
const drop = document.getElementById('drop');
const list = document.getElementById('entries');
const status = document.getElementById('status');
const zipButton = document.getElementById('zip');
const zipLink = document.getElementById('zip-link');

function element(tag, properties = {}, children = []) {
  const node = Object.assign(document.createElement(tag), properties);
  for (const child of children) node.append(child);
  return node;
}

function pending() {
  return [...entries.values()].filter((entry) => !entry.result).length;
}

function showStatus() {
  const waiting = pending();
  const done = entries.size - waiting;
  status.textContent = waiting > 0 ? `Working: ${done} of ${entries.size} files done.`
                                   : `${done} file${done === 1 ? '' : 's'} done.`;
  zipButton.disabled = waiting > 0 || ![...entries.values()].some((e) => e.result.output);
}

function addFile(file) {
  const id = nextId++;
  const progress = element('progress', {max: 1, value: 0});
  progress.setAttribute('aria-label', `Progress of ${file.name}`);
  const item = element('li', {className: 'entry'}, [element('h2', {textContent: file.name}), progress]);
  item.dataset.state = 'working';
  item.dataset.name = file.name;
  list.append(item);
  entries.set(id, {element: item, progress, name: file.name, result: null});
  showStatus();
  // The worker reads the file when its turn comes, so that one file at a time is in memory.
  worker.postMessage({kind: 'file', id, file});
}

function addFiles(files) {
  zipLink.hidden = true;
  for (const file of files) addFile(file);
}

function fact(term, value) {
  return [element('dt', {textContent: term}), element('dd', {textContent: value})];
}

function factsList({kind, compressed, facts}) {
  const colors = facts.paletteSize === undefined ?
      `${facts.colors}` :
      `${facts.colors} (palette of ${facts.paletteSize})`;
  const list = element('dl', {className: 'facts'}, [
    ...fact('Read as',
        (kind === 'PNG' ? 'PNG, made into XPM' : 'XPM') + (compressed ? ' (gzip)' : '')),
    ...fact('Width', `${facts.width}`),
    ...fact('Height', `${facts.height}`),
    ...fact('Depth', `${facts.bitsPerPixel} bits per pixel`),
    ...fact('Colours', colors),
  ]);
  Object.assign(list.dataset, {
    width: facts.width,
    height: facts.height,
    bitsPerPixel: facts.bitsPerPixel,
    colors: facts.colors,
  });
  if (facts.paletteSize !== undefined) list.dataset.paletteSize = facts.paletteSize;
  return list;
}

function canvasOf(bitmap, scale, label) {
  const canvas = element('canvas', {width: bitmap.width, height: bitmap.height});
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  canvas.style.width = `${bitmap.width * scale}px`;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', label);
  return canvas;
}

function pictures(bitmap, name) {
  const figures = [element('figure', {}, [
    canvasOf(bitmap, 1, `${name} at its own size`),
    element('figcaption', {textContent: '1x'}),
  ])];
  const scale = Math.min(MAGNIFY_MAX,
      Math.floor(MAGNIFIED_PIXELS / Math.max(bitmap.width, bitmap.height)));
  if (scale >= MAGNIFY_MIN) {
    figures.push(element('figure', {}, [
      canvasOf(bitmap, scale, `${name} magnified ${scale} times`),
      element('figcaption', {textContent: `${scale}x`}),
    ]));
  }
  bitmap.close();
  return element('div', {className: 'pictures'}, figures);
}

function lines(className, texts) {
  return element('ul', {className}, texts.map((text) => element('li', {textContent: text})));
}

function showResult(id, result) {
  const entry = entries.get(id);
  entry.result = result;
  const item = entry.element;
  entry.progress.remove();
  item.dataset.milliseconds = Math.round(result.milliseconds);
  item.dataset.memoryBytes = result.memoryBytes;
  if (result.error) {
    item.dataset.state = 'refused';
    item.append(element('p', {className: 'error', textContent: `Refused: ${result.error}`}));
    showStatus();
    return;
  }
  item.dataset.state = 'done';
  item.append(factsList(result), pictures(result.picture, entry.name));
  // An XPM's check; a PNG's conversion warnings (its XPM is the filter's own writing).
  if (result.kind !== 'PNG') {
    item.append(element('h3', {textContent: 'Check'}), lines('findings', result.facts.findings));
  } else if (result.warnings.length > 0) {
    item.append(element('h3', {textContent: 'Warning'}), lines('warning', result.warnings));
  }
  const link = element('a', {
    className: 'download',
    href: URL.createObjectURL(result.output.blob),
    download: result.output.name,
    textContent: `Download ${result.output.name}`,
  });
  item.append(element('p', {}, [link, ` (converted in ${Math.round(result.milliseconds)} ms)`]));
  showStatus();
}

worker.onmessage = (event) => {
  const message = event.data;
  if (message.kind === 'progress') {
    const entry = entries.get(message.id);
    if (entry && !entry.result) entry.progress.value = message.done / message.total;
  } else if (message.kind === 'done') {
    showResult(message.id, message.result);
  } else if (message.kind === 'zip') {
    zipRequests.get(message.id)(message.blob);
    zipRequests.delete(message.id);
  }
};

// The conversions as one zip; a name that comes twice gets a number.
function zipFiles() {
  const taken = new Set();
  const files = [];
  for (const {result} of entries.values()) {
    if (!result || !result.output) continue;
    let name = result.output.name;
    for (let n = 2; taken.has(name); ++n) name = result.output.name.replace(/(\.[^.]*)?$/, `-${n}$1`);
    taken.add(name);
    files.push({name, blob: result.output.blob});
  }
  return files;
}

zipButton.addEventListener('click', () => {
  const id = nextId++;
  zipButton.disabled = true;
  zipRequests.set(id, (blob) => {
    if (zipLink.href) URL.revokeObjectURL(zipLink.href);
    Object.assign(zipLink, {
      href: URL.createObjectURL(blob),
      download: 'xpmfilter-conversions.zip',
      textContent: 'xpmfilter-conversions.zip',
      hidden: false,
    });
    zipButton.disabled = false;
    zipLink.click();
    zipLink.focus();
  });
  worker.postMessage({kind: 'zip', id, files: zipFiles()});
});

input.addEventListener('change', () => {
  addFiles(input.files);
  input.value = '';
});
// A file dropped beside the drop zone is not opened in place of the page.
for (const type of ['dragover', 'drop']) {
  window.addEventListener(type, (event) => event.preventDefault());
}
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  addFiles(event.dataTransfer.files);
});
