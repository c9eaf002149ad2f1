// The colour entry reader: one entry of the colour section, read through xpmNextChar and handed
// piece by piece to an observer. The loader builds its code table and palette from what it
// reports; a host that wants to know what a file's entries say (which ones say None, on which
// line) observes the same reading and so sees exactly what the loader sees.
#pragma once

#include <cstdint>

#include "src/xpm/format.h"
#include "src/xpm/reader.h"

// A pair whose key begins with this sets nothing.
inline constexpr char XPM_SKIPPED_KEY = 's';
// A pair whose key begins with this is the entry's last; the rest of its string is passed over.
inline constexpr char XPM_COLOR_KEY = 'c';
// An entry's code keeps the end-of-data mark as this byte.
inline constexpr uint8_t XPM_END_OF_DATA_CODE_BYTE = 0xFF;

// True when a pair with this key defines the entry's code and sets its colour.
inline bool xpmPairSetsColor(const char* key) {
  return key[0] != XPM_SKIPPED_KEY;
}

// The entry after its opening quote, characters from chars.
template <typename Observer>
bool xpmReadColorEntryText(XpmStringChars& chars, int32_t codeLength, Observer& observer) {
  auto next = [&chars] { return chars.next(); };
  auto skipBlanks = [&next](int32_t c) {
    while (xpmIsBlank(c))
      c = next();
    return c;
  };

  // The end-of-data mark is kept as a byte in the code; the next read meets the end again.
  char code[XPM_CODE_CAPACITY] = {};
  for (int32_t i = 0; i < codeLength; ++i) {
    int32_t c = next();
    code[i] = static_cast<char>(c == XPM_END_OF_DATA ? XPM_END_OF_DATA_CODE_BYTE : c);
  }
  observer.code(code, codeLength);

  int32_t c = skipBlanks(next());
  if (c == XPM_END_OF_DATA) return false;
  for (;;) {
    char key[XPM_COLOR_KEY_MAX + 1];
    int32_t keyLength = 0;
    while (!xpmIsBlank(c) && c != XPM_END_OF_DATA && keyLength < XPM_COLOR_KEY_MAX) {
      key[keyLength++] = static_cast<char>(c);
      c = next();
    }
    key[keyLength] = '\0';
    // The character that ended the key is dropped, whatever it is.
    c = skipBlanks(next());
    if (c == XPM_END_OF_DATA) return false;

    char value[XPM_COLOR_VALUE_MAX + 1];
    int32_t valueLength = 0;
    while (!xpmIsBlank(c) && c != '"' && c != XPM_END_OF_DATA &&
           valueLength < XPM_COLOR_VALUE_MAX) {
      value[valueLength++] = static_cast<char>(c);
      c = next();
    }
    value[valueLength] = '\0';
    c = skipBlanks(c);
    observer.pair(key, value);

    if (key[0] == XPM_COLOR_KEY) {
      // The end of the data is met again by the next read that tests it.
      while (c != '"' && c != XPM_END_OF_DATA) {
        observer.passedOver(c);
        c = next();
      }
      return true;
    }
    if (c == '"') return true;
  }
}

// Reads one entry: up to its opening quote, codeLength characters of code (1 to XPM_CODE_MAX;
// quotes and blanks included, as they come), then key/value pairs up to a pair whose key begins
// with XPM_COLOR_KEY or the string's closing quote. False when the data ends where the entry must
// go on; what was reported until then stands.
//
// The observer is called, in this order:
//   opened()                    the opening quote has just been taken;
//   code(text, length)          the code: length characters, then a NUL (and NULs to
//                               XPM_CODE_CAPACITY bytes);
//   pair(key, value)            each pair, both NUL-terminated, the key cut to XPM_COLOR_KEY_MAX
//                               characters and the value to XPM_COLOR_VALUE_MAX;
//   passedOver(c)               after the last pair, each character up to the closing quote
//                               (or the end of the data), which the entry otherwise ignores.
// Only opened() may look at the context: during the other calls it may not stand where the
// entry's reading has got to.
template <typename Observer>
bool xpmReadColorEntry(XpmReadContext& context, int64_t handle, int32_t codeLength,
                       Observer& observer) {
  if (!xpmFindQuote(context, handle)) return false;
  observer.opened();
  XpmStringChars chars(context, handle);
  const bool read = xpmReadColorEntryText(chars, codeLength, observer);
  chars.settle();
  return read;
}
