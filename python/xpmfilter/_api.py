"""ctypes bindings of libxpmhost's picture interface (xpmfilter/picture.h)."""

import contextlib
import ctypes
import os

from . import _location

PALETTE_MAX = 256
FAILURE_REASON_BYTES = 256
WARNING_BYTES = 512
FLT_OK = 1
FLT_ERR_READ = -7
FLT_ERR_PARAM = -13
# The first read for a header; each further read doubles what is held, so that a header behind
# long comments costs reads in proportion to its place, and a short file one read.
HEADER_FIRST_READ = 4096


class XpmError(OSError):
    """A file the filter cannot read, or a picture it cannot write.

    result is the filter's result code (negative, or 0 for an image without pixels) and reason
    the cause in words, which is also str() of the error. filename is the file's path where
    there is one; errno is the system's error number when the cause is a system error (a full
    disk, a missing directory), else None."""

    def __init__(self, result, reason, filename=None, errno=None):
        super().__init__(reason)
        self.result = result
        self.reason = reason
        self.filename = filename
        self.errno = errno
        self.strerror = reason if errno is not None else None

    def __str__(self):
        return self.reason

    def __reduce__(self):
        return type(self), (self.result, self.reason, self.filename, self.errno)


class Color(ctypes.Structure):
    _fields_ = [("red", ctypes.c_uint8), ("green", ctypes.c_uint8),
                ("blue", ctypes.c_uint8), ("alpha", ctypes.c_uint8)]


class Picture(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("depth", ctypes.c_int32), ("colorCount", ctypes.c_int32),
                ("stride", ctypes.c_size_t), ("pixels", ctypes.POINTER(ctypes.c_uint8)),
                ("palette", Color * PALETTE_MAX)]


class PictureInfo(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("depth", ctypes.c_int32)]


class PictureHeader(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("depth", ctypes.c_int32), ("colorCount", ctypes.c_int32),
                ("palette", Color * PALETTE_MAX)]


class Failure(ctypes.Structure):
    _fields_ = [("result", ctypes.c_int32), ("reason", ctypes.c_char * FAILURE_REASON_BYTES)]


def _library_path():
    package_dir = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(package_dir, _location.HOST_LIBRARY))


