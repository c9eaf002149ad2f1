"""The page in a real browser: headless Chromium driven by Selenium. Files go to the page's file
input as a person gives them; the entries are read back from the page, and its downloads are
fetched inside the page and compared with what xpmtool makes of the same files.

Settings (environment): XPM_PAGE (the built page, build-wasm/page/index.html), XPMTOOL
(build/xpmtool), XPM_ICONS (a directory of real icons, XPM in it and PNG in its png/,
scripts/real_icons.sh), XPM_ARTIFACTS (where the screenshots, the timings and the memory figures
go, build-wasm/), XPM_AXE (axe-core's axe.min.js, which
the browser stage fetches with npm into build-wasm/npm/), XPM_WASM_DEPS (where
scripts/wasm_deps.sh built the module's libraries, build-wasm/deps), CHROMIUM and CHROMEDRIVER (else found
on the PATH), XPM_LARGE_MB (the size of the large file, 50)."""

import base64
import configparser
import contextlib
import ctypes
import functools
import http.server
import io
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time
import struct
import urllib.request
import zipfile
import zlib

import pytest
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def setting(name, default):
    return pathlib.Path(os.environ.get(name, ROOT / default)).resolve()


PAGE = setting("XPM_PAGE", "build-wasm/page/index.html")
XPMTOOL = setting("XPMTOOL", "build/xpmtool")
ICONS = setting("XPM_ICONS", "build-wasm/icons")
ARTIFACTS = setting("XPM_ARTIFACTS", "build-wasm")
LARGE_MB = int(os.environ.get("XPM_LARGE_MB", "50"))
AXE = setting("XPM_AXE", ARTIFACTS / "npm/node_modules/axe-core/axe.min.js")
WASM_DEPS = setting("XPM_WASM_DEPS", "build-wasm/deps")
SAMPLES = sorted((ROOT / "samples").glob("*.xpm"))
PAGE_FILES = ["page.css", "worker-source.js", "page.js", "favicon.svg"]
WAIT_SECONDS = 60
LARGE_WAIT_SECONDS = 60
SAMPLES_SECONDS = []  # from giving the page the samples to its last entry



def _table_of_inputs():
    """The one table of inputs of every front end (tests/inputs/table.ini), as (path, case)."""
    table = configparser.ConfigParser(interpolation=None)
    table.read(ROOT / "tests" / "inputs" / "table.ini")
    return [(ROOT / name, dict(table[name])) for name in table.sections()]


TABLE = _table_of_inputs()


def executable(setting, name):
    found = os.environ.get(setting) or shutil.which(name)
    if not found:
        pytest.fail(f"{name} not found: install it or name it in {setting}")
    return found


def start_browser(flags=(), javascript=True):
    options = webdriver.ChromeOptions()
    options.binary_location = executable("CHROMIUM", "chromium")
    profile = tempfile.mkdtemp(prefix="xpm-chromium-")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1000,1200",
                 *flags]:
        options.add_argument(flag)
    if not javascript:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    # Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable("CHROMEDRIVER", "chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(LARGE_WAIT_SECONDS)
    return driver, profile


@contextlib.contextmanager
def browser_session(flags=(), javascript=True):
    driver, profile = start_browser(flags, javascript)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def browser():
    with browser_session() as driver:
        yield driver


def open_page(driver, url=None, query=""):
    driver.get((url or PAGE.as_uri()) + query)
    assert driver.find_element(By.TAG_NAME, "h1").text


def wait_for(driver, script, what, seconds=WAIT_SECONDS):
    """Polls the script until it returns something true, which it returns."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"{what} did not happen in {seconds} s; {driver.get_log('browser')}")


def give_files(driver, paths):
    """The files go to the page's file input, and the page works until no entry is left."""
    before = len(driver.find_elements(By.CSS_SELECTOR, ".entry"))
    driver.find_element(By.ID, "files").send_keys("\n".join(str(p) for p in paths))
    deadline = time.monotonic() + WAIT_SECONDS + LARGE_WAIT_SECONDS * (len(paths) == 1)
    while time.monotonic() < deadline:
        states = driver.execute_script(
            "return [...document.querySelectorAll('.entry')].map(e => e.dataset.state)")
        if len(states) == before + len(paths) and "working" not in states:
            break
        time.sleep(0.05)
    else:
        pytest.fail(f"the page did not finish: {states}; {driver.get_log('browser')}")
    return entries(driver)[before:]


def entries(driver):
    """Each entry as the page shows it: its XPM's figures, check lines, warnings (from the group
    that names it), refusal, pictures and downloads."""
    return driver.execute_script("""
        return [...document.querySelectorAll('.entry')].map(e => {
          const xpm = e.querySelector('.facts[data-format="xpm"]');
          const facts = xpm ? {...xpm.dataset} : null;
          if (facts) delete facts.format;
          const links = [...e.querySelectorAll('a.download')].map(link => (
              {name: link.download, href: link.href, role: link.dataset.role}));
          const warnings = [...document.querySelectorAll(
              `#warning-groups li[data-entry="${e.dataset.entry}"]`)].map(li => li.dataset.text);
          const info = [...e.querySelectorAll('dt')].find(
              dt => dt.textContent === 'As xpmtool info says');
          return {
            name: e.dataset.name, state: e.dataset.state,
            milliseconds: Number(e.dataset.milliseconds), memory: Number(e.dataset.memoryBytes),
            facts,
            findings: [...e.querySelectorAll('.findings li')].map(li => li.textContent),
            warnings,
            error: (e.querySelector('.error') || {}).textContent || null,
            pictures: e.querySelectorAll('.pictures canvas').length,
            // The picture at its actual size, in screen pixels.
            actual: (c => c ? Math.round(c.getBoundingClientRect().width * devicePixelRatio) : null)(
                e.querySelector('.actual canvas')),
            download: links[0] || null,
            downloads: links,
            // xpmtool info's line for the input, and each download's note.
            info: info ? info.nextElementSibling.textContent : null,
            notes: [...e.querySelectorAll('.download-note')].map(p => p.textContent),
          };
        });""")


def summary(driver):
    return driver.execute_script("""
        const status = document.getElementById('status');
        const why = id => { const e = document.getElementById(id); return e.hidden ? '' : e.textContent; };
        return {text: status.textContent, counts: {...status.dataset},
                zip: document.getElementById('zip').getAttribute('aria-disabled'),
                zipWhy: why('zip-why'),
                clear: document.getElementById('clear').getAttribute('aria-disabled'),
                clearWhy: why('clear-why')};""")


