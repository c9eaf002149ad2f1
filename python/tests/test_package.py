"""xpmfilter's own functions: open, info and save from paths, bytes and file objects, failures as
exceptions with the filter's reason and the system's error, the version and installed metadata,
threads, and an installed tree that works after it is moved."""

import concurrent.futures
import configparser
import errno
import importlib.metadata
import io
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys

import pytest
from PIL import Image, XpmImagePlugin

import xpmfilter
from conftest import BUILD_DIR, SAMPLE_DEPTHS, rgba, sample

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Unseekable(io.RawIOBase):
    """A pipe's end: reads, never seeks; counts the bytes it gave."""

    def __init__(self, data):
        super().__init__()
        self._data = io.BytesIO(data)
        self.given = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        got = self._data.readinto(buffer)
        self.given += got
        return got


def _sources(path):
    """The same file as each kind of source open and info take."""
    data = pathlib.Path(path).read_bytes()
    return {"str": path, "Path": pathlib.Path(path), "bytes": data, "bytearray": bytearray(data),
            "file": io.BytesIO(data), "pipe": Unseekable(data)}


@pytest.mark.parametrize("name, depth, mode", SAMPLE_DEPTHS)
def test_open_and_info_from_every_source(name, depth, mode):
    path = sample(name)
    expected = Image.open(path)
    for kind, source in _sources(path).items():
        image = xpmfilter.open(source)
        assert isinstance(image, Image.Image), kind
        assert image.mode == mode and image.info["depth"] == depth, kind
        assert rgba(image) == rgba(expected), kind
    for kind, source in _sources(path).items():
        assert xpmfilter.info(source) == (expected.width, expected.height, depth), kind


def test_info_reads_the_header_only(large_xpm):
    stream = Unseekable(large_xpm)
    assert xpmfilter.info(stream) == (4000, 4000, 8)
    assert stream.given <= 4096
    # Behind a long comment the header is still found, reading on as far as it lies.
    comment = b"/* XPM */\n/*" + b" " * 100000 + b"*/\n"
    stream = Unseekable(comment + large_xpm[len(b"/* XPM */\n"):])
    assert xpmfilter.info(stream) == (4000, 4000, 8)
    assert stream.given <= 2 * len(comment) + 4096


def _pillows_own(path):
    """Pillow's own XPM reader's picture of the file, or None where it cannot read it."""
    try:
        image = XpmImagePlugin.XpmImageFile(path)
        image.load()
        return image
    except Exception:  # pylint: disable=broad-except
        return None


def _refused_xpm_files():
    """The files of the table of inputs that the filter refuses though they begin as XPM."""
    table = configparser.ConfigParser(interpolation=None)
    table.read(ROOT / "tests" / "inputs" / "table.ini")
    return [(name, table[name]["result"], table[name]["words"]) for name in table.sections()
            if table[name]["result"] != "1" and (ROOT / name).read_bytes().startswith(b"/* XPM */")]


# Each refused file's result and words, from every source, are the table's (test_inputs.py).
@pytest.mark.parametrize("name, result, reason", _refused_xpm_files())
def test_refused_files_go_on_to_pillows_own_reader(name, result, reason):
    # Through Pillow the file goes on to Pillow's own reader; the filter's reason stands where
    # that cannot read it either. A picture beyond the limits is Pillow's to refuse, as its own.
    path = str(ROOT / name)
    own = _pillows_own(path)
    if result == "-1":
        with pytest.raises(Image.DecompressionBombError):
            Image.open(path)
    elif own is not None:
        image = Image.open(path)
        image.load()
        assert (image.mode, image.size, rgba(image)) == (own.mode, own.size, rgba(own))
    else:
        with pytest.raises(xpmfilter.XpmError, match=re.escape(reason)) as error:
            with Image.open(path) as image:
                image.load()
        assert error.value.filename == path


def test_errors_pickle_with_their_fields():
    error = xpmfilter.XpmError(-14, "No space left on device", "/tmp/x.xpm", errno.ENOSPC)
    back = pickle.loads(pickle.dumps(error))
    assert (back.result, str(back), back.filename, back.errno) == (-14, str(error), "/tmp/x.xpm",
                                                                   errno.ENOSPC)


def test_missing_file_raises_the_systems_error():
    for read in (xpmfilter.open, xpmfilter.info):
        with pytest.raises(FileNotFoundError):
            read(os.path.join(os.path.dirname(__file__), "no such file.xpm"))


def test_file_changed_between_open_and_load(tmp_path):
    path = tmp_path / "changing.xpm"
    shutil.copy(sample("icon.xpm"), path)
    with Image.open(path) as image:
        shutil.copy(sample("two_chars.xpm"), path)
        with pytest.raises(xpmfilter.XpmError, match="the file changed after it was opened: "
                           "its header now gives 32 x 8 at 8 bits per pixel"):
            image.load()


