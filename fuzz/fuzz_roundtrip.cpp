// fltSave of a small bitmap made from the input (depth, size, row order, colour count, palette,
// pixels, file name, what each host callback answers or throws, and now and then a failing kernel
// write, allocation or close), with the save callbacks checked against their protocol; then,
// whenever the save succeeded, fltInfo and fltLoad of the written file, which must give back the
// same size, palette and pixels. Nothing may stay live or open after either call.
#include <FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "host/testing.h"
#include "xpmfilter/kernel.h"

namespace {

using fuzzhost::require;

// The host's own exception, which must reach it through fltSave unchanged.
struct HostStop {
  int32_t rowIndex;
};

constexpr int32_t kMaxSide = 40;
constexpr int32_t kMinSide = -2;
constexpr int32_t kPaletteColors = 256;
constexpr size_t kArrayNameMax = 39;
constexpr size_t kFileNameMax = 12;
constexpr int64_t kMaxWriteFault = 400;
constexpr int32_t kUnsupportedDepths[] = {0, 1, 4, 15, -8, 64};
// Characters the file names are made of: separators, dots, digits, blanks, quotes, non-ASCII
// letters and a lone surrogate among them.
constexpr char16_t kNameCharacters[] = {u'a',    u'Z',    u'_', u'0',    u'9', u'.',
                                        u'/',    u'\\',   u':', u' ',    u'-', u'"',
                                        0x00E9u, 0x4E2Du, u'x', 0xD800u, u'%', u'q'};

enum class Fault { kNone, kWrite, kAllocation, kClose };

struct Plan {
  int32_t bitsPerPixel = 8;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rowOrder = 1;
  int32_t colorCount = 1;
  host::Palette palette{};
  std::vector<uint8_t> pixels;  // height rows of rowBytes, by bitmap row index
  std::u16string fileName;
  uint32_t saveParam = 0;
  uint32_t saveParamSet = 0;  // what the start callback leaves in its copy
  int32_t startResult = 1;
  bool nullRowBuffer = false;
  int32_t failRow = -1;  // bitmap row index whose saveRowCallback fails
  int32_t failResult = 0;
  bool failThrows = false;  // the failing callback throws instead
  Fault fault = Fault::kNone;
  int64_t faultAt = 0;