def fetch(driver, url):
    """The bytes behind a download link, fetched inside the page."""
    encoded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then(r => r.blob()).then(blob => {
          const reader = new FileReader();
          reader.onload = () => done(reader.result.split(',')[1]);
          reader.readAsDataURL(blob);
        }).catch(error => done(null));""", url)
    assert encoded is not None, f"the page cannot fetch {url}"
    return base64.b64decode(encoded)


def fetch_all(driver, urls):
    """The bytes behind many download links, fetched inside the page in one script."""
    encoded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const read = (url) => fetch(url).then(r => r.blob()).then(blob => new Promise(resolve => {
          const reader = new FileReader();
          reader.onload = () => resolve(reader.result.split(',')[1]);
          reader.readAsDataURL(blob);
        }));
        Promise.all(arguments[0].map(read)).then(done, error => done(null));""", urls)
    assert encoded is not None, "the page cannot fetch its downloads"
    return [base64.b64decode(text) for text in encoded]


def xpmtool(*args, check=True):
    return subprocess.run([str(XPMTOOL), *map(str, args)], capture_output=True, check=check)


def xpmtool_info(path):
    [info] = json.loads(xpmtool("info", "--json", path).stdout)
    return info


def xpmtool_info_lines(paths):
    """xpmtool info's line for each file, without its name."""
    run = xpmtool("info", *paths)
    lines = run.stdout.decode().splitlines()
    assert len(lines) == len(paths)
    return [line.split(f"{path}: ", 1)[1] for path, line in zip(paths, lines)]


def xpmtool_check(path):
    """xpmtool check's lines for the file, without its name."""
    run = xpmtool("check", path, check=False)
    return [line.split(f"{path}:", 1)[1].lstrip() for line in run.stdout.decode().splitlines()]


def xpmtool_warnings(run, path):
    """The warnings of an xpmtool run for the file, without the hint at xpmtool's options."""
    prefix = f"xpmtool: {path}: warning: "
    return [line[len(prefix):].split("; --colors ")[0] for line in run.stderr.decode().splitlines()
            if line.startswith(prefix)]


def xpmtool_refusal(path, tmp):
    """xpmtool's cause for a refused file: its message without the program's and file's names."""
    run = xpmtool("convert", path, tmp / "refused.png", check=False)
    assert run.returncode == 1
    message = run.stderr.decode().strip().splitlines()[-1]
    return message.split(f"{path}: ", 1)[1]


def rgba_of(png_bytes):
    return Image.open(io.BytesIO(png_bytes)).convert("RGBA")


def assert_same_picture(page_png, tool_png, what):
    """The same pixels and the same transparency: alpha everywhere, colour where it shows."""
    got, expected = rgba_of(page_png), rgba_of(tool_png)
    assert got.size == expected.size, what
    differing = [(i, g, e) for i, (g, e) in enumerate(zip(got.getdata(), expected.getdata()))
                 if g[3] != e[3] or (e[3] != 0 and g != e)]
    assert not differing, f"{what}: {len(differing)} pixels differ, first {differing[:3]}"


def expected_facts(info):
    facts = {"width": str(info["width"]), "height": str(info["height"]),
             "bitsPerPixel": str(info["bitsPerPixel"]), "colors": str(info["colors"])}
    if "paletteSize" in info:
        facts["paletteSize"] = str(info["paletteSize"])
    return facts


class XpmImage(ctypes.Structure):
    """libXpm's XpmImage."""
    _fields_ = [("width", ctypes.c_uint), ("height", ctypes.c_uint), ("cpp", ctypes.c_uint),
                ("ncolors", ctypes.c_uint), ("colorTable", ctypes.c_void_p),
                ("data", ctypes.c_void_p)]


@functools.lru_cache(maxsize=None)
def libxpm():
    return ctypes.CDLL("libXpm.so.4")


def libxpm_reads(text):
    """What libXpm makes of an XPM's text: (status, width, height, colours); status 0 is
    XpmSuccess."""
    image = XpmImage()
    status = libxpm().XpmCreateXpmImageFromBuffer(ctypes.c_char_p(text), ctypes.byref(image), None)
    if status != 0:
        return status, 0, 0, 0
    read = (status, image.width, image.height, image.ncolors)
    libxpm().XpmFreeXpmImage(ctypes.byref(image))
    return read


def xpmtool_conversions(paths, directory):
    """What xpmtool convert makes of each PNG, as a batch: its XPM, the warnings, xpmtool info's
    object and line of the XPM, and where that is direct colour, the XPM that every reader opens
    (convert --colors 256) named as the page names it, NAME-plain.xpm, with its line."""
    exact, plain_inputs, plain = (directory / name for name in ("exact", "plain-in", "plain"))
    for made in (exact, plain_inputs, plain):
        made.mkdir()
    run = xpmtool("convert", "-o", exact, *paths)
    made = [exact / (path.stem + ".xpm") for path in paths]
    infos = json.loads(xpmtool("info", "--json", *made).stdout)
    lines = xpmtool_info_lines(made)
    found = []
    for path, xpm, info, line in zip(paths, made, infos, lines):
        found.append({"exact": xpm.read_bytes(), "info": info, "line": line,
                      "warnings": xpmtool_warnings(run, path), "plain": None})
        if info["bitsPerPixel"] != 8:
            (plain_inputs / (path.stem + "-plain.png")).symlink_to(path)
    direct = sorted(plain_inputs.iterdir())
    if direct:
        xpmtool("convert", "--colors", "256", "-o", plain, *direct)
        plain_made = [plain / (link.stem + ".xpm") for link in direct]
        by_name = dict(zip([link.stem for link in direct], zip(plain_made,
                                                               xpmtool_info_lines(plain_made))))
        for path, conversion in zip(paths, found):
            if conversion["info"]["bitsPerPixel"] != 8:
                xpm, line = by_name[path.stem + "-plain"]
                conversion["plain"], conversion["plain_line"] = xpm.read_bytes(), line
    return found


