// The colour section as a host reads it: the values string through the loader's header stage and
// each colour entry through its entry reader, so that a host sees every entry as the loader sees
// it (its code, its values by key, whether it says None, where it stands) and codes none of the
// format's rules again. Not the filter's own: it reads into the host's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/xpm/failure.h"
#include "src/xpm/format.h"
#include "src/xpm/header.h"

// The keys of XPM's colour pairs, whose last values an entry keeps by key.
inline constexpr std::string_view XPM_COLOR_KEYS[] = {"c", "m", "g4", "g", "s"};
inline constexpr size_t XPM_COLOR_KEY_COUNT = std::size(XPM_COLOR_KEYS);

// Of the text that the loader passes over after an entry's colour pair, an entry keeps this many
// bytes.
inline constexpr size_t XPM_PASSED_OVER_KEPT = 200;

// One colour entry as the loader reads it. Its texts stay valid while the entry does.
class XpmSectionEntry {
 public:
  int32_t position = 0;  // in the colour section, from 0
  int64_t offset = 0;    // bytes of the file before its opening quote

  // The code as it came; an end of the data inside it is XPM_END_OF_DATA_CODE_BYTE.
  std::string_view pixelCode() const { return {code_, size_t(codeLength_)}; }
  // Whether a pair sets a colour (its key does not begin with 's'): then the entry defines its
  // code.
  bool setsColor() const { return setsColor_; }
  // The value of the last pair that sets a colour: the one the loader takes. Empty when none does.
  std::string_view color() const { return color_; }
  // The colour comes from the value "None" (exactly that spelling), which the loader gives its key
  // colour.
  bool saysNone() const { return setsColor_ && color() == XPM_NONE_NAME; }
  // The last value given under one of XPM_COLOR_KEYS; empty when none is.
  std::string_view valueOf(std::string_view key) const;
  // The first XPM_PASSED_OVER_KEPT bytes of the text after the pair with the key 'c', which the
  // loader passes over (X11 readers take its words up to the next key as more of the value).
  std::string_view passedOverText() const { return {passedOver_, passedOverLength_}; }

 private:
  friend class XpmSectionEntryReader;
  char code_[XPM_CODE_CAPACITY] = {};
  int32_t codeLength_ = 0;
  bool setsColor_ = false;
  char color_[XPM_COLOR_VALUE_MAX + 1] = {};
  char values_[XPM_COLOR_KEY_COUNT][XPM_COLOR_VALUE_MAX + 1] = {};
  char passedOver_[XPM_PASSED_OVER_KEPT] = {};
  size_t passedOverLength_ = 0;
};

// What sees the walk of a colour section.
class XpmColorSectionVisitor {
 public:
  virtual ~XpmColorSectionVisitor() = default;
  // The layout the values string gives; false ends the walk before the entries.
  virtual bool layout(const XpmLayout& layout) = 0;
  // Each entry in turn, direct-colour entries included.
  virtual void entry(const XpmSectionEntry& entry) = 0;
};

// Walks the values string and the colour entries of the file the kernel opens under fileName, in
// blocks of the loader's size. False with the failure noted: OpenFailed, the header's failure as
// the loader notes it, or EntryCut at the entry where the data ends (the entries before it have
// been visited). The failure's header holds the values string's numbers once they are read.
bool xpmReadColorSection(const char16_t* fileName, XpmColorSectionVisitor& visitor,
                         XpmFailure& failure);
