// xpmtool as a person meets it: what check tells (against X11's own rgb.txt), PNG to XPM that
// other readers open (libXpm reads the result), the habits of other converters, compressed and
// older XPM inputs, the picture in a terminal (through a pseudo-terminal), the bash completion,
// and the man page against --help.
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "src/xpm/xpm.h"
#include "tests/support/libxpm.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::vector<uint8_t> bytes;
  host::readFile(host::toFileName(path.string()), &bytes);
  return {bytes.begin(), bytes.end()};
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string shellQuoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The options a text names: "-x" or "--name" after a blank or an opening mark.
std::set<std::string> optionsIn(const std::string& text) {
  std::set<std::string> found;
  auto isLetter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '-' ||
        (i > 0 && std::string(" \t\n[(|,\"").find(text[i - 1]) == std::string::npos))
      continue;
    size_t start = i;
    size_t at = text[i + 1] == '-' ? i + 2 : i + 1;
    if (at >= text.size() || !isLetter(text[at])) continue;
    size_t end = at + 1;
    while (end < text.size() &&
           (std::islower(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-'))
      ++end;
    found.insert(text.substr(start, end - start));
    i = end;
  }
  return found;
}

// An XPM of one row, one pixel per colour entry, each entry "CODE c VALUE" in order.
std::string oneRowXpm(const std::vector<std::string>& values) {
  const std::string codes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text = "/* XPM */\nstatic char *row[] = {\n\"" + std::to_string(values.size()) +
                     " 1 " + std::to_string(values.size()) + " 1\",\n";
  for (size_t i = 0; i < values.size(); ++i)
    text.append("\"").append(1, codes[i]).append(" c ").append(values[i]).append("\",\n");
  return text + "\"" + codes.substr(0, values.size()) + "\"\n};\n";
}

constexpr char NONE_XPM[] =
    "/* XPM */\n"
    "static char *none[] = {\n"
    "\"4 2 3 1\",\n"
    "\". c None\",\n"
    "\"# c #b2c0dc\",\n"
    "\"a c red\",\n"
    "\"..##\",\n"
    "\"aa.#\"\n"
    "};\n";

// RGBA pixels, rows top first.
struct Rgba {
  uint8_t r, g, b, a;
};

// A photo-like RGBA picture: a smooth blend of many colours, its right columns transparent.
std::vector<Rgba> gradient(int width, int height) {
  std::vector<Rgba> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back({uint8_t(x * 255 / width), uint8_t(y * 255 / height), uint8_t((x * y) % 256),
                        uint8_t(x < width - 8 ? 255 : 0)});
    }
  }
  return pixels;
}

void writePng(const fs::path& path, int width, int height, const std::vector<Rgba>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGBA;
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0)
      << image.message;
}

