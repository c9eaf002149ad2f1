// An input's format as every front end tells it: by its first bytes (XPM by the signature the
// filter looks for, PNG and gzip by theirs), and an output's by its name's ending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace front {

// Gzip stands only for the first bytes of a compressed input, which holds XPM or PNG.
enum class Format { Unknown, Xpm, Png, Gzip };

// What a front end that reads both formats says of a file that is neither.
inline constexpr char NEITHER_FORMAT[] = "not an XPM or PNG file";

const char* endingOf(Format format);
// The format a file name's ending names (".xpm.gz" is XPM), or Unknown.
Format formatOfName(const std::string& path);

// The first bytes are read in blocks of this size; an input whose first block holds no signature
// is neither format (blanks before the XPM signature count against it).
inline constexpr size_t HEAD_BYTES = 64 * 1024;

inline constexpr size_t PNG_SIGNATURE_BYTES = 8;

// The first bytes of a PNG file.
bool isPngSignature(const uint8_t* bytes, size_t size);
bool isGzipSignature(const uint8_t* bytes, size_t size);

// Why an input whose first bytes (at most HEAD_BYTES of them) are neither format is refused: an
// older XPM, a header without its signature, or NEITHER_FORMAT, as the module's reader tells.
std::string refusalOfHead(const std::vector<uint8_t>& head);

// The format the first bytes show. decided is false while they may still become a signature:
// more bytes are to come (ended is false) and fewer than HEAD_BYTES have come.
Format formatOfHead(const std::vector<uint8_t>& head, bool ended, bool* decided);

}  // namespace front
