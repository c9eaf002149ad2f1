"""Pillow through the plugin that `import xpmfilter` registers: reading at every depth as the
filter's host shows it, writing every mode, None to transparency and back, file objects."""

import io

import pytest
from PIL import Image, XpmImagePlugin

import xpmfilter
from conftest import SAMPLE_DEPTHS, rgba, sample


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
    assert image.info["transparency"] == 0
    assert image.getpalette()[:3] == [178, 192, 220]
    path = tmp_path / "copy.xpm"
    image.save(path)
    text = path.read_text()
    assert "static char *copy[]" in text
    assert text.count(" c None\"") == 1
    back = Image.open(path)
    assert back.info["transparency"] == 0
    assert rgba(back) == rgba(image)


def test_several_transparent_entries_become_none():
    image = Image.new("P", (4, 1))
    image.putpalette([10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3])
    image.putdata([0, 1, 2, 3])
    image.info["transparency"] = bytes([255, 0, 255, 0])
    out = io.BytesIO()
    image.save(out, format="XPM")
    assert out.getvalue().count(b" c None\"") == 2
    back = Image.open(io.BytesIO(out.getvalue()))
    assert back.info["transparency"] == bytes([255, 0, 255, 0])
    assert [p[3] for p in rgba(back)] == [255, 0, 255, 0]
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


def _saved(image):
    out = io.BytesIO()
    image.save(out, format="XPM")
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