  bool supportedDepth() const {
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
  }
  bool paletteMode() const { return bitsPerPixel == 8; }
  size_t bytesPerPixel() const { return static_cast<size_t>(bitsPerPixel / 8); }
  size_t rowBytes() const {
    return width > 0 && supportedDepth() ? static_cast<size_t>(width) * bytesPerPixel() : 0;
  }
  int32_t rows() const { return height > 0 ? height : 0; }
  const uint8_t* row(int32_t index) const {
    return pixels.data() + rowBytes() * static_cast<size_t>(index);
  }
};

Plan planFrom(FuzzedDataProvider& input) {
  Plan plan;
  int32_t depthChoice = input.ConsumeIntegralInRange<int32_t>(0, 15);
  if (depthChoice < 8) {
    plan.bitsPerPixel = 8;
  } else if (depthChoice < 14) {
    plan.bitsPerPixel = 8 * (depthChoice % 3 + 2);
  } else {
    plan.bitsPerPixel = kUnsupportedDepths[input.ConsumeIntegralInRange<size_t>(
        0, std::size(kUnsupportedDepths) - 1)];
  }
  plan.width = input.ConsumeIntegralInRange<int32_t>(kMinSide, kMaxSide);
  plan.height = input.ConsumeIntegralInRange<int32_t>(kMinSide, kMaxSide);
  plan.rowOrder = input.ConsumeBool() ? 1 : input.ConsumeIntegral<int32_t>();
  uint8_t colors = input.ConsumeIntegral<uint8_t>();
  plan.colorCount = colors + 1;
  if (input.ConsumeIntegralInRange<int32_t>(0, 31) == 0) {
    // A host that announces no colours, or more than a palette holds.
    plan.colorCount = input.ConsumeBool() ? 0 : kPaletteColors + 1 + colors;
  }
  size_t paletteBytes = input.ConsumeIntegralInRange<size_t>(0, host::Palette().size());
  std::vector<uint8_t> palette = input.ConsumeBytes<uint8_t>(paletteBytes);
  std::copy(palette.begin(), palette.end(), plan.palette.begin());

  size_t nameLength = input.ConsumeIntegralInRange<size_t>(0, kFileNameMax);
  for (size_t i = 0; i < nameLength; ++i) {
    plan.fileName +=
        kNameCharacters[input.ConsumeIntegralInRange<size_t>(0, std::size(kNameCharacters) - 1)];
  }
  if (input.ConsumeBool()) plan.fileName += u".xpm";

  plan.saveParam = input.ConsumeIntegral<uint32_t>();
  plan.saveParamSet = input.ConsumeBool() ? plan.saveParam : input.ConsumeIntegral<uint32_t>();
  if (input.ConsumeIntegralInRange<int32_t>(0, 15) == 0) {
    plan.startResult = input.ConsumeIntegralInRange<int32_t>(-30, 5);
  }
  plan.nullRowBuffer = input.ConsumeIntegralInRange<int32_t>(0, 31) == 0;
  if (input.ConsumeIntegralInRange<int32_t>(0, 7) == 0) {
    plan.failRow = input.ConsumeIntegralInRange<int32_t>(0, kMaxSide);
    plan.failResult = input.ConsumeIntegralInRange<int32_t>(-30, 30);
    if (plan.failResult == 1) plan.failResult = 0;
    plan.failThrows = input.ConsumeIntegralInRange<int32_t>(0, 3) == 0;
  }
  switch (input.ConsumeIntegralInRange<int32_t>(0, 15)) {
    case 0:
      plan.fault = Fault::kWrite;
      plan.faultAt = input.ConsumeIntegralInRange<int64_t>(1, kMaxWriteFault);
      break;
    case 1:
      plan.fault = Fault::kAllocation;
      plan.faultAt = 1;
      break;
    case 2:
      plan.fault = Fault::kClose;
      break;
    default:
      break;
  }

  // The pixels: the rest of the input, repeated as often as the image needs.
  std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();
  plan.pixels.assign(plan.rowBytes() * static_cast<size_t>(plan.rows()), 0);
  for (size_t i = 0; i < plan.pixels.size() && !rest.empty(); ++i) {
    plan.pixels[i] = rest[i % rest.size()];
  }
  return plan;
}

struct SaveSession {
  const Plan* plan = nullptr;
  FltBitmap* bitmap = nullptr;
  host::Palette palette{};
  std::vector<uint8_t> rowBuffer;
  std::optional<host::testing::SaveProtocol> protocol;  // from the request, before fltSave
  int32_t userData2Tag = 0;
  int32_t extraTag = 0;
};

SaveSession* sessionOf(void* userData) {
  return static_cast<SaveSession*>(userData);
}

// A broken rule of the callback protocol aborts.
void keep(const char* brokenRule) {
  if (brokenRule != nullptr) fuzzhost::fail(brokenRule);
}

int32_t onSaveStart(FltBitmap* bitmap, void** saveContext, int32_t bitsPerPixel,
                    uint32_t* saveParam, uint8_t** rowBuffer, int32_t one, void* userData,
                    void* userData2, void** saveExtra) {
  SaveSession& session = *sessionOf(userData);
  const Plan& plan = *session.plan;
  keep(session.protocol->start(bitmap, saveContext, bitsPerPixel, saveParam, rowBuffer, one,
                               userData2, saveExtra));
  // The host fills in the bitmap now: the filter must read size, colours and palette after this.
  bitmap->width = plan.width;
  bitmap->height = plan.height;
  bitmap->colorCount = plan.colorCount;
  session.palette = plan.palette;
  bitmap->rowOrder = plan.rowOrder;
  session.rowBuffer.assign(plan.rowBytes() + 1, 0);
  *saveContext = &session;
  *saveExtra = &session.extraTag;
  *rowBuffer = plan.nullRowBuffer ? nullptr : session.rowBuffer.data();
  *saveParam = plan.saveParamSet;
  session.protocol->started(*saveContext, *rowBuffer, *saveParam, *saveExtra, plan.startResult);
  return plan.startResult;
}

int32_t onSaveRow(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer, int32_t rowIndex,
                  int32_t one, uint32_t saveParam, void* userData, void* userData2,
                  void* saveExtra) {
  SaveSession& session = *sessionOf(userData);
  const Plan& plan = *session.plan;
  keep(session.protocol->row(bitmap, saveContext, rowBuffer, rowIndex, one, saveParam, userData2,
                             saveExtra));
  if (rowIndex == plan.failRow) {
    if (plan.failThrows) throw HostStop{rowIndex};
    return plan.failResult;
  }
  if (rowBuffer != nullptr && plan.rowBytes() > 0) {
    std::memcpy(rowBuffer, plan.row(rowIndex), plan.rowBytes());
  }
  return 1;
}

int32_t onSaveEnd(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam, uint8_t** rowBuffer,
                  void** saveExtra) {
  require(saveContext != nullptr && *saveContext != nullptr, "saveEndCallback: no context");
  SaveSession& session = *static_cast<SaveSession*>(*saveContext);
  keep(session.protocol->end(bitmap, saveContext, saveParam, rowBuffer, saveExtra));
  return 1;
}

bool identifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The C array name the writer makes of an ASCII file name.
std::string arrayNameOf(const std::u16string& fileName) {
  size_t start = fileName.find_last_of(u"/\\:");
  std::u16string last = start == std::u16string::npos ? fileName : fileName.substr(start + 1);
  last = last.substr(0, last.find(u'.'));
  std::string name;
  for (char16_t c : last) {
    char narrow = static_cast<char>(c);
    name += identifierCharacter(narrow) ? narrow : '_';
  }
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') name.insert(name.begin(), '_');
  if (name.size() > kArrayNameMax) name.resize(kArrayNameMax);
  return name.empty() ? "image" : name;
}

bool asciiOnly(const std::u16string& text) {
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void checkWrittenText(const Plan& plan, const std::vector<uint8_t>& file) {
  std::string text(file.begin(), file.end());
  const std::string head = "/* XPM */\nstatic char *";
  require(text.compare(0, head.size(), head) == 0, "the file does not begin with the header");
  size_t nameEnd = text.find("[] = {\n", head.size());
  require(nameEnd != std::string::npos, "no array declaration");
  std::string name = text.substr(head.size(), nameEnd - head.size());
  require(!name.empty() && name.size() <= kArrayNameMax, "array name empty or too long");
  require(!(name[0] >= '0' && name[0] <= '9'), "array name begins with a digit");
  for (char c : name)
    require(identifierCharacter(c), "array name is not a C identifier");
  if (asciiOnly(plan.fileName)) require(name == arrayNameOf(plan.fileName), "array name");
  const std::string tail = "};\n";
  require(
      text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
      "the file does not end with the closing line");
}

// The pixel byte a palette pixel loads back as: values beyond the colours fold by the remainder.
uint8_t loadedIndex(const Plan& plan, uint8_t value) {
  return static_cast<uint8_t>(value % static_cast<uint32_t>(plan.colorCount));
}

void checkLoadBack(const Plan& plan) {
  const char16_t* name = plan.fileName.c_str();
  fuzzhost::InfoRun info = fuzzhost::info(name);
  require(info.result == FLT_OK, "fltInfo does not recognise a saved file");
  require(info.width == plan.width && info.height == plan.height &&
              info.bitsPerPixel == plan.bitsPerPixel,
          "fltInfo reports another size or depth than was saved");

  fuzzhost::LoadControl control;
  control.rowBytes = plan.rowBytes();
  control.knownHeight = plan.rows();
  standinResetCounters();
  fuzzhost::LoadRun run = fuzzhost::load(name, control);
  if (plan.height <= 0) {
    require(run.result == 0 && run.rows.empty(), "a saved file without rows does not load as 0");
  } else {
    require(run.result == FLT_OK, "a saved file does not load");
  }
  require(static_cast<int32_t>(run.rows.size()) == plan.rows(), "rows lost in the round trip");
  for (int32_t i = 0; i < plan.rows(); ++i) {
    int32_t source = plan.rowOrder == 1 ? i : plan.rows() - 1 - i;
    const uint8_t* saved = plan.row(source);
    const std::vector<uint8_t>& loaded = run.rows[static_cast<size_t>(i)].bytes;
    for (size_t k = 0; k < plan.rowBytes(); ++k) {
      uint8_t expected = plan.paletteMode() ? loadedIndex(plan, saved[k]) : saved[k];
      require(loaded[k] == expected, "a pixel changed in the round trip");
    }
  }
  if (plan.paletteMode()) {
    require(run.colorCount == plan.colorCount, "the palette's size changed in the round trip");
    for (size_t i = 0; i < static_cast<size_t>(plan.colorCount); ++i) {
      for (size_t channel = 0; channel < 3; ++channel) {
        require(run.palette[i * 4 + channel] == plan.palette[i * 4 + channel],
                "a palette colour changed in the round trip");
      }
      require(run.palette[i * 4 + 3] == 0, "a palette entry's fourth byte is not 0");
    }
  } else {
    require(run.paletteCleared, "a direct-colour load did not clear the palette field");
  }
}

// The results a save may end with when no kernel fault fires. A null row buffer and a failing
// row callback of the first row may be found in either order.
std::vector<int32_t> expectedResults(const Plan& plan) {
  if (plan.startResult != 1) return {plan.startResult};
  if (plan.paletteMode() && (plan.colorCount < 1 || plan.colorCount > kPaletteColors)) {
    return {FLT_ERR_DEPTH};
  }
  bool rowFails = plan.failRow >= 0 && plan.failRow < plan.rows();
  if (plan.nullRowBuffer && plan.rowBytes() > 0 && plan.rows() > 0) {
    int32_t firstRow = plan.rowOrder == 1 ? 0 : plan.rows() - 1;
    if (rowFails && plan.failRow == firstRow) return {FLT_ERR_PARAM, FLT_ERR_FORMAT};
    return {FLT_ERR_PARAM};
  }
  if (rowFails) return {FLT_ERR_FORMAT};
  return {FLT_OK};
}

bool oneOf(int32_t result, const std::vector<int32_t>& results) {
  for (int32_t candidate : results) {
    if (result == candidate) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::beginRun();
  FuzzedDataProvider input(data, size);
  const Plan plan = planFrom(input);
  // The target is an in-memory file, so that no save reaches the disk.
  fuzzhost::putFile(plan.fileName.c_str(), nullptr, 0);

  host::BitmapRecord record;
  FltBitmap& bitmap = record.bitmap;
  // Until the start callback runs, the bitmap holds values the filter must not write.
  bitmap.width = kMaxSide + 7;
  bitmap.height = kMaxSide + 9;
  bitmap.bitsPerPixel = plan.bitsPerPixel;
  bitmap.colorCount = 3;
  bitmap.rowOrder = plan.rowOrder;
  SaveSession session;
  session.plan = &plan;
  session.bitmap = &bitmap;
  bitmap.palette = session.palette.data();

  FltSaveRequest request{};
  request.fileName = plan.fileName.c_str();
  request.bitmap = &bitmap;
  request.saveParam = plan.saveParam;
  request.userData = &session;
  request.userData2 = &session.userData2Tag;
  request.saveStartCallback = onSaveStart;
  request.saveRowCallback = onSaveRow;
  request.saveEndCallback = onSaveEnd;
  session.protocol.emplace(request);

  if (plan.fault == Fault::kWrite) standinFailWrite(plan.faultAt, 0);
  if (plan.fault == Fault::kAllocation) standinFailAllocation(plan.faultAt, 0);
  if (plan.fault == Fault::kClose) standinFailCloses(1);
  int32_t result = 0;
  bool thrown = false;
  try {
    result = fuzzhost::filter().fltSave(&request);
  } catch (const HostStop& stop) {
    thrown = true;
    require(plan.failThrows && stop.rowIndex == plan.failRow, "another exception than thrown");
  }
  StandinStats work = host::kernelStats();
  standinResetFaults();
  std::vector<uint8_t> file = fuzzhost::fileBytes(plan.fileName.c_str());
  if (thrown) {
    // It left the save without the end callback, everything released and the file closed.
    require(work.openHandles == 0 && work.liveBlocks == 0, "an exception left a block or a file");
    require(session.protocol->endCalls() == 0,
            "saveEndCallback while the host's exception was in flight");
    require(!session.protocol->rowsAsked().empty() &&
                session.protocol->rowsAsked().back() == plan.failRow,
            "rows asked for after the exception");
    fuzzhost::LoadControl control;
    control.rowBytes = plan.rowBytes();
    fuzzhost::load(plan.fileName.c_str(), control);
    fuzzhost::endRun();
    return 0;
  }

  if (!plan.supportedDepth()) {
    require(result == FLT_ERR_DEPTH, "an unsupported depth is not refused with -27");
    require(work.opens == 0 && session.protocol->startCalls() == 0,
            "an unsupported depth opened the file");
    fuzzhost::endRun();
    return 0;
  }
  require(work.opens == 1 && work.lastOpenMode == KERNEL_MODE_WRITE_CREATE &&
              work.lastOpenPermission == KERNEL_PERMISSION,
          "fltSave: the file is not opened once with mode 0x102 and permission 0x100");
  require(session.protocol->startCalls() == 1, "saveStartCallback not called exactly once");
  require(request.saveParam == plan.saveParamSet, "saveParam not stored back after the start");
  require(work.openHandles == 0 && work.liveBlocks == 0, "fltSave left a block or a file");

  if (plan.startResult != 1) {
    require(result == plan.startResult, "the start callback's result is not passed on");
    require(session.protocol->endCalls() == 0 && session.protocol->rowsAsked().empty(),
            "callbacks after a failed start");
    require(file.empty() && work.writes == 0, "the file was written after a failed start");
    fuzzhost::endRun();
    return 0;
  }
  require(session.protocol->endCalls() == 1, "saveEndCallback not called exactly once");

  bool writeFailed = plan.fault == Fault::kWrite && work.writes >= plan.faultAt;
  bool allocationFailed = plan.fault == Fault::kAllocation && work.failedAllocations > 0;
  std::vector<int32_t> natural = expectedResults(plan);
  if (writeFailed) {
    // Text reaches the kernel a block at a time, so a row that fails may come before the write
    // that fails: the save ends with whichever failure came first.
    require(oneOf(FLT_OK, natural) ? result == FLT_ERR_OPEN
                                   : result == FLT_ERR_OPEN || oneOf(result, natural),
            "a failed kernelWrite ends a complete save with other than -14, or hides an earlier "
            "failure");
  } else if (allocationFailed) {
    // Without the output block the save goes on in its line buffer; without the pair block it ends
    // with -1.
    require(result == FLT_ERR_NOMEM || oneOf(result, natural),
            "a failed allocation ends the save with neither -1 nor its own result");
  } else if (plan.fault == Fault::kClose) {
    // The last buffered bytes may be lost at the close: a save that was complete fails, one that
    // had failed keeps its first failure.
    require(oneOf(FLT_OK, natural) ? result == FLT_ERR_OPEN : oneOf(result, natural),
            "a failed close does not fail a complete save, or hides an earlier failure");
  } else {
    require(oneOf(result, natural), "fltSave: not the expected result");
  }
  if (result == FLT_ERR_FORMAT && !writeFailed) {
    int32_t failedAt = static_cast<int32_t>(session.protocol->rowsAsked().size());
    require(failedAt > 0 && session.protocol->rowsAsked().back() == plan.failRow,
            "rows asked for after a failed row");
  }

  if (result == FLT_OK) {
    require(static_cast<int32_t>(session.protocol->rowsAsked().size()) == plan.rows(),
            "rows not all asked");
    require(static_cast<int64_t>(file.size()) == work.bytesWritten,
            "the file holds other bytes than were written");
    checkWrittenText(plan, file);
    checkLoadBack(plan);
  } else {
    // Whatever was left behind must load without harm.
    fuzzhost::LoadControl control;
    control.rowBytes = plan.rowBytes();
    fuzzhost::load(plan.fileName.c_str(), control);
  }
  fuzzhost::endRun();
  return 0;
}
