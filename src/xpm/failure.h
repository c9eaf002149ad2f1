// Why a stage of the module failed, noted where the failure arises: its kind, where in the file,
// and the row, colour entry or pixel code it concerns. The entry points turn it into a result
// code; a host that explains a refused file turns it into words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/xpm/format.h"

enum class XpmFailureKind : int32_t {
  None,
  // The probe.
  NoFile,       // no handle to read
  NoSignature,  // the file does not begin with the XPM comment
  NotXpm,       // neither the XPM comment nor a values string that gives colours
  // The values string, as the probe and the loader read it.
  ValuesUnreadable,  // missing, unterminated or longer than XPM_VALUES_TEXT_MAX characters
  NoColors,          // no colours, or no characters per pixel
  CodeTooLong,       // palette codes longer than XPM_CODE_MAX characters
  // The loader.
  OpenFailed,
  OutOfMemory,
  EntryCut,             // the data ends in a colour entry
  RowCut,               // the data ends before the last row is complete
  UnknownCode,          // a row uses a code that no colour entry defines
  ColorsBeyondPalette,  // direct colour whose rows begin with colour entries: a standard XPM
                        // with more colours than a palette holds
  RowsNotSeparated,     // a row string opened before the comma that ends the row before it
  NoRows,               // the values string announces no rows
  HostStoppedLoad,      // the host's row callback did not let the load go on
  // The writer.
  UnsupportedDepth,  // bits per pixel other than 8, 16, 24 or 32
  PaletteSize,       // a palette of no colours or of more than XPM_PALETTE_COLORS_MAX
  NoRowBuffer,       // the host gave no row buffer for rows that have bytes
  HostRefusedStart,  // the host's start callback did not let the save begin
  HostRefusedRow,    // the host's row callback did not give a row
  WriteFailed,       // a write failed or came up short
  CloseFailed,       // closing the written file failed
};

struct XpmFailure {
  XpmFailureKind kind = XpmFailureKind::None;
  int64_t offset = -1;  // bytes of the file taken when the failure was found; -1: none
  int32_t row = -1;     // the row concerned, from 0
  int32_t entry = -1;   // the colour entry concerned, from 0
  char code[XPM_CODE_CAPACITY] = {};  // the pixel code concerned, as it came
  int32_t codeLength = 0;
  // The values string's numbers once read; the words count rows and entries out of them.
  XpmHeaderValues header{};

  bool failed() const { return kind != XpmFailureKind::None; }

  // Notes kind unless a cause is noted already (the first failure is the cause). Always false,
  // so that a stage fails with `return failure.note(...)`.
  bool note(XpmFailureKind cause, int64_t at = -1);
  bool noteRow(XpmFailureKind cause, int32_t rowIndex, int64_t at);
  bool noteEntry(XpmFailureKind cause, int32_t entryIndex, int64_t at);
  bool noteCode(XpmFailureKind cause, int32_t rowIndex, const uint8_t* text, int32_t length,
                int64_t at);
};

// The number of colour entries the values string announces: num_colors, or the direct-colour
// codes.
int32_t xpmEntryCount(const XpmHeaderValues& header);

// text with its bytes outside printable ASCII, and '\', as \xNN: how the words quote a code.
std::string xpmPrintable(std::string_view text);

// The failure in words, e.g. "row 3 of 64 uses the pixel code 'xy', which the colour section does
// not define"; a code's bytes outside printable ASCII, and '\', appear as \xNN. Empty for None.
std::string xpmFailureWords(const XpmFailure& failure);
