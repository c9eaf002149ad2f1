// The test part of the host kit: the callback protocols, checked on every call, and the probes
// the tests and fuzzers read (what the file held at each callback, what the kernel held at the
// end). Linked by the tests, the fuzzers and the benchmark, never by xpmtool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "xpmfilter/records.h"

namespace host::testing {

// The flags of row rowIndex of a load: 1 + 2 always, the first-row bit on row 0, the last-row bit
// on row height - 1.
uint32_t rowFlags(int32_t rowIndex, int32_t height);

// The first rule the row calls of one load break, or null: rows in order from 0, row count 1,
// flags 1 + 2 and the first-row bit, no other flag, and where height is known (-1: not) no row
// beyond it and the last-row bit on its last row.
const char* rowCallsError(const std::vector<RowCall>& calls, int32_t height);

// The save callbacks' protocol. The host's callbacks hand their arguments in as they come, and
// what its start callback handed out; each check returns the first broken rule, or null.
class SaveProtocol {
 public:
  // The request as the host built it.
  explicit SaveProtocol(const FltSaveRequest& request);

  const char* start(const FltBitmap* bitmap, void* const* saveContext, int32_t bitsPerPixel,
                    const uint32_t* saveParam, uint8_t* const* rowBuffer, int32_t one,
                    const void* userData2, void* const* saveExtra);
  // What the host's start callback left: the context, row buffer, saveParam and extra it handed
  // out, and its answer (1 lets the save go on). The bitmap's height and row order are read now.
  void started(const void* saveContext, const uint8_t* rowBuffer, uint32_t saveParam,
               const void* saveExtra, int32_t answer);
  // Rows are asked for once each, top row first.
  const char* row(const FltBitmap* bitmap, const void* saveContext, const uint8_t* rowBuffer,
                  int32_t rowIndex, int32_t one, uint32_t saveParam, const void* userData2,
                  const void* saveExtra);
  const char* end(const FltBitmap* bitmap, void* const* saveContext, const uint32_t* saveParam,
                  uint8_t* const* rowBuffer, void* const* saveExtra);

  int32_t startCalls() const { return startCalls_; }
  int32_t endCalls() const { return endCalls_; }
  const std::vector<int32_t>& rowsAsked() const { return rowsAsked_; }

 private:
  bool goingOn() const { return startCalls_ == 1 && answer_ == FLT_CALLBACK_GO_ON; }

  const FltBitmap* bitmap_;
  int32_t bitsPerPixel_;
  uint32_t saveParam_;
  const void* userData2_;
  const void* saveContext_ = nullptr;
  const uint8_t* rowBuffer_ = nullptr;
  const void* saveExtra_ = nullptr;
  int32_t answer_ = 0;
  int32_t rows_ = 0;
  bool topRowFirst_ = true;
  int32_t startCalls_ = 0;
  int32_t endCalls_ = 0;
  std::vector<int32_t> rowsAsked_;
};

// Watches a load: every row callback's arguments against the request, and an action between
// fltInfo and fltLoad (to change the file behind the name).
class LoadProbe : public CallObserver {
 public:
  std::function<void()> betweenCalls;
  int32_t protocolErrors = 0;  // callback arguments that differed from the request's
  std::string firstError;

  void loadStarted(const FltLoadRequest& request) override;
  void loadRow(const FltBitmap* bitmap, const uint8_t* row, uint32_t flags, int32_t rowIndex,
               int32_t rowCount, const void* userData) override;
  void betweenInfoAndLoad() override;

 private:
  void broken(const char* rule);
  const FltBitmap* bitmap_ = nullptr;
  const void* userData_ = nullptr;
};

// Watches a save: the protocol on every callback, and what the file (an in-memory one) and the
// kernel held at each callback.
class SaveProbe : public CallObserver {
 public:
  int32_t protocolErrors = 0;
  std::string firstError;
  bool endAfterRows = true;  // no row was asked for after saveEndCallback
  std::vector<size_t> fileBytesAtRow;
  size_t fileBytesAtEnd = 0;
  int64_t liveBlocksAtEnd = 0;
  int64_t openHandlesAtEnd = 0;

  void saveStarted(const FltSaveRequest& request) override;
  void saveStart(const FltBitmap* bitmap, void* const* saveContext, int32_t bitsPerPixel,
                 const uint32_t* saveParam, uint8_t* const* rowBuffer, int32_t one,
                 const void* userData2, void* const* saveExtra) override;
  void saveStartAnswered(const void* saveContext, const uint8_t* rowBuffer, uint32_t saveParam,
                         const void* saveExtra, int32_t answer) override;
  void saveRow(const FltBitmap* bitmap, const void* saveContext, const uint8_t* rowBuffer,
               int32_t rowIndex, int32_t one, uint32_t saveParam, const void* userData2,
               const void* saveExtra) override;
  void saveEnd(const FltBitmap* bitmap, void* const* saveContext, const uint32_t* saveParam,
               uint8_t* const* rowBuffer, void* const* saveExtra) override;

 private:
  void check(const char* rule);
  size_t fileBytes() const;
  std::u16string file_;
  std::vector<SaveProtocol> protocol_;  // one, once the save has begun
};

}  // namespace host::testing
