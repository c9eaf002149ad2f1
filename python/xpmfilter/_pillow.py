"""The Pillow plugin: XPM read and written through the filter.

Reading: Image.open reads the header and the colour section only (size, depth, and an 8-bit
file's palette and None entries, info["transparency"]; Image.MAX_IMAGE_PIXELS applies to the
size); load() decodes the pixels. An 8-bit file becomes mode P, 16 and 24 bits RGB, 32 bits RGBA.
A file the filter refuses goes on to the XPM reader Pillow had before (its own), and the filter's
reason is raised only if that reader cannot read it either.

Writing: P becomes an 8-bit file with None for the fully transparent entries, RGB 24 bits, RGBA
32 bits; other modes are converted first. The one save option, colors=N (2 to 256), reduces the
picture to at most N colours with Pillow's quantize and writes an 8-bit file."""

import io
import os
import re
import stat
import threading
import warnings

from PIL import Image, ImageFile, ImagePalette

from . import _api

FORMAT = "XPM"
DECODER = "xpmfilter"
# The signature comment as the filter's probe takes it: "/*", "XPM" in any case, "*/", with
# blanks between and before.
_SIGNATURE = re.compile(rb"[ \t]*/\*[ \t]*[xX][pP][mM][ \t]*\*/")
_OPAQUE = 255
_TRANSPARENT = 0
# A reduced palette's entry below this alpha becomes None, at or above it opaque, as xpmtool's
# --colors decides.
_HALF_ALPHA = 128
_REDUCED_COLORS_MIN = 2
_REDUCED_COLORS_MAX = 256
_SAVE_OPTIONS = ("colors",)
_MODE_OF_DEPTH = {8: "P", 16: "RGB", 24: "RGB", 32: "RGBA"}


def _widen(value, bits):
    """A component of few bits as 8 bits, its top bits repeated, as xpmtool's PNG shows it."""
    return (value << (8 - bits)) | (value >> (2 * bits - 8))


def _lut_565():
    """Pillow's "BGR;16" unpacker reads the host's 5-6-5 value (red in the top bits) but scales
    each component its own way; this table maps what it gives to the widened component."""
    values = bytearray()
    for i in range(64):
        value = (i % 32) << 11 | i << 5 | (i % 32)
        values += value.to_bytes(2, "little")
    row = Image.frombytes("RGB", (64, 1), bytes(values), "raw", "BGR;16")
    table = [list(range(256)) for _ in range(3)]
    for i in range(64):
        red, green, blue = row.getpixel((i, 0))
        table[0][red] = _widen(i % 32, 5)
        table[1][green] = _widen(i, 6)
        table[2][blue] = _widen(i % 32, 5)
    return table[0] + table[1] + table[2]


_LUT_565 = _lut_565()


def _raw_pixels(decoded):
    """The decoded rows and the raw mode Pillow unpacks them with."""
    if decoded.depth == 16:
        size = (decoded.width, decoded.height)
        wide = Image.frombytes("RGB", size, decoded.pixels, "raw", "BGR;16").point(_LUT_565)
        return wide.tobytes(), "RGB"
    return decoded.pixels, _MODE_OF_DEPTH[decoded.depth]


def palette_bytes(palette):
    return b"".join(bytes(entry[:3]) for entry in palette)


def transparency_of(palette):
    """Pillow's transparency of a palette: the index of its one transparent entry, the alpha of
    every entry when there are several, None when there is none."""
    transparent = [i for i, entry in enumerate(palette) if entry[3] == _TRANSPARENT]
    if not transparent:
        return None
    if len(transparent) == 1:
        return transparent[0]
    return bytes(entry[3] for entry in palette)


def set_mode(image, mode):
    # Pillow 9 keeps the mode as a plain attribute; later versions behind a property.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode  # pylint: disable=protected-access
    else:
        image.mode = mode


