/*
 * Tells formats in two separate ways: formatOfName goes by a path's ending, formatOfHead by
 * leading bytes. formatOfHead can be asked again as a block grows: it tries gzip, then PNG, then
 * XPM, and reports through decided whether more bytes could change an Unknown. Once Unknown is
 * final, refusalOfHead supplies the words for it.
 */
#include "front/input_format.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "host/file_version.h"
#include "host/xpm_file.h"

namespace front {

namespace {

constexpr uint8_t PNG_SIGNATURE[PNG_SIGNATURE_BYTES] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t GZIP_MAGIC[] = {0x1f, 0x8b};

bool isBlank(uint8_t c) {
  return c == ' ' || c == '\t';
}

// 1 when bytes begin with the XPM signature as the filter looks for it ("/*", "XPM" in any case,
// "*/", blanks before and between), 0 when they cannot, -1 when they may once more bytes come.
int xpmSignatureIn(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  // Skips any blanks, none included, and fails only when the bytes run out, which ends the match
  // below early.
  auto blanks = [&] {
    while (at < size && isBlank(bytes[at]))
      ++at;
    return at < size;
  };
  auto next = [&](char lower) {
    if (at >= size) return false;
    char c = static_cast<char>(std::tolower(bytes[at]));
    if (c != lower) return false;
    ++at;
    return true;
  };
  const bool complete = blanks() && next('/') && next('*') && blanks() && next('x') && next('p') &&
                        next('m') && blanks() && next('*') && next('/');
  if (complete) return 1;
  return at >= size ? -1 : 0;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

const char* endingOf(Format format) {
  return format == Format::Png ? ".png" : ".xpm";
}

Format formatOfName(const std::string& path) {
  std::string ending = lowerCase(std::filesystem::path(path).extension().string());
  // The inner ending decides: icon.xpm.gz has the stem icon.xpm and is Xpm, while icon.png.gz and
  // a bare icon.gz are Unknown.
  if (ending == ".gz") {
    std::string inner = lowerCase(std::filesystem::path(path).stem().extension().string());
    return inner == ".xpm" ? Format::Xpm : Format::Unknown;
  }
  if (ending == ".xpm") return Format::Xpm;
  if (ending == ".png") return Format::Png;
  return Format::Unknown;
}

bool isPngSignature(const uint8_t* bytes, size_t size) {
  return size >= PNG_SIGNATURE_BYTES && std::memcmp(bytes, PNG_SIGNATURE, PNG_SIGNATURE_BYTES) == 0;
}

bool isGzipSignature(const uint8_t* bytes, size_t size) {
  return size >= sizeof GZIP_MAGIC && bytes[0] == GZIP_MAGIC[0] && bytes[1] == GZIP_MAGIC[1];
}

std::string refusalOfHead(const std::vector<uint8_t>& head) {
  const host::FileVersion bytes =
      host::FileVersion::ofBytes(head.data(), std::min(head.size(), HEAD_BYTES));
  return host::unrecognisedWords(bytes.name(), NEITHER_FORMAT);
}

Format formatOfHead(const std::vector<uint8_t>& head, bool ended, bool* decided) {
  *decided = true;
  if (isGzipSignature(head.data(), head.size())) return Format::Gzip;
  // Compares only as many bytes as have come, so a partial PNG signature counts as a possible one.
  // An empty head is excluded here and left to the XPM test, which returns -1 for it.
  size_t pngBytes = std::min(head.size(), PNG_SIGNATURE_BYTES);
  bool pngSoFar = pngBytes > 0 && std::memcmp(head.data(), PNG_SIGNATURE, pngBytes) == 0;
  if (pngSoFar && head.size() >= PNG_SIGNATURE_BYTES) return Format::Png;
  int xpm = xpmSignatureIn(head.data(), head.size());
  if (xpm == 1) return Format::Xpm;
  // A possible signature keeps the question open only while more input can come; at the end of the
  // input, or with a full block, Unknown stands.
  if ((xpm < 0 || pngSoFar) && !ended && head.size() < HEAD_BYTES) *decided = false;
  return Format::Unknown;
}

}  // namespace front
