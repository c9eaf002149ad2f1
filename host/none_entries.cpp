/*
 * Finds the palette entries of an XPM file whose colour is None, and puts None back into a file
 * written with hexadecimal colours. The reading side goes through the kernel with the module's own
 * reader: first the header values, then the colour entries in file order, with an observer noting
 * the colour value of each. The writing side works on bytes in memory and accepts just the
 * writer's layout, building a new colour section and joining it to the rest of the file. What
 * links the two is a vector with one flag per palette entry, in file order.
 */
#include "host/none_entries.h"

#include <string_view>

#include "src/xpm/color_entry.h"
#include "src/xpm/reader.h"
#include "src/xpm/writer.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"

namespace host {

namespace {

constexpr char HEX_COLOR_PREFIX[] = " c #";
constexpr size_t HEX_COLOR_DIGITS = 12;
constexpr char NONE_VALUE[] = "None";

// Whether the entry's last pair that sets a colour gives the value None.
class NoneObserver {
 public:
  void opened() {}
  void code(const char* /*code*/, int32_t /*length*/) {}
  void pair(const char* key, const char* value) {
    // A later pair that sets a colour overwrites the answer of an earlier one, so None followed by
    // a hexadecimal colour pair ends as false.
    if (xpmPairSetsColor(key)) isNone = std::string_view(value) == XPM_NONE_NAME;
  }
  void passedOver(int32_t /*c*/) {}

  bool isNone = false;
};

// A file of the kernel, open for reading, closed on every path.
class KernelFile {
 public:
  explicit KernelFile(const std::u16string& name)
      : handle_(kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION)) {}
  ~KernelFile() {
    if (isOpen()) kernelClose(handle_);
  }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  bool isOpen() const { return handle_ != KERNEL_INVALID_HANDLE; }
  int64_t handle() const { return handle_; }

 private:
  int64_t handle_;
};

}  // namespace

std::vector<bool> noneEntries(const std::u16string& name) {
  std::vector<bool> none;
  KernelFile file(name);
  if (!file.isOpen()) return none;
  std::vector<uint8_t> block(XPM_READ_BLOCK_SIZE);
  XpmReadContext context;
  xpmInitReadContext(context);
  xpmUseReadBlock(context, block.data(), XPM_READ_BLOCK_SIZE);
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(context, file.handle(), text)) return none;
  XpmHeaderValues values = xpmScanValues(text);
  // No colours means a direct-colour file; the upper limits keep the entry loop and the code
  // length within what the reader is used for.
  if (values.num_colors == 0 || values.num_colors > uint32_t{XPM_PALETTE_COLORS_MAX} ||
      values.chars_per_pixel <= 0 || values.chars_per_pixel > XPM_CODE_MAX) {
    return none;
  }
  for (uint32_t m = 0; m < values.num_colors; ++m) {
    NoneObserver entry;
    // The flags read so far are kept, so a caller must check the size before it indexes the
    // result.
    if (!xpmReadColorEntry(context, file.handle(), values.chars_per_pixel, entry)) break;
    none.push_back(entry.isNone);
  }
  return none;
}

bool rewriteNoneEntries(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                        std::string* section, size_t* sectionEnd) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  size_t start = file.find(XPM_COLORS_COMMENT);
  if (start == std::string_view::npos) return false;
  start += XPM_COLORS_COMMENT.size();
  section->assign(file.substr(0, start));
  size_t at = start;
  for (bool none : transparent) {
    size_t end = file.find('\n', at);
    if (end == std::string_view::npos) return false;
    // The line includes its newline, so it has at least one character and line[0] exists.
    std::string_view line = file.substr(at, end + 1 - at);
    size_t hex = line.find(HEX_COLOR_PREFIX);
    if (line[0] != '"' || hex == std::string_view::npos ||
        hex + sizeof HEX_COLOR_PREFIX - 1 + HEX_COLOR_DIGITS > line.size()) {
      return false;
    }
    if (none) {
      // sizeof counts the terminating zero, hence the - 1. For a line "a c #000000000000", with
      // its opening quote at 0, hex is 2 and digits is 6; copying up to digits - 1 leaves out the
      // # as well.
      size_t digits = hex + sizeof HEX_COLOR_PREFIX - 1;
      section->append(line.substr(0, digits - 1));
      section->append(NONE_VALUE);
      section->append(line.substr(digits + HEX_COLOR_DIGITS));
    } else {
      section->append(line);
    }
    at = end + 1;
  }
  *sectionEnd = at;
  return true;
}

bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent) {
  std::string section;
  size_t sectionEnd = 0;
  if (!rewriteNoneEntries(file->data(), file->size(), transparent, &section, &sectionEnd))
    return false;
  std::vector<uint8_t> out(section.begin(), section.end());
  // sectionEnd is an offset into the old bytes, so the tail is copied before the file is replaced.
  out.insert(out.end(), file->begin() + static_cast<std::ptrdiff_t>(sectionEnd), file->end());
  *file = std::move(out);
  return true;
}

}  // namespace host
