// What xpmtool tells on standard error as it works: each file's messages, and a progress line
// while standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace xpmtool {

using Clock = std::chrono::steady_clock;

constexpr auto ROW_PROGRESS_AFTER = std::chrono::seconds(1);
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(200);

// The messages of one file, kept until the file's turn to print (a batch prints in input order).
struct Report {
  std::vector<std::string> lines;  // for standard error
  void add(const std::string& file, const std::string& text) {
    lines.push_back("xpmtool: " + file + ": " + text);
  }
};

// The terminal's progress line, cleared by every message.
class Terminal {
 public:
  static Terminal& get();
  bool isTerminal() const { return terminal_; }
  void print(const Report& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fflush(stdout);
    clear();
    for (const std::string& line : report.lines)
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  void progress(const std::string& text) {
    if (!terminal_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear();
  }

 private:
  Terminal();
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
  bool terminal_;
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