def test_save_to_a_path_writes_what_pillow_writes(tmp_path):
    image = Image.open(sample("transparent.xpm"))
    (tmp_path / "pillow").mkdir()
    image.save(tmp_path / "pillow" / "copy.xpm")
    xpmfilter.save(image, tmp_path / "copy.xpm")
    written = (tmp_path / "copy.xpm").read_bytes()
    assert written == (tmp_path / "pillow" / "copy.xpm").read_bytes()
    assert b"static char *copy[]" in written
    out = io.BytesIO()
    xpmfilter.save(image, out)
    assert out.getvalue() == written.replace(b"*copy[]", b"*image[]")


_SAVE_OVER_LIMIT = """
import resource, signal, sys, PIL.Image, xpmfilter
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
try:
    xpmfilter.save(PIL.Image.open(sys.argv[1]), sys.argv[2])
except xpmfilter.XpmError as error:
    print(error.errno, error.filename, error, sep="|")
"""


def _save_over_file_size_limit(target):
    output = subprocess.run([sys.executable, "-c", _SAVE_OVER_LIMIT, sample("gradient24.xpm"),
                             str(target)], check=True, capture_output=True, text=True)
    number, filename, reason = output.stdout.strip().split("|")
    return int(number), filename, reason


@pytest.mark.parametrize("place, error_number", [
    ("no such directory/x.xpm", errno.ENOENT),
    ("", errno.EISDIR),
])
def test_failed_save_to_a_path_raises_the_systems_error(place, error_number, tmp_path):
    target = os.path.join(str(tmp_path), place)
    for given in (target, os.fsencode(target), pathlib.Path(target)):
        with pytest.raises(xpmfilter.XpmError) as error:
            xpmfilter.save(Image.open(sample("icon.xpm")), given)
        assert (error.value.errno, error.value.filename) == (error_number,
                                                             os.fsdecode(os.fspath(given)))
    assert str(error.value).endswith(os.strerror(error_number))


def test_failed_save_to_a_path_keeps_the_old_file(tmp_path):
    target = tmp_path / "old.xpm"
    shutil.copy(sample("icon.xpm"), target)
    number, filename, reason = _save_over_file_size_limit(target)
    assert (number, filename) == (errno.EFBIG, str(target))
    assert reason.endswith(os.strerror(errno.EFBIG))
    assert target.read_bytes() == pathlib.Path(sample("icon.xpm")).read_bytes()
    assert os.listdir(tmp_path) == ["old.xpm"]


def test_version_and_installed_metadata():
    assert re.fullmatch(r"\d+\.\d+\.\d+", xpmfilter.__version__)
    assert importlib.metadata.version("xpmfilter") == xpmfilter.__version__
    assert importlib.metadata.metadata("xpmfilter")["License"] == "MIT"
    assert importlib.metadata.requires("xpmfilter") == ["Pillow"]


def test_threads_share_the_package(tmp_path):
    names = [name for name, _, _ in SAMPLE_DEPTHS]
    expected = {name: (rgba(xpmfilter.open(sample(name))), xpmfilter.info(sample(name)))
                for name in names}

    def work(index):
        name = names[index % len(names)]
        image = Image.open(sample(name))
        image.load()
        copy = tmp_path / ("%d.xpm" % index)
        xpmfilter.save(image, copy, colors=256)
        refused = None
        try:
            xpmfilter.open(b"/* XPM */\n" + b"x" * index)
        except xpmfilter.XpmError as error:
            refused = str(error)
        return (name, rgba(image), xpmfilter.info(sample(name)), xpmfilter.info(copy)[:2],
                refused)

    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        results = list(pool.map(work, range(200)))
    for name, pixels, info, copied_size, refused in results:
        assert (pixels, info) == expected[name]
        assert copied_size == info[:2]
        assert refused == "the values string is missing, unterminated or longer than 80 characters"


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
import importlib.metadata, os, sys, PIL.Image, xpmfilter
image = PIL.Image.open(sys.argv[1])
image.load()
print(image.mode, image.size, image.info.get("transparency"))
print(xpmfilter.__version__, importlib.metadata.version("xpmfilter"))
files = importlib.metadata.files("xpmfilter")
print(all(os.path.isfile(f.locate()) for f in files), sorted(str(f) for f in files))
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
    assert output[1] == "%s %s" % (xpmfilter.__version__, xpmfilter.__version__)
    # RECORD lists every installed file of the distribution, and each is there.
    installed = sorted(str(path.relative_to(packages)) for path in packages.rglob("*")
                       if path.is_file())
    assert output[2] == "True %s" % installed
    loaded = output[3:]
    assert any(path.endswith("/xpmfilter.so") for path in loaded), loaded
    assert any("libxpmhost.so" in path for path in loaded), loaded
    assert all(path.startswith(str(moved)) for path in loaded), loaded