// The colours of rgb.txt as X11 itself looks names up: small letters, no spaces.
std::map<std::string, std::array<int, 3>> x11Colors() {
  std::map<std::string, std::array<int, 3>> colors;
  std::ifstream in("/etc/X11/rgb.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '!') continue;
    std::istringstream words(line);
    std::array<int, 3> rgb{};
    words >> rgb[0] >> rgb[1] >> rgb[2];
    std::string name;
    for (std::string word; words >> word;)
      name += word;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    colors.emplace(name, rgb);
  }
  return colors;
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("xpmtool-usage-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // A shell line run in the test directory with no input, in which $T is xpmtool.
  Outcome sh(const std::string& line) const {
    fs::path out = dir_ / ".stdout";
    fs::path err = dir_ / ".stderr";
    std::string command =
        "cd " + shellQuoted(dir_.string()) + " && T=" + shellQuoted(XPMTOOL_PATH) + " && (" + line +
        ") >" + shellQuoted(out.string()) + " 2>" + shellQuoted(err.string()) + " </dev/null";
    int raw = std::system(command.c_str());
    Outcome result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
    fs::remove(out);
    fs::remove(err);
    return result;
  }

  // A shell line run on a pseudo-terminal of the given columns: what the terminal received
  // (the streams the line leaves on it) and the status.
  Outcome onTerminal(const std::string& line, unsigned short columns = 80) const {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    std::string command = "cd " + shellQuoted(dir_.string()) +
                          " && T=" + shellQuoted(XPMTOOL_PATH) + " && unset NO_COLOR && (" + line +
                          ")";
    pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    Outcome result;
    if (child < 0) return result;
    char block[4096];
    for (ssize_t got; (got = ::read(terminal, block, sizeof block)) > 0;)
      result.out.append(block, size_t(got));
    ::close(terminal);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
  }

  fs::path dir_;
};

// Every name of the filter's table, checked: a line exactly for the names whose colour differs
// from rgb.txt's or that rgb.txt lacks, with both colours; rgb.txt itself is the oracle.
TEST_F(UsageTest, CheckNamesEveryColourX11ShowsOtherwise) {
  std::map<std::string, std::array<int, 3>> x11 = x11Colors();
  ASSERT_GT(x11.size(), 600u) << "x11-common's /etc/X11/rgb.txt is needed";
  size_t differing = 0;
  size_t checked = 0;
  // In groups of 60, the codes of one character.
  const size_t names = std::size(XPM_COLOR_NAMES);
  for (size_t first = 0; first < names; first += 60) {
    std::vector<std::string> values;
    std::vector<std::string> expected;
    for (size_t i = first; i < std::min(names, first + 60); ++i) {
      const XpmNamedColor& entry = XPM_COLOR_NAMES[i];
      std::string name = entry.name;
      values.push_back(name);
      std::array<int, 3> filter{int(entry.color & 0xFF), int(entry.color >> 8 & 0xFF),
                                int(entry.color >> 16 & 0xFF)};
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      auto found = x11.find(key);
      std::string filterText = std::to_string(filter[0]) + ", " + std::to_string(filter[1]) + ", " +
                               std::to_string(filter[2]);
      std::string line = "'" + name + "' is " + filterText + " in the filter's colour table; ";
      if (found == x11.end()) {
        expected.push_back(line + "X11 readers do not know the name");
      } else if (found->second != filter) {
        const auto& c = found->second;
        expected.push_back(line + "X11 readers show " + std::to_string(c[0]) + ", " +
                           std::to_string(c[1]) + ", " + std::to_string(c[2]));
      }
    }
    writeFile(path("names.xpm"), oneRowXpm(values));
    Outcome check = sh("$T check names.xpm");
    EXPECT_EQ(check.status, expected.empty() ? 0 : 1) << check.err;
    EXPECT_EQ(check.err, "");
    for (const std::string& line : expected)
      EXPECT_NE(check.out.find("': " + line + "\n"), std::string::npos) << line;
    EXPECT_EQ(count(check.out, "\n"), expected.size() + 1) << check.out;
    differing += expected.size();
    checked += values.size();
  }
  EXPECT_EQ(checked, 234u);
  EXPECT_GE(differing, 50u);  // gray, tan, forestgreen, limegreen among them
}

// The names the issue met, the forms X11 reads that the filter does not, and the counts in
// singular and plural.
TEST_F(UsageTest, CheckLinesAndCounts) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> lines;  // each finding after "row.xpm:LINE: 'CODE': "
    std::string summary;
    int status;
  };
  const Case cases[] = {
      {{"gray", "tan", "forestgreen", "limegreen"},
       {"'gray' is 126, 126, 126 in the filter's colour table; X11 readers show 190, 190, 190",
        "'tan' is 222, 184, 135 in the filter's colour table; X11 readers show 210, 180, 140",
        "'forestgreen' is 80, 159, 105 in the filter's colour table; X11 readers show 34, 139, 34",
        "'limegreen' is 0, 175, 20 in the filter's colour table; X11 readers show 50, 205, 50"},
       "4 of 4 colour entries change their colour in this filter",
       1},
      {{"white"}, {}, "1 colour entry, no colour changes", 0},
      {{"white", "#ff0000", "Gray50"}, {}, "3 colour entries, no colour changes", 0},
      {{"white", "brown4"},
       {"'brown4' is not in the filter's colour table: red; X11 readers show 139, 35, 35"},
       "1 of 2 colour entries changes its colour in this filter",
       1},
      {{"#123456789"},
       {"'#123456789' is no hexadecimal colour the filter reads: grey (128, 128, 128); X11 "
        "readers show 18, 69, 120"},
       "1 of 1 colour entry changes its colour in this filter",
       1},
      {{"MediumForestGreen"},
       {"'MediumForestGreen' is 50, 129, 75 in the filter's colour table; X11 readers do not "
        "know the name"},
       "1 of 1 colour entry changes its colour in this filter",
       1},
      {{"light grey"},
       {"'light grey' is cut to its first word 'light', which is not in the filter's colour "
        "table: red; X11 readers show 211, 211, 211"},
       "1 of 1 colour entry changes its colour in this filter",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[0]);
    writeFile(path("row.xpm"), oneRowXpm(c.values));
    Outcome check = sh("$T check row.xpm");
    std::string expected;
    const std::string codes = "abcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0, k = 0; i < c.values.size() && k < c.lines.size(); ++i) {
      std::string start = "'" + c.values[i] + "'";
      if (c.lines[k].rfind(start, 0) != 0) continue;
      expected +=
          "row.xpm:" + std::to_string(4 + i) + ": '" + codes[i] + "': " + c.lines[k++] + "\n";
    }
    expected += "row.xpm: " + c.summary + "\n";
    EXPECT_EQ(check.out, expected);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.err, "");
  }
}

