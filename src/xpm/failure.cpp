/*
 * Records the first failure of a probe, load or save and later spells it out in words. The note
 * functions keep the details only while no kind is set, and the row, entry and code variants all
 * end in the plain one, which sets the kind and so closes the record. The wording half only reads
 * that record: three switches, one per stage, are tried in turn. Their texts count rows and
 * entries out of the stored header, so the numbers are right only if the header was filled in
 * before the words are asked for.
 */
#include "src/xpm/failure.h"

#include <cstdio>
#include <cstring>

bool XpmFailure::note(XpmFailureKind cause, int64_t at) {
  if (kind == XpmFailureKind::None) {
    kind = cause;
    offset = at;
  }
  return false;
}

// The row goes in before the call to note, which sets kind; stored afterwards, the test would find
// a kind already set and drop the row. A later failure leaves the first one's row untouched.
bool XpmFailure::noteRow(XpmFailureKind cause, int32_t rowIndex, int64_t at) {
  if (kind == XpmFailureKind::None) row = rowIndex;
  return note(cause, at);
}

bool XpmFailure::noteEntry(XpmFailureKind cause, int32_t entryIndex, int64_t at) {
  if (kind == XpmFailureKind::None) entry = entryIndex;
  return note(cause, at);
}

// Copies the code, so the caller's buffer may be reused afterwards. noteRow must come last because
// it ends in setting kind.
bool XpmFailure::noteCode(XpmFailureKind cause, int32_t rowIndex, const uint8_t* text,
                          int32_t length, int64_t at) {
  if (kind == XpmFailureKind::None) {
    // Clamped to 0 to 7, which leaves code[7] free for the NUL: a length of 9 keeps 7 characters,
    // and -1 keeps none.
    codeLength = length < 0 ? 0 : length > XPM_CODE_MAX ? XPM_CODE_MAX : length;
    std::memcpy(code, text, static_cast<size_t>(codeLength));
    code[codeLength] = '\0';
  }
  return noteRow(cause, rowIndex, at);
}

// Compared as unsigned before the cast, so 3000000000 counts as direct colour instead of turning
// negative. 256 gives 256 palette entries; 257 gives the 256 direct codes.
int32_t xpmEntryCount(const XpmHeaderValues& header) {
  return header.num_colors > uint32_t{XPM_PALETTE_COLORS_MAX}
             ? XPM_DIRECT_CODES
             : static_cast<int32_t>(header.num_colors);
}

namespace {

// The 64-bit parameter takes both the signed fields and the unsigned num_colors without changing
// their value.
std::string number(int64_t value) {
  return std::to_string(value);
}

}  // namespace

std::string xpmPrintable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Through unsigned char, a byte such as 0xE9 stays 233; a negative char would print as more
    // than two hex digits.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      // An escape takes four characters and a NUL, so 8 bytes suffice.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

namespace {

// "row 3 of 64": rows counted from 1.
std::string rowOfRows(const XpmFailure& failure) {
  return "row " + number(failure.row + 1) + " of " + number(failure.header.height);
}

std::string headerWords(const XpmFailure& failure) {
  switch (failure.kind) {
    case XpmFailureKind::NoFile:
      return "no file to read";
    case XpmFailureKind::NoSignature:
      return "no XPM signature";
    case XpmFailureKind::NotXpm:
      return "not an XPM file";
    case XpmFailureKind::ValuesUnreadable:
      return "the values string is missing, unterminated or longer than " +
             number(XPM_VALUES_TEXT_MAX) + " characters";
    case XpmFailureKind::NoColors:
      return "the values string gives no colours or no characters per pixel";
    case XpmFailureKind::CodeTooLong:
      return "pixel codes of " + number(failure.header.chars_per_pixel) +
             " characters; the filter reads 1 to " + number(XPM_CODE_MAX);
    // Empty text means the kind belongs to another stage, and xpmFailureWords goes on to the next
    // function.
    default:
      return "";
  }
}

std::string loadWords(const XpmFailure& failure) {
  switch (failure.kind) {
    case XpmFailureKind::OpenFailed:
      return "cannot open the file";
    case XpmFailureKind::OutOfMemory:
      return "out of memory";
    case XpmFailureKind::EntryCut:
      return "the data ends in colour entry " + number(failure.entry + 1) + " of " +
             number(xpmEntryCount(failure.header));
    case XpmFailureKind::RowCut:
      return "the data ends before the image is complete (in " + rowOfRows(failure) + ")";
    case XpmFailureKind::UnknownCode:
      return rowOfRows(failure) + " uses the pixel code '" +
             xpmPrintable({failure.code, static_cast<size_t>(failure.codeLength)}) +
             "', which the colour section does not define";
    case XpmFailureKind::ColorsBeyondPalette:
      return "standard XPM with " + number(failure.header.num_colors) + " colours: this filter " +
             "reads more than " + number(XPM_PALETTE_COLORS_MAX) +
             " colours only in its direct-colour form";
    // The noted row is the earlier of the pair: row 4 reads as "rows 5 and 6".
    case XpmFailureKind::RowsNotSeparated:
      return "rows " + number(failure.row + 1) + " and " + number(failure.row + 2) +
             " are not separated by a comma";
    case XpmFailureKind::NoRows:
      return "the image has no rows";
    case XpmFailureKind::HostStoppedLoad:
      return "the host stopped the load at " + rowOfRows(failure);
    default:
      return "";
  }
}

std::string saveWords(const XpmFailure& failure) {
  switch (failure.kind) {
    case XpmFailureKind::UnsupportedDepth:
      return "unsupported bit depth";
    case XpmFailureKind::PaletteSize:
      return "a palette image needs 1 to " + number(XPM_PALETTE_COLORS_MAX) + " colours";
    case XpmFailureKind::NoRowBuffer:
      return "the host gave no row buffer";
    case XpmFailureKind::HostRefusedStart:
      return "the host did not begin the save";
    case XpmFailureKind::HostRefusedRow:
      return "the host did not give row " + number(failure.row + 1);
    case XpmFailureKind::WriteFailed:
      return "cannot write the file";
    case XpmFailureKind::CloseFailed:
      return "cannot complete the file: closing it failed";
    default:
      return "";
  }
}

}  // namespace

std::string xpmFailureWords(const XpmFailure& failure) {
  // A new kind needs a case in one of these; without it the result is empty, just as for None.
  for (auto words : {headerWords, loadWords, saveWords}) {
    std::string text = words(failure);
    if (!text.empty()) return text;
  }
  return "";
}
