// The page: takes files from the input or a drop anywhere on it, hands them one at a time to the
// converter (a worker running the filter in WebAssembly), and shows what the filter made of each.
// Nothing leaves the browser: files are read, converted and offered for download on this
// computer.
'use strict';

const PARAMETERS = new URLSearchParams(location.search);
// The longest a file may take in the converter before it is stopped; ?limit=SECONDS sets another.
const TIME_LIMIT_SECONDS =
    Number(PARAMETERS.get('limit')) > 0 ? Number(PARAMETERS.get('limit')) : 60;
// The converter has this long to start (its WebAssembly compiled) before the page says so.
const START_LIMIT_SECONDS = 30;
// A batch of this many files is shown as the compact list, unless the person chose a view.
const COMPACT_FROM = 50;
// Magnified view in a card: the picture drawn this many pixels high at most, at 2 to 16 times.
const MAGNIFIED_PIXELS = 160;
const MAGNIFY_MIN = 2;
const MAGNIFY_MAX = 16;
// Zoom steps of the enlarged view; it opens at the largest step that shows the pictures side by
// side, each at most this many screen pixels wide.
const ZOOM_STEPS = [1, 2, 3, 4, 6, 8, 12, 16, 24, 32];
const VIEWER_OPENS_AT = 512;
const VIEWER_GAP = 16;

const $ = (id) => document.getElementById(id);
const input = $('files');
const list = $('entries');
const status = $('status');
const alertBox = $('alert');
const zipButton = $('zip');
const zipLink = $('zip-link');
const clearButton = $('clear');
const viewButton = $('view');
const warningsSection = $('warnings');
const warningGroups = $('warning-groups');
const viewer = $('viewer');

const entries = new Map();  // id -> {id, file, name, element, progress, result}
const zipRequests = new Map();
let nextId = 1;
let chosenView = null;  // 'cards' or 'compact' once the person picks one

function element(tag, properties = {}, children = []) {
  const node = Object.assign(document.createElement(tag), properties);
  for (const child of children)
    node.append(child);
  return node;
}

function plural(count, one, many = `${one}s`) { return `${count} ${count === 1 ? one : many}`; }

function bytesText(count) {
  return plural(count, 'byte').replace(/^\d+/, (digits) => Number(digits).toLocaleString('en'));
}

function showAlert(text) {
  alertBox.textContent = text;
  alertBox.hidden = false;
}

// ---- The converter: a worker, restarted when it must be stopped. ----

const converter = {
  worker: null,
  ready: false,
  broken: false,
  startTimer: 0,
  running: null,  // {id, timer} of the file in the converter
  queue: [],      // ids of files waiting
};

function converterFailed(reason) {
  converter.broken = true;
  clearTimeout(converter.startTimer);
  if (converter.worker) converter.worker.terminate();
  converter.worker = null;
  showAlert(
      `The page cannot convert files: ${reason}. Reload the page to try again, or use ` +
      'xpmtool.');
  const waiting = converter.running ? [converter.running.id, ...converter.queue] : converter.queue;
  if (converter.running) clearTimeout(converter.running.timer);
  converter.running = null;
  converter.queue = [];
  for (const id of waiting)
    showResult(id, {error: 'not converted: the converter did not start'});
}

function startConverter() {
  converter.ready = false;
  let worker;
  try {
    // A worker from a Blob URL: a page opened from disk may not start one from a file.
    worker =
        new Worker(URL.createObjectURL(new Blob([XPM_WORKER_SOURCE], {type: 'text/javascript'})));
  } catch (error) {
    converterFailed(`its worker cannot start here (${error.message || error})`);
    return;
  }
  converter.worker = worker;
  worker.onmessage = (event) => fromConverter(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    if (!converter.ready) {
      converterFailed(`its worker stopped while starting (${event.message || 'no reason given'})`);
    } else {
      restartAfter(`the converter stopped (${event.message || 'no reason given'})`);
    }
  };
  converter.startTimer = setTimeout(
      () => converterFailed(`its worker did not start within ${START_LIMIT_SECONDS} seconds`),
      START_LIMIT_SECONDS * 1000);
}