const std::string EMPTY_XPM_CAUSE =
    "not an XPM or PNG file (the file begins '/* empty XPM */'; the filter reads files that begin "
    "'/* XPM */')";

// What the filter refuses goes to standard error with its cause and status 1, in words and in
// JSON; a direct-colour file is a difference too, since only this filter reads it; the JSON of
// several files is one array.
TEST_F(UsageTest, CheckRefusalsAndJson) {
  writeFile(path("empty.xpm"), "/* empty XPM */\n");
  writeFile(path("cut.xpm"), std::string(NONE_XPM).substr(0, std::string(NONE_XPM).find("aa.")));
  writeFile(path("none.xpm"), NONE_XPM);
  Outcome refused = sh("$T check empty.xpm cut.xpm none.xpm");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "xpmtool: empty.xpm: " + EMPTY_XPM_CAUSE +
                "\n"
                "xpmtool: cut.xpm: the data ends before the image is complete (in row 2 of 2)\n");
  EXPECT_EQ(refused.out,
            "none.xpm:4: '.': None becomes transparent (other hosts of the filter see the opaque "
            "colour 178, 192, 220)\nnone.xpm: 3 colour entries, no colour changes\n");

  Outcome direct = sh("$T convert --depth 24 none.xpm direct.xpm && $T check direct.xpm");
  EXPECT_EQ(direct.status, 1);
  EXPECT_NE(direct.out.find("direct.xpm: the filter's direct-colour extension: only this filter "
                            "reads it"),
            std::string::npos)
      << direct.out;

  writeFile(path("gray.xpm"), oneRowXpm({"gray"}));
  Outcome json = sh("$T check --json gray.xpm empty.xpm");
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "[\n  {\"file\": \"gray.xpm\", \"direct\": false, \"entries\": 1, \"changed\": 1, "
            "\"findings\": [{\"line\": 4, \"code\": \"a\", \"value\": \"gray\", \"filter\": [126, "
            "126, 126], \"x11\": [190, 190, 190], \"changes\": true, \"text\": \"'gray' is 126, "
            "126, 126 in the filter's colour table; X11 readers show 190, 190, 190\"}], "
            "\"summary\": \"1 of 1 colour entry changes its colour in this filter\"},\n"
            "  {\"file\": \"empty.xpm\", \"error\": \"" +
                EMPTY_XPM_CAUSE + "\"}\n]\n");
  EXPECT_EQ(json.err, "xpmtool: empty.xpm: " + EMPTY_XPM_CAUSE + "\n");
}

