"""The page in a real browser: headless Chromium driven by Selenium. Files go to the page's file
input as a person gives them; the entries are read back from the page, and its downloads are
fetched inside the page and compared with what xpmtool makes of the same files.

Settings (environment): XPM_PAGE (the built page, build-wasm/page/index.html), XPMTOOL
(build/xpmtool), XPM_ICONS (a directory of real icons, scripts/real_icons.sh), XPM_ARTIFACTS
(where the screenshot and the timings go, build-wasm/), CHROMIUM and CHROMEDRIVER (else found on
the PATH), XPM_LARGE_MB (the size of the large file, 50)."""

import base64
import functools
import gzip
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
import zipfile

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
SAMPLES = sorted((ROOT / "samples").glob("*.xpm"))
PAGE_FILES = ["page.css", "worker-source.js", "page.js"]
WAIT_SECONDS = 60
SAMPLES_SECONDS = []  # from giving the page the samples to its last entry
LARGE_WAIT_SECONDS = 60
SAMPLES_SECONDS = []  # from giving the page the samples to its last entry0

# Files the filter refuses, each with the cause the page must give, as xpmtool gives it.
HOSTILE = {
    "text.xpm": b"just some words, no image\n",
    "undefined_code.xpm": b'/* XPM */\nstatic char *x[] = {\n"2 2 1 1",\n"a c #ff0000",\n'
    b'"aa",\n"ab"\n};\n',
    "cut_short.xpm": b'/* XPM */\nstatic char *x[] = {\n"4 4 1 1",\n"a c #ff0000",\n'
    b'"aaaa",\n"aa',
    "no_comma.xpm": b'/* XPM */\nstatic char *x[] = {\n"2 2 1 1",\n"a c #ff0000",\n'
    b'"aa"\n"aa"\n};\n',
    "many_colors.xpm": b'/* XPM */\nstatic char *x[] = {\n"1 1 300 2",\n"aa c #ff0000",\n'
    b'"aa"\n};\n',
    "long_values.xpm": b'/* XPM */\nstatic char *x[] = {\n"' + b"1 " * 50 + b'",\n};\n',
    "no_colors.xpm": b'/* XPM */\nstatic char *x[] = {\n"2 2 0 1",\n"aa",\n"aa"\n};\n',
    "nine_chars.xpm": b'/* XPM */\nstatic char *x[] = {\n"1 1 1 9",\n"aaaaaaaaa c red",\n'
    b'"aaaaaaaaa"\n};\n',
    "xpm2.xpm": b"! XPM2\n2 2 1 1\na c #ff0000\naa\naa\n",
    "open_comment.xpm": b"/* XPM */\n/* never closed \"1 1 1 1\",",
    "no_pixels.xpm": b'/* XPM */\nstatic char *x[] = {\n"0 2 1 1",\n"a c red",\n"",\n""\n};\n',
    # A header that claims 8 GiB of pixels over a few bytes: refused, and never reserved.
    "huge_claim.xpm": b'/* XPM */\nstatic char *x[] = {\n"2000000000 1000000000 1 1",\n'
    b'"a c #ff0000",\n"aaaa"\n};\n',
}


def executable(setting, name):
    found = os.environ.get(setting) or shutil.which(name)
    if not found:
        pytest.fail(f"{name} not found: install it or name it in {setting}")
    return found


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = executable("CHROMIUM", "chromium")
    profile = tempfile.mkdtemp(prefix="xpm-chromium-")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1000,1200"]:
        options.add_argument(flag)
    # Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable("CHROMEDRIVER", "chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(LARGE_WAIT_SECONDS)
    return driver, profile


@pytest.fixture(scope="module")
def browser():
    driver, profile = start_browser()
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def open_page(driver, url=None):
    driver.get(url or PAGE.as_uri())
    assert driver.find_element(By.TAG_NAME, "h1").text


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
    return driver.execute_script("""
        return [...document.querySelectorAll('.entry')].map(e => {
          const facts = e.querySelector('.facts');
          const link = e.querySelector('a.download');
          return {
            name: e.dataset.name, state: e.dataset.state,
            milliseconds: Number(e.dataset.milliseconds), memory: Number(e.dataset.memoryBytes),
            facts: facts ? {...facts.dataset} : null,
            findings: [...e.querySelectorAll('.findings li')].map(li => li.textContent),
            warnings: [...e.querySelectorAll('.warning li')].map(li => li.textContent),
            error: (e.querySelector('.error') || {}).textContent || null,
            pictures: e.querySelectorAll('canvas').length,
            download: link ? {name: link.download, href: link.href} : null,
          };
        });""")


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


