"""Shared by the Python tests: the samples, the build tree, and xpmtool's PNG of an XPM file
(decoded by Pillow's own PNG reader) as the picture the filter's host shows."""

import io
import os
import subprocess

import pytest
from PIL import Image
# Pillow's own XPM reader registered before any test file imports xpmfilter, whichever file
# pytest collects first: XPM's place among Pillow's formats, which decides how many bytes the
# readers before it take at Image.open, is then the same for every file.
from PIL import XpmImagePlugin  # noqa: F401  pylint: disable=unused-import

SAMPLES = os.environ.get("XPM_SAMPLES", os.path.join(os.path.dirname(__file__), "..", "..",
                                                     "samples"))
BUILD_DIR = os.environ.get("XPM_BUILD_DIR", "")
XPMTOOL = os.path.join(BUILD_DIR, "xpmtool")

# Sample, depth, Pillow mode through the plugin.
SAMPLE_DEPTHS = [
    ("icon.xpm", 8, "P"),
    ("transparent.xpm", 8, "P"),
    ("two_chars.xpm", 8, "P"),
    ("gradient16.xpm", 16, "RGB"),
    ("gradient24.xpm", 24, "RGB"),
    ("badge32.xpm", 32, "RGBA"),
]


def sample(name):
    return os.path.join(SAMPLES, name)


def xpm_text(values, colours, rows):
    """An XPM file of the given values string, colour lines and rows."""
    lines = ["/* XPM */", "static char *x[] = {", '"%s",' % values]
    lines += ['"%s",' % c for c in colours] + ['"%s",' % r for r in rows]
    return ("\n".join(lines) + "\n};\n").encode()


def rgba(image):
    """Every pixel as (red, green, blue, alpha), transparency applied."""
    return list(image.convert("RGBA").getdata())


@pytest.fixture(scope="session")
def large_xpm():
    """A 4000 x 4000 XPM file of two colours (16 MB)."""
    row = b'"' + b"ab" * 2000 + b'",\n'
    return b"/* XPM */\nstatic char *large[] = {\n\"4000 4000 2 1\",\n\"a c #102030\",\n" \
        b"\"b c None\",\n" + row * 4000 + b"};\n"


@pytest.fixture
def xpmtool_png():
    """The RGBA pixels of xpmtool's PNG of an XPM file."""
    if not os.access(XPMTOOL, os.X_OK):
        pytest.skip("xpmtool is not built")

    def convert(path):
        png = subprocess.run([XPMTOOL, "convert", "-q", "--to", "png", path, "-"],
                             check=True, capture_output=True).stdout
        return rgba(Image.open(io.BytesIO(png)))
    return convert
