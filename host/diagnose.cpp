/*
 * Finds out why a file was refused by running the probe or the load again and keeping the
 * XpmFailure it fills in. diagnose() puts bytes under a temporary name and passes that to
 * diagnoseFile(), which picks the path by Refusal and adds the words. describeResult() stands
 * apart: it reads no file and works from a result code and the call that gave it.
 */
#include "host/diagnose.h"

#include <array>
#include <string>
#include <vector>

#include "host/file_version.h"
#include "host/kernel_file.h"
#include "host/standin_kernel.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

namespace host {

namespace {

// Whether the values string would pass the probe had the file its XPM comment.
bool valuesPassTheProbe(const std::u16string& name) {
  KernelFile handle(name);
  XpmReadContext context;
  xpmInitReadContext(context);
  std::vector<uint8_t> block(XPM_READ_BLOCK_SIZE);
  xpmUseReadBlock(context, block.data(), XPM_READ_BLOCK_SIZE);
  XpmProbeInfo info;
  // Kept apart from the caller's failure, so that this second attempt cannot overwrite the reason
  // found by the first.
  XpmFailure ignored;
  return xpmProbeValues(context, handle.handle(), info, ignored);
}

// The inner scope ends the first KernelFile before valuesPassTheProbe makes another on the same
// name. NoSignature stays only if the values string passes by itself.
XpmFailure probeFailure(const std::u16string& name) {
  XpmFailure failure;
  {
    KernelFile handle(name);
    XpmProbeInfo info;
    if (xpmProbe(handle.handle(), info, failure)) return failure;
  }
  if (failure.kind == XpmFailureKind::NoSignature && !valuesPassTheProbe(name)) {
    failure.kind = XpmFailureKind::NotXpm;
  }
  return failure;
}

// A bitmap for the load's palette, and rows taken and dropped.
struct LoadSink {
  FltBitmap bitmap{};
  std::array<uint8_t, FLT_PALETTE_ENTRIES * FLT_PALETTE_ENTRY_BYTES> palette{};

  // Always accepts, so the sink never stops a load and a failure comes from elsewhere.
  static bool takeRow(void*, uint8_t*, int32_t, bool, bool) { return true; }
  static void dropPalette(void* context) {
    static_cast<LoadSink*>(context)->bitmap.palette = nullptr;
  }
};

XpmFailure loadFailure(const std::u16string& name) {
  LoadSink sink;
  // The bitmap points into the sink's own array, so the sink must stay in place until xpmLoad
  // returns.
  sink.bitmap.palette = sink.palette.data();
  XpmLoadTarget target;
  target.fileName = name.c_str();
  target.bitmap = &sink.bitmap;
  target.context = &sink;
  target.takeRow = LoadSink::takeRow;
  target.dropPalette = LoadSink::dropPalette;
  XpmFailure failure;
  // The return value is not needed: the caller judges by failure alone.
  xpmLoad(target, failure);
  return failure;
}

}  // namespace

Diagnosis diagnoseFile(const std::u16string& fileName, Refusal refusal) {
  Diagnosis diagnosis;
  diagnosis.failure = refusal == Refusal::Info ? probeFailure(fileName) : loadFailure(fileName);
  diagnosis.words = xpmFailureWords(diagnosis.failure);
  return diagnosis;
}

Diagnosis diagnose(std::string_view bytes, Refusal refusal) {
  // Borrowed, not copied: the bytes must stay unchanged until this returns. The local also keeps
  // the name served while diagnoseFile reads it, and its destructor withdraws it.
  const FileVersion file = FileVersion::borrowing(bytes.data(), bytes.size());
  return diagnoseFile(file.name(), refusal);
}

// One code can mean different things by entry point, so call picks the wording: FLT_ERR_PARAM is a
// refused image for Save, but a bad values string otherwise.
std::string describeResult(int32_t result, Call call) {
  switch (result) {
    case FLT_ERR_NOMEM:
      return "out of memory";
    case FLT_ERR_READ:
      return "the data ends before the image is complete, or a pixel code is not in the colour "
             "table";
    case FLT_ERR_FORMAT:
      if (call == Call::Info) return "not an XPM file";
      if (call == Call::Load) return "the load failed unexpectedly inside the filter";
      return "the filter could not take a row of the image";
    case FLT_ERR_PARAM:
      if (call == Call::Save) return "the filter refused the image";
      return "the values string is missing, unterminated or longer than 80 characters";
    case FLT_ERR_OPEN:
      return call == Call::Save ? "cannot open or write the file" : "cannot open the file";
    case FLT_ERR_DEPTH:
      if (call == Call::Save) return "unsupported bit depth";
      return "unsupported bit depth (the values string gives no colours, or pixel codes that are "
             "not 1 to 7 characters long)";
    // Zero has words of its own only for Load; for Info or Save it drops to the last line and
    // reads "the filter failed with result 0".
    case 0:
      if (call == Call::Load) return "the image has no rows";
      break;
    default:
      break;
  }
  return "the filter failed with result " + std::to_string(result);
}

}  // namespace host
