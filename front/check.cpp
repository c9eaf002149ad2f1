/*
 * Turns the colour entries scanned from an XPM file into findings: what the filter shows, what X11
 * readers show, and the difference in words. Each entry passes through findingOf, which tests its
 * notes in a fixed order and returns at the first match; only a known name without a note is
 * settled by comparing the two colours. An entry on which both sides agree gives nothing.
 * checkColors gathers the findings in scan order and counts the changes, which summaryOf then
 * words.
 */
#include "front/check.h"

#include <algorithm>

#include "front/picture.h"
#include "src/xpm/xpm.h"

namespace front {
namespace {

constexpr Rgb rgbOf(const XpmRgb& color) {
  return Rgb{color.red, color.green, color.blue};
}

constexpr Rgb FILTER_NONE_COLOR = rgbOf(XPM_NONE_COLOR);
constexpr Rgb MISSING_NAME_COLOR = rgbOf(XPM_MISSING_NAME_COLOR);
constexpr Rgb BAD_HEX_COLOR = rgbOf(XPM_MALFORMED_COLOR);

bool has(const ColorEntryReport& entry, ColorNote note) {
  return std::find(entry.notes.begin(), entry.notes.end(), note) != entry.notes.end();
}

// The filter's colour of a value it reads (a name, or a '#' form it parses).
Rgb filterColorOf(const std::string& value) {
  // noteColor puts BadHex on a '#' value that does not parse, and findingOf returns on that note
  // before it calls this, so the black fallback is not reached from there.
  if (!value.empty() && value[0] == '#')
    return rgbOf(xpmParseHexColor(value.c_str()).value_or(XpmRgb{0, 0, 0}));
  return rgbOf(xpmLookupColorName(value.c_str()).value_or(XPM_MISSING_NAME_COLOR));
}

// What X11 readers make of the whole value: a colour, or nothing (transparent or unreadable).
std::optional<Rgb> x11ColorOf(const std::string& shown) {
  if (!shown.empty() && shown[0] == '#') return x11HexColor(shown);
  return x11NamedColor(shown);
}

// ", X11 readers show r, g, b" or what else they do with the value.
std::string x11Words(const std::string& shown, const std::optional<Rgb>& x11) {
  if (x11) return "; X11 readers show " + inWords(*x11);
  return shown[0] == '#' ? "; X11 readers cannot read it either"
                         : "; X11 readers do not know the name either";
}

// 'text', printable. (Built by appending: GCC 12 at -O3 warns falsely about "'" + a temporary.)
std::string inQuotes(const std::string& text) {
  std::string out = "'";
  out += printable(text);
  out += "'";
  return out;
}

// The finding of one entry, or nothing when readers agree with the filter.
std::optional<CheckFinding> findingOf(const ColorEntryReport& entry, bool opaque) {
  // An entry can carry two notes, as noteColor adds SeveralWords after whichever other it found,
  // so the order of the tests picks the explanation: None followed by further words is reported as
  // None, not as a cut value.
  CheckFinding finding;
  finding.line = entry.line;
  finding.code = entry.code;
  finding.value = entry.shown;
  const std::string value = inQuotes(entry.value);
  const std::string shown = inQuotes(entry.shown);
  finding.x11 = x11ColorOf(entry.shown);
  if (has(entry, ColorNote::NoneColor)) {
    // None made transparent is still returned as a finding, but it does not count as a change and
    // its filter colour stays empty.
    finding.changes = opaque;
    if (opaque) finding.filter = FILTER_NONE_COLOR;
    finding.text = opaque ? "None stays the opaque colour 178, 192, 220 (--opaque)"
                          : "None becomes transparent (other hosts of the filter see the "
                            "opaque colour 178, 192, 220)";
    return finding;
  }
  if (has(entry, ColorNote::LowerCaseNone)) {
    finding.filter = MISSING_NAME_COLOR;
    finding.text = value +
                   " is not None to the filter, which tells letter case apart: red; X11 readers "
                   "show it transparent";
    return finding;
  }
  if (has(entry, ColorNote::BadHex)) {
    finding.filter = BAD_HEX_COLOR;
    finding.text = value + " is no hexadecimal colour the filter reads: grey (128, 128, 128)" +
                   x11Words(entry.shown, finding.x11);
    return finding;
  }
  bool hex = !entry.value.empty() && entry.value[0] == '#';
  // Tested before UnknownName because an entry can carry both: for 'foo bar' with foo outside the
  // table, the text must tell of the cut as well as the red. The filter colour is set first since
  // the text dereferences it.
  if (has(entry, ColorNote::SeveralWords)) {
    finding.filter = filterColorOf(entry.value);
    finding.text = shown + " is cut to its first word " + value +
                   (has(entry, ColorNote::UnknownName)
                        ? ", which is not in the filter's colour table: red"
                        : ", and takes its colour " + inWords(*finding.filter)) +
                   x11Words(entry.shown, finding.x11);
    return finding;
  }
  if (has(entry, ColorNote::UnknownName)) {
    finding.filter = MISSING_NAME_COLOR;
    finding.text =
        value + " is not in the filter's colour table: red" + x11Words(entry.shown, finding.x11);
    return finding;
  }
  if (hex) return std::nullopt;  // both read the same bits
  finding.filter = filterColorOf(entry.value);
  // The filter colour is set here, so an empty x11 compares unequal and a name X11 does not know
  // still gives a finding.
  if (finding.x11 == finding.filter) return std::nullopt;
  finding.text = value + " is " + inWords(*finding.filter) + " in the filter's colour table";
  finding.text += finding.x11 ? "; X11 readers show " + inWords(*finding.x11)
                              : "; X11 readers do not know the name";
  return finding;
}

}  // namespace

CheckResult checkColors(const ColorEntries& scan, bool opaque) {
  CheckResult result;
  result.direct = scan.direct;
  result.entries = scan.values.num_colors;
  result.fault = scan.fault;
  for (const ColorEntryReport& entry : scan.entries) {
    std::optional<CheckFinding> finding = findingOf(entry, opaque);
    if (!finding) continue;
    if (finding->changes) ++result.changed;
    result.findings.push_back(std::move(*finding));
  }
  return result;
}

CheckResult checkColors(const std::u16string& name, bool opaque) {
  return checkColors(readColorEntries(name), opaque);
}

std::string findingLine(const CheckFinding& finding) {
  return std::to_string(finding.line) + ": '" + printable(finding.code) + "': " + finding.text;
}

std::string summaryOf(const CheckResult& result) {
  // Answered first because the scan records no entries for a direct-colour file: changed would be
  // 0 and the words below would say that no colour changes.
  if (result.direct) {
    return "the filter's direct-colour extension: only this filter reads it; other XPM readers "
           "(libXpm, gdk-pixbuf, netpbm) refuse it (convert --colors 256 makes a palette XPM)";
  }
  std::string entries = counted(result.entries, "colour entry", "colour entries");
  if (result.changed == 0) return entries + ", no colour changes";
  return std::to_string(result.changed) + " of " + entries + " " +
         (result.changed == 1 ? "changes its" : "change their") + " colour in this filter";
}

}  // namespace front
