"""Pillow through the plugin that `import xpmfilter` registers: the header when opened and the
pixels on load, at every depth as the filter's host shows it; Pillow's own reader behind it;
writing every mode, None to transparency and back, the save option and the direct-colour
warning, file objects."""

import io
import pathlib
import re
import warnings

import pytest
from PIL import Image, ImageFile, XpmImagePlugin

import xpmfilter
from xpmfilter._pillow import set_mode
from conftest import SAMPLE_DEPTHS, rgba, sample, xpm_text

# Saving RGB or RGBA warns of the direct-colour form; the tests that look for the warning turn
# this back.
pytestmark = pytest.mark.filterwarnings("ignore:the picture .* direct-colour:UserWarning")


@pytest.mark.parametrize("name, depth, mode", SAMPLE_DEPTHS)
def test_reads_every_depth_as_xpmtool_shows_it(name, depth, mode, xpmtool_png):
    image = Image.open(sample(name))
    assert image.format == "XPM"
    assert image.mode == mode
    assert image.info["depth"] == depth
    assert rgba(image) == xpmtool_png(sample(name))


@pytest.mark.parametrize("name, depth, mode", SAMPLE_DEPTHS)
def test_saved_pictures_reopen_with_the_same_pixels(name, depth, mode):
    image = Image.open(sample(name))
    out = io.BytesIO()
    image.save(out, format="XPM")
    back = Image.open(io.BytesIO(out.getvalue()))
    # 16 bits open as RGB and are saved as 24.
    assert back.info["depth"] == (24 if depth == 16 else depth)
    assert back.mode == mode
    assert rgba(back) == rgba(image)
    if mode == "P":
        assert back.tobytes() == image.tobytes()


def test_none_becomes_transparency_and_back(tmp_path):
    image = Image.open(sample("transparent.xpm"))
    image.load()
    assert image.info["transparency"] == 0
    assert image.getpalette()[:3] == [178, 192, 220]
    path = tmp_path / "copy.xpm"
    image.save(path)
    text = path.read_text()
    assert "static char *copy[]" in text
    assert text.count(" c None\"") == 1
    back = Image.open(path)
    assert rgba(back) == rgba(image)
    assert back.info["transparency"] == 0


def test_several_transparent_entries_become_none():
    image = Image.new("P", (4, 1))
    image.putpalette([10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3])
    image.putdata([0, 1, 2, 3])
    image.info["transparency"] = bytes([255, 0, 255, 0])
    out = io.BytesIO()
    image.save(out, format="XPM")
    assert out.getvalue().count(b" c None\"") == 2
    back = Image.open(io.BytesIO(out.getvalue()))
    assert [p[3] for p in rgba(back)] == [255, 0, 255, 0]
    assert back.info["transparency"] == bytes([255, 0, 255, 0])
    assert back.tobytes() == image.tobytes()


def test_palette_keeps_its_order_up_to_the_last_used_entry():
    image = Image.new("P", (3, 1))
    image.putpalette([5, 5, 5] * 200)
    image.putdata([7, 2, 7])
    back = xpmfilter.open(_saved(image))
    assert back.tobytes() == bytes([7, 2, 7])
    assert len(back.getpalette()) == 8 * 3


def test_partly_transparent_palette_keeps_its_alpha_in_32_bits():
    image = Image.new("P", (2, 1))
    image.putpalette([200, 100, 0, 0, 100, 200])
    image.putdata([0, 1])
    image.info["transparency"] = bytes([128, 255])
    back = Image.open(_saved(image))
    assert back.mode == "RGBA" and back.info["depth"] == 32
    assert list(back.getdata()) == [(200, 100, 0, 128), (0, 100, 200, 255)]


def _saved(image, **options):
    out = io.BytesIO()
    image.save(out, format="XPM", **options)
    out.seek(0)
    return out


def _pattern(mode, size=(9, 4)):
    image = Image.new("RGBA", size)
    image.putdata([(x * 29 % 256, y * 71 % 256, (x + y) * 13 % 256, (x * y * 37) % 256)
                   for y in range(size[1]) for x in range(size[0])])
    return image.convert(mode)


# Each mode, what it is written as, and the picture it must reopen as.
@pytest.mark.parametrize("mode, depth, expected", [
    ("RGB", 24, lambda im: im),
    ("RGBA", 32, lambda im: im),
    ("L", 8, lambda im: im.convert("RGB")),
    ("1", 8, lambda im: im.convert("RGB")),
    ("LA", 32, lambda im: im.convert("RGBA")),
    ("CMYK", 24, lambda im: im.convert("RGB")),
    ("YCbCr", 24, lambda im: im.convert("RGB")),
    ("I", 8, lambda im: im.convert("L").convert("RGB")),
])
def test_other_modes_are_converted_first(mode, depth, expected):
    image = _pattern(mode)
    back = Image.open(_saved(image))
    assert back.info["depth"] == depth
    assert rgba(back) == rgba(expected(image))