// The file in the converter is given up with this cause, and a new converter goes on with the rest.
function restartAfter(cause) {
  const running = converter.running;
  converter.running = null;
  if (running) clearTimeout(running.timer);
  converter.worker.terminate();
  if (running) showResult(running.id, {error: cause});
  startConverter();
}

function dispatch() {
  if (!converter.ready || converter.running || converter.queue.length === 0) return;
  const id = converter.queue.shift();
  const limit = plural(TIME_LIMIT_SECONDS, 'second');
  const stop = () =>
      restartAfter(`it took longer than ${limit}, this page's limit for one file, and was stopped`);
  const timer = setTimeout(stop, TIME_LIMIT_SECONDS * 1000);
  converter.running = {id, timer};
  // The converter reads the file when its turn comes, so that one file at a time is in memory.
  converter.worker.postMessage({kind: 'file', id, file: entries.get(id).file});
}

function fromConverter(message) {
  if (message.kind === 'ready') {
    clearTimeout(converter.startTimer);
    converter.ready = true;
    dispatch();
  } else if (message.kind === 'failed') {
    converterFailed(message.reason);
  } else if (message.kind === 'progress') {
    const entry = entries.get(message.id);
    if (entry && !entry.result) entry.progress.value = message.done / message.total;
  } else if (message.kind === 'done') {
    if (!converter.running || converter.running.id !== message.id) return;
    clearTimeout(converter.running.timer);
    converter.running = null;
    showResult(message.id, message.result);
    dispatch();
  } else if (message.kind === 'zip') {
    zipRequests.get(message.id)(message.blob);
    zipRequests.delete(message.id);
  }
}

// ---- The batch: counts, the summary, the buttons and why they wait. ----

function counts() {
  const all = [...entries.values()];
  const done = all.filter((entry) => entry.result);
  const converted = done.filter((entry) => !entry.result.error);
  return {
    total: all.length,
    working: all.length - done.length,
    converted: converted.length,
    refused: done.length - converted.length,
    warned: converted.filter((entry) => entry.result.warnings.length > 0).length,
    outputs: converted.reduce((sum, entry) => sum + entry.result.outputs.length, 0),
  };
}

function summaryText(c) {
  if (c.total === 0) return 'No files yet.';
  const parts = [];
  if (c.converted > 0) {
    parts.push(`${c.converted} converted` + (c.warned > 0 ? ` (${c.warned} with a warning)` : ''));
  }
  if (c.refused > 0) parts.push(`${c.refused} refused`);
  if (c.working > 0) {
    return `Working: ${c.total - c.working} of ${plural(c.total, 'file')} done` +
        (parts.length > 0 ? `: ${parts.join(', ')}.` : '.');
  }
  return `${plural(c.total, 'file')}: ${parts.join(', ')}.`;
}

// A button that cannot act now stays focusable and says why, beside it.
function setAvailable(button, why, reason) {
  button.setAttribute('aria-disabled', reason ? 'true' : 'false');
  why.textContent = reason || '';
  why.hidden = !reason;
}

function showStatus() {
  const c = counts();
  status.textContent = summaryText(c);
  Object.assign(status.dataset, {
    total: c.total,
    working: c.working,
    converted: c.converted,
    refused: c.refused,
    warned: c.warned,
  });
  let zipWhy = '';
  if (c.total === 0)
    zipWhy = 'The zip is for converted files: there are none yet.';
  else if (c.working > 0)
    zipWhy = `Wait: ${plural(c.working, 'file is', 'files are')} still being converted.`;
  else if (c.outputs === 0)
    zipWhy = 'No file could be converted, so there is nothing to zip.';
  setAvailable(zipButton, $('zip-why'), zipWhy);
  setAvailable(clearButton, $('clear-why'), c.total === 0 ? 'There is nothing to clear.' : '');
  showView();
}

function compact() { return chosenView ? chosenView === 'compact' : entries.size >= COMPACT_FROM; }

function showView() {
  list.classList.toggle('compact', compact());
  viewButton.setAttribute('aria-pressed', String(compact()));
}

