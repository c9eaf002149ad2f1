// The page's worker: reads, checks and converts one file at a time with the filter compiled to
// WebAssembly (createXpmModule, which the build puts before this script), so that the page never
// waits for it. PNG is decoded and encoded by the browser itself. It says 'ready' once the module
// runs, or 'failed' with the reason; the page stops it when a file takes too long.
'use strict';

let currentId = null;
function startModule() {
  return createXpmModule({
    onProgress: (done, total) => postMessage({kind: 'progress', id: currentId, done, total}),
  });
}
let moduleReady = startModule();
moduleReady.then(() => postMessage({kind: 'ready'}),
                 (error) => postMessage({kind: 'failed', reason: `its WebAssembly did not start (${
                                             (error && error.message) || error})`}));

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const GZIP_SIGNATURE = [0x1f, 0x8b];
const RGBA_BYTES = 4;
const OPAQUE = 255;

function startsWith(bytes, signature) {
  return bytes.length >= signature.length && signature.every((byte, i) => bytes[i] === byte);
}

// The name of a conversion, as xpmtool's batch names its outputs: the input's name, without
// ".gz" when it has that, with its last ending replaced.
function outputName(name, ending) {
  if (name.endsWith('.gz')) name = name.slice(0, -'.gz'.length);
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

function answerOf(module, pointer) {
  return JSON.parse(module.UTF8ToString(pointer >>> 0));
}

// The XPM's facts and pixels; and its PNG where the module writes one (its answer's 'png', the
// file through xpmwebFile), as xpmtool convert writes it.
function readXpm(module, bytes) {
  const facts = answerOf(module, module._xpmwebReadXpm(toModule(module, bytes), bytes.length));
  if (facts.error) return {facts};
  const start = module._xpmwebPixels() >>> 0;
  const rgba = module.HEAPU8.slice(start, start + (module._xpmwebPixelBytes() >>> 0));
  let png = null;
  if (facts.png) {
    const fileStart = module._xpmwebFile() >>> 0;
    png = module.HEAPU8.slice(fileStart, fileStart + (module._xpmwebFileBytes() >>> 0));
  }
  module._xpmwebForget();
  return {facts, rgba, png};
}

function writeXpm(module, picture, name) {
  const nameBytes = new TextEncoder().encode(name + '\0');
  const namePointer = toModule(module, nameBytes);
  const pixels = toModule(module, picture.rgba);
  const answer = answerOf(
      module, module._xpmwebWriteXpm(pixels, picture.width, picture.height, namePointer));
  module._free(namePointer);
  if (answer.error) return {answer};
  const start = module._xpmwebFile() >>> 0;
  const file = module.HEAPU8.slice(start, start + (module._xpmwebFileBytes() >>> 0));
  // The plain XPM beside the exact one, where the module makes it (its answer's 'plain', the
  // file through xpmwebPlainFile): reduced to 256 colours with 1-bit transparency.
  let plainFile = null;
  if (answer.plain && module._xpmwebPlainFile) {
    const plainStart = module._xpmwebPlainFile() >>> 0;
    plainFile = module.HEAPU8.slice(plainStart, plainStart + (module._xpmwebPlainFileBytes() >>> 0));
  }
  module._xpmwebForget();
  return {answer, file, plainFile};
}

// A pixel neither opaque nor transparent: the browser's PNG codecs keep such colours only
// premultiplied by alpha, in 8 bits, so they do not come back exactly.
function partlyTransparent(rgba) {
  for (let i = 3; i < rgba.length; i += RGBA_BYTES) {
    if (rgba[i] !== 0 && rgba[i] !== OPAQUE) return true;
  }
  return false;
}

// One WebGL context for every PNG (a browser keeps only a few alive), made at the first.
let webgl;
function webglContext() {
  if (webgl === undefined) {
    webgl = new OffscreenCanvas(1, 1).getContext(
        'webgl2', {premultipliedAlpha: false, antialias: false});
  }
  return webgl;
}

// The pixels of an image as the PNG holds them: a WebGL texture takes them unpremultiplied and
// unconverted, as they are; without WebGL a 2D canvas, exact but for partly transparent pixels.
function pixelsOf(bitmap) {
  const {width, height} = bitmap;
  const gl = webglContext();
  const largest = gl ? gl.getParameter(gl.MAX_TEXTURE_SIZE) : 0;
  if (gl && width <= largest && height <= largest) {
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    const framebuffer = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    const rgba = new Uint8Array(width * height * RGBA_BYTES);
    gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
    gl.deleteFramebuffer(framebuffer);
    gl.deleteTexture(texture);
    return rgba;
  }
  const context = new OffscreenCanvas(width, height).getContext('2d', {willReadFrequently: true});
  context.drawImage(bitmap, 0, 0);
  const data = context.getImageData(0, 0, width, height).data;
  return new Uint8Array(data.buffer, data.byteOffset, data.length);
}

async function decodePng(bytes) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(
        new Blob([bytes], {type: 'image/png'}),
        {premultiplyAlpha: 'none', colorSpaceConversion: 'none'});
  } catch (error) {
    return {error: 'the browser cannot decode this PNG file'};
  }
  const picture = {width: bitmap.width, height: bitmap.height, rgba: pixelsOf(bitmap)};
  bitmap.close();
  return picture;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// The CRC-32 of PNG chunks and zip entries; crc continues an earlier one.
