"""xpmfilter's own functions: open and info from paths and file objects, failures as
exceptions with the filter's reason, and an installed tree that works after it is moved."""

import io
import os
import re
import shutil
import subprocess
import sys

import pytest
from PIL import Image

import xpmfilter
from conftest import BUILD_DIR, SAMPLE_DEPTHS, rgba, sample

# xpmtool info's colours of the samples.
COLOURS = {"icon.xpm": 9, "transparent.xpm": 4, "two_chars.xpm": 59, "gradient16.xpm": 256,
           "gradient24.xpm": 576, "badge32.xpm": 144}


@pytest.mark.parametrize("name, depth, mode", SAMPLE_DEPTHS)
def test_open_and_info_from_paths_and_file_objects(name, depth, mode):
    path = sample(name)
    with open(path, "rb") as stream:
        from_stream = xpmfilter.open(stream)
    image = xpmfilter.open(path)
    assert isinstance(image, Image.Image)
    assert image.mode == mode
    assert rgba(image) == rgba(from_stream) == rgba(Image.open(path))
    info = xpmfilter.info(path)
    assert info == (image.width, image.height, depth, COLOURS[name])
    assert xpmfilter.info(io.BytesIO(open(path, "rb").read())) == info


def _xpm(values, colours, rows):
    lines = ["/* XPM */", "static char *x[] = {", '"%s",' % values]
    lines += ['"%s",' % c for c in colours] + ['"%s",' % r for r in rows]
    return ("\n".join(lines) + "\n};\n").encode()


@pytest.mark.parametrize("data, result, reason", [
    (b"/* XPM */\nstatic char *x[] = {};\n", -9,
     "the values string is missing, unterminated or longer than 80 characters"),
    (_xpm("2 3 1 1", ["a c red"], ["aa"]), -7,
     "the data ends before the image is complete (in row 2 of 3)"),
    (_xpm("2 1 1 1", ["a c red"], ["ab"]), -7,
     "row 1 of 1 uses the pixel code 'b', which the colour section does not define"),
    (_xpm("2 1 0 1", [], ["aa"]), -9,
     "the values string gives no colours or no characters per pixel"),
    (_xpm("2 0 1 1", ["a c red"], []), 0, "the image has no pixels (2 x 0)"),
    (b"static char *x[] = {\n\"1 1 1 1\",\n", -9, "no XPM signature"),
    (b"just text", -9, "not an XPM file"),
])
def test_refused_files_raise_with_the_reason(data, result, reason):
    for read in (xpmfilter.open, xpmfilter.info):
        with pytest.raises(xpmfilter.XpmError) as error:
            read(io.BytesIO(data))
        assert error.value.result == result
        assert reason in str(error.value)
        assert isinstance(error.value, OSError)
    if data.startswith(b"/* XPM */"):
        # Pillow passes the filter's error on rather than another reader's guess.
        with pytest.raises(xpmfilter.XpmError, match=re.escape(reason)):
            Image.open(io.BytesIO(data))


def test_missing_file_raises_the_systems_error():
    with pytest.raises(FileNotFoundError):
        xpmfilter.open(os.path.join(os.path.dirname(__file__), "no such file.xpm"))


def test_picture_the_filter_cannot_write_raises():
    with pytest.raises(xpmfilter.XpmError) as error:
        xpmfilter.save(Image.new("RGB", (0, 3)), io.BytesIO())
    assert "0 x 3" in str(error.value)


def _run_cmake_install(prefix):
    cmake = shutil.which("cmake")
    if cmake is None or not BUILD_DIR:
        pytest.skip("no cmake or no build tree")
    subprocess.run([cmake, "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   capture_output=True)


def test_moved_install_finds_its_libraries(tmp_path):
    _run_cmake_install(tmp_path / "first")
    moved = tmp_path / "moved"
    os.rename(tmp_path / "first", moved)
    packages = moved / "lib" / "python3" / "dist-packages"
    assert (packages / "xpmfilter" / "__init__.py").exists()
    script = """
import sys, PIL.Image, xpmfilter
image = PIL.Image.open(sys.argv[1])
print(image.mode, image.size, image.info.get("transparency"))
libraries = [line.split()[-1] for line in open("/proc/self/maps") if ".so" in line]
print("\\n".join(sorted({l for l in libraries if "xpm" in l or "hostkernel" in l})))
"""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("XPMFILTER", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(packages)
    output = subprocess.run([sys.executable, "-c", script, sample("transparent.xpm")],
                            check=True, capture_output=True, text=True, cwd=tmp_path,
                            env=environment).stdout.splitlines()
    assert output[0] == "P (16, 16) 0"
    loaded = output[1:]
    assert any(path.endswith("/xpmfilter.so") for path in loaded), loaded
    assert any("libxpmhost.so" in path for path in loaded), loaded
    assert all(path.startswith(str(moved)) for path in loaded), loaded