class XpmFilterImageFile(ImageFile.ImageFile):
    """An XPM file read through the filter: the header when opened, the pixels on load()."""

    format = FORMAT
    format_description = "X PixMap (xpmfilter)"
    # The reader to try when the filter refuses the pixels (set by the registered opener).
    _fallback = None

    def _open(self):
        self._start = self.fp.tell()
        header, _ = _api.read_header(self.fp, self._path())
        set_mode(self, _MODE_OF_DEPTH[header.depth])
        self._size = (header.width, header.height)
        self.info["depth"] = header.depth
        if header.depth == 8:
            self._set_palette(header.palette)
        self.tile = [(DECODER, (0, 0) + self._size, self._start, (self._take_decoded,))]

    def _set_palette(self, palette):
        self.palette = ImagePalette.raw("RGB", palette_bytes(palette))
        transparency = transparency_of(palette)
        if transparency is not None:
            self.info["transparency"] = transparency
        else:
            self.info.pop("transparency", None)

    def _path(self):
        return self.filename or None

    def _take_decoded(self, fd, set_as_raw):
        """Decodes the file that fd reads and sets its pixels; the palette and its transparency
        come with them. The library's picture goes before Pillow's is made."""
        with self._decoded(fd) as decoded:
            if (decoded.width, decoded.height) != self.size or \
                    _MODE_OF_DEPTH[decoded.depth] != self.mode:
                raise _api.XpmError(_api.FLT_ERR_READ, "the file changed after it was opened: "
                                    "its header now gives %d x %d at %d bits per pixel"
                                    % (decoded.width, decoded.height, decoded.depth),
                                    self._path())
            self.info["depth"] = decoded.depth
            if decoded.depth == 8:
                self._set_palette(decoded.palette)
            rows = _api.Decoded(decoded.width, decoded.height, decoded.depth,
                                bytes(decoded.pixels), decoded.palette)
        set_as_raw(*_raw_pixels(rows))

    def _decoded(self, fd):
        """The library's reading of the file: by the name of fd's own file where that is a
        regular file read from its start (the library then holds none of it in memory), else of
        the bytes fd gives."""
        name = _own_file(fd) if self._start == 0 else None
        if name is not None:
            return _api.loaded_file(name, self._path())
        return _api.loaded(fd.read(), self._path())

    def load(self):
        try:
            return super().load()
        except _api.XpmError as refusal:
            if self._fallback is None:
                raise
            return self._load_by_fallback(refusal)

    def _load_by_fallback(self, refusal):
        """The pixels as the other reader gives them when it reads the file the filter refused
        with the size and mode the header gave; else the filter's reason."""
        try:
            self.fp.seek(self._start)
            other = self._fallback(self.fp, self.filename)
            other.load()
        except Exception:  # pylint: disable=broad-except
            raise refusal from None
        if (other.size, other.mode) != (self.size, self.mode):
            raise refusal
        self.im = other.im
        self.palette = other.palette
        self.info = dict(other.info)
        self.format_description = other.format_description
        self.tile = []
        if self._exclusive_fp and self._close_exclusive_fp_after_loading:
            self.fp.close()
        self.fp = None
        return Image.Image.load(self)


class _Decoder(ImageFile.PyDecoder):
    """Decodes the whole file at once: the filter takes a file or its bytes, not a stream."""

    _pulls_fd = True

    def decode(self, buffer):
        (take_decoded,) = self.args
        take_decoded(self.fd, self.set_as_raw)
        return -1, 0


def _own_file(fd):
    """A name under which the system opens fd's file again, the same file whatever was renamed
    over its name since (/proc/self/fd/N), where fd reads a regular file; else None."""
    try:
        number = fd.fileno()
        name = "/proc/self/fd/%d" % number
        if stat.S_ISREG(os.fstat(number).st_mode) and os.path.exists(name):
            return name
    except (AttributeError, OSError, io.UnsupportedOperation):
        pass
    return None


def _accept(prefix):
    return _SIGNATURE.match(prefix) is not None


class _Registration:
    """What register() replaced in Pillow's tables, for unregister() to put back."""

    lock = threading.Lock()
    replaced = None  # (OPEN entry, SAVE entry, extension's format, MIME type) before register()