def xpmtool(*args, check=True):
    return subprocess.run([str(XPMTOOL), *map(str, args)], capture_output=True, check=check)


def xpmtool_info(path):
    [info] = json.loads(xpmtool("info", "--json", path).stdout)
    return info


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


def png_inputs(directory):
    """PNGs as people have them: RGBA with fully transparent pixels, RGB of many colours, RGBA
    with partly transparent ones, grey, and a palette PNG as xpmtool writes one."""
    made = []

    def save(name, image):
        path = directory / name
        image.save(path)
        made.append(path)

    holes = Image.new("RGBA", (20, 12), (0, 0, 0, 0))
    for x in range(20):
        for y in range(12):
            if (x - 10) ** 2 + (y - 6) ** 2 < 30:
                holes.putpixel((x, y), (40 * (x % 6), 200, 20 * y, 255))
    save("holes.png", holes)
    rgb = Image.new("RGB", (40, 30))
    rgb.putdata([(x * 6, y * 8, (x * y) % 256) for y in range(30) for x in range(40)])
    save("many_colors.png", rgb)
    alpha = Image.new("RGBA", (16, 16))
    alpha.putdata([(x * 16, 255 - y * 16, 77, (x * 16 + y) % 256) for y in range(16)
                   for x in range(16)])
    save("partly_transparent.png", alpha)
    save("grey.png", Image.linear_gradient("L").resize((32, 32)))
    palette = directory / "icon_palette.png"
    xpmtool("convert", ROOT / "samples/icon.xpm", palette)
    made.append(palette)
    return made


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("inputs")
    for name, data in HOSTILE.items():
        (directory / name).write_bytes(data)
    compressed = directory / "icon_gz.xpm.gz"
    compressed.write_bytes(gzip.compress((ROOT / "samples/icon.xpm").read_bytes()))
    pngs = png_inputs(directory)
    damaged = directory / "damaged.png"
    damaged.write_bytes(pngs[0].read_bytes()[:60])
    return {"pngs": pngs, "hostile": [directory / n for n in HOSTILE], "gzip": compressed,
            "damaged_png": damaged, "directory": directory}


@pytest.fixture(scope="module")
def samples_page(browser, inputs):
    """The page with the samples, the PNGs and the hostile files given to it at once."""
    open_page(browser)
    files = SAMPLES + [inputs["gzip"]] + inputs["pngs"] + inputs["hostile"] + [inputs["damaged_png"]]
    started = time.monotonic()
    found = give_files(browser, files)
    SAMPLES_SECONDS.append(time.monotonic() - started)
    return dict(zip(files, found))


def test_xpm_entries_match_xpmtool_info_and_png(browser, samples_page, tmp_path):
    for path in SAMPLES:
        entry = samples_page[path]
        assert entry["state"] == "done", entry
        assert entry["facts"] == expected_facts(xpmtool_info(path)), path
        assert entry["pictures"] == 2, path  # at 1x and magnified
        assert entry["download"]["name"] == path.stem + ".png"
        reference = tmp_path / (path.stem + ".png")
        xpmtool("convert", path, reference)
        assert_same_picture(fetch(browser, entry["download"]["href"]), reference.read_bytes(),
                            path.name)


def test_gzip_xpm_reads_as_xpmtool_reads_it(browser, samples_page, inputs, tmp_path):
    compressed = inputs["gzip"]
    entry = samples_page[compressed]
    assert entry["facts"] == expected_facts(xpmtool_info(compressed))
    xpmtool("convert", "-o", tmp_path, compressed)
    [made] = tmp_path.iterdir()
    assert entry["download"]["name"] == made.name
    assert_same_picture(fetch(browser, entry["download"]["href"]), made.read_bytes(), made.name)


def test_check_findings_are_xpmtool_checks(samples_page):
    for path in SAMPLES:
        assert samples_page[path]["findings"] == xpmtool_check(path), path
    assert samples_page[ROOT / "samples/transparent.xpm"]["findings"][0].startswith(
        "5: ' ': None becomes transparent")