def assert_pngs_as_xpmtool_converts_them(driver, paths, found, directory):
    """Each PNG's entry has xpmtool's XPM, byte for byte, its figures, warnings and lines; where
    that XPM is direct colour, the XPM that every reader opens is xpmtool convert --colors 256's,
    byte for byte, and libXpm reads it."""
    expected = xpmtool_conversions(paths, directory)
    input_lines = xpmtool_info_lines(paths)
    hrefs = []
    for path, entry, tool, line in zip(paths, found, expected, input_lines):
        assert entry["state"] == "done", entry
        assert entry["info"] == line, path
        assert entry["facts"] == expected_facts(tool["info"]), path
        assert entry["warnings"] == tool["warnings"], path
        names = [(d["name"], d["role"]) for d in entry["downloads"]]
        if tool["plain"] is None:
            assert names == [(path.stem + ".xpm", "exact")], path
        else:
            assert names == [(path.stem + ".xpm", "exact"), (path.stem + "-plain.xpm", "plain")]
            assert entry["notes"][1].startswith(tool["plain_line"] + "."), path
        assert entry["notes"][0].startswith(tool["line"] + "."), path
        hrefs += [d["href"] for d in entry["downloads"]]
    downloads = iter(fetch_all(driver, hrefs))
    differing = []
    for path, tool in zip(paths, expected):
        if next(downloads) != tool["exact"]:
            differing.append(path.name)
        if tool["plain"] is not None:
            plain = next(downloads)
            if plain != tool["plain"]:
                differing.append(path.stem + "-plain.xpm")
            status, width, height, colours = libxpm_reads(plain)
            assert (status, width, height) == (0, tool["info"]["width"],
                                               tool["info"]["height"]), path
            assert colours <= 256, path
    assert differing == []


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, width, height, bit_depth, color_type, rows, chunks=()):
    """A PNG written here, byte for byte: for what Pillow does not write (16-bit colour, sBIT).
    rows are the rows' bytes as the file holds them, without the filter byte."""
    header = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    data = zlib.compress(b"".join(b"\0" + row for row in rows))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
                     b"".join(png_chunk(kind, body) for kind, body in chunks) +
                     png_chunk(b"IDAT", data) + png_chunk(b"IEND", b""))
    return path


def png_inputs(directory):
    """PNGs as people have them: RGBA with fully transparent pixels, RGB of many colours, RGBA
    with partly transparent ones, grey, grey with alpha, RGB with a transparent colour, a palette
    PNG as xpmtool writes one, and what a browser decodes otherwise than libpng: 16-bit RGBA whose
    samples libpng rounds (63498 becomes 247, where taking the high byte gives 248), 16-bit grey,
    and RGB that declares 5-6-5 colours in its sBIT chunk."""
    made = []

    def save(name, image, **options):
        path = directory / name
        image.save(path, **options)
        made.append(path)

    holes = Image.new("RGBA", (20, 12), (0, 0, 0, 0))
    for x in range(20):
        for y in range(12):
            if (x - 10) ** 2 + (y - 6) ** 2 < 30:
                holes.putpixel((x, y), (40 * (x % 6), 200, 20 * y, 255))
    save("holes.png", holes)
    for name in ("many_colors.png", "partly_transparent.png"):  # the table's
        shutil.copy(ROOT / "tests" / "inputs" / name, directory / name)
        made.append(directory / name)
    save("grey.png", Image.linear_gradient("L").resize((32, 32)))
    grey_alpha = Image.merge("LA", [Image.linear_gradient("L").resize((16, 16)),
                                    Image.linear_gradient("L").rotate(90).resize((16, 16))])
    save("grey_alpha.png", grey_alpha)
    keyed = Image.new("RGB", (12, 12), (255, 0, 255))
    keyed.paste((10, 120, 200), (2, 2, 10, 10))
    save("keyed.png", keyed, transparency=(255, 0, 255))
    palette = directory / "icon_palette.png"
    xpmtool("convert", ROOT / "samples/icon.xpm", palette)
    made.append(palette)

    samples = [63498, 257, 65535, 32767, 128 * 257 + 127, 1000, 50000, 0]
    made.append(write_png(directory / "rgba16.png", 8, 8, 16, 6, [
        b"".join(struct.pack(">4H", samples[(x + y) % 8], samples[(x * y) % 8],
                             samples[(x + 3 * y) % 8], 65535 if x < 4 else samples[y])
                 for x in range(8)) for y in range(8)]))
    made.append(write_png(directory / "rgb16.png", 64, 64, 16, 2, [
        b"".join(struct.pack(">3H", x * 1031, y * 1021, (x * y * 17) % 65536) for x in range(64))
        for y in range(64)]))
    made.append(write_png(directory / "grey16.png", 16, 16, 16, 0, [
        b"".join(struct.pack(">H", (x * 16 + y) * 257 - x % 2) for x in range(16)) for y in range(16)]))
    # 5-6-5 colours, each widened as the host widens them, in an RGB PNG that says so.
    widen = lambda value, bits: (value << (8 - bits)) | (value >> (2 * bits - 8))
    made.append(write_png(directory / "sbit565.png", 32, 16, 8, 2, [
        b"".join(bytes([widen(x % 32, 5), widen((x * 2 + y) % 64, 6), widen(y * 2 % 32, 5)])
                 for x in range(32)) for y in range(16)], chunks=[(b"sBIT", bytes([5, 6, 5]))]))
    return made


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("inputs")
    pngs = png_inputs(directory)
    table = [path for path, _ in TABLE if path not in SAMPLES and path.name not in
             {png.name for png in pngs}]
    return {"pngs": pngs, "table": table, "gzip": ROOT / "tests/inputs/icon_gz.xpm.gz",
            "directory": directory}


@pytest.fixture(scope="module")
def samples_page(browser, inputs):
    """The page with the samples, the PNGs and the table's files given to it at once."""
    open_page(browser)
    files = SAMPLES + inputs["pngs"] + inputs["table"]
    started = time.monotonic()
    found = give_files(browser, files)
    SAMPLES_SECONDS.append(time.monotonic() - started)
    return dict(zip(files, found))


def assert_xpm_entry_as_xpmtool(browser, path, entry, directory):
    """An XPM's entry: xpmtool info's figures and line, the warnings of xpmtool convert and its
    PNG, byte for byte (a palette PNG where xpmtool writes one), with xpmtool info's line."""
    info = xpmtool_info(path)
    assert entry["state"] == "done", entry
    assert entry["facts"] == expected_facts(info), path
    assert entry["info"] == xpmtool_info_lines([path])[0], path
    run = xpmtool("convert", "-o", directory, path)
    [made] = directory.iterdir()
    assert entry["warnings"] == xpmtool_warnings(run, path), path
    assert [(d["name"], d["role"]) for d in entry["downloads"]] == [(made.name, "png")], path
    assert entry["notes"][0].startswith(xpmtool_info_lines([made])[0] + "."), path
    assert fetch(browser, entry["download"]["href"]) == made.read_bytes(), path
    made.unlink()


def test_xpm_entries_match_xpmtool_info_and_png(browser, samples_page, tmp_path):
    for path in SAMPLES:
        entry = samples_page[path]
        assert_xpm_entry_as_xpmtool(browser, path, entry, tmp_path)
        assert entry["pictures"] == 2, path  # at its actual size and magnified
        assert entry["actual"] == int(entry["facts"]["width"]), path


def test_gzip_xpm_reads_as_xpmtool_reads_it(browser, samples_page, inputs, tmp_path):
    compressed = inputs["gzip"]
    assert_xpm_entry_as_xpmtool(browser, compressed, samples_page[compressed], tmp_path)


