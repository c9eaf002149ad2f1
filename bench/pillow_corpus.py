#!/usr/bin/env python3
"""How many real XPM files Pillow reads without the xpmfilter plugin and with it.

    bench/pillow_corpus.py XPMTOOL DIRECTORY

DIRECTORY holds the files (bench/fetch_corpus.sh gathers them), XPMTOOL is the built xpmtool
and PYTHONPATH names the xpmfilter package (build/python, or an installed
lib/python3/dist-packages). For each file:
  - the filter's picture: xpmtool's PNG of it, read by Pillow's PNG reader (xpmtool shows None
    as transparency, every other entry opaque);
  - without the plugin: Pillow's own XPM reader, and whether it gives the filter's picture
    (pixels compared with every fully transparent pixel taken as one colour);
  - with the plugin: whether Pillow gives exactly the filter's colours, and alpha 0 exactly
    where the filter's picture has it; and whether the image saved as XPM through Pillow
    reopens with the same pixels.
Prints the counts, then the files where the plugin differs from the filter (there should be
none)."""

import io
import os
import subprocess
import sys
import tempfile

from PIL import Image


def visible(image):
    """The pixels as RGBA, every fully transparent pixel as (0, 0, 0, 0)."""
    return [p if p[3] else (0, 0, 0, 0) for p in image.convert("RGBA").getdata()]


def read_without_plugin(path):
    try:
        with Image.open(path) as image:
            image.load()
            return visible(image)
    except Exception:  # pylint: disable=broad-except
        return None


def filter_pictures(xpmtool, paths):
    """Each file's picture as xpmtool gives it (RGBA pixels), or None where it refuses it."""
    pictures = {}
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([xpmtool, "convert", "-q", "--to", "png", "-o", out] + paths,
                       capture_output=True, check=False)
        for path in paths:
            png = os.path.join(out, os.path.splitext(os.path.basename(path))[0] + ".png")
            if os.path.exists(png):
                with open(png, "rb") as stream:
                    pictures[path] = list(Image.open(io.BytesIO(stream.read()))
                                          .convert("RGBA").getdata())
            else:
                pictures[path] = None
    return pictures


def main():
    xpmtool, directory = sys.argv[1], sys.argv[2]
    paths = sorted(os.path.join(directory, name) for name in os.listdir(directory))
    without = {path: read_without_plugin(path) for path in paths}
    pictures = filter_pictures(xpmtool, paths)

    import xpmfilter  # pylint: disable=import-outside-toplevel
    counts = dict.fromkeys(["files", "filter", "pillow", "pillow same", "plugin",
                            "plugin exact", "plugin errors", "unidentified", "lost", "resaved"], 0)
    differing = []
    for path in paths:
        counts["files"] += 1
        expected = pictures[path]
        if without[path] is not None:
            counts["pillow"] += 1
            if expected is not None and without[path] == [p if p[3] else (0, 0, 0, 0)
                                                          for p in expected]:
                counts["pillow same"] += 1
        try:
            with Image.open(path) as image:
                got = list(image.convert("RGBA").getdata())
                saved = io.BytesIO()
                image.save(saved, format="XPM")
            counts["plugin"] += 1
            if list(Image.open(saved).convert("RGBA").getdata()) == got:
                counts["resaved"] += 1
            else:
                differing.append((path, "saved through Pillow, it reopens with other pixels"))
        except xpmfilter.XpmError:
            counts["plugin errors"] += 1
            got = None
        except Image.UnidentifiedImageError:
            counts["unidentified"] += 1
            got = None
        if got is None and without[path] is not None:
            counts["lost"] += 1
        if expected is None:
            if got is not None:
                differing.append((path, "read with the plugin but refused by xpmtool"))
            continue
        counts["filter"] += 1
        if got == expected:
            counts["plugin exact"] += 1
        else:
            differing.append((path, "plugin picture differs from the filter's"))

    print("files: %(files)d; the filter reads %(filter)d" % counts)
    print("Pillow without the plugin reads %(pillow)d, of which %(pillow same)d give the "
          "filter's picture" % counts)
    print("Pillow with the plugin reads %(plugin)d, %(plugin exact)d of them with the filter's "
          "exact colours and alpha; it refuses %(plugin errors)d with the filter's reason and "
          "identifies %(unidentified)d as no image" % counts)
    print("files Pillow reads by itself but not with the plugin: %(lost)d" % counts)
    print("saved as XPM through Pillow, %(resaved)d reopen with the same pixels" % counts)
    for path, what in differing:
        print("%s: %s" % (path, what))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
