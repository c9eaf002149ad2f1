"""XPM images through xpmfilter, for Python and Pillow.

    import xpmfilter
    image = PIL.Image.open("icon.xpm")    # read through the filter (importing registers it)
    image.save("copy.xpm")                # written through the filter

8-bit files become mode P with their None entries transparent, 16 and 24 bits RGB, 32 bits
RGBA (the filter's direct-colour extension). Failures raise XpmError, an OSError whose str()
is the reason in words."""

import builtins
import collections
import os

from . import _api, _pillow
from ._api import XpmError

__all__ = ["open", "info", "save", "Info", "XpmError"]

Info = collections.namedtuple("Info", ["width", "height", "depth", "colours"])


def _read(source):
    """The bytes of a path (str, bytes or os.PathLike) or of a binary file object."""
    if isinstance(source, (str, bytes, os.PathLike)):
        with builtins.open(source, "rb") as stream:
            return stream.read()
    return source.read()


def open(source):  # pylint: disable=redefined-builtin
    """The picture of an XPM file (a path or a binary file object) as a loaded PIL image."""
    return _pillow.image_from(_api.load(_read(source)))


def _colour_count(image):
    """Distinct colours of the pixels, as xpmtool info counts them: palette entries of the same
    colour and alpha are one colour."""
    if image.mode == "P":
        palette = image.getpalette() or []
        alphas = _pillow._palette_alphas(image, len(palette) // 3)
        used = image.getcolors(256) or []
        return len({(tuple(palette[3 * i:3 * i + 3]), alphas[i]) for _, i in used})
    return len(image.getcolors(image.width * image.height) or [])


def info(source):
    """Info(width, height, depth, colours) of an XPM file (a path or a binary file object)."""
    decoded = _api.load(_read(source))
    return Info(decoded.width, decoded.height, decoded.depth,
                _colour_count(_pillow.image_from(decoded)))


def save(image, target):
    """Writes a PIL image as XPM to a path or a binary file object, as Image.save does."""
    image.save(target, format=_pillow.FORMAT)


_pillow.register()