function addFiles(files) {
  zipLink.hidden = true;
  for (const file of files) {
    const id = nextId++;
    const progress = element('progress', {max: 1, value: 0});
    progress.setAttribute('aria-label', `Progress of ${file.name}`);
    const item =
        element('li', {className: 'entry'}, [element('h3', {textContent: file.name}), progress]);
    Object.assign(item.dataset, {state: 'working', name: file.name, entry: id});
    list.append(item);
    entries.set(id, {id, file, name: file.name, element: item, progress, result: null});
    if (converter.broken) {
      showResult(id, {error: 'not converted: the converter did not start'});
    } else {
      converter.queue.push(id);
    }
  }
  showStatus();
  dispatch();
}

function clearAll() {
  if (entries.size === 0) return;
  const stopping = converter.running !== null;
  converter.queue = [];
  if (stopping) {
    clearTimeout(converter.running.timer);
    converter.running = null;
    converter.worker.terminate();
  }
  for (const entry of entries.values())
    forget(entry);
  entries.clear();
  list.replaceChildren();
  chosenView = null;
  zipLink.hidden = true;
  showWarnings();
  showStatus();
  if (stopping) startConverter();
}

function forget(entry) {
  for (const output of (entry.result && entry.result.outputs) || []) {
    if (output.url) URL.revokeObjectURL(output.url);
  }
  if (entry.inputUrl) URL.revokeObjectURL(entry.inputUrl);
}

// ---- Warnings: each shown once, with every file it concerns. ----

// Warnings that differ only in their figures are the same warning.
function warningKey(warning) { return warning.kind || warning.text.replace(/\d+/g, '#'); }

function showWarnings() {
  const groups = new Map();
  for (const entry of entries.values()) {
    entry.warningIds = new Set();
    if (!entry.result || entry.result.error) continue;
    for (const warning of entry.result.warnings) {
      const key = warningKey(warning);
      if (!groups.has(key)) groups.set(key, {text: warning.text, files: []});
      groups.get(key).files.push({entry, text: warning.text});
    }
  }
  const items = [];
  let number = 0;
  for (const group of groups.values()) {
    const id = `warning-${++number}`;
    const words = commonWords(group.files.map((file) => file.text));
    const files = group.files.map(({entry, text}) => {
      entry.warningIds.add(id);
      const item = element('li', {textContent: entry.name});
      Object.assign(item.dataset, {entry: entry.id, text});
      const own = ownWords(words, text);
      if (own) item.append(`: ${own}`);
      return item;
    });
    const details = element('details', {}, [
      element('summary', {textContent: `Concerns ${plural(group.files.length, 'file')}`}),
      element('ul', {}, files),
    ]);
    if (group.files.length <= 3) details.open = true;
    items.push(element('li', {className: 'warning-group', id}, [
      element('p', {textContent: words.map((word) => word || '…').join(' ')}),
      details,
    ]));
  }
  warningGroups.replaceChildren(...items);
  warningsSection.hidden = items.length === 0;
  for (const entry of entries.values())
    showWarningLinks(entry);
}

// The words that every text of a group has in the same place; null where they differ (in their
// figures). Texts of different lengths share only what the first says.
function commonWords(texts) {
  const split = texts.map((text) => text.split(' '));
  const [first] = split;
  if (split.some((words) => words.length !== first.length)) return first;
  return first.map((word, i) => (split.every((words) => words[i] === word) ? word : null));
}

// A file's own figures in a group's text: the words from one before its first difference to one
// after its last, or nothing where it says what the group says.
function ownWords(common, text) {
  const words = text.split(' ');
  if (words.length !== common.length) return text;
  const differing = words.map((word, i) => common[i] !== word);
  const first = differing.indexOf(true);
  if (first < 0) return '';
  const last = differing.lastIndexOf(true);
  const from = Math.max(0, first - 1);
  const to = Math.min(words.length, last + 2);
  return (from > 0 ? '… ' : '') + words.slice(from, to).join(' ') + (to < words.length ? ' …' : '');
}