function crc32(bytes, crc = 0) {
  crc = ~crc >>> 0;
  for (let i = 0; i < bytes.length; ++i) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return ~crc >>> 0;
}

function pngChunk(type, data) {
  const chunk = new Uint8Array(12 + data.length);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; ++i) chunk[4 + i] = type.charCodeAt(i);
  chunk.set(data, 8);
  view.setUint32(8 + data.length, crc32(chunk.subarray(4, 8 + data.length)));
  return chunk;
}

// An RGBA PNG written here, its rows compressed by the browser's deflate: for pictures with
// partly transparent pixels, which every encoder of the browser changes.
async function writePngExactly(rgba, width, height) {
  const rowBytes = width * RGBA_BYTES;
  const filtered = new Uint8Array((rowBytes + 1) * height);
  for (let y = 0; y < height; ++y) {
    filtered.set(rgba.subarray(y * rowBytes, (y + 1) * rowBytes), y * (rowBytes + 1) + 1);
  }
  const compressed = new Uint8Array(await new Response(
      new Blob([filtered]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 6, 0, 0, 0], 8);  // 8 bits per sample, RGBA, deflate, no filter method, no interlace
  return new Blob(
      [
        new Uint8Array(PNG_SIGNATURE), pngChunk('IHDR', header), pngChunk('IDAT', compressed),
        pngChunk('IEND', new Uint8Array(0))
      ],
      {type: 'image/png'});
}

async function encodePng(rgba, width, height) {
  if (partlyTransparent(rgba)) return writePngExactly(rgba, width, height);
  const canvas = new OffscreenCanvas(width, height);
  const pixels = new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length);
  canvas.getContext('2d').putImageData(new ImageData(pixels, width, height), 0, 0);
  return canvas.convertToBlob({type: 'image/png'});
}

async function gunzip(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The picture for the page to draw, handed over without a copy.
async function shown(rgba, width, height) {
  const pixels = new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length);
  return createImageBitmap(new ImageData(pixels, width, height));
}

// A download: its name, its bytes, what it is, and when it was made (its date in the zip).
function output(role, name, blob, extra = {}) {
  return {role, name, blob, bytes: blob.size, made: Date.now(), ...extra};
}

// The module's facts of a file in xpmtool info's words, where its answer gives them ('input',
// 'inputLine', 'outputLine'); the page shows them, and its own figures where they are missing.
function describedBy(answer) {
  return {facts: answer.input, line: answer.inputLine};
}

async function fromXpm(module, name, bytes) {
  const {facts, rgba, png: written} = readXpm(module, bytes);
  if (facts.error) return {kind: 'XPM', error: facts.error};
  const png = written ? new Blob([written], {type: 'image/png'}) :
                        await encodePng(rgba, facts.width, facts.height);
  return {
    kind: 'XPM',
    facts,
    input: describedBy(facts),
    warnings: [],
    picture: await shown(rgba, facts.width, facts.height),
    outputs: [output('png', outputName(name, '.png'), png, {line: facts.outputLine})],
  };
}

// The plain XPM of a PNG that does not fit one exactly, as the filter reads it back.
async function plainOutput(module, answer, file, name) {
  if (!file) return [];
  const {facts, rgba} = readXpm(module, file);
  if (facts.error) return [];
  return [output('plain', outputName(name, '-plain.xpm'), new Blob([file], {type: 'image/x-xpixmap'}),
                 {bitsPerPixel: facts.bitsPerPixel, line: answer.plain.line,
                  picture: await shown(rgba, facts.width, facts.height)})];
}

async function fromPng(module, name, bytes) {
  const picture = await decodePng(bytes);
  if (picture.error) return {kind: 'PNG', error: picture.error};
  const xpmName = outputName(name, '.xpm');
  const {answer, file, plainFile} = writeXpm(module, picture, xpmName);
  if (answer.error) return {kind: 'PNG', error: answer.error};
  const exact = output('exact', xpmName, new Blob([file], {type: 'image/x-xpixmap'}),
                       {bitsPerPixel: answer.bitsPerPixel, line: answer.outputLine});
  const plain = await plainOutput(module, answer, plainFile, name);
  // What the filter reads back from the file made is what the page shows.
  const {facts, rgba} = readXpm(module, file);
  if (facts.error) return {kind: 'PNG', error: facts.error};
  return {
    kind: 'PNG',
    facts,
    input: describedBy(answer),
    warnings: answer.warnings,
    picture: await shown(rgba, facts.width, facts.height),
    outputs: [exact, ...plain],
  };
}

async function convert(module, name, bytes) {
  const compressed = startsWith(bytes, GZIP_SIGNATURE);
  if (compressed) {
    try {
      bytes = await gunzip(bytes);
    } catch (error) {
      return {kind: 'gzip', error: 'the gzip data is damaged'};
    }
  }
  const result = startsWith(bytes, PNG_SIGNATURE) ? await fromPng(module, name, bytes)
                                                  : await fromXpm(module, name, bytes);
  result.compressed = compressed;
  return result;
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
    local.setUint16(4, 20, true);        // version needed: 2.0
    local.setUint16(6, 0x0800, true);    // names in UTF-8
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
    let bytes;
    try {
      bytes = new Uint8Array(await message.file.arrayBuffer());
    } catch (error) {
      bytes = null;
    }
    result = bytes ? await convert(module, message.file.name, bytes)
                   : {kind: '', error: 'the file cannot be read'};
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
