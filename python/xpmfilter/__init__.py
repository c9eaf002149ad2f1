"""XPM images through xpmfilter, for Python and Pillow.

    import xpmfilter
    image = PIL.Image.open("icon.xpm")    # read through the filter (importing registers it)
    image.save("copy.xpm")                # written through the filter
    xpmfilter.save(image, "copy.xpm")     # the same, replacing an old file only when complete

Importing registers the plugin with Pillow (register()); unregister() gives Pillow back its own
XPM reader. Image.open reads the header only, and Image.MAX_IMAGE_PIXELS applies to it; load()
decodes the pixels. 8-bit files become mode P with their None entries transparent (the palette
and info["transparency"] are there once the image is loaded), 16 and 24 bits RGB, 32 bits RGBA
(the filter's direct-colour extension). A file the filter refuses goes on to Pillow's own XPM
reader, so importing loses no file Pillow reads by itself. Failures of the filter raise
XpmError, an OSError whose str() is the reason in words."""

import builtins
import collections
import contextlib
import io
import os

from PIL import Image

from . import _api, _pillow
from ._api import XpmError
from ._pillow import register, unregister
from ._version import __version__

__all__ = ["open", "info", "save", "register", "unregister", "Info", "XpmError", "__version__"]

Info = collections.namedtuple("Info", ["width", "height", "depth"])


def _is_path(source):
    return isinstance(source, (str, os.PathLike))


def _is_data(source):
    return isinstance(source, (bytes, bytearray, memoryview))


@contextlib.contextmanager
def _stream(source):
    """A binary stream of a path (opened here and closed again), of bytes, or a binary file
    object itself (read from where it stands, left open)."""
    if _is_path(source):
        with builtins.open(source, "rb") as stream:
            yield stream
    elif _is_data(source):
        yield io.BytesIO(source)
    else:
        yield source


def open(source):  # pylint: disable=redefined-builtin
    """The picture of an XPM file through the filter, as a loaded PIL image. source is a path
    (str or os.PathLike), the file's bytes, or a binary file object read from where it stands.
    Image.MAX_IMAGE_PIXELS applies as in PIL.Image.open; a file the filter refuses raises
    XpmError (no other reader is tried)."""
    if _is_data(source):
        source = io.BytesIO(source)
    elif _is_path(source):
        source = os.fspath(source)
    else:
        source = _pillow.seekable(source)
    image = _pillow.XpmFilterImageFile(source)
    try:
        Image._decompression_bomb_check(image.size)  # pylint: disable=protected-access
        image.load()
    except BaseException:
        if image._exclusive_fp:  # pylint: disable=protected-access
            image.close()  # the file this call opened; a caller's file object stays open
        raise
    return image


def info(source):
    """Info(width, height, depth) as the header of an XPM file gives them, read without the
    rows. source is a path, the file's bytes, or a binary file object (read from where it
    stands, only as far as the header). Raises XpmError when the filter refuses the header."""
    filename = os.fspath(source) if _is_path(source) else None
    with _stream(source) as stream:
        values, _ = _api.read_header(stream, filename)
    return Info(*values)


def save(image, target, **options):
    """Writes a PIL image as XPM through the filter to a path (str, bytes or os.PathLike) or a
    binary file object. The one option is colors=N (2 to 256): at most N colours, reduced by
    Pillow's quantize, in an 8-bit file. An RGB or RGBA picture (without colors) is written in
    the direct-colour form, with a UserWarning. To a path the file is written by libxpmhost
    (xpmPictureSaveFile), which replaces an old file only by a complete one, so that a failed
    save leaves it as it was. PIL's own image.save(path) opens (and empties) the file itself
    before any plugin runs, as for every format."""
    if _is_path(target) or isinstance(target, bytes):
        depth, pixels, palette = _pillow.picture_of(image, options, stacklevel=3)
        _api.save_file(image.width, image.height, depth, pixels, palette, os.fspath(target))
    else:
        target.write(_pillow.encode(image, _pillow.name_of(target), options, stacklevel=3))


register()