// A converted file's outcome, pointing to its warnings above.
function showWarningLinks(entry) {
  const place = entry.element.querySelector('.warning-links');
  if (!place) return;
  const links = [...entry.warningIds].map((id) => element('a', {
                                            href: `#${id}`,
                                            textContent: `warning ${id.replace('warning-', '')}`,
                                          }));
  place.replaceChildren(', with ', ...links.flatMap((link, i) => (i ? [' and ', link] : [link])));
}

// ---- One file's card. ----

function fact(term, value) {
  return [element('dt', {textContent: term}), element('dd', {textContent: value})];
}

// The XPM's figures as xpmfilter reads it; the same figures as the card's data, for tests and
// tools.
function xpmFacts(facts, fileBytes) {
  const stored = facts.bitsPerPixel === 8 ?
      '8 bits per pixel, a palette: every XPM program opens it' :
      `${facts.bitsPerPixel} bits per pixel, direct colour: only xpmfilter opens it`;
  const colours = facts.paletteSize === undefined ?
      `${facts.colors}` :
      `${facts.colors} (palette of ${facts.paletteSize})`;
  const rows = [
    ...fact('Picture', `${facts.width} x ${facts.height} pixels`),
    ...fact('Colours', colours),
    ...fact('Stored as', stored),
  ];
  if (fileBytes !== undefined) rows.push(...fact('File size', bytesText(fileBytes)));
  const facts_ = element('dl', {className: 'facts'}, rows);
  Object.assign(facts_.dataset, {
    format: 'xpm',
    width: facts.width,
    height: facts.height,
    bitsPerPixel: facts.bitsPerPixel,
    colors: facts.colors,
  });
  if (facts.paletteSize !== undefined) facts_.dataset.paletteSize = facts.paletteSize;
  return facts_;
}

// A file's facts in xpmtool info's words, where the converter gives them.
function infoFacts(line, fileBytes) {
  const rows = [];
  if (line) rows.push(...fact('As xpmtool info says', line));
  rows.push(...fact('File size', bytesText(fileBytes)));
  return element('dl', {className: 'facts'}, rows);
}

function inputHeading(result) {
  if (result.kind === 'PNG') return 'The PNG file';
  return result.compressed ? 'The XPM file (compressed with gzip)' : 'The XPM file';
}

function outputHeading(result) {
  return result.kind === 'PNG' ? 'The XPM made of it' : 'The PNG made of it';
}

// What a download is, in a person's words, and its size.
function outputWords(output) {
  const size = ` (${bytesText(output.bytes)}).`;
  if (output.role === 'plain') {
    return `For every program: at most 256 colours, each pixel opaque or fully transparent${size}`;
  }
  if (output.role === 'exact') {
    return output.bitsPerPixel === 8 ?
        `Every XPM program opens it${size}` :
        `Exact: every colour and every transparency as in the PNG; only xpmfilter opens it${size}`;
  }
  return `A PNG, which every program opens${size}`;
}

function canvasOf(bitmap, scale, label) {
  const canvas = element('canvas', {width: bitmap.width, height: bitmap.height});
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  // One pixel of the picture on scale pixels of the screen.
  canvas.style.width = `${bitmap.width * scale / devicePixelRatio}px`;
  canvas.style.height = `${bitmap.height * scale / devicePixelRatio}px`;
  canvas.dataset.scale = scale;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', label);
  return canvas;
}

function cardPictures(bitmap, name) {
  const figures = [element('figure', {}, [
    element('div', {className: 'actual'}, [canvasOf(bitmap, 1, `${name} at its actual size`)]),
    element('figcaption', {textContent: 'Actual size'}),
  ])];
  const scale =
      Math.min(MAGNIFY_MAX, Math.floor(MAGNIFIED_PIXELS / Math.max(bitmap.width, bitmap.height)));
  if (scale >= MAGNIFY_MIN) {
    figures.push(element('figure', {}, [
      canvasOf(bitmap, scale, `${name} magnified ${scale} times`),
      element('figcaption', {textContent: `${scale} times`}),
    ]));
  }
  return element('div', {className: 'pictures'}, figures);
}