// A photo to XPM: by default the direct-colour extension with a warning that says who reads it
// and what to do, which libXpm, netpbm and gdk-pixbuf indeed refuse; with --colors an 8-bit XPM
// that all three open, libXpm with the picture's size, at most N colours, and the transparent
// pixels None.
TEST_F(UsageTest, PhotoToXpmForOtherReaders) {
  constexpr int width = 70;
  constexpr int height = 46;
  writePng(path("rose.png"), width, height, gradient(width, height));
  Outcome direct = sh("$T convert rose.png rose.xpm");
  EXPECT_EQ(direct.status, 0);
  EXPECT_NE(direct.err.find("xpmtool: rose.png: warning: its "), std::string::npos);
  EXPECT_NE(direct.err.find("colours make a 32-bit XPM, the filter's direct-colour extension, "
                            "which only this filter reads (libXpm, gdk-pixbuf and netpbm refuse "
                            "it); --colors 256 makes an 8-bit XPM that they open\n"),
            std::string::npos)
      << direct.err;
  // libXpm, netpbm and gdk-pixbuf refuse it, as the warning says.
  EXPECT_FALSE(libxpm::read(path("rose.xpm").string()).ok);
  EXPECT_NE(sh("xpmtoppm rose.xpm").status, 0);
  EXPECT_NE(sh("gdk-pixbuf-thumbnailer -s 70 rose.xpm thumbnail.png").status, 0);
  EXPECT_EQ(sh("$T convert -q rose.png quiet.xpm").err, "");

  for (int colors : {256, 16, 2}) {
    SCOPED_TRACE(colors);
    std::string out = "rose" + std::to_string(colors) + ".xpm";
    Outcome reduced = sh("$T convert --colors " + std::to_string(colors) + " rose.png " + out);
    EXPECT_EQ(reduced.status, 0) << reduced.err;
    EXPECT_EQ(reduced.err, "");
    libxpm::Reading reading = libxpm::read(path(out).string());
    ASSERT_TRUE(reading.ok);
    EXPECT_EQ(reading.width, width);
    EXPECT_EQ(reading.height, height);
    Outcome peers = sh("xpmtoppm " + out + " >/dev/null && gdk-pixbuf-thumbnailer -s 70 " + out +
                       " thumbnail.png && $T info thumbnail.png");
    EXPECT_EQ(peers.status, 0) << peers.err;
    EXPECT_NE(peers.out.find("thumbnail.png: PNG, 70 x 46, "), std::string::npos) << peers.out;
    std::set<std::string> distinct(reading.colors.begin(), reading.colors.end());
    EXPECT_LE(distinct.size(), size_t(colors));
    EXPECT_GE(distinct.size(), 2u);
    for (int y = 0; y < height; ++y)
      EXPECT_EQ(reading.colors[size_t(y * width + width - 1)], "None");
    EXPECT_NE(reading.colors[0], "None");
  }
  // A picture of few colours keeps them exactly; --colors also makes a palette PNG of an XPM.
  Outcome exact = sh("printf '%s' " + shellQuoted(NONE_XPM) +
                     " >none.xpm && $T convert --colors 4 none.xpm none.png && $T info none.png");
  EXPECT_EQ(exact.out, "none.png: PNG, 4 x 2, 2-bit palette, 3 colours, transparent pixels\n");
  const std::string usage[] = {"--colors 1", "--colors 257", "--colors x",
                               "--colors 16 --depth 24"};
  for (const std::string& wrong : usage) {
    Outcome refused = sh("$T convert " + wrong + " rose.png out.xpm");
    EXPECT_EQ(refused.status, 2) << wrong;
    EXPECT_NE(refused.err.find("usage: xpmtool"), std::string::npos) << wrong;
  }
}

