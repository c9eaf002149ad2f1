// The page's worker: reads, checks and converts one file at a time with the filter and the
// front-end library compiled to WebAssembly (createXpmModule, which the build puts before this
// script), so that the page never waits for it. The module does what xpmtool does with a file:
// gzip, PNG and XPM are read, converted and written there, within xpmtool's limits. It says
// 'ready' once the module runs, or 'failed' with the reason; the page stops it when a file takes
// too long.
'use strict';

let currentId = null;
function startModule() {
  return createXpmModule({
    onProgress: (done, total) => postMessage({kind: 'progress', id: currentId, done, total}),
  });
}
let moduleReady = startModule();
moduleReady.then(
    () => postMessage({kind: 'ready'}),
    (error) => postMessage({
      kind: 'failed',
      reason: `its WebAssembly did not start (${(error && error.message) || error})`
    }));

// The name of a conversion, as xpmtool's batch names its outputs: the input's name, without
// ".gz" when it has that, with its last ending replaced.
function outputName(name, ending) {
  if (name.toLowerCase().endsWith('.gz')) name = name.slice(0, -'.gz'.length);
  const dot = name.lastIndexOf('.');
  return (dot > 0 ? name.slice(0, dot) : name) + ending;
}

// Bytes copied into the module's memory, for a call that frees them.
function toModule(module, bytes) {
  const pointer = module._xpmwebBuffer(bytes.length) >>> 0;
  if (pointer === 0) throw new Error('out of memory');
  module.HEAPU8.set(bytes, pointer);
  return pointer;
}

// A file's bytes (or a slice's) read straight into the module's memory, for a call that frees
// them: no copy of the whole file is held beside it. Null when the file cannot be read.
async function fileIntoModule(module, blob) {
  const pointer = module._xpmwebBuffer(blob.size) >>> 0;
  if (pointer === 0) throw new Error('out of memory');
  try {
    const reader = blob.stream().getReader();
    let at = pointer;
    for (let part = await reader.read(); !part.done; part = await reader.read()) {
      // No call into the module runs meanwhile, so its memory stays where it is.
      module.HEAPU8.set(part.value, at);
      at += part.value.length;
    }
    if (at - pointer !== blob.size) throw new Error('the file changed while it was read');
  } catch (error) {
    module._free(pointer);
    return null;
  }
  return pointer;
}

function answerOf(module, pointer) { return JSON.parse(module.UTF8ToString(pointer >>> 0)); }

function copied(module, start, bytes) {
  start >>>= 0;
  return module.HEAPU8.slice(start, start + (bytes >>> 0));
}

// The module's last picture, as RGBA.
function pixelsOf(module) {
  return copied(module, module._xpmwebPixels(), module._xpmwebPixelBytes());
}

// The picture for the page to draw, handed over without a copy.
async function shown(rgba, width, height) {
  const pixels = new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length);
  return createImageBitmap(new ImageData(pixels, width, height));
}

// A download: its name, its bytes, what it is, and when it was made (its date in the zip).
function output(role, name, bytes, type, extra = {}) {
  const blob = new Blob([bytes], {type});
  return {role, name, blob, bytes: blob.size, made: Date.now(), ...extra};
}

// The figures the card shows of an XPM: xpmtool info's, with check's lines for an input.
function xpmFacts(described, findings = []) { return {...described, findings}; }

// An XPM the module made, read back as the filter reads it: its picture.
async function readBack(module, bytes) {
  const answer = answerOf(module, module._xpmwebReadXpm(toModule(module, bytes), bytes.length));
  if (answer.error) return null;
  const rgba = pixelsOf(module);
  module._xpmwebForget();
  return shown(rgba, answer.input.width, answer.input.height);
}

async function fromXpm(module, name, answer) {
  const rgba = pixelsOf(module);
  const png = copied(module, module._xpmwebFile(), module._xpmwebFileBytes());
  module._xpmwebForget();
  const facts = xpmFacts(answer.input, answer.findings);
  return {
    kind: 'XPM',
    facts,
    input: {facts: answer.input, line: answer.inputLine},
    warnings: answer.warnings,
    picture: await shown(rgba, facts.width, facts.height),
    outputs: [output('png', outputName(name, '.png'), png, 'image/png', {line: answer.outputLine})],
  };
}