def _bind(library):
    picture_p = ctypes.POINTER(Picture)
    failure_p = ctypes.POINTER(Failure)
    signatures = {
        "xpmPictureLoadMemory": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_size_t,
                                                  ctypes.POINTER(picture_p), failure_p]),
        "xpmPictureLoadFile": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(picture_p),
                                                failure_p]),
        "xpmPictureInfoMemory": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_size_t,
                                                  ctypes.POINTER(PictureInfo), failure_p]),
        "xpmPictureHeaderMemory": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_size_t,
                                                    ctypes.POINTER(PictureHeader), failure_p]),
        "xpmPictureDirectColorWarning": (ctypes.c_size_t, [picture_p, ctypes.c_char_p,
                                                           ctypes.c_size_t]),
        "xpmPictureCreate": (picture_p, [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]),
        "xpmPictureFree": (None, [picture_p]),
        "xpmPictureSaveFile": (ctypes.c_int32, [picture_p, ctypes.c_char_p, failure_p]),
        "xpmPictureSaveMemory": (ctypes.c_int32, [picture_p, ctypes.c_char_p,
                                                  ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                                                  ctypes.POINTER(ctypes.c_size_t), failure_p]),
        "xpmMemoryFree": (None, [ctypes.c_void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


# The library sets errno to the system's error of a failure that has one, and to 0 otherwise.
_library = _bind(ctypes.CDLL(_library_path(), use_errno=True))


def _raise(failure, filename=None):
    number = ctypes.get_errno()
    raise XpmError(failure.result, failure.reason.decode("utf-8", "replace"), filename,
                   number or None)


class Decoded:
    """A loaded picture as Python values: rows packed top row first in the picture's layout
    (8: index, 16: little-endian 5-6-5, 24: R G B, 32: R G B A), and for depth 8 the palette as
    (red, green, blue, alpha) tuples, alpha 0 where the file says None."""

    def __init__(self, width, height, depth, pixels, palette):
        self.width = width
        self.height = height
        self.depth = depth
        self.pixels = pixels
        self.palette = palette


def _read_memory(function, data, into, filename):
    """into, filled by one of the library's reads of XPM bytes; raises XpmError with the reason
    when the filter refuses them."""
    data = bytes(data)
    failure = Failure()
    if function(data, len(data), ctypes.byref(into), ctypes.byref(failure)) != FLT_OK:
        _raise(failure, filename)
    return into


def _palette_of(record):
    return [(c.red, c.green, c.blue, c.alpha) for c in record.palette[:record.colorCount]]


@contextlib.contextmanager
def _loaded(picture):
    """The library's picture as a Decoded whose pixels are a view of the library's memory, valid
    until the block ends, when the picture is freed."""
    try:
        p = picture.contents
        rows = (ctypes.c_uint8 * (p.stride * p.height)).from_address(
            ctypes.addressof(p.pixels.contents))
        yield Decoded(p.width, p.height, p.depth, memoryview(rows), _palette_of(p))
    finally:
        _library.xpmPictureFree(picture)


def loaded(data, filename=None):
    """Decodes XPM bytes, for a with block whose Decoded's pixels view the library's memory;
    raises XpmError with the reason when the filter refuses them."""
    return _loaded(_read_memory(_library.xpmPictureLoadMemory, data, ctypes.POINTER(Picture)(),
                                filename))


def loaded_file(path, filename=None):
    """The same for the file at path, which the library reads itself: one version of it, a large
    one through a private copy on disk, none of it in this process's memory."""
    failure = Failure()
    picture = ctypes.POINTER(Picture)()
    if _library.xpmPictureLoadFile(os.fsencode(path), ctypes.byref(picture),
                                   ctypes.byref(failure)) != FLT_OK:
        _raise(failure, filename)
    return _loaded(picture)


def load(data, filename=None):
    """Decodes XPM bytes into a Decoded of its own; raises XpmError with the reason when the
    filter refuses them."""
    with loaded(data, filename) as decoded:
        return Decoded(decoded.width, decoded.height, decoded.depth, bytes(decoded.pixels),
                       decoded.palette)


def info(data, filename=None):
    """Width, height and depth as the header gives them, without decoding the rows."""
    read = _read_memory(_library.xpmPictureInfoMemory, data, PictureInfo(), filename)
    return read.width, read.height, read.depth


class Header:
    """What a load gives but the rows: width, height, depth and for depth 8 the palette as
    (red, green, blue, alpha) tuples, alpha 0 where the file says None."""

    def __init__(self, width, height, depth, palette):
        self.width = width
        self.height = height
        self.depth = depth
        self.palette = palette


def header(data, filename=None):
    """The header and colour section of XPM bytes; raises XpmError where a load would refuse
    them from these alone (no pixels, beyond the limits, a colour section that ends early)."""
    read = _read_memory(_library.xpmPictureHeaderMemory, data, PictureHeader(), filename)
    return Header(read.width, read.height, read.depth, _palette_of(read))


def read_header(stream, filename=None, parse=header):
    """(parse of the head, the bytes read) of the XPM file that a binary stream holds from where
    it stands, read only as far as the header needs (more after a long comment). A refusal is
    final only once the stream has ended: before that it may mean a header not all read."""
    held = bytearray()
    wanted = HEADER_FIRST_READ
    while True:
        ended = False
        while len(held) < wanted:
            chunk = stream.read(wanted - len(held))
            if not chunk:
                ended = True
                break
            held += chunk
        try:
            return parse(held, filename), bytes(held)
        except XpmError:
            if ended:
                raise
        wanted *= 2


@contextlib.contextmanager
def _picture(width, height, depth, pixels, palette):
    """A C picture of the given rows (as load() gives them) and palette, freed on leaving."""
    picture = _library.xpmPictureCreate(width, height, depth)
    if not picture:
        raise XpmError(FLT_ERR_PARAM, "a picture of %d x %d at %d bits per pixel cannot be made"
                       % (width, height, depth))
    try:
        p = picture.contents
        if len(pixels) != p.stride * height:
            raise XpmError(FLT_ERR_PARAM, "%d bytes of pixels for %d rows of %d bytes"
                           % (len(pixels), height, p.stride))
        ctypes.memmove(p.pixels, pixels, len(pixels))
        if depth == 8:
            p.colorCount = len(palette)
            for i, entry in enumerate(palette[:PALETTE_MAX]):
                p.palette[i] = Color(*entry)
        yield picture
    finally:
        _library.xpmPictureFree(picture)


def direct_color_warning(width, height, depth, pixels):
    """The library's warning for a picture saved in the direct-colour extension (its cause and
    what the extension is), as xpmtool words it; "" for an 8-bit picture."""
    with _picture(width, height, depth, pixels, ()) as picture:
        words = ctypes.create_string_buffer(WARNING_BYTES)
        length = _library.xpmPictureDirectColorWarning(picture, words, WARNING_BYTES)
        if length >= WARNING_BYTES:
            words = ctypes.create_string_buffer(length + 1)
            _library.xpmPictureDirectColorWarning(picture, words, length + 1)
        return words.value.decode("utf-8", "replace")


def save(width, height, depth, pixels, palette=(), name=None):
    """XPM text of a picture given as load() gives it; name gives the C array name as a file
    name would. Raises XpmError."""
    with _picture(width, height, depth, pixels, palette) as picture:
        failure = Failure()
        data = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        encoded = os.fsencode(name) if name else None
        if _library.xpmPictureSaveMemory(picture, encoded, ctypes.byref(data),
                                         ctypes.byref(size), ctypes.byref(failure)) != FLT_OK:
            _raise(failure)
        try:
            return ctypes.string_at(data, size.value)
        finally:
            _library.xpmMemoryFree(data)


def save_file(width, height, depth, pixels, palette, path):
    """Writes the picture to the file at path through the library, which names the C array after
    the file and replaces an existing file only with a complete one. Raises XpmError with the
    path and, for a system error, its number."""
    with _picture(width, height, depth, pixels, palette) as picture:
        failure = Failure()
        if _library.xpmPictureSaveFile(picture, os.fsencode(path),
                                       ctypes.byref(failure)) != FLT_OK:
            _raise(failure, os.fsdecode(path))
