"""The Pillow plugin: XPM read and written through the filter.

Reading: an 8-bit file becomes mode P, its None entries transparent (info["transparency"]);
16 and 24 bits become RGB, 32 bits RGBA. Writing: P becomes an 8-bit file with None for the
fully transparent entries, RGB 24 bits, RGBA 32 bits; other modes are converted first."""

import os
import re

from PIL import Image, ImageFile, ImagePalette

from . import _api

FORMAT = "XPM"
# The signature comment as the filter's probe takes it: "/*", "XPM" in any case, "*/", with
# blanks between and before.
_SIGNATURE = re.compile(rb"[ \t]*/\*[ \t]*[xX][pP][mM][ \t]*\*/")
_OPAQUE = 255
_TRANSPARENT = 0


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


def image_from(decoded):
    """A PIL image of a picture that _api.load gave."""
    size = (decoded.width, decoded.height)
    if decoded.depth == 8:
        image = Image.frombytes("P", size, decoded.pixels)
        image.putpalette(palette_bytes(decoded.palette), "RGB")
        transparency = transparency_of(decoded.palette)
        if transparency is not None:
            image.info["transparency"] = transparency
        return image
    if decoded.depth == 16:
        return Image.frombytes("RGB", size, decoded.pixels, "raw", "BGR;16").point(_LUT_565)
    if decoded.depth == 24:
        return Image.frombytes("RGB", size, decoded.pixels)
    return Image.frombytes("RGBA", size, decoded.pixels)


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


class XpmFilterImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "X PixMap (xpmfilter)"

    def _open(self):
        decoded = _api.load(self.fp.read())
        image = image_from(decoded)
        # Pillow 9 keeps the mode as a plain attribute; later versions behind a property.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = image.mode
        else:
            self.mode = image.mode
        self._size = image.size
        self.info.update(image.info)
        self.info["depth"] = decoded.depth
        if image.mode == "P":
            self.palette = ImagePalette.raw("RGB", palette_bytes(decoded.palette))
        # The rows are decoded already; loading takes them instead of reading the file again.
        self._decoded = image
        self.tile = []

    def load(self):
        if self._decoded is not None:
            self.im = self._decoded.im
            self._decoded = None
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)


def _accept(prefix):
    return _SIGNATURE.match(prefix) is not None


def _palette_alphas(image, count):
    """The alpha of each of count palette entries as image.info["transparency"] gives them."""
    transparency = image.info.get("transparency")
    alphas = [_OPAQUE] * count
    if isinstance(transparency, int) and 0 <= transparency < count:
        alphas[transparency] = _TRANSPARENT
    elif isinstance(transparency, (bytes, bytearray)):
        for i, alpha in enumerate(transparency[:count]):
            alphas[i] = alpha
    return alphas


def _palette_picture(image):
    """An 8-bit picture of a P image, in its palette order up to the last entry a pixel uses;
    None when an entry is partly transparent (the image is then saved with its alpha)."""
    colors = image.getpalette() or []
    count = max(image.getextrema()[1] + 1, 1)
    colors += [0] * max(3 * count - len(colors), 0)
    alphas = _palette_alphas(image, count)
    if any(alpha not in (_OPAQUE, _TRANSPARENT) for alpha in alphas):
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


def picture_of(image):
    """(depth, pixels, palette) of a PIL image, as _api.save takes them."""
    image = _normalized(image)
    if image.mode == "P":
        picture = _palette_picture(image)
        if picture is not None:
            return picture
        image = image.convert("RGBA")
    if image.mode == "RGBA":
        return 32, image.tobytes(), ()
    return 24, image.tobytes(), ()


def encode(image, name=None):
    """The XPM text of a PIL image; name gives the C array name as a file name would."""
    depth, pixels, palette = picture_of(image)
    return _api.save(image.width, image.height, depth, pixels, palette, name)


def _save(image, fp, filename):
    name = os.path.basename(filename) if isinstance(filename, str) and filename else None
    fp.write(encode(image, name))


def register():
    """Makes Pillow read and write XPM through the filter."""
    # Pillow imports its own plugins once, on first need; after that none replaces this one.
    Image.init()
    Image.register_open(FORMAT, XpmFilterImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".xpm")
    Image.register_mime(FORMAT, "image/xpm")