def test_png_entries_make_xpmtools_xpm(browser, samples_page, inputs, tmp_path):
    for path in inputs["pngs"]:
        entry = samples_page[path]
        assert entry["state"] == "done", entry
        assert entry["download"]["name"] == path.stem + ".xpm"
        page_xpm = fetch(browser, entry["download"]["href"])
        reference = tmp_path / (path.stem + ".xpm")
        run = xpmtool("convert", path, reference)
        assert entry["facts"] == expected_facts(xpmtool_info(reference)), path
        assert entry["warnings"] == xpmtool_warnings(run, path), path
        assert entry["findings"] == [], path  # a PNG's entry gives convert's words, not check's
        if path.name == "icon_palette.png":
            # The browser hands over colours, not the palette: its order may differ, the
            # pixels may not.
            mine = tmp_path / "page_icon.xpm"
            mine.write_bytes(page_xpm)
            xpmtool("convert", mine, tmp_path / "page_icon.png")
            xpmtool("convert", reference, tmp_path / "tool_icon.png")
            assert_same_picture((tmp_path / "page_icon.png").read_bytes(),
                                (tmp_path / "tool_icon.png").read_bytes(), path.name)
        else:
            assert page_xpm == reference.read_bytes(), path.name


def test_refusals_give_xpmtools_cause(samples_page, inputs):
    for path in inputs["hostile"]:
        entry = samples_page[path]
        assert entry["state"] == "refused", entry
        assert entry["download"] is None
    causes = {path.name: samples_page[path]["error"] for path in inputs["hostile"]}
    expected = {path.name: "Refused: " + xpmtool_refusal(path, inputs["directory"])
                for path in inputs["hostile"]}
    assert causes == expected


def test_a_damaged_png_is_refused(browser, samples_page, inputs):
    damaged = inputs["damaged_png"]
    assert xpmtool("convert", damaged, inputs["directory"] / "damaged.xpm",
                   check=False).returncode == 1
    entry = samples_page[damaged]
    assert entry["state"] == "refused" and entry["download"] is None
    assert entry["error"] == "Refused: the browser cannot decode this PNG file"


def test_download_all_is_a_zip_of_the_downloads(browser, samples_page):
    browser.find_element(By.ID, "zip").click()
    link = browser.find_element(By.ID, "zip-link")
    deadline = time.monotonic() + WAIT_SECONDS
    while not link.get_attribute("href") and time.monotonic() < deadline:
        time.sleep(0.05)
    archive = zipfile.ZipFile(io.BytesIO(fetch(browser, link.get_attribute("href"))))
    assert archive.testzip() is None
    done = [e for e in samples_page.values() if e["download"]]
    assert archive.namelist() == [e["download"]["name"] for e in done]
    for entry in done:
        assert archive.read(entry["download"]["name"]) == fetch(browser, entry["download"]["href"])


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
    # From the top of the page the first Tab reaches the file input, and Tab goes on through the
    # zip button and every download link.
    heading = browser.find_element(By.TAG_NAME, "h1")
    ActionChains(browser).move_to_element(heading).click().send_keys(Keys.TAB).perform()
    assert browser.switch_to.active_element.get_attribute("id") == "files"
    reached = []
    for _ in range(40):
        ActionChains(browser).send_keys(Keys.TAB).perform()
        active = browser.switch_to.active_element
        reached.append(active.get_attribute("download") or active.get_attribute("id"))
    downloads = [e["download"]["name"] for e in samples_page.values() if e["download"]]
    reached = [name for name in reached if name != "xpmfilter-conversions.zip"]
    assert reached[:1 + len(downloads)] == ["zip"] + downloads


def test_fits_a_phone_screen(browser, samples_page):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
    try:
        widths = browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        assert widths[0] <= widths[1], widths  # nothing to scroll sideways
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_dropped_files_are_taken_like_chosen_ones(browser):
    open_page(browser)
    browser.execute_script("""
        const transfer = new DataTransfer();
        transfer.items.add(new File([arguments[0]], 'dropped.xpm'));
        const zone = document.getElementById('drop');
        for (const type of ['dragenter', 'dragover', 'drop']) {
          zone.dispatchEvent(new DragEvent(type, {dataTransfer: transfer, bubbles: true,
                                                  cancelable: true}));
        }""", (ROOT / "samples/icon.xpm").read_text())
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        [entry] = entries(browser)
        if entry["state"] != "working":
            break
        time.sleep(0.05)
    assert entry["name"] == "dropped.xpm" and entry["state"] == "done"
    assert entry["facts"] == expected_facts(xpmtool_info(ROOT / "samples/icon.xpm"))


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
        assert entry["facts"] == expected_facts(xpmtool_info(path)), path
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
    assert "default-src 'none'" in policy.get_attribute("content")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def test_served_over_http(browser):
    handler = functools.partial(QuietHandler, directory=str(PAGE.parent))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        origin = f"http://127.0.0.1:{server.server_port}/"
        open_page(browser, origin + PAGE.name)
        [entry] = give_files(browser, [ROOT / "samples/icon.xpm"])
        assert entry["state"] == "done"
        assert set(loaded_resources(browser)) <= {origin + name for name in PAGE_FILES}
    finally:
        server.shutdown()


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