function lines(className, texts) {
  return element('ul', {className}, texts.map((text) => element('li', {textContent: text})));
}

function downloads(entry) {
  const items = entry.result.outputs.map((output) => {
    output.url = URL.createObjectURL(output.blob);
    // The compact list shows the name alone; the link says "Download" to a screen reader there.
    // One span holds the words, so that they flow as one text in the link's box.
    const words = element('span', {}, [
      element('span', {className: 'verb', textContent: 'Download '}),
      output.name,
    ]);
    const link =
        element('a', {className: 'download', href: output.url, download: output.name}, [words]);
    link.dataset.role = output.role;
    const note = [outputWords(output)];
    if (output.line) note.unshift(`${output.line}.`);
    return element(
        'div', {}, [link, element('p', {className: 'download-note', textContent: note.join(' ')})]);
  });
  return element('div', {className: 'downloads'}, items);
}

function showResult(id, result) {
  const entry = entries.get(id);
  if (!entry) return;
  result.warnings = (result.warnings || []).map((w) => (typeof w === 'string' ? {text: w} : w));
  result.outputs = result.outputs || [];
  entry.result = result;
  entry.warningIds = new Set();
  const item = entry.element;
  entry.progress.remove();
  if (result.milliseconds !== undefined)
    item.dataset.milliseconds = Math.round(result.milliseconds);
  if (result.memoryBytes !== undefined) item.dataset.memoryBytes = result.memoryBytes;
  if (result.error) {
    item.dataset.state = 'refused';
    item.append(
        element('p', {className: 'outcome error', textContent: `Refused: ${result.error}`}));
    showStatus();
    return;
  }
  item.dataset.state = 'done';
  const made = result.kind === 'PNG' ? 'XPM' : 'PNG';
  const outcome = element('p', {className: 'outcome', textContent: `Converted to ${made}`});
  if (result.warnings.length > 0) {
    item.dataset.warned = 'true';
    outcome.append(element('span', {className: 'warning warning-links'}));
  }
  outcome.append('.');
  item.append(outcome);

  // The XPM's own figures: the input's for an XPM, the made file's for a PNG.
  const fileBytes = entry.file.size;
  item.append(element('h4', {textContent: inputHeading(result)}));
  if (result.kind === 'PNG') {
    item.append(infoFacts(result.input && result.input.line, fileBytes));
    item.append(
        element('h4', {textContent: outputHeading(result)}),
        xpmFacts(result.facts, result.outputs[0].bytes));
  } else {
    const facts = xpmFacts(result.facts, fileBytes);
    // xpmtool info's own words, where the converter gives them.
    if (result.input && result.input.line)
      facts.prepend(...fact('As xpmtool info says', result.input.line));
    item.append(facts);
  }
  item.append(cardPictures(result.picture, entry.name));
  const enlarge = element('button', {type: 'button', textContent: 'Enlarge'});
  enlarge.setAttribute('aria-label', `Enlarge ${entry.name}`);
  enlarge.classList.add('enlarge');
  enlarge.addEventListener('click', () => openViewer(entry));
  item.append(element('p', {className: 'enlarge-place'}, [enlarge]));
  if (result.kind !== 'PNG') {
    item.append(
        element('h4', {textContent: 'Check, as xpmtool check says'}),
        lines('findings', result.facts.findings));
  }
  item.append(downloads(entry));
  item.append(element(
      'p',
      {className: 'timing', textContent: `Converted in ${Math.round(result.milliseconds)} ms.`}));
  showWarnings();
  showStatus();
}

// ---- The enlarged view: the input and the output side by side, in zoom steps. ----

const view = {
  entry: null,
  step: 0,
  pictures: []
};

