"""The one table of inputs (tests/inputs/table.ini) through Python: xpmfilter.open and info, the
plugin's Image.open, and the direct-colour warning of a save give the table's figures, warnings
and words, as xpmtool, the picture interface and the page give them."""

import configparser
import io
import pathlib
import warnings

import pytest
from PIL import Image

import xpmfilter
from xpmfilter import _pillow

ROOT = pathlib.Path(__file__).resolve().parents[2]
ADVICE = ("; the save option colors=256 makes an 8-bit XPM that they open (as does saving "
          "im.quantize(256) of a picture without partial transparency)")
MODE_OF_DEPTH = {8: "P", 16: "RGB", 24: "RGB", 32: "RGBA"}


def _table():
    table = configparser.ConfigParser(interpolation=None)
    table.read(ROOT / "tests" / "inputs" / "table.ini")
    return [(name, dict(table[name])) for name in table.sections()]


CASES = _table()


def _numbers(text):
    return tuple(int(word) for word in text.split())


def _transparency(case):
    """What Pillow's info["transparency"] holds for the case's palette: an index, or none."""
    entries = _numbers(case.get("transparent", ""))
    return entries[0] if len(entries) == 1 else None


def _direct_colour_warnings(image):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        xpmfilter.save(image, io.BytesIO())
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def _expect_refused(read, case):
    with pytest.raises(xpmfilter.XpmError) as error:
        read()
    assert (error.value.result, str(error.value), error.value.errno) == \
        (int(case["result"]), case["words"], None)


@pytest.mark.parametrize("name, case", CASES, ids=[name for name, _ in CASES])
def test_every_input_as_the_table_gives_it(name, case):
    path = ROOT / name
    data = path.read_bytes()
    if int(case["result"]) != 1:
        for source in (str(path), data, io.BytesIO(data)):
            _expect_refused(lambda: xpmfilter.open(source), case)
        if "info" in case:
            assert tuple(xpmfilter.info(path)) == _numbers(case["info"])
        else:
            _expect_refused(lambda: xpmfilter.info(path), case)
        # The plugin's own reading, without Pillow's reader behind it.
        if case.get("header") == "reads":
            assert _pillow.XpmFilterImageFile(str(path)).size == _numbers(case["info"])[:2]
        else:
            _expect_refused(lambda: _pillow.XpmFilterImageFile(str(path)), case)
        if "warning" in case:
            assert _direct_colour_warnings(Image.open(path)) == [case["warning"] + ADVICE]
        return

    depth = int(case["depth"])
    size = (int(case["width"]), int(case["height"]))
    # Opened, before the pixels are read: the size, the mode, the palette and its None entries.
    opened = _pillow.XpmFilterImageFile(str(path))
    assert opened.tile, "opening read the pixels"
    assert (opened.size, opened.mode, opened.info["depth"]) == (size, MODE_OF_DEPTH[depth], depth)
    assert opened.info.get("transparency") == _transparency(case)
    if depth == 8:
        assert len(opened.palette.palette) == 3 * int(case["palette"])
    image = xpmfilter.open(path)
    assert (image.size, image.mode, image.info["depth"]) == (size, MODE_OF_DEPTH[depth], depth)
    assert image.info.get("transparency") == _transparency(case)
    assert tuple(xpmfilter.info(path)) == size + (depth,)
    if "warning" in case:
        assert _direct_colour_warnings(image) == [case["warning"] + ADVICE]
