// An XPM input read through the filter: what fltInfo tells of it, and its rows as they arrive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "front/color_entries.h"
#include "front/picture.h"
#include "host/diagnose.h"
#include "host/host.h"
#include "xpmfilter/records.h"

namespace xpmtool {

// What a file that ran out of memory is told.
inline constexpr char OUT_OF_MEMORY[] = "out of memory";

// The filter's result codes in words, by the call that gave them (the host kit's words).
using Stage = host::Call;
using host::describeResult;

// Why fltInfo did not recognise the file the kernel opens under name: an XPM of an older version
// (XPM2, XPM1) named as such, else the probe's cause.
std::string unrecognisedFile(const std::u16string& name);

// What fltInfo tells of an XPM input.
using XpmFacts = host::FileFacts;

// Loads an XPM input, the file the kernel opens under name, through the filter. At the first row,
// when the palette is attached, start gets the image's format (transparent entries from the scan's
// None entries unless opaque); then each row goes to onRow as it arrives. The picture is never
// held here.
class XpmLoader {
 public:
  XpmLoader(const host::Filter& filter, bool opaque) : filter_(filter), opaque_(opaque) {}

  bool facts(const std::u16string& name, XpmFacts* facts, std::string* reason) const {
    auto info = std::make_unique<FltImageInfo>();
    int32_t result = filter_.info(name, info.get());
    if (result != FLT_OK) {
      *reason = result == FLT_ERR_OPEN     ? "cannot open the file"
                : result == FLT_ERR_FORMAT ? unrecognisedFile(name)
                                           : describeResult(result, Stage::Info);
      return false;
    }
    *facts = XpmFacts{info->width, info->height, info->bitsPerPixel, info->imageSize};
    if (facts->width <= 0 || facts->height <= 0) {
      *reason = "the image has no pixels (" + std::to_string(facts->width) + " x " +
                std::to_string(facts->height) + ")";
      return false;
    }
    return true;
  }

  bool load(const std::u16string& name, const XpmFacts& facts, const ColorEntries* scan,
            const std::function<bool(const ImageFormat&, std::string*)>& start,
            const std::function<bool(const uint8_t*, int32_t, std::string*)>& onRow,
            std::string* reason) const {
    ImageFormat format;
    format.width = facts.width;
    format.height = facts.height;
    format.depth = facts.bitsPerPixel;
    int32_t expected = 0;
    std::string sinkReason;
    auto sink = [&](const FltBitmap& bitmap, int32_t index, const uint8_t* row) {
      if (index != expected) {
        sinkReason = "the filter delivered row " + std::to_string(index + 1) + " out of order";
        return host::ROWS_REFUSED;
      }
      try {
        if (index == 0) {
          if (format.depth == DEPTH_PALETTE) readPalette(bitmap, scan, &format);
          if (!start(format, &sinkReason)) return host::ROWS_REFUSED;
        }
        ++expected;
        return onRow(row, index, &sinkReason) ? FLT_CALLBACK_GO_ON : host::ROWS_REFUSED;
      } catch (const std::bad_alloc&) {
        sinkReason = OUT_OF_MEMORY;
        return host::ROWS_REFUSED;
      }
    };
    host::LoadOptions options =
        host::streamingLoad(facts.width, facts.height, facts.bitsPerPixel, sink);
    // Both calls read the input's one snapshot, so the row is the one fltInfo announced.
    host::LoadResult loaded =
        filter_.loadRows(name, options, host::rowBytesOf(facts.width, facts.bitsPerPixel));
    if (loaded.result == host::ROWS_REFUSED) {
      *reason = sinkReason;
      return false;
    }
    if (loaded.result != FLT_OK) {
      *reason = loadFailure(loaded.result, name);
      return false;
    }
    if (expected != facts.height) {
      *reason = "the filter delivered " + std::to_string(expected) + " of " +
                std::to_string(facts.height) + " rows";
      return false;
    }
    return true;
  }

 private:
  // The palette the filter attached, with the entries that say None transparent.
  void readPalette(const FltBitmap& bitmap, const ColorEntries* scan, ImageFormat* format) const {
    int32_t count = std::clamp(bitmap.colorCount, 0, FLT_PALETTE_ENTRIES);
    const auto* entries = static_cast<const uint8_t*>(bitmap.palette);
    format->palette.clear();
    for (int32_t i = 0; i < count && entries != nullptr; ++i) {
      const uint8_t* entry = entries + size_t(i) * FLT_PALETTE_ENTRY_BYTES;
      Rgba color{entry[2], entry[1], entry[0], OPAQUE};
      if (!opaque_ && scan != nullptr && size_t(i) < scan->none.size() && scan->none[size_t(i)]) {
        color.alpha = TRANSPARENT;
      }
      format->palette.push_back(color);
    }
  }

  // A refused load's cause in words: for the results that stand for several causes, the
  // module's own load runs on the same file and its failure record tells which one it is.
  std::string loadFailure(int32_t result, const std::u16string& name) const {
    if (result == FLT_ERR_OPEN) return "cannot open the file";
    if (result == FLT_ERR_READ || result == FLT_ERR_DEPTH || result == FLT_ERR_PARAM) {
      host::Diagnosis diagnosis = host::diagnoseFile(name, host::Refusal::Load);
      if (diagnosis.failure.failed()) return diagnosis.words;
    }
    return describeResult(result, Stage::Load);
  }

  const host::Filter& filter_;
  bool opaque_;
};

}  // namespace xpmtool