def converter_answers(driver, paths):
    """The converter's answer for each file, as the worker gives it to the page: its figures,
    lines and warnings (the pictures and files stay behind)."""
    files = [{"name": path.name, "data": base64.b64encode(path.read_bytes()).decode()}
             for path in paths]
    return driver.execute_async_script("""
        const [files, done] = arguments;
        const worker = new Worker(URL.createObjectURL(
            new Blob([XPM_WORKER_SOURCE], {type: 'text/javascript'})));
        const answers = [];
        worker.onmessage = ({data}) => {
          if (data.kind === 'ready' || data.kind === 'done') {
            if (data.kind === 'done') {
              const {input, warnings, outputs, error} = data.result;
              answers.push({input, warnings, error,
                            outputs: (outputs || []).map(({role, name, line}) => ({role, name, line}))});
            }
            const next = files[answers.length];
            if (!next) { worker.terminate(); done(answers); return; }
            const bytes = Uint8Array.from(atob(next.data), c => c.charCodeAt(0));
            worker.postMessage({kind: 'file', id: answers.length, file: new File([bytes], next.name)});
          }
        };""", files)


def test_the_converters_answer_is_xpmtool_infos(browser, inputs):
    # The object and the line xpmtool info gives of each input and of each file made, and the
    # warnings with their kinds: what the page shows, from the module's answer.
    open_page(browser)
    paths = SAMPLES + inputs["pngs"] + [inputs["gzip"]]
    for path, answer in zip(paths, converter_answers(browser, paths)):
        info = xpmtool_info(path)
        del info["file"]
        assert answer["input"] == {"facts": info, "line": xpmtool_info_lines([path])[0]}, path
        kinds = {warning["kind"] for warning in answer["warnings"]}
        assert kinds <= {"direct-colour-transparency", "direct-colour-565", "direct-colour-colours",
                         "alpha", "x11-colours"}, path
        assert all(output["line"] for output in answer["outputs"]), path
    refused = converter_answers(browser, [ROOT / "tests/inputs/damaged.png"])
    assert refused == [{"input": None, "warnings": None, "error": "a broken PNG file: the file "
                        "ends early", "outputs": []}]


def test_check_findings_are_xpmtool_checks(samples_page):
    for path in SAMPLES:
        assert samples_page[path]["findings"] == xpmtool_check(path), path
    assert samples_page[ROOT / "samples/transparent.xpm"]["findings"][0].startswith(
        "5: ' ': None becomes transparent")


def test_png_entries_make_xpmtools_xpm(browser, samples_page, inputs, tmp_path):
    pngs = inputs["pngs"]
    assert_pngs_as_xpmtool_converts_them(browser, pngs, [samples_page[p] for p in pngs], tmp_path)
    for path in pngs:
        assert samples_page[path]["findings"] == [], path  # convert's words, not check's


def test_table_of_inputs_as_every_front_end_gives_it(samples_page, inputs):
    """The table's figures, warnings and words, as xpmtool, the picture interface and Python
    give them (tests/xpmtool/test_inputs.cpp, python/tests/test_inputs.py)."""
    by_name = {path.name: entry for path, entry in samples_page.items()}
    for path, case in TABLE:
        entry = by_name[path.name]
        if case["result"] != "1" and case.get("tool") != "reads":
            assert entry["state"] == "refused" and entry["download"] is None, entry
            assert entry["error"] == "Refused: " + case.get("tool_words", case["words"]), path
            continue
        assert entry["state"] == "done", entry
        if "depth" in case:
            facts = {"width": case["width"], "height": case["height"],
                     "bitsPerPixel": case["depth"], "colors": case["colors"]}
            if case["depth"] == "8":
                facts["paletteSize"] = case["palette"]
            assert entry["facts"] == facts, path
        else:
            assert entry["warnings"] == ([case["warning"]] if "warning" in case else []), path


def test_download_all_is_a_zip_of_the_downloads(browser, samples_page):
    clicked = time.localtime()
    browser.find_element(By.ID, "zip").click()
    link = browser.find_element(By.ID, "zip-link")
    deadline = time.monotonic() + WAIT_SECONDS
    while not link.get_attribute("href") and time.monotonic() < deadline:
        time.sleep(0.05)
    archive = zipfile.ZipFile(io.BytesIO(fetch(browser, link.get_attribute("href"))))
    assert archive.testzip() is None
    downloads = [d for e in samples_page.values() for d in e["downloads"]]
    assert any(d["role"] == "plain" for d in downloads)
    assert archive.namelist() == [d["name"] for d in downloads]
    for download, made in zip(downloads, fetch_all(browser, [d["href"] for d in downloads])):
        assert archive.read(download["name"]) == made
    # Each entry is dated when the page made it (local time, to the two seconds a zip holds).
    made = [time.mktime(info.date_time + (0, 0, -1)) for info in archive.infolist()]
    assert all(time.mktime(clicked) - 300 <= t <= time.mktime(clicked) + 2 for t in made), made


def test_screenshot_and_timings(browser, samples_page):
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(1000, min(height + 100, 8000))
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTIFACTS / "page-screenshot.png"))
    lines = [f"{e['milliseconds']:8.0f} ms  {e['state']:8} {path.name}"
             for path, e in samples_page.items()]
    lines.append(f"{len(samples_page)} files in {SAMPLES_SECONDS[0]:.2f} s from the file input "
                 "to the last entry (the worker's time per file above)")
    (ARTIFACTS / "page-timings.txt").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def test_keyboard_reaches_the_input_and_the_downloads(browser, samples_page):
    # From the top of the page the first Tab reaches the file input, the next the zip button, and
    # Tab goes on through the other buttons and every entry's enlarge button and download link.
    heading = browser.find_element(By.TAG_NAME, "h1")
    ActionChains(browser).move_to_element(heading).click().send_keys(Keys.TAB).perform()
    assert browser.switch_to.active_element.get_attribute("id") == "files"
    reached = []
    for _ in range(200):  # once round the page, until the file input again
        ActionChains(browser).send_keys(Keys.TAB).perform()
        active = browser.switch_to.active_element
        if active.get_attribute("id") == "files":
            break
        reached.append(active.get_attribute("download") or active.get_attribute("id") or
                       active.get_attribute("aria-label") or active.text)
    assert reached[0] == "zip"
    downloads = [e["download"]["name"] for e in samples_page.values() if e["download"]]
    assert [name for name in reached if name in downloads] == downloads
    assert "Enlarge icon.xpm" in reached
    # The enlarged view takes Escape, and the focus goes back to its button.
    browser.execute_script("document.querySelector('[aria-label=\"Enlarge icon.xpm\"]').focus()")
    ActionChains(browser).send_keys(Keys.ENTER).perform()
    assert browser.execute_script("return document.getElementById('viewer').open")
    ActionChains(browser).send_keys(Keys.ESCAPE).perform()
    assert not browser.execute_script("return document.getElementById('viewer').open")
    assert browser.switch_to.active_element.get_attribute("aria-label") == "Enlarge icon.xpm"