def test_file_objects_in_and_out():
    data = open(sample("gradient24.xpm"), "rb").read()
    image = Image.open(io.BytesIO(data))
    assert image.size == (24, 24)
    assert rgba(xpmfilter.open(io.BytesIO(data))) == rgba(image)
    out = io.BytesIO()
    xpmfilter.save(image, out)
    assert out.getvalue().startswith(b"/* XPM */")
    assert xpmfilter.info(io.BytesIO(out.getvalue()))[:3] == (24, 24, 24)


@pytest.mark.parametrize("name", ["two_chars.xpm", "gradient24.xpm"])
def test_reads_files_pillows_own_reader_refuses(name):
    with pytest.raises((SyntaxError, ValueError)):
        XpmImagePlugin.XpmImageFile(sample(name))
    image = Image.open(sample(name))
    image.load()
    assert image.format == "XPM"


def test_extension_names_the_format(tmp_path):
    path = tmp_path / "picture.xpm"
    _pattern("RGB").save(path)
    assert Image.open(path).format == "XPM"
    assert Image.registered_extensions()[".xpm"] == "XPM"


class CountingFile(io.BytesIO):
    """A file that counts the bytes read from it."""

    given = 0

    def read(self, size=-1):
        data = super().read(size)
        self.given += len(data)
        return data


def test_open_reads_the_header_and_load_the_pixels(large_xpm):
    stream = CountingFile(large_xpm)
    image = Image.open(stream)
    assert (image.size, image.mode, image.info["depth"]) == ((4000, 4000), "P", 8)
    assert image.tile and stream.given <= 4096 + 16
    opened = stream.given
    image.load()
    assert stream.given - opened == len(large_xpm)
    assert image.info["transparency"] == 1
    assert image.getpalette()[:3] == [16, 32, 48]
    assert image.crop((0, 0, 4, 1)).tobytes() == bytes([0, 1, 0, 1])


def test_max_image_pixels_holds_from_the_header(large_xpm, monkeypatch):
    # 16 million pixels: beyond twice the limit refused, beyond the limit a warning.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 4000 * 4000 // 2 - 1)
    for read in (Image.open, xpmfilter.open):
        stream = CountingFile(large_xpm)
        with pytest.raises(Image.DecompressionBombError):
            read(stream)
        assert stream.given <= 4096 + 16
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 4000 * 4000 - 1)
    with pytest.warns(Image.DecompressionBombWarning):
        Image.open(CountingFile(large_xpm))


# A standard XPM of 400 colours at 3 characters per pixel, which newer Pillow reads and the filter
# refuses (it reads more than 256 colours only in its direct-colour form).
STANDARD_400 = xpm_text("20 20 400 3",
                        ["%03d c #%06x" % (i, i * 40503) for i in range(400)],
                        ["".join("%03d" % (y * 20 + x) for x in range(20)) for y in range(20)])
STAND_IN_PIXEL = (7, 8, 9)


class StandInReader(ImageFile.ImageFile):
    """Stands in for a Pillow whose XPM reader reads standard files of many colours: a picture
    of the size of the values string, every pixel STAND_IN_PIXEL."""

    format = "XPM"
    format_description = "stand-in for Pillow's own XPM reader"

    def _open(self):
        values = re.search(rb'"(\d+) (\d+) (\d+) (\d+)"', self.fp.read())
        if values is None:
            raise SyntaxError("no values string")
        self._size = int(values.group(1)), int(values.group(2))
        set_mode(self, "RGB")
        self.tile = []
        self.im = Image.new("RGB", self.size, STAND_IN_PIXEL).im


@pytest.fixture
def stand_in_reader():
    """Pillow's own XPM reader replaced by the stand-in before the plugin registers."""
    xpmfilter.unregister()
    own = Image.OPEN["XPM"]
    Image.register_open("XPM", StandInReader, XpmImagePlugin._accept)
    xpmfilter.register()
    yield
    xpmfilter.unregister()
    Image.OPEN["XPM"] = own
    xpmfilter.register()