function viewerSides(entry) {
  const {result} = entry;
  const card = entry.element.querySelector('.actual canvas');
  const fromCard = () => {
    const canvas = element('canvas', {width: card.width, height: card.height});
    canvas.getContext('2d').drawImage(card, 0, 0);
    return canvas;
  };
  const fromBlob = (blob) => {
    const url = URL.createObjectURL(blob);
    const image = element('img', {src: url, className: 'picture-image'});
    image.addEventListener('load', () => URL.revokeObjectURL(url), {once: true});
    return image;
  };
  const shown = [];
  if (result.kind === 'PNG') {
    shown.push({caption: 'The PNG file, as your browser shows it', node: fromBlob(entry.file)});
    for (const output of result.outputs) {
      const caption = output.role === 'plain' ? 'The XPM for every program, as xpmfilter reads it' :
                                                'The XPM made of it, as xpmfilter reads it back';
      const node =
          output.picture ? element('canvas') : (output.role === 'plain' ? null : fromCard());
      if (node && output.picture) {
        Object.assign(node, {width: output.picture.width, height: output.picture.height});
        node.getContext('2d').drawImage(output.picture, 0, 0);
      }
      if (node) shown.push({caption, node});
    }
  } else {
    shown.push({caption: 'The XPM file, as xpmfilter reads it', node: fromCard()});
    shown.push({
      caption: 'The PNG made of it, as your browser shows it',
      node: fromBlob(result.outputs[0].blob)
    });
  }
  const {width, height} = result.facts;
  for (const side of shown) {
    const label = `${entry.name}: ${side.caption}`;
    if (side.node.tagName === 'IMG') {
      side.node.alt = label;
    } else {
      side.node.setAttribute('role', 'img');
      side.node.setAttribute('aria-label', label);
    }
  }
  return {shown, width, height};
}

function openViewer(entry) {
  const {shown, width, height} = viewerSides(entry);
  view.entry = entry;
  view.width = width;
  view.height = height;
  view.pictures = shown.map((side) => side.node);
  $('viewer-heading').textContent = entry.name;
  const pictures = $('viewer-pictures');
  pictures.replaceChildren(...shown.map((side) => element('figure', {}, [
                                          element('div', {className: 'actual'}, [side.node]),
                                          element('figcaption', {textContent: side.caption}),
                                        ])));
  viewer.showModal();
  const room = Math.min(
      VIEWER_OPENS_AT, (pictures.clientWidth - VIEWER_GAP * (shown.length - 1)) / shown.length);
  let step = 0;
  while (step + 1 < ZOOM_STEPS.length && width * ZOOM_STEPS[step + 1] / devicePixelRatio <= room &&
         height * ZOOM_STEPS[step + 1] / devicePixelRatio <= VIEWER_OPENS_AT) {
    ++step;
  }
  view.step = step;
  showZoom();
}

function showZoom() {
  const zoom = ZOOM_STEPS[view.step];
  for (const node of view.pictures) {
    node.style.width = `${view.width * zoom / devicePixelRatio}px`;
    node.style.height = `${view.height * zoom / devicePixelRatio}px`;
  }
  $('zoom-level').textContent = zoom === 1 ? 'Actual size' : `${zoom} times`;
  viewer.dataset.zoom = zoom;
  setAvailable($('zoom-out'), document.createElement('span'), view.step === 0 ? 'smallest' : '');
  setAvailable(
      $('zoom-in'), document.createElement('span'),
      view.step + 1 === ZOOM_STEPS.length ? 'largest' : '');
}

function zoomBy(change) {
  const step = Math.min(ZOOM_STEPS.length - 1, Math.max(0, view.step + change));
  if (step === view.step) return;
  view.step = step;
  showZoom();
}

$('zoom-in').addEventListener('click', () => zoomBy(1));
$('zoom-out').addEventListener('click', () => zoomBy(-1));
$('zoom-actual').addEventListener('click', () => zoomBy(-view.step));
$('viewer-close').addEventListener('click', () => viewer.close());
viewer.addEventListener('close', () => {
  $('viewer-pictures').replaceChildren();
  view.pictures = [];
  const enlarge = view.entry && view.entry.element.querySelector('.enlarge');
  if (enlarge) enlarge.focus();
});

// ---- Download all: the conversions as one zip; a name that comes twice gets a number. ----