def _opener(previous):
    """Image.open's factory for XPM: the filter's reader, then the previous one for files the
    filter refuses."""
    previous_factory, previous_accept = previous or (None, None)

    def accept(prefix):
        return _accept(prefix) or bool(previous_accept and previous_accept(prefix))

    def factory(fp, filename=None):
        start = fp.tell()
        try:
            image = XpmFilterImageFile(fp, filename)
        except _api.XpmError as refusal:
            if previous_factory is None:
                raise
            try:
                fp.seek(start)
                return previous_factory(fp, filename)
            except Exception:  # pylint: disable=broad-except
                raise refusal from None
        image._fallback = previous_factory  # pylint: disable=protected-access
        return image

    factory.xpmfilter = True
    return factory, accept


def register():
    """Makes Pillow read and write XPM through the filter (importing xpmfilter does this).
    Pillow's own XPM reader stays behind it for the files the filter refuses. Calling it again
    changes nothing."""
    # Pillow imports its own plugins once, on first need; after that none replaces this one.
    Image.init()
    with _Registration.lock:
        current = Image.OPEN.get(FORMAT)
        if current is not None and getattr(current[0], "xpmfilter", False):
            return
        _Registration.replaced = (current, Image.SAVE.get(FORMAT),
                                  Image.EXTENSION.get(".xpm"), Image.MIME.get(FORMAT))
        factory, accept = _opener(current)
        Image.register_open(FORMAT, factory, accept)
        Image.register_save(FORMAT, _save)
        Image.register_extension(FORMAT, ".xpm")
        Image.register_mime(FORMAT, "image/xpm")


def unregister():
    """Gives Pillow back the XPM reader (and writer, if any) it had before register(): its own.
    xpmfilter.open, info and save keep working; register() makes the filter Pillow's again."""
    with _Registration.lock:
        if _Registration.replaced is None:
            return
        opener, saver, extension_format, mime = _Registration.replaced
        _Registration.replaced = None
        for table, key, value in ((Image.OPEN, FORMAT, opener), (Image.SAVE, FORMAT, saver),
                                  (Image.EXTENSION, ".xpm", extension_format),
                                  (Image.MIME, FORMAT, mime)):
            if value is None:
                table.pop(key, None)
            else:
                table[key] = value


Image.register_decoder(DECODER, _Decoder)


# Writing.

def _palette_alphas(image, count):
    """The alpha of each of count palette entries: from an RGBA palette, else as
    image.info["transparency"] gives them."""
    alphas = [_OPAQUE] * count
    if image.palette is not None and image.palette.mode == "RGBA":
        rgba = image.getpalette("RGBA") or []
        for i, alpha in enumerate(rgba[3::4][:count]):
            alphas[i] = alpha
        return alphas
    transparency = image.info.get("transparency")
    if isinstance(transparency, int) and 0 <= transparency < count:
        alphas[transparency] = _TRANSPARENT
    elif isinstance(transparency, (bytes, bytearray)):
        for i, alpha in enumerate(transparency[:count]):
            alphas[i] = alpha
    return alphas


def _palette_picture(image, halve_alpha=False):
    """An 8-bit picture of a P image, in its palette order up to the last entry a pixel uses.
    halve_alpha: each entry becomes None or opaque by its alpha; else None when an entry is
    partly transparent (the image is then saved with its alpha)."""
    colors = image.getpalette("RGB") or []
    count = max(image.getextrema()[1] + 1, 1)
    colors += [0] * max(3 * count - len(colors), 0)
    alphas = _palette_alphas(image, count)
    if halve_alpha:
        alphas = [_TRANSPARENT if alpha < _HALF_ALPHA else _OPAQUE for alpha in alphas]
    elif any(alpha not in (_OPAQUE, _TRANSPARENT) for alpha in alphas):
        return None
    palette = [tuple(colors[3 * i:3 * i + 3]) + (alphas[i],) for i in range(count)]
    return 8, image.tobytes(), palette