async function fromPng(module, name, answer) {
  const rgba = pixelsOf(module);
  const xpm = copied(module, module._xpmwebFile(), module._xpmwebFileBytes());
  const plainXpm = answer.plain ?
      copied(module, module._xpmwebPlainFile(), module._xpmwebPlainFileBytes()) :
      null;
  module._xpmwebForget();
  const facts = xpmFacts(answer.output);
  const outputs = [output(
      'exact', outputName(name, '.xpm'), xpm, 'image/x-xpixmap',
      {bitsPerPixel: facts.bitsPerPixel, line: answer.outputLine})];
  if (plainXpm) {
    outputs.push(output('plain', outputName(name, '-plain.xpm'), plainXpm, 'image/x-xpixmap', {
      bitsPerPixel: answer.plain.output.bitsPerPixel,
      line: answer.plain.line,
      picture: await readBack(module, plainXpm),
    }));
  }
  return {
    kind: 'PNG',
    facts,
    input: {facts: answer.input, line: answer.inputLine},
    warnings: answer.warnings,
    picture: await shown(rgba, facts.width, facts.height),
    outputs,
  };
}

// The file converted by the module; of a file beyond its input limit only the first bytes are
// read, which the module needs to refuse it.
async function convert(module, file) {
  const read =
      file.size <= module._xpmwebInputLimit() ? file : file.slice(0, module._xpmwebHeadBytes());
  const bytes = await fileIntoModule(module, read);
  if (bytes === null) return {kind: '', error: 'the file cannot be read'};
  const encoder = new TextEncoder();
  const names = [outputName(file.name, '.xpm'), outputName(file.name, '-plain.xpm')].map(
      (name) => toModule(module, encoder.encode(name + '\0')));
  const answer = answerOf(module, module._xpmwebConvert(bytes, read.size, file.size, ...names));
  for (const name of names)
    module._free(name);
  if (answer.error) return {kind: '', error: answer.error};
  const result = answer.kind === 'PNG' ? await fromPng(module, file.name, answer) :
                                         await fromXpm(module, file.name, answer);
  result.compressed = answer.compressed;
  return result;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k)
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// The CRC-32 of zip entries; crc continues an earlier one.
function crc32(bytes, crc = 0) {
  crc = ~crc >>> 0;
  for (let i = 0; i < bytes.length; ++i)
    crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return ~crc >>> 0;
}

// A time as a zip entry holds it: MS-DOS time and date in local time, from 1980 on.
function dosDateTime(milliseconds) {
  const t = new Date(milliseconds);
  const year = Math.min(Math.max(t.getFullYear(), 1980), 2107);
  return {
    time: (t.getHours() << 11) | (t.getMinutes() << 5) | (t.getSeconds() >> 1),
    date: ((year - 1980) << 9) | ((t.getMonth() + 1) << 5) | t.getDate(),
  };
}

// A store-only zip of the given files (no compression: PNG is compressed already, and XPM
// downloads are few), each dated when it was made.
async function zipOf(files) {
  const parts = [];
  const directory = [];
  let offset = 0;
  const encoder = new TextEncoder();
  for (const {name, blob, made} of files) {
    const data = new Uint8Array(await blob.arrayBuffer());
    const nameBytes = encoder.encode(name);
    const crc = crc32(data);
    const {time, date} = dosDateTime(made || Date.now());
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);      // version needed: 2.0
    local.setUint16(6, 0x0800, true);  // names in UTF-8
    local.setUint16(10, time, true);
    local.setUint16(12, date, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, nameBytes.length, true);
    const central = new DataView(new ArrayBuffer(46));
    central.setUint32(0, 0x02014b50, true);
    central.setUint16(4, 20, true);
    central.setUint16(6, 20, true);
    central.setUint16(8, 0x0800, true);
    central.setUint16(12, time, true);
    central.setUint16(14, date, true);
    central.setUint32(16, crc, true);
    central.setUint32(20, data.length, true);
    central.setUint32(24, data.length, true);
    central.setUint16(28, nameBytes.length, true);
    central.setUint32(42, offset, true);
    parts.push(local, nameBytes, data);
    directory.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directoryBytes = directory.reduce((sum, part) => sum + part.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, files.length, true);
  end.setUint16(10, files.length, true);
  end.setUint32(12, directoryBytes, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...directory, end], {type: 'application/zip'});
}

async function handle(message) {
  currentId = message.id;
  if (message.kind === 'zip') {
    postMessage({kind: 'zip', id: message.id, blob: await zipOf(message.files)});
    return;
  }
  const started = performance.now();
  let result;
  let module = null;
  try {
    module = await moduleReady;
    result = await convert(module, message.file);
  } catch (error) {
    result = {kind: '', error: `the page failed: ${error.message || error}`};
    // A module that ran out of memory has stopped; the next file gets a new one.
    if (error instanceof WebAssembly.RuntimeError) moduleReady = startModule();
  }
  result.milliseconds = performance.now() - started;
  result.memoryBytes = module ? module.HEAPU8.length : 0;
  const pictures = [result.picture, ...(result.outputs || []).map((made) => made.picture)];
  postMessage({kind: 'done', id: message.id, result}, pictures.filter(Boolean));
}

// One message at a time, in order.
let queue = Promise.resolve();
onmessage = (event) => {
  queue = queue.then(() => handle(event.data));
};
