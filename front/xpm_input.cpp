#include "front/xpm_input.h"

#include <string_view>

#include "host/kernel_file.h"
#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

namespace xpmtool {
namespace {

constexpr size_t LEGACY_HEAD_BYTES = 4096;  // where an XPM1 file's #define lines stand
constexpr std::string_view XPM2_SIGNATURE = "! XPM2";
constexpr size_t SIGNATURE_QUOTE_MAX = 60;  // the longest first comment a message quotes
constexpr std::string_view XPM1_FORMAT_DEFINE = "_format 1";
constexpr char OLDER_VERSION_HELP[] =
    "; this filter reads XPM 3 (the C array after /* XPM */). libXpm reads it: "
    "'sxpm -nod FILE -o NEW.xpm' writes it as XPM 3";

// The first bytes of the file, as the kernel gives them.
std::string headOf(const std::u16string& name) {
  std::string head(LEGACY_HEAD_BYTES, '\0');
  host::KernelFile file(name);
  if (!file.isOpen()) return "";
  int32_t got = kernelRead(file.handle(), head.data(), static_cast<int32_t>(head.size()));
  head.resize(got > 0 ? size_t(got) : 0);
  return head;
}

}  // namespace

std::string unrecognisedFile(const std::u16string& name) {
  std::string head = headOf(name);
  if (head.compare(0, XPM2_SIGNATURE.size(), XPM2_SIGNATURE) == 0) {
    return std::string("an XPM2 file (XPM's plain-text form, without the C syntax)") +
           OLDER_VERSION_HELP;
  }
  if (head.rfind("#define", 0) == 0 && head.find(XPM1_FORMAT_DEFINE) != std::string::npos) {
    return std::string("an XPM1 file (the first version: #define lines and separate arrays)") +
           OLDER_VERSION_HELP;
  }
  // The values string tells a file that lacks only the XPM comment from one that is none at all.
  host::Diagnosis diagnosis = host::diagnoseFile(name, host::Refusal::Info);
  std::string failure = diagnosis.failure.kind == XpmFailureKind::NoSignature ? diagnosis.words
                        : diagnosis.failure.failed() ? "not an XPM or PNG file"
                                                     : "no XPM signature";
  // A comment of another wording where the signature belongs ("/* empty XPM */"), quoted.
  size_t close = head.find("*/");
  if (head.rfind("/*", 0) == 0 && close != std::string::npos && close <= SIGNATURE_QUOTE_MAX &&
      head.find('\n') > close && head.compare(0, close + 2, "/* XPM */") != 0) {
    failure += " (the file begins '" + printable(head.substr(0, close + 2)) +
               "'; the filter reads files that begin '/* XPM */')";
  }
  return failure;
}

}  // namespace xpmtool