def _normalized(image):
    """The image in a mode the filter writes (P, RGB or RGBA), converted as Pillow's writers
    convert: grey becomes a palette, colour spaces RGB, anything with alpha RGBA."""
    mode = image.mode
    has_alpha = "A" in image.getbands() or mode in ("La", "RGBa")
    if mode == "P":
        return image
    if has_alpha or (mode in ("RGB", "1", "L", "I", "I;16") and "transparency" in image.info):
        return image.convert("RGBA")
    if mode in ("1", "L", "I", "I;16", "I;16B", "I;16L", "I;16N", "F"):
        return image.convert("L").convert("P")
    if mode == "RGB":
        return image
    return image.convert("RGB")


def _direct_picture(image):
    if image.mode == "RGBA":
        return 32, image.tobytes(), ()
    return 24, image.tobytes(), ()


def _reduced_picture(image, colors):
    """An 8-bit picture of at most colors entries: the palette as it is when it fits, else the
    picture reduced by Pillow's quantize."""
    image = _normalized(image)
    if image.mode == "P":
        picture = _palette_picture(image)
        if picture is not None and len(picture[2]) <= colors:
            return picture
        image = image.convert("RGBA")
    if image.mode == "RGBA" and image.getextrema()[3][0] == _OPAQUE:
        image = image.convert("RGB")
    return _palette_picture(image.quantize(colors), halve_alpha=True)


def _colors_option(options):
    """The colors save option, checked; None when not given. Any other option is refused."""
    unknown = sorted(set(options) - set(_SAVE_OPTIONS))
    if unknown:
        raise TypeError("unknown XPM save option %s (the XPM writer takes %s)"
                        % (", ".join(repr(name) for name in unknown), ", ".join(_SAVE_OPTIONS)))
    colors = options.get("colors")
    if colors is None:
        return None
    if (isinstance(colors, bool) or not isinstance(colors, int)
            or not _REDUCED_COLORS_MIN <= colors <= _REDUCED_COLORS_MAX):
        raise ValueError("colors takes a number from %d to %d, not %r"
                         % (_REDUCED_COLORS_MIN, _REDUCED_COLORS_MAX, colors))
    return colors


def direct_color_warning(image, picture):
    """The library's warning for a picture of the direct-colour form, and how to get a plain
    XPM from Pillow."""
    depth, pixels, _ = picture
    return (_api.direct_color_warning(image.width, image.height, depth, pixels)
            + "; the save option colors=256 makes an 8-bit XPM that they open (as does saving "
            "im.quantize(256) of a picture without partial transparency)")


def picture_of(image, options=None, stacklevel=2):
    """(depth, pixels, palette) of a PIL image, as _api.save takes them, for the save options
    given. Warns (UserWarning) when the picture is written in the direct-colour form, stacklevel
    frames up (2: this function's caller)."""
    colors = _colors_option(options or {})
    if colors is not None:
        return _reduced_picture(image, colors)
    normal = _normalized(image)
    if normal.mode == "P":
        picture = _palette_picture(normal)
        if picture is not None:
            return picture
        normal = normal.convert("RGBA")
    picture = _direct_picture(normal)
    warnings.warn(direct_color_warning(image, picture), UserWarning, stacklevel=stacklevel)
    return picture


def encode(image, name=None, options=None, stacklevel=2):
    """The XPM text of a PIL image; name gives the C array name as a file name would."""
    depth, pixels, palette = picture_of(image, options, stacklevel + 1)
    return _api.save(image.width, image.height, depth, pixels, palette, name)


def name_of(target):
    """The file name a path or file object gives the saved C array, or None."""
    name = target if isinstance(target, str) else getattr(target, "name", None)
    return os.path.basename(name) if isinstance(name, str) and name else None


def _save(image, fp, filename):
    # The warning points at the call of Image.save, which called this.
    name = os.path.basename(filename) if isinstance(filename, str) and filename else None
    fp.write(encode(image, name, getattr(image, "encoderinfo", {}), stacklevel=4))


def seekable(stream):
    """The stream itself when it can seek, else its remaining bytes in memory (as Image.open
    does with a pipe)."""
    try:
        stream.seek(stream.tell())
        return stream
    except (AttributeError, OSError, io.UnsupportedOperation):
        return io.BytesIO(stream.read())