// The habits of other converters, each a shell line and what it gives.
TEST_F(UsageTest, HabitsOfOtherConverters) {
  struct Case {
    const char* name;
    std::string line;
    int status;
    std::string out;  // a part of standard output; "" when it must be empty
    std::string err;  // a part of standard error; "" when it must be empty
    std::function<void(const fs::path&)> check = nullptr;
  };
  const std::string png = "\x89PNG";
  const Case cases[] = {
      {"-o FILE with one input is that file", "$T convert -o out.png none.xpm", 0, "", "",
       [&](const fs::path& dir) {
         EXPECT_TRUE(fs::is_regular_file(dir / "out.png"));
         EXPECT_EQ(readFile(dir / "out.png").substr(0, 4), png);
       }},
      {"-o DIR with one input is a batch", "$T convert -o outdir none.xpm", 0,
       "converted 1 of 1 file into outdir", "",
       [](const fs::path& dir) { EXPECT_TRUE(fs::is_regular_file(dir / "outdir/none.png")); }},
      {"-o of an existing directory", "mkdir d.png && $T convert -o d.png none.xpm", 0,
       "converted 1 of 1", "",
       [](const fs::path& dir) { EXPECT_TRUE(fs::is_regular_file(dir / "d.png/none.png")); }},
      {"-v tells each file and its time", "$T convert -v none.xpm a.png", 0, "",
       "xpmtool: none.xpm: converted to a.png in "},
      {"combined short flags", "$T convert -qnv none.xpm a.png && $T convert -qn none.xpm a.png", 0,
       "", "xpmtool: none.xpm: converted to a.png in "},
      {"-n with -v tells what it left",
       "$T convert none.xpm a.png && $T convert -nv none.xpm a.png", 0, "",
       "xpmtool: none.xpm: a.png exists and is left as it is (-n)\n"},
      {"a joined value", "$T convert -j2 -ooutj none.xpm", 0, "converted 1 of 1 file into outj",
       ""},
      {"-- ends the options", "cp none.xpm ./-x.xpm && $T info -- -x.xpm", 0,
       "-x.xpm: 4 x 2, 8 bits per pixel", ""},
      {"help COMMAND is that command's text", "$T help convert", 0,
       "usage: xpmtool [--filter PATH] convert [OPTIONS] IN OUT", ""},
      {"COMMAND --help is the same text", "$T convert --help | grep -c 'show FILE'", 1, "0\n", ""},
      {"help alone is the whole help", "$T help", 0, "  show FILE...", ""},
      {"help of an unknown command", "$T help frobnicate", 2, "", "unknown command 'frobnicate'"},
      {"--version without a filter", "$T --filter ./nothing.so --version", 0,
       "filter: none can be loaded (", ""},
      {"an option of another command", "$T info --colors 8 none.xpm", 2, "",
       "--colors does not belong to info (see 'xpmtool help info')"},
      {"info on a PNG", "$T convert none.xpm a.png && $T info a.png", 0,
       "a.png: PNG, 4 x 2, 2-bit palette, 3 colours, transparent pixels\n", ""},
      {"info --json over two files is one array",
       "$T convert none.xpm a.png && $T info --json none.xpm a.png", 0,
       "[\n  {\"file\": \"none.xpm\", \"format\": \"xpm\", \"width\": 4, \"height\": 2, "
       "\"bitsPerPixel\": 8, \"imageSize\": 8, \"colors\": 2, \"paletteSize\": 3},\n  {\"file\": "
       "\"a.png\", \"format\": \"png\", \"width\": 4, \"height\": 2, \"bitDepth\": 2, "
       "\"colorType\": \"palette\", \"colors\": 3, \"transparency\": \"binary\"}\n]\n",
       ""},
      {"convert - - defaults like a batch",
       "$T convert - - <none.xpm >a.png && $T convert - - <a.png >b.xpm && $T info a.png b.xpm", 0,
       "a.png: PNG, 4 x 2", "",
       [](const fs::path& dir) {
         EXPECT_EQ(libxpm::read((dir / "b.xpm").string()).colors[0], "None");
       }},
      {"messages are plain off a terminal", "$T convert missing.xpm a.png", 1, "",
       "xpmtool: missing.xpm: No such file or directory\n"},
      {"--color=always colours them anyway", "$T --color=always convert missing.xpm a.png", 1, "",
       "xpmtool: \033[1mmissing.xpm\033[0m: \033[31mNo such file or directory\033[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = path(std::to_string(&c - cases));
    writeFile(dir / "none.xpm", NONE_XPM);
    std::string line = "cd " + shellQuoted(dir.string()) + " && " + c.line;
    Outcome result = sh(line);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    if (c.check) c.check(dir);
  }
}

// On a terminal: messages in colour unless NO_COLOR says otherwise, and a batch's progress line
// unless -q.
TEST_F(UsageTest, TerminalColourAndProgress) {
  writeFile(path("none.xpm"), NONE_XPM);
  Outcome coloured = onTerminal("$T convert missing.xpm a.png");
  EXPECT_EQ(coloured.status, 1);
  EXPECT_NE(coloured.out.find("\033[31mNo such file or directory\033[0m"), std::string::npos)
      << coloured.out;
  Outcome plain = onTerminal("NO_COLOR=1 $T convert missing.xpm a.png");
  EXPECT_NE(plain.out.find("xpmtool: missing.xpm: No such file or directory"), std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find('\033'), std::string::npos);

  ASSERT_EQ(sh("cp none.xpm 2.xpm && cp none.xpm 3.xpm").status, 0);
  Outcome progress = onTerminal("$T convert -o out none.xpm 2.xpm 3.xpm >/dev/null");
  EXPECT_NE(progress.out.find("\r\033[K[1/3]"), std::string::npos) << progress.out;
  ASSERT_EQ(sh("rm -r out").status, 0);
  Outcome quiet = onTerminal("$T convert -q -o out none.xpm 2.xpm 3.xpm >/dev/null");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

// gzip-compressed XPM read by content, written when the name ends in .gz; damaged compressed
// data and the older XPM versions named as such.
TEST_F(UsageTest, CompressedAndOlderXpm) {
  writeFile(path("none.xpm"), NONE_XPM);
  Outcome compressed =
      sh("gzip -c none.xpm >none.xpm.gz && cp none.xpm.gz disguised.xpm && "
         "$T convert none.xpm plain.png && $T convert none.xpm.gz gz.png && "
         "$T convert disguised.xpm disguised.png && $T info none.xpm.gz && cat none.xpm.gz | "
         "$T convert - piped.png");
  EXPECT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_EQ(compressed.out,
            "none.xpm.gz: 4 x 2, 8 bits per pixel, image size 8 bytes, 2 colours "
            "(palette of 3)\n");
  for (const char* made : {"gz.png", "disguised.png", "piped.png"})
    EXPECT_EQ(readFile(path(made)), readFile(path("plain.png"))) << made;

  Outcome written = sh("$T convert none.xpm out.xpm.gz && gzip -dc out.xpm.gz >out.xpm");
  EXPECT_EQ(written.status, 0) << written.err;
  libxpm::Reading reading = libxpm::read(path("out.xpm").string());
  ASSERT_TRUE(reading.ok);
  EXPECT_EQ(reading.colors[0], "None");
  EXPECT_NE(readFile(path("out.xpm")).find("static char *out[]"), std::string::npos);

  // libXpm, another reader, opens the older versions that xpmtool's words send people to (the
  // words of these files and of a damaged gzip file: the table of inputs, test_inputs.cpp).
  for (const char* older : {"xpm2.xpm", "xpm1.xpm"}) {
    EXPECT_TRUE(libxpm::read(std::string(XPM_SOURCE_DIR) + "/tests/inputs/" + older).ok) << older;
  }
}

// show on a terminal of 20 columns: the heading, then half-block cells in 24-bit colour, the
// picture scaled to the width, transparent pixels on the checkerboard's greys; off a terminal
// plain characters, unless --color=always.
TEST_F(UsageTest, ShowDrawsThePicture) {
  writeFile(path("none.xpm"), NONE_XPM);
  Outcome small = onTerminal("$T show none.xpm", 20);
  EXPECT_EQ(small.status, 0);
  const std::string cell = "\xe2\x96\x80";  // the upper-half block
  std::string expected =
      "none.xpm: 4 x 2, 8 bits per pixel, 3 colours\r\n"
      "\033[38;2;204;204;204m\033[48;2;255;0;0m" +
      cell + "\033[38;2;204;204;204m\033[48;2;255;0;0m" + cell +
      "\033[38;2;178;192;220m\033[48;2;204;204;204m" + cell +
      "\033[38;2;178;192;220m\033[48;2;178;192;220m" + cell + "\033[0m\r\n";
  EXPECT_EQ(small.out, expected);

  constexpr int width = 70;
  constexpr int height = 46;
  writePng(path("rose.png"), width, height, gradient(width, height));
  Outcome scaled = onTerminal("$T show rose.png", 20);
  EXPECT_EQ(scaled.status, 0);
  std::istringstream lines(scaled.out);
  std::string heading;
  std::getline(lines, heading);
  EXPECT_EQ(heading, "rose.png: 70 x 46, PNG, 8-bit RGBA\r");
  size_t rows = 0;
  for (std::string line; std::getline(lines, line); ++rows)
    EXPECT_EQ(count(line, cell), 18u) << line;  // 70 pixels by 4: 18 cells of 20 columns
  EXPECT_EQ(rows, 6u);                          // 46 / 4 = 12 pixel rows, two to a cell
  EXPECT_NE(scaled.out.find("153;153;153m"), std::string::npos);  // the checkerboard's dark

  Outcome plain = sh("$T show none.xpm");
  EXPECT_EQ(plain.out, "none.xpm: 4 x 2, 8 bits per pixel, 3 colours\n##--\n");
  Outcome forced = sh("$T show --color=always none.xpm");
  EXPECT_EQ(forced.out, replaceAll(expected, "\r", ""));
  Outcome refused = sh("$T show missing.xpm none.xpm");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "xpmtool: missing.xpm: No such file or directory\n");
  EXPECT_NE(refused.out.find("none.xpm: 4 x 2"), std::string::npos);
}

// The completion offers the commands, each command's own options and their values.
TEST_F(UsageTest, BashCompletion) {
  struct Case {
    std::vector<std::string> words;
    std::string replies;
  };
  const Case cases[] = {
      {{"xpmtool", "con"}, "convert"},
      {{"xpmtool", "sh"}, "show"},
      {{"xpmtool", "convert", "--col"}, "--colors --color="},
      {{"xpmtool", "info", "--"}, "--json --filter --max-pixels --color= --help --version"},
      {{"xpmtool", "convert", "--max"}, "--max-pixels"},
      {{"xpmtool", "--max-pixels", ""}, ""},
      {{"xpmtool", "--max-pixels", "100", "in"}, "info"},
      {{"xpmtool", "info", "--max-pixels", "100", "no"}, "none.xpm"},
      {{"xpmtool", "convert", "--depth", "8", "no"}, "none.xpm"},
      {{"xpmtool", "convert", "--depth", ""}, "8 16 24 32"},
      {{"xpmtool", "convert", "--to", "p"}, "png"},
      {{"xpmtool", "show", "--color", "=", "al"}, "always"},
      {{"xpmtool", "help", "c"}, "check convert"},
      {{"xpmtool", "info", "no"}, "none.xpm"},
  };
  writeFile(path("none.xpm"), NONE_XPM);
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.words)
      words.append(" ").append(shellQuoted(word));
    std::string script = "source " + shellQuoted(COMPLETION_PATH) + " && COMP_WORDS=(" + words +
                         ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                         " && _xpmtool && echo \"${COMPREPLY[*]}\"";
    Outcome completed = sh("bash -c " + shellQuoted(script));
    EXPECT_EQ(completed.out, c.replies + "\n") << words << completed.err;
  }
  // Every long option a command's help names, and no other.
  for (const char* command : {"info", "check", "convert", "show"}) {
    std::set<std::string> named;
    for (const std::string& option : optionsIn(sh(std::string("$T help ") + command).out))
      if (option.rfind("--", 0) == 0) named.insert(option);
    std::string script = "source " + shellQuoted(COMPLETION_PATH) + " && COMP_WORDS=(xpmtool " +
                         command + " --) && COMP_CWORD=2 && _xpmtool && echo \"${COMPREPLY[*]}\"";
    std::set<std::string> offered;
    std::istringstream words(replaceAll(sh("bash -c " + shellQuoted(script)).out, "=", ""));
    for (std::string word; words >> word;)
      offered.insert(word);
    EXPECT_EQ(offered, named) << command;
  }
}