def _read(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image.format_description, image.mode, image.size, rgba(image)


@pytest.mark.parametrize("data", [
    STANDARD_400,                                # refused at load: its header is a 16-bit one
    xpm_text("2 1 0 1", [], ["aa"]),             # refused at open: no colours
], ids=["refused rows", "refused header"])
def test_files_the_filter_refuses_go_to_pillows_own_reader(data, stand_in_reader):
    with pytest.raises((SyntaxError, ValueError)):
        XpmImagePlugin.XpmImageFile(io.BytesIO(STANDARD_400))
    with_plugin = _read(data)
    xpmfilter.unregister()
    without_plugin = _read(data)
    xpmfilter.register()
    assert with_plugin == without_plugin
    assert with_plugin[0] == StandInReader.format_description
    assert set(with_plugin[3]) == {STAND_IN_PIXEL + (255,)}
    # The filter's own functions try no other reader.
    with pytest.raises(xpmfilter.XpmError):
        xpmfilter.open(data)
    # What the filter reads stays the filter's.
    assert _read(pathlib.Path(sample("icon.xpm")).read_bytes())[0] == "X PixMap (xpmfilter)"


def test_unregister_gives_pillow_its_own_reader_back():
    try:
        xpmfilter.unregister()
        xpmfilter.unregister()
        assert Image.OPEN["XPM"] == (XpmImagePlugin.XpmImageFile, XpmImagePlugin._accept)
        assert "XPM" not in Image.SAVE
        assert Image.registered_extensions()[".xpm"] == "XPM"
        plain = xpm_text("2 1 2 1", ["a c #ff0000", "b c None"], ["ab"])
        assert Image.open(io.BytesIO(plain)).format_description == "X11 Pixel Map"
        with pytest.raises(ValueError):
            Image.open(sample("two_chars.xpm"))
        assert xpmfilter.open(sample("two_chars.xpm")).size == (32, 8)
    finally:
        xpmfilter.register()
    opener = Image.OPEN["XPM"]
    xpmfilter.register()
    assert Image.OPEN["XPM"] == opener
    assert Image.open(sample("two_chars.xpm")).format_description == "X PixMap (xpmfilter)"
    assert Image.SAVE["XPM"] is not None


def _partly_transparent_palette():
    image = Image.new("P", (2, 1))
    image.putpalette([200, 100, 0, 0, 100, 200])
    image.info["transparency"] = bytes([128, 255])
    return image


def _saves(image, tmp_path, **options):
    """The text each way of saving writes, and the warnings each gave."""
    path = tmp_path / "saved.xpm"

    def to_file_object():
        with open(path, "wb") as stream:
            xpmfilter.save(image, stream, **options)

    results = []
    for save in (lambda: image.save(path, **options),
                 lambda: xpmfilter.save(image, path, **options), to_file_object):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            save()
        results.append((path.read_bytes(), caught))
    return results


# A picture, the save options, the depth written, and whether the save warns of it.
@pytest.mark.parametrize("make, options, depth, warns", [
    (lambda: Image.open(sample("icon.xpm")), {}, 8, False),
    (lambda: _pattern("RGB"), {}, 24, True),
    (lambda: _pattern("RGBA"), {}, 32, True),
    (_partly_transparent_palette, {}, 32, True),
    (lambda: _pattern("RGBA"), {"colors": 256}, 8, False),
    (lambda: Image.open(sample("gradient24.xpm")), {"colors": 16}, 8, False),
], ids=["P", "RGB", "RGBA", "partly transparent P", "RGBA colors=256", "RGB colors=16"])
def test_direct_colour_saves_warn_how_to_get_a_plain_xpm(make, options, depth, warns, tmp_path):
    image = make()
    results = _saves(image, tmp_path, **options)
    assert len({text for text, _ in results}) == 1
    assert xpmfilter.info(results[0][0]).depth == depth
    for _, caught in results:
        caught = [w for w in caught if issubclass(w.category, UserWarning)]
        assert [w.category for w in caught] == ([UserWarning] if warns else [])
        if warns:
            message = str(caught[0].message)
            assert "%d-bit XPM, the filter's direct-colour extension" % depth in message
            assert "colors=256" in message and "im.quantize(256)" in message
            # The warning names the caller's line.
            assert caught[0].filename == __file__


def test_colors_reduces_to_a_palette():
    image = _pattern("RGBA", (32, 16))
    back = Image.open(_saved(image, colors=12))
    assert back.mode == "P" and back.info["depth"] == 8
    assert len(back.getcolors()) <= 12
    # Each entry is opaque or None, by its alpha: pixels that were opaque or clear stay so.
    alphas = [p[3] for p in rgba(back)]
    assert set(alphas) <= {0, 255}
    for before, after in zip((p[3] for p in image.getdata()), alphas):
        assert after == before or before not in (0, 255)
    # A palette that fits is kept as it is.
    icon = Image.open(sample("icon.xpm"))
    assert _saved(icon, colors=9).getvalue() == _saved(icon).getvalue()


@pytest.mark.parametrize("options, error", [
    ({"quality": 90}, TypeError),
    ({"colors": 256, "optimize": True}, TypeError),
    ({"colors": 1}, ValueError),
    ({"colors": 257}, ValueError),
    ({"colors": "256"}, ValueError),
    ({"colors": True}, ValueError),
])
def test_unknown_or_bad_save_options_are_refused(options, error):
    image = Image.open(sample("icon.xpm"))
    for save in (lambda: image.save(io.BytesIO(), format="XPM", **options),
                 lambda: xpmfilter.save(image, io.BytesIO(), **options)):
        with pytest.raises(error):
            save()