def test_fits_a_phone_screen(browser, samples_page):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
    try:
        widths = browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        assert widths[0] <= widths[1], widths  # nothing to scroll sideways
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_dropped_files_are_taken_anywhere_on_the_page(browser):
    # The drop zone, an entry already there, the footer: a drop anywhere adds the file.
    open_page(browser)
    targets = ["#drop", ".entry", "footer"]
    for number, target in enumerate(targets, start=1):
        taken = browser.execute_script("""
            const transfer = new DataTransfer();
            transfer.items.add(new File([arguments[0]], `dropped${arguments[2]}.xpm`));
            const target = document.querySelector(arguments[1]);
            let taken = true;
            for (const type of ['dragenter', 'dragover', 'drop']) {
              const event = new DragEvent(type, {dataTransfer: transfer, bubbles: true,
                                                 cancelable: true});
              target.dispatchEvent(event);
              taken = taken && event.defaultPrevented;  // the browser does not open the file
            }
            return taken;""", (ROOT / "samples/icon.xpm").read_text(), target, number)
        assert taken, target
        wait_for(browser, f"return document.querySelectorAll('.entry[data-state=done]').length == {number}",
                 f"the file dropped on {target}")
    found = entries(browser)
    assert [e["name"] for e in found] == [f"dropped{n}.xpm" for n in range(1, len(targets) + 1)]
    assert all(e["facts"] == expected_facts(xpmtool_info(ROOT / "samples/icon.xpm")) for e in found)


def test_real_icons_match_xpmtool(browser, tmp_path):
    icons = sorted(ICONS.glob("*.xpm"))
    if not icons:
        pytest.skip(f"no real icons in {ICONS} (scripts/real_icons.sh fetches them)")
    open_page(browser)
    for path, entry in zip(icons, give_files(browser, icons)):
        reference = tmp_path / (path.stem + ".png")
        run = xpmtool("convert", path, reference, check=False)
        if run.returncode != 0:
            assert entry["error"] == "Refused: " + xpmtool_refusal(path, tmp_path), path
            continue
        info = xpmtool_info(path)
        assert entry["facts"] == expected_facts(info), path
        assert entry["actual"] == info["width"], path  # not shrunk to the card
        assert entry["findings"] == xpmtool_check(path), path
        assert_same_picture(fetch(browser, entry["download"]["href"]), reference.read_bytes(),
                            path.name)


def loaded_resources(driver):
    return driver.execute_script(
        "return performance.getEntriesByType('resource').map(entry => entry.name)")


def test_page_loads_nothing_from_elsewhere(browser, samples_page):
    # Its own files and nothing else, though it has converted every kind of file by now.
    assert set(loaded_resources(browser)) <= {(PAGE.parent / name).as_uri() for name in PAGE_FILES}
    policy = browser.find_element(By.CSS_SELECTOR, 'meta[http-equiv="Content-Security-Policy"]')
    for directive in ["default-src 'none'", "base-uri 'none'", "form-action 'none'"]:
        assert directive in policy.get_attribute("content")
    # From disk no service worker can keep the page; the page says so.
    assert "Opened from a file" in browser.find_element(By.ID, "offline-note").text


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def page_server():
    """The built page served over HTTP on the loopback address; yields its origin."""
    handler = functools.partial(QuietHandler, directory=str(PAGE.parent))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}/"
    finally:
        server.shutdown()
        server.server_close()


def test_served_over_http(browser):
    with page_server() as origin:
        open_page(browser, origin + PAGE.name)
        [entry] = give_files(browser, [ROOT / "samples/icon.xpm"])
        assert entry["state"] == "done"
        served = PAGE_FILES + ["manifest.webmanifest"]  # the manifest only where it can serve
        assert set(loaded_resources(browser)) <= {origin + name for name in served}
        with urllib.request.urlopen(origin + "manifest.webmanifest") as response:
            manifest = json.load(response)
        assert [icon["src"] for icon in manifest["icons"]] == ["favicon.svg"]
        assert browser.execute_script(
            "return document.querySelector('link[rel=manifest]').href") == origin + "manifest.webmanifest"


def test_reloads_offline_once_served_over_http(browser):
    with page_server() as origin:
        open_page(browser, origin + PAGE.name, "?limit=30")
        wait_for(browser, "return navigator.serviceWorker.controller !== null",
                 "the service worker taking the page")
    # The server is gone: the page comes from the browser's copy, and still converts.
    browser.refresh()
    assert browser.find_element(By.TAG_NAME, "h1").text
    assert "reloads without a network" in browser.find_element(By.ID, "offline-note").text
    assert browser.find_element(By.ID, "time-limit").text == "30 seconds"
    [entry] = give_files(browser, [ROOT / "samples/icon.xpm"])
    assert entry["state"] == "done"