// The man page names the options --help names, and no other, and its version is the build's.
TEST_F(UsageTest, ManPageMatchesHelp) {
  std::string help;
  for (const char* command : {"", "info", "check", "convert", "show", "help"})
    help += sh(std::string("$T help ") + command).out;
  std::string man = readFile(MAN_PAGE_PATH);
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"})
    man = replaceAll(man, font, "");
  man = replaceAll(man, "\\-", "-");
  EXPECT_EQ(optionsIn(man), optionsIn(help));
  EXPECT_GE(optionsIn(help).size(), 20u);
  EXPECT_NE(man.find(".SH SEE ALSO"), std::string::npos);
  EXPECT_NE(man.find("\"xpmfilter " XPMTOOL_VERSION "\""), std::string::npos)
      << "doc/xpmtool.1 names another version than the project's";
  EXPECT_EQ(man.find('@'), std::string::npos);
}

// The committed table of X11's names is what its generator makes of rgb.txt.
TEST_F(UsageTest, X11TableIsGeneratedFromRgbTxt) {
  Outcome generated = sh("bash " + shellQuoted(GENERATOR_PATH) + " /etc/X11/rgb.txt");
  EXPECT_EQ(generated.status, 0) << generated.err;
  EXPECT_EQ(generated.out, readFile(X11_TABLE_PATH));
}

}  // namespace
