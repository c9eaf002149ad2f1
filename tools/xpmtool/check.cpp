/*
 * Reports which colour entries of each XPM operand look different in the filter, and turns the
 * outcome into an exit status. runCheck passes each file to checkOf, which scans it, has
 * notesInWords phrase the notes and changedEntries count the entries that matter. Refusals go into
 * the Report and findings into the lines, and both are printed before the next file is begun.
 */
#include "tools/xpmtool/check.h"

#include <algorithm>
#include <cstdio>

#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"

namespace xpmtool {

// The colour notes of a scan that change what the user sees: None counts only when it stays
// opaque.
size_t changedEntries(const XpmScan& scan, bool opaque) {
  // Counts entries, not notes: one with both SeveralWords and UnknownName adds 1.
  size_t changed = 0;
  for (const ColorEntryReport& entry : scan.entries) {
    bool counts = std::any_of(entry.notes.begin(), entry.notes.end(), [&](ColorNote note) {
      return note != ColorNote::NoneColor || opaque;
    });
    if (counts) ++changed;
  }
  return changed;
}

// The notes of an entry in words, one line each; a name cut to its first word says what that
// word gives in the same line.
std::vector<std::string> notesInWords(const ColorEntryReport& entry, bool opaque) {
  std::string value = "'" + printable(entry.value) + "'";
  // Searches all the notes, so two that belong together are recognised in whatever order they
  // stand.
  auto has = [&](ColorNote note) {
    return std::find(entry.notes.begin(), entry.notes.end(), note) != entry.notes.end();
  };
  std::vector<std::string> lines;
  for (ColorNote note : entry.notes) {
    switch (note) {
      case ColorNote::NoneColor:
        lines.push_back(opaque ? "None stays the opaque colour 178, 192, 220 (--opaque)"
                               : "None becomes transparent (other hosts of the filter see the "
                                 "opaque colour 178, 192, 220)");
        break;
      case ColorNote::UnknownName:
        // With SeveralWords present, that case's line already says the name is unknown; a second
        // line would repeat it.
        if (!has(ColorNote::SeveralWords)) {
          lines.push_back(value + " is not in the filter's colour table: red");
        }
        break;
      case ColorNote::SeveralWords:
        // With shown 'light blue', value 'light' and an UnknownName note as well, this single line
        // names both and ends in red.
        lines.push_back("'" + printable(entry.shown) + "' is cut to its first word " + value +
                        (has(ColorNote::UnknownName)
                             ? ", which is not in the filter's colour table: red"
                             : ", and takes its colour"));
        break;
      case ColorNote::LowerCaseNone:
        lines.push_back(value + " is not None to the filter, which tells letter case apart: red");
        break;
      case ColorNote::BadHex:
        lines.push_back(value + " is no hexadecimal colour the filter reads: grey (128, 128, 128)");
        break;
    }
  }
  return lines;
}

// The report of one file; false when something changes or the file cannot be read.
bool checkOf(const std::string& file, bool opaque, std::vector<std::string>* lines,
             Report* report) {
  Input input;
  std::string reason;
  if (!input.open(file, &reason)) {
    report->add(file, reason);
    return false;
  }
  if (input.format() == Format::Png) {
    report->add(file, "a PNG file; check reads XPM files");
    return false;
  }
  XpmScan scan = scanXpm(input.kernelName(), true);
  // Without a header there are no entries to describe, so the fault becomes a refusal. A fault
  // found after the header is added to the lines instead, next to what was scanned.
  if (!scan.headerRead) {
    report->add(file, scan.fault);
    return false;
  }
  // Every note gets its line, even one that does not count: None without --opaque is described
  // here, yet the summary can still say that no colour changes.
  for (const ColorEntryReport& entry : scan.entries) {
    for (const std::string& words : notesInWords(entry, opaque)) {
      lines->push_back(file + ":" + std::to_string(entry.line) + ": '" + printable(entry.code) +
                       "': " + words);
    }
  }
  size_t changed = changedEntries(scan, opaque);
  // Direct colour returns before the entry summary; here only a fault makes the file fail.
  if (scan.direct) {
    if (!scan.fault.empty()) {
      lines->push_back(file + ": " + scan.fault);
      return false;
    }
    lines->push_back(file + ": direct colour: its colour section gives byte values, no colours");
    return true;
  }
  std::string entries = std::to_string(scan.values.num_colors) + " colour entries";
  if (changed == 0) {
    lines->push_back(file + ": " + entries + ", no colour changes");
  } else {
    lines->push_back(file + ": " + std::to_string(changed) + " of " + entries +
                     " change their colour in this filter");
  }
  if (!scan.fault.empty()) lines->push_back(file + ": " + scan.fault);
  // A fault fails the file even when no entry changes its colour.
  return changed == 0 && scan.fault.empty();
}

int runCheck(const Settings& settings) {
  bool allClear = true;
  for (const std::string& file : settings.operands) {
    Report report;
    std::vector<std::string> lines;
    // allClear is never set back to true, so one failing file decides the exit status while the
    // remaining files are still checked.
    if (!checkOf(file, settings.opaque, &lines, &report)) allClear = false;
    Terminal::get().print(report);
    for (const std::string& line : lines)
      std::printf("%s\n", line.c_str());
  }
  return allClear ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
}

}  // namespace xpmtool