def large_xpm(path, megabytes):
    """An 8-bit XPM of about the size asked, two characters per pixel and 64 colours."""
    codes = [chr(0x40 + i // 8) + chr(0x30 + i % 8) for i in range(64)]
    side = int((megabytes * 1_000_000 / 2) ** 0.5)
    with open(path, "w") as out:
        out.write(f'/* XPM */\nstatic char *large[] = {{\n"{side} {side} 64 2",\n')
        for i, code in enumerate(codes):
            out.write(f'"{code} c #{i * 4:02x}{255 - i * 4:02x}{(i * 37) % 256:02x}",\n')
        for y in range(side):
            row = "".join(codes[(x // 16 + y // 16) % 64] for x in range(side))
            out.write(f'"{row}"' + (",\n" if y + 1 < side else "\n"))
        out.write("};\n")
    return side


def test_large_file_converts_in_the_worker(browser, tmp_path):
    path = tmp_path / "large.xpm"
    side = large_xpm(path, LARGE_MB)
    open_page(browser)
    # Every value the progress bar shows on its way.
    browser.execute_script("""
        window.progressSeen = [];
        new MutationObserver((changes) => {
          for (const change of changes) {
            if (change.target.tagName === 'PROGRESS') window.progressSeen.push(change.target.value);
          }
        }).observe(document.getElementById('entries'),
                   {subtree: true, attributes: true, attributeFilter: ['value']});""")
    started = time.monotonic()
    [entry] = give_files(browser, [path])
    seconds = time.monotonic() - started
    assert entry["state"] == "done", entry
    assert entry["facts"]["width"] == str(side)
    seen = browser.execute_script("return window.progressSeen")
    assert any(0 < value < 1 for value in seen), seen
    reference = tmp_path / "large.png"
    xpmtool("convert", path, reference)
    assert_same_picture(fetch(browser, entry["download"]["href"]), reference.read_bytes(),
                        "large.xpm")
    size = path.stat().st_size
    line = (f"large.xpm: {size / 1e6:.1f} MB, {side} x {side}: {entry['milliseconds']:.0f} ms in "
            f"the worker, {seconds:.1f} s until shown; module memory "
            f"{entry['memory'] / 1e6:.0f} MB ({entry['memory'] / size:.1f} x the file)")
    (ARTIFACTS / "page-timings-large.txt").write_text(line + "\n")
    print(line)
    # The module's memory follows the file: the file, the picture as RGBA, and the heap's
    # doubling as it grows.
    assert entry["memory"] < 16 * size


def batch_inputs(directory):
    """200 files as a person might give them at once: 140 PNGs of many colours and 20 with partly
    transparent pixels (each set under one warning), 30 XPMs, 10 damaged PNGs."""
    made = {"colours": [], "partly": [], "xpm": [], "damaged": []}
    for n in range(140):
        image = Image.new("RGB", (20, 22))  # 300 to 399 colours
        codes = [min(i, 299 + n % 100) for i in range(20 * 22)]
        image.putdata([(code % 256, code // 256 * 100, 7) for code in codes])
        made["colours"].append(directory / f"colours{n:03}.png")
        image.save(made["colours"][-1])
    for n in range(20):
        image = Image.new("RGBA", (16, 16))
        image.putdata([(n * 12, i, 255 - i, (i * 3 + n) % 256) for i in range(256)])
        made["partly"].append(directory / f"partly{n:02}.png")
        image.save(made["partly"][-1])
    for n in range(30):
        sample = SAMPLES[n % len(SAMPLES)]
        made["xpm"].append(directory / f"{sample.stem}_{n:02}.xpm")
        shutil.copy(sample, made["xpm"][-1])
    for n in range(10):
        made["damaged"].append(directory / f"damaged{n}.png")
        made["damaged"][-1].write_bytes(made["colours"][n].read_bytes()[:70])
    return made


def warning_groups(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('.warning-group')].map(group => ({
          id: group.id, text: group.querySelector('p').textContent,
          files: [...group.querySelectorAll('li[data-entry]')].map(li => li.dataset.entry)}));""")


def in_view(driver, selector):
    return driver.execute_script("""
        const box = document.querySelector(arguments[0]).getBoundingClientRect();
        return box.top >= 0 && box.bottom <= innerHeight && box.height > 0;""", selector)


def test_a_batch_of_200_files_reads_as_one(browser, tmp_path):
    made = batch_inputs(tmp_path)
    files = [path for group in made.values() for path in group]
    assert len(files) == 200
    open_page(browser)
    found = dict(zip(files, give_files(browser, files)))

    # The summary counts what became of the files.
    got = summary(browser)
    assert got["text"] == "200 files: 190 converted (175 with a warning), 10 refused."
    assert got["counts"] == {"total": "200", "working": "0", "converted": "190", "refused": "10",
                             "warned": "175"}
    assert got["zip"] == "false" and got["zipWhy"] == ""

    # Each warning once, with the files it concerns; the cards only point to it.
    groups = warning_groups(browser)
    by_size = sorted(groups, key=lambda group: len(group["files"]))
    assert [len(group["files"]) for group in by_size] == [15, 20, 140]
    page_text = browser.find_element(By.TAG_NAME, "body").text
    for group in groups:
        assert page_text.count(group["text"]) == 1, group["text"]
    assert by_size[2]["text"].startswith("its … colours make a 24-bit XPM")
    assert by_size[1]["text"].startswith("its partly transparent pixels make a 32-bit XPM")
    # The XPM samples whose colours X11's readers show otherwise, whatever their number.
    assert by_size[0]["text"] == "the filter shows … colour … otherwise than X11 readers do (xpmtool check tells which)"
    for path in made["colours"][:3] + made["partly"][:3] + made["xpm"][:6]:
        run = xpmtool("convert", path, tmp_path / ("reference" + (".png" if path.suffix == ".xpm" else ".xpm")))
        assert found[path]["warnings"] == xpmtool_warnings(run, path), path
    assert browser.execute_script("return document.querySelectorAll('.warning-links a').length") == 175

    # So many files make the compact list, a line each; the buttons stay in reach at the end.
    assert browser.execute_script("return document.getElementById('entries').classList.contains('compact')")
    browser.set_window_size(1000, 1200)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTIFACTS / "page-batch.png"))
    heights = browser.execute_script(
        "return [...document.querySelectorAll('.entry')].map(e => e.getBoundingClientRect().height)")
    assert max(heights) < 100, max(heights)
    browser.execute_script("window.scrollTo(0, document.body.scrollHeight)")
    assert in_view(browser, ".pick") and in_view(browser, "#zip") and in_view(browser, "#status")
    browser.find_element(By.ID, "view").click()
    assert browser.find_element(By.ID, "view").get_attribute("aria-pressed") == "false"
    assert not browser.execute_script("return document.getElementById('entries').classList.contains('compact')")

    # Clear empties the page, and the buttons say why they wait.
    browser.find_element(By.ID, "clear").click()
    assert entries(browser) == [] and warning_groups(browser) == []
    got = summary(browser)
    assert got["text"] == "No files yet."
    assert (got["zip"], got["zipWhy"]) == ("true", "The zip is for converted files: there are none yet.")
    assert (got["clear"], got["clearWhy"]) == ("true", "There is nothing to clear.")
    assert browser.find_element(By.ID, "warnings").get_attribute("hidden") is not None


def test_enlarged_view_shows_input_and_output_in_zoom_steps(browser, samples_page, inputs):
    def viewer():
        return browser.execute_script("""
            const v = document.getElementById('viewer');
            return {open: v.open, zoom: Number(v.dataset.zoom),
                    captions: [...v.querySelectorAll('figcaption')].map(c => c.textContent),
                    widths: [...v.querySelectorAll('canvas, img')].map(
                        p => Math.round(p.getBoundingClientRect().width * devicePixelRatio)),
                    zoomIn: document.getElementById('zoom-in').getAttribute('aria-disabled'),
                    zoomOut: document.getElementById('zoom-out').getAttribute('aria-disabled')};""")

    def enlarge(name):
        browser.execute_script(f"document.querySelector('[aria-label=\"Enlarge {name}\"]').click()")

    # A PNG of 20 x 12 opens at 16 times, the largest step that shows it twice side by side in a
    # window 1000 pixels wide: its own pixels beside the XPM's.
    browser.set_window_size(1000, 1200)
    enlarge("holes.png")
    shown = viewer()
    assert shown["open"] and shown["zoom"] == 16
    assert shown["captions"] == ["The PNG file, as your browser shows it",
                                 "The XPM made of it, as xpmfilter reads it back"]
    assert shown["widths"] == [20 * 16, 20 * 16]
    for zoom in [24, 32, 32]:
        browser.find_element(By.ID, "zoom-in").click()
        assert viewer()["zoom"] == zoom
    assert viewer()["zoomIn"] == "true"
    browser.find_element(By.ID, "zoom-actual").click()
    assert viewer()["zoom"] == 1 and viewer()["widths"] == [20, 20] and viewer()["zoomOut"] == "true"
    browser.find_element(By.ID, "zoom-in").click()
    assert viewer()["zoom"] == 2
    browser.find_element(By.ID, "viewer-close").click()
    assert not viewer()["open"]

    # An XPM beside its PNG, on the background chosen.
    browser.find_element(By.CSS_SELECTOR, '[data-background="black"]').click()
    enlarge("transparent.xpm")
    shown = viewer()
    assert shown["captions"] == ["The XPM file, as xpmfilter reads it",
                                 "The PNG made of it, as your browser shows it"]
    assert shown["zoom"] == 24 and shown["widths"] == [16 * 24, 16 * 24]
    backgrounds = browser.execute_script("""
        return [...document.querySelectorAll('#viewer canvas, #viewer img, .entry canvas')].map(
            p => getComputedStyle(p).backgroundColor);""")
    assert set(backgrounds) == {"rgb(0, 0, 0)"}
    assert browser.save_screenshot(str(ARTIFACTS / "page-enlarged.png"))
    browser.find_element(By.ID, "viewer-close").click()
    browser.find_element(By.CSS_SELECTOR, '[data-background="checker"]').click()


def test_a_file_over_the_time_limit_is_stopped_and_the_rest_go_on(browser, tmp_path):
    # 20 MB take the converter about 0.3 s here (read, and written as PNG), six times the limit.
    large = tmp_path / "slow.xpm"
    large_xpm(large, 20)
    open_page(browser, query="?limit=0.05")
    assert browser.find_element(By.ID, "time-limit").text == "0.05 seconds"
    # Every reason the zip button gives on the way.
    browser.execute_script("""
        window.zipReasons = [];
        const why = document.getElementById('zip-why');
        new MutationObserver(() => window.zipReasons.push(why.textContent))
            .observe(why, {childList: true, characterData: true, subtree: true});""")
    browser.find_element(By.ID, "files").send_keys(f"{large}\n{ROOT / 'samples/icon.xpm'}")
    wait_for(browser, "return [...document.querySelectorAll('.entry')].every(e => e.dataset.state != 'working')",
             "the end of the batch")
    slow, icon = entries(browser)
    assert slow["error"] == ("Refused: it took longer than 0.05 seconds, this page's limit for one "
                             "file, and was stopped")
    assert icon["state"] == "done", icon
    assert summary(browser)["text"] == "2 files: 1 converted (1 with a warning), 1 refused."
    # While files were converted the zip waited, and said so.
    assert "Wait: 2 files are still being converted." in browser.execute_script("return zipReasons")


# How the page says that it cannot work, each set up before its scripts run.
BROKEN_WORKER = """
    window.Worker = class extends Worker {
      constructor() {
        super(URL.createObjectURL(new Blob(['throw new Error("no converter here")'],
                                           {type: 'text/javascript'})));
      }
    };"""
CANNOT_WORK = {
    "no Worker": ("delete window.Worker;",
                  "This browser cannot run the page's converter: it has no Web Workers"),
    "a worker that fails": (BROKEN_WORKER,
                            "The page cannot convert files: its worker stopped while starting"),
}


@pytest.mark.parametrize("case", CANNOT_WORK)
def test_says_when_it_cannot_work(browser, case):
    script, words = CANNOT_WORK[case]
    added = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})
    try:
        open_page(browser)
        alert = wait_for(browser, "const a = document.getElementById('alert');"
                         "return !a.hidden && a.textContent", "the alert")
        assert alert.startswith(words), alert
        if case == "a worker that fails":
            [entry] = give_files(browser, [ROOT / "samples/icon.xpm"])
            assert entry["error"] == "Refused: not converted: the converter did not start"
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                {"identifier": added["identifier"]})


def test_says_it_needs_javascript_when_it_is_off():
    with browser_session(javascript=False) as driver:
        open_page(driver)
        [alert] = [e for e in driver.find_elements(By.CSS_SELECTOR, ".alert") if e.is_displayed()]
        assert alert.text.startswith("This page needs JavaScript")


def axe_violations(driver, axe_source):
    driver.execute_script(axe_source)
    found = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document, {resultTypes: ['violations']}).then(
            result => done(result.violations.map(v => ({id: v.id, help: v.help,
                nodes: v.nodes.slice(0, 3).map(n => n.target.join(' '))}))),
            error => done([{id: 'axe failed', help: String(error)}]));""")
    return found


def test_no_accessibility_violations_in_either_scheme(browser, samples_page):
    if not AXE.exists():
        pytest.fail(f"axe-core not found at {AXE} (the browser stage fetches it with npm)")
    axe_source = AXE.read_text()
    browser.set_window_size(1000, 1200)
    checked = {}
    try:
        for scheme in ["light", "dark"]:
            browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            checked[f"{scheme}, cards"] = axe_violations(browser, axe_source)
            browser.find_element(By.ID, "view").click()
            checked[f"{scheme}, compact list"] = axe_violations(browser, axe_source)
            browser.find_element(By.ID, "view").click()
            browser.execute_script("document.querySelector('.enlarge').click()")
            checked[f"{scheme}, enlarged"] = axe_violations(browser, axe_source)
            browser.find_element(By.ID, "viewer-close").click()
    finally:
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    assert checked == {what: [] for what in checked}


def test_targets_are_at_least_44_pixels(browser, samples_page):
    # Every button, download link, the file chooser and every disclosure; links inside a
    # sentence (the footer's, a card's pointer to its warning) are text, as WCAG allows.
    small = browser.execute_script("""
        return [...document.querySelectorAll('button, a, label.pick, summary')]
            .filter(e => e.getClientRects().length > 0)
            .filter(e => !e.closest('footer p, .warning-links'))
            .map(e => ({what: e.outerHTML.slice(0, 80), box: e.getBoundingClientRect()}))
            .filter(({box}) => box.width < 44 || box.height < 44);""")
    assert small == []


def real_pngs():
    pngs = sorted((ICONS / "png").glob("*.png"))
    if not pngs:
        pytest.skip(f"no real PNGs in {ICONS / 'png'} (scripts/real_icons.sh fetches them)")
    return pngs


def test_real_pngs_give_xpmtools_xpm(browser, tmp_path):
    pngs = real_pngs()
    open_page(browser)
    assert_pngs_as_xpmtool_converts_them(browser, pngs, give_files(browser, pngs), tmp_path)


def test_the_licence_names_everything_the_page_includes(browser):
    # The module links libimagequant (the plain XPMs above are its reductions), libpng and zlib,
    # and the front-end library's X11 colour names: the footer and LICENSE.txt say so.
    open_page(browser)
    footer = browser.find_element(By.TAG_NAME, "footer").text
    for included in ["libimagequant", "GNU General Public License, version 3 or later", "libpng",
                     "zlib", "X11's colour names"]:
        assert included in footer, included
    text = (PAGE.parent / "LICENSE.txt").read_text()
    for part in ["MIT License", "X Consortium", "GNU GENERAL PUBLIC LICENSE\n                       Version 3",
                 "PNG Reference Library License", "Jean-loup Gailly and Mark Adler"]:
        assert part in text, part
    built = [line.removeprefix("built ") for line in
             (WASM_DEPS / "prefix/versions.txt").read_text().splitlines()
             if line.startswith("built ")]
    assert len(built) == 3 and all(f"  {version}\n" in text for version in built), built


def test_pngs_without_webgl_give_xpmtools_xpm(inputs, tmp_path):
    # The module decodes every PNG itself (libpng): no browser decoder, so nothing of WebGL's.
    pngs = inputs["pngs"] + real_pngs()
    with browser_session(flags=["--use-gl=disabled"]) as driver:
        open_page(driver)
        assert driver.execute_script("return new OffscreenCanvas(1, 1).getContext('webgl2')") is None
        assert_pngs_as_xpmtool_converts_them(driver, pngs, give_files(driver, pngs), tmp_path)


def test_a_card_offers_the_exact_xpm_and_the_one_for_every_program(browser, inputs, tmp_path):
    open_page(browser)
    path = inputs["directory"] / "partly_transparent.png"
    [entry] = give_files(browser, [path])
    card = browser.find_element(By.CSS_SELECTOR, ".entry").text
    assert "As xpmtool info says\n" + xpmtool_info_lines([path])[0] in card
    assert [(d["name"], d["role"]) for d in entry["downloads"]] == [
        ("partly_transparent.xpm", "exact"), ("partly_transparent-plain.xpm", "plain")]
    assert ("Exact: every colour and every transparency as in the PNG; only xpmfilter opens it"
            in entry["notes"][0])
    assert ("For every program: at most 256 colours, each pixel opaque or fully transparent"
            in entry["notes"][1])
    # The enlarged view shows the PNG, the exact XPM and the plain one side by side.
    browser.execute_script("document.querySelector('.enlarge').click()")
    captions = browser.execute_script(
        "return [...document.querySelectorAll('#viewer figcaption')].map(c => c.textContent)")
    assert captions == ["The PNG file, as your browser shows it",
                        "The XPM made of it, as xpmfilter reads it back",
                        "The XPM for every program, as xpmfilter reads it"]
    browser.find_element(By.ID, "viewer-close").click()


def browser_processes(driver):
    """The browser's processes: every descendant of the chromedriver that runs it."""
    parents = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError, IndexError, ValueError):
            # The name in parentheses may hold spaces; the parent's pid follows it.
            parents[int(stat.parent.name)] = int(stat.read_text().rsplit(")", 1)[1].split()[1])
    found, wanted = [], [driver.service.process.pid]
    while wanted:
        pid = wanted.pop()
        children = [child for child, parent in parents.items() if parent == pid]
        found += children
        wanted += children
    return found


def memory_kib(pid, field):
    """VmRSS or VmHWM (the peak since the last reset) of a process, in KiB; 0 once it is gone."""
    with contextlib.suppress(OSError):
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peaks(pids):
    for pid in pids:
        with contextlib.suppress(OSError):
            pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # VmHWM back to VmRSS


def without_hint(words):
    """xpmtool's words without the option it names to raise a limit, which the page has not."""
    for hint in (" (--max-pixels raises the limit)", " (--max-pixels raises it)"):
        words = words.removesuffix(hint)
    return words


def bombs(directory):
    """Small files that claim much: a 24 KB PNG of 14000 x 14000 1-bit pixels, a 1.5 MB gzip of
    1.5 GB of zeros, and a file one byte beyond the input limit (sparse) that begins as a PNG."""
    side = 14000
    png = write_png(directory / "bomb.png", side, side, 1, 0, [bytes(side // 8)] * side)
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    gzip_bomb = directory / "bomb.xpm.gz"
    with open(gzip_bomb, "wb") as out:
        for _ in range(1_500_000_000 >> 20):
            out.write(compressor.compress(zeros))
        out.write(compressor.flush())
    beyond = directory / "beyond_limit.png"
    with open(beyond, "wb") as out:
        out.write(png.read_bytes()[:33])
        out.truncate(178956970 * 16 + (1 << 20) + 1)
    return [png, gzip_bomb, beyond]


def test_bombs_are_refused_at_once_costing_the_tab_little(tmp_path):
    """Each is refused in xpmtool's words within a second, the browser's processes growing by
    less than 64 MB: the sum of each process's peak over what it held before."""
    files = bombs(tmp_path)
    figures = []
    with browser_session() as driver:
        open_page(driver)
        give_files(driver, [ROOT / "samples/icon.xpm"])  # the module started and used
        for path in files:
            processes = browser_processes(driver)
            reset_peaks(processes)
            before = {pid: memory_kib(pid, "VmRSS") for pid in processes}
            started = time.monotonic()
            [entry] = give_files(driver, [path])
            seconds = time.monotonic() - started
            growth = sum(max(0, memory_kib(pid, "VmHWM") - rss) for pid, rss in before.items())
            tool = xpmtool("info", path, check=False).stderr.decode().strip()
            assert entry["error"] == "Refused: " + without_hint(tool.split(f"{path}: ", 1)[1])
            figures.append(f"{path.name}: {path.stat().st_size:,} bytes: {entry['error']}; "
                           f"{entry['milliseconds']:.0f} ms in the worker, {seconds:.2f} s until "
                           f"shown; the browser's processes grew by at most {growth / 1024:.1f} MB "
                           f"(the module's memory {entry['memory'] / 1e6:.0f} MB)")
            assert seconds < 1 and entry["milliseconds"] < 1000, figures[-1]
            assert growth < 64 * 1024, figures[-1]
    (ARTIFACTS / "page-bombs.txt").write_text("\n".join(figures) + "\n")
    print("\n".join(figures))