function zipFiles() {
  const taken = new Set();
  const files = [];
  for (const {result} of entries.values()) {
    if (!result || result.error) continue;
    for (const output of result.outputs) {
      let name = output.name;
      for (let n = 2; taken.has(name); ++n)
        name = output.name.replace(/(\.[^.]*)?$/, `-${n}$1`);
      taken.add(name);
      files.push({name, blob: output.blob, made: output.made});
    }
  }
  return files;
}

zipButton.addEventListener('click', () => {
  if (zipButton.getAttribute('aria-disabled') === 'true' || !converter.ready) return;
  const id = nextId++;
  zipButton.setAttribute('aria-disabled', 'true');
  zipRequests.set(id, (blob) => {
    if (zipLink.href) URL.revokeObjectURL(zipLink.href);
    Object.assign(zipLink, {
      href: URL.createObjectURL(blob),
      download: 'xpmfilter-conversions.zip',
      textContent: 'xpmfilter-conversions.zip',
      hidden: false,
    });
    showStatus();
    zipLink.click();
    zipLink.focus();
  });
  converter.worker.postMessage({kind: 'zip', id, files: zipFiles()});
});

clearButton.addEventListener('click', () => {
  if (clearButton.getAttribute('aria-disabled') !== 'true') clearAll();
});
viewButton.addEventListener('click', () => {
  chosenView = compact() ? 'cards' : 'compact';
  showView();
});

// ---- Backgrounds of the pictures. ----

function showBackground(name) {
  for (const button of document.querySelectorAll('[data-background]')) {
    button.setAttribute('aria-pressed', String(button.dataset.background === name));
  }
  document.body.classList.remove('shows-checker', 'shows-white', 'shows-black');
  document.body.classList.add(`shows-${name}`);
}
for (const button of document.querySelectorAll('[data-background]')) {
  button.addEventListener('click', () => showBackground(button.dataset.background));
}

// ---- Files from the input, or dropped anywhere on the page. ----

input.addEventListener('change', () => {
  addFiles(input.files);
  input.value = '';
});
function carriesFiles(event) {
  return event.dataTransfer && [...event.dataTransfer.types].includes('Files');
}
let dragDepth = 0;
window.addEventListener('dragenter', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  ++dragDepth;
  document.body.classList.add('dragging');
});
window.addEventListener('dragleave', () => {
  if (--dragDepth <= 0) {
    dragDepth = 0;
    document.body.classList.remove('dragging');
  }
});
window.addEventListener('dragover', (event) => {
  // A file dropped anywhere is taken here, not opened in place of the page.
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = carriesFiles(event) ? 'copy' : 'none';
});
window.addEventListener('drop', (event) => {
  event.preventDefault();
  dragDepth = 0;
  document.body.classList.remove('dragging');
  if (event.dataTransfer && event.dataTransfer.files.length > 0) addFiles(event.dataTransfer.files);
});

// ---- Offline: a service worker keeps the page where the browser allows one. ----

function offline() {
  const note = $('offline-note');
  if (location.protocol === 'file:') {
    note.textContent = 'Opened from a file, the page needs no network at all. (A browser keeps ' +
        'an offline copy only of a page served over HTTP; this one is on your disk already.)';
    return;
  }
  if (!('serviceWorker' in navigator)) {
    note.textContent = 'This browser keeps no offline copy of this page (it keeps one only of ' +
        'pages served over HTTPS or from this computer): reloading it needs the network.';
    return;
  }
  document.head.append(element('link', {rel: 'manifest', href: 'manifest.webmanifest'}));
  navigator.serviceWorker.register('service-worker.js')
      .then(
          () => {
            note.textContent =
                'This browser keeps a copy of the page, so it reloads without a network.';
          },
          (error) => {
            note.textContent =
                `This browser could not keep an offline copy of the page (${error.message}).`;
          });
}

$('time-limit').textContent = plural(TIME_LIMIT_SECONDS, 'second');
showBackground('checker');
offline();
showStatus();
if (typeof Worker === 'undefined') {
  converter.broken = true;
  showAlert(
      'This browser cannot run the page\'s converter: it has no Web Workers, which the ' +
      'page needs to convert files without stopping the page. Use a current browser, or ' +
      'xpmtool.');
  input.disabled = true;
} else {
  startConverter();
}
