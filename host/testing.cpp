/*
 * Checks the callbacks of image loads and saves against the protocol and samples the in-memory
 * file and kernel counters as a save proceeds. SaveProtocol is a small state machine: start judges
 * what the host's callback is given, started stores what that callback handed out, and row and end
 * compare later arguments with it. SaveProbe passes its observer calls to one SaveProtocol, which
 * saveStarted must create before the others index it. LoadProbe compares row callbacks with the
 * request it noted at loadStarted. Both probes count broken rules and keep the text of the first.
 */
#include "host/testing.h"

#include <algorithm>

#include "host/standin_kernel.h"

namespace host::testing {

// The first and last bits are independent, so the single row of a height 1 image carries both.
uint32_t rowFlags(int32_t rowIndex, int32_t height) {
  return FLT_ROW_FLAGS_ALWAYS | (rowIndex == 0 ? FLT_ROW_FLAG_FIRST : 0u) |
         (rowIndex == height - 1 ? FLT_ROW_FLAG_LAST : 0u);
}

// Stops at the first offending call, and an empty list breaks no rule. A call's position in the
// list is the row index it must have, so a skipped or repeated row shows up as out of order.
const char* rowCallsError(const std::vector<RowCall>& calls, int32_t height) {
  constexpr uint32_t known = FLT_ROW_FLAGS_ALWAYS | FLT_ROW_FLAG_FIRST | FLT_ROW_FLAG_LAST;
  for (size_t i = 0; i < calls.size(); ++i) {
    const RowCall& call = calls[i];
    const uint32_t flags = call.flags;
    if (call.rowCount != FLT_ROW_COUNT) return "loadRowCallback: row count is not 1";
    if (call.rowIndex != static_cast<int32_t>(i)) return "loadRowCallback: row out of order";
    if ((flags & FLT_ROW_FLAGS_ALWAYS) != FLT_ROW_FLAGS_ALWAYS) {
      return "loadRowCallback: flags 1 and 2 missing";
    }
    if (((flags & FLT_ROW_FLAG_FIRST) != 0) != (call.rowIndex == 0)) {
      return "loadRowCallback: first-row flag";
    }
    if ((flags & ~known) != 0) return "loadRowCallback: unknown flags";
    // Without a height the last row can't be told, so its bit is accepted on any row.
    if (height < 0) continue;
    if (call.rowIndex >= height) return "loadRowCallback: row beyond the height";
    // The checks above have settled every other bit, so only the last-row bit can still differ
    // here.
    if (flags != rowFlags(call.rowIndex, height)) return "loadRowCallback: last-row flag";
  }
  return nullptr;
}

// Keeps the bitmap pointer, which must outlive this object, but copies bitsPerPixel now, so start
// compares against the value at request time.
SaveProtocol::SaveProtocol(const FltSaveRequest& request)
    : bitmap_(request.bitmap),
      bitsPerPixel_(request.bitmap->bitsPerPixel),
      saveParam_(request.saveParam),
      userData2_(request.userData2) {}

const char* SaveProtocol::start(const FltBitmap* bitmap, void* const* saveContext,
                                int32_t bitsPerPixel, const uint32_t* saveParam,
                                uint8_t* const* rowBuffer, int32_t one, const void* userData2,
                                void* const* saveExtra) {
  // Counted before any check, so a start that breaks a rule still counts, and a second one makes
  // goingOn() false from then on.
  if (++startCalls_ != 1) return "saveStartCallback called twice";
  if (bitmap != bitmap_) return "saveStartCallback: not the request's bitmap";
  if (bitsPerPixel != bitsPerPixel_) return "saveStartCallback: bits per pixel";
  if (one != 1) return "saveStartCallback: the constant is not 1";
  if (userData2 != userData2_) return "saveStartCallback: not the request's userData2";
  if (saveParam == nullptr || *saveParam != saveParam_) {
    return "saveStartCallback: not the request's saveParam";
  }
  if (rowBuffer == nullptr || *rowBuffer != nullptr) {
    return "saveStartCallback: row buffer not null";
  }
  if (saveContext == nullptr || saveExtra == nullptr) return "saveStartCallback: null addresses";
  return nullptr;
}

// From here saveParam_ holds the value the start callback left rather than the request's, and row
// and end compare against that. A negative height becomes 0 rows, so any row asked for is then out
// of range.
void SaveProtocol::started(const void* saveContext, const uint8_t* rowBuffer, uint32_t saveParam,
                           const void* saveExtra, int32_t answer) {
  saveContext_ = saveContext;
  rowBuffer_ = rowBuffer;
  saveParam_ = saveParam;
  saveExtra_ = saveExtra;
  answer_ = answer;
  rows_ = std::max(bitmap_->height, 0);
  topRowFirst_ = bitmap_->rowOrder == FLT_ROW_ORDER_TOP_DOWN;
}

const char* SaveProtocol::row(const FltBitmap* bitmap, const void* saveContext,
                              const uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                              uint32_t saveParam, const void* userData2, const void* saveExtra) {
  if (!goingOn()) return "saveRowCallback without a successful start";
  if (endCalls_ != 0) return "saveRowCallback after saveEndCallback";
  if (bitmap != bitmap_ || saveContext != saveContext_ || one != 1 || saveParam != saveParam_ ||
      userData2 != userData2_ || saveExtra != saveExtra_) {
    return "saveRowCallback: arguments";
  }
  if (rowBuffer != rowBuffer_) return "saveRowCallback: not the start callback's row buffer";
  if (rowIndex < 0 || rowIndex >= rows_) return "saveRowCallback: row out of range";
  // The number of rows recorded so far gives the position expected next. With 3 rows stored
  // bottom-up, positions 0, 1 and 2 must ask for rows 2, 1 and 0; stored top-down, rows 0, 1 and
  // 2. The row is recorded before its order is judged, so rowsAsked() also shows a misplaced one,
  // but not one refused by the checks above.
  const auto next = static_cast<int32_t>(rowsAsked_.size());
  rowsAsked_.push_back(rowIndex);
  if (rowIndex != (topRowFirst_ ? next : rows_ - 1 - next)) {
    return "saveRowCallback: rows not asked top to bottom";
  }
  return nullptr;
}

const char* SaveProtocol::end(const FltBitmap* bitmap, void* const* saveContext,
                              const uint32_t* saveParam, uint8_t* const* rowBuffer,
                              void* const* saveExtra) {
  if (saveContext == nullptr || *saveContext != saveContext_) return "saveEndCallback: no context";
  if (!goingOn()) return "saveEndCallback without a successful start";
  // Only an end with the right context after a successful start is counted, so a refused one does
  // not make later rows count as late.
  if (++endCalls_ != 1) return "saveEndCallback called twice";
  if (bitmap != bitmap_ || saveParam == nullptr || *saveParam != saveParam_ ||
      rowBuffer == nullptr || *rowBuffer != rowBuffer_ || saveExtra == nullptr ||
      *saveExtra != saveExtra_) {
    return "saveEndCallback: arguments";
  }
  return nullptr;
}

void LoadProbe::loadStarted(const FltLoadRequest& request) {
  bitmap_ = request.bitmap;
  userData_ = request.userData;
}

// The three checks are independent, so one call can add up to three errors.
void LoadProbe::loadRow(const FltBitmap* bitmap, const uint8_t* row, uint32_t, int32_t, int32_t,
                        const void* userData) {
  if (bitmap != bitmap_) broken("loadRowCallback: not the request's bitmap");
  if (userData != userData_) broken("loadRowCallback: not the request's userData");
  if (row == nullptr) broken("loadRowCallback: no row");
}

void LoadProbe::betweenInfoAndLoad() {
  // Calling an empty std::function would throw, so a probe with no action set skips it.
  if (betweenCalls) betweenCalls();
}

void LoadProbe::broken(const char* rule) {
  if (protocolErrors++ == 0) firstError = rule;
}

// Assigning one fresh protocol drops the state of an earlier save, while the probe's public
// results carry on accumulating. A null file name is kept as an empty string.
void SaveProbe::saveStarted(const FltSaveRequest& request) {
  file_ = request.fileName != nullptr ? request.fileName : u"";
  protocol_.assign(1, SaveProtocol(request));
}

void SaveProbe::saveStart(const FltBitmap* bitmap, void* const* saveContext, int32_t bitsPerPixel,
                          const uint32_t* saveParam, uint8_t* const* rowBuffer, int32_t one,
                          const void* userData2, void* const* saveExtra) {
  check(protocol_[0].start(bitmap, saveContext, bitsPerPixel, saveParam, rowBuffer, one, userData2,
                           saveExtra));
}

void SaveProbe::saveStartAnswered(const void* saveContext, const uint8_t* rowBuffer,
                                  uint32_t saveParam, const void* saveExtra, int32_t answer) {
  protocol_[0].started(saveContext, rowBuffer, saveParam, saveExtra, answer);
}

void SaveProbe::saveRow(const FltBitmap* bitmap, const void* saveContext, const uint8_t* rowBuffer,
                        int32_t rowIndex, int32_t one, uint32_t saveParam, const void* userData2,
                        const void* saveExtra) {
  // Sampled with the file size before the row is checked, so a row that breaks a rule still leaves
  // its entry in fileBytesAtRow.
  if (protocol_[0].endCalls() != 0) endAfterRows = false;
  fileBytesAtRow.push_back(fileBytes());
  check(protocol_[0].row(bitmap, saveContext, rowBuffer, rowIndex, one, saveParam, userData2,
                         saveExtra));
}

void SaveProbe::saveEnd(const FltBitmap* bitmap, void* const* saveContext,
                        const uint32_t* saveParam, uint8_t* const* rowBuffer,
                        void* const* saveExtra) {
  check(protocol_[0].end(bitmap, saveContext, saveParam, rowBuffer, saveExtra));
  fileBytesAtEnd = fileBytes();
  // These are live counts, which a counter reset leaves alone, so they show what is still held at
  // this moment, including anything held before the save began.
  const StandinStats now = kernelStats();
  liveBlocksAtEnd = now.liveBlocks;
  openHandlesAtEnd = now.openHandles;
}

void SaveProbe::check(const char* rule) {
  // A null rule means the check passed; the short circuit then leaves the count untouched.
  if (rule != nullptr && protocolErrors++ == 0) firstError = rule;
}

// Size of the file when it is an in-memory one, else 0.
size_t SaveProbe::fileBytes() const {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // The size is copied out at once because the data pointer is valid only until the file next
  // changes. An empty memory file also gives 0.
  if (standinGetMemoryFile(file_.c_str(), &data, &size) == 0) return 0;
  return size;
}

}  // namespace host::testing
