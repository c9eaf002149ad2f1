// The colour section walk: the loader's header stage, then its entry reader on each entry with an
// observer that keeps what a host asks of an entry.
#include "src/xpm/color_section.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/xpm/color_entry.h"
#include "src/xpm/kernel_guard.h"
#include "src/xpm/reader.h"

// Fills an entry as the entry reader reports it.
class XpmSectionEntryReader {
 public:
  XpmSectionEntryReader(const XpmReadContext& context, XpmSectionEntry& entry)
      : context_(context), entry_(entry) {}

  // The opening quote is the last byte taken.
  void opened() { entry_.offset = xpmConsumed(context_) - 1; }
  void code(const char* code, int32_t length) {
    std::memcpy(entry_.code_, code, size_t(length));
    entry_.codeLength_ = length;
  }
  void pair(const char* key, const char* value) {
    if (xpmPairSetsColor(key)) {
      entry_.setsColor_ = true;
      std::strcpy(entry_.color_, value);
    }
    const auto* known = std::find(std::begin(XPM_COLOR_KEYS), std::end(XPM_COLOR_KEYS), key);
    if (known != std::end(XPM_COLOR_KEYS))
      std::strcpy(entry_.values_[known - std::begin(XPM_COLOR_KEYS)], value);
  }
  void passedOver(int32_t c) {
    if (entry_.passedOverLength_ < XPM_PASSED_OVER_KEPT)
      entry_.passedOver_[entry_.passedOverLength_++] = static_cast<char>(c);
  }

 private:
  const XpmReadContext& context_;
  XpmSectionEntry& entry_;
};

std::string_view XpmSectionEntry::valueOf(std::string_view key) const {
  const auto* known = std::find(std::begin(XPM_COLOR_KEYS), std::end(XPM_COLOR_KEYS), key);
  if (known == std::end(XPM_COLOR_KEYS)) return {};
  return values_[known - std::begin(XPM_COLOR_KEYS)];
}

bool xpmReadColorSection(const char16_t* fileName, XpmColorSectionVisitor& visitor,
                         XpmFailure& failure) {
  xpm::KernelFile file = xpm::KernelFile::open(fileName, KERNEL_MODE_READ);
  if (!file.isOpen()) return failure.note(XpmFailureKind::OpenFailed);
  // The host's memory, not the kernel's: the walk is no part of a load.
  std::vector<uint8_t> block(XPM_READ_BLOCK_SIZE);
  XpmReadContext context;
  xpmInitReadContext(context);
  xpmUseReadBlock(context, block.data(), XPM_READ_BLOCK_SIZE);
  XpmLayout layout;
  if (!xpmReadHeader(context, file.handle(), layout, failure)) return false;
  if (!visitor.layout(layout)) return true;
  for (int32_t m = 0; m < layout.entryCount; ++m) {
    XpmSectionEntry entry;
    entry.position = m;
    XpmSectionEntryReader reader(context, entry);
    if (!xpmReadColorEntry(context, file.handle(), layout.codeLength, reader)) {
      return failure.noteEntry(XpmFailureKind::EntryCut, m, xpmConsumed(context));
    }
    visitor.entry(entry);
  }
  return true;
}
