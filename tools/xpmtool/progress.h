// What xpmtool tells on standard error as it works: each file's messages, and a progress line
// while standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/xpmtool/options.h"

namespace xpmtool {

using Clock = std::chrono::steady_clock;

constexpr auto ROW_PROGRESS_AFTER = std::chrono::seconds(1);
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(200);

// Whether colour goes to the stream of descriptor: always, never, or on a terminal when the
// environment has no NO_COLOR.
bool colorWanted(ColorMode mode, int descriptor);

// The messages of one file, kept until the file's turn to print (a batch prints in input order).
struct Report {
  struct Message {
    std::string file;
    std::string text;
    bool note = false;  // neither a warning nor a failure (-v)
  };
  std::vector<Message> messages;  // for standard error
  void add(const std::string& file, const std::string& text) {
    messages.push_back({file, text, false});
  }
  void note(const std::string& file, const std::string& text) {
    messages.push_back({file, text, true});
  }
};

// Standard error: the messages, in colour where wanted, and the progress line, cleared by every
// message.
class Terminal {
 public:
  static Terminal& get();
  // --color and --quiet (no progress line).
  void configure(ColorMode color, bool quiet);
  bool showsProgress() const { return terminal_ && !quiet_; }
  void print(const Report& report);
  void progress(const std::string& text);
  void done();

 private:
  Terminal();
  void clear();
  bool terminal_;
  bool quiet_ = false;
  bool color_ = false;
  bool shown_ = false;
  std::mutex mutex_;
};

// Row progress of one large image, shown once it has taken more than a second.
class RowProgress {
 public:
  RowProgress(std::string name, bool shown) : name_(std::move(name)), shown_(shown) {}
  void row(int32_t index, int32_t height, const char* what) {
    if (!shown_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < ROW_PROGRESS_AFTER || now - last_ < PROGRESS_INTERVAL) return;
    last_ = now;
    Terminal::get().progress(name_ + ": " + what + " row " + std::to_string(index + 1) + " of " +
                             std::to_string(height));
  }

 private:
  std::string name_;
  bool shown_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

}  // namespace xpmtool
