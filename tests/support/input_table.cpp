/*
 * Reads a table of sections and key = value lines into one InputCase per section, in the table's
 * order, and converts values on demand. A line that fits neither form is reported as a test
 * failure and skipped, so the remaining cases still load.
 */
#include "tests/support/input_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace xpmtest {

namespace {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

}  // namespace

std::string InputCase::text(const std::string& key) const {
  auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

// An absent key reads as empty text, on which std::stoi throws std::invalid_argument, so ask has()
// first about an optional key.
int InputCase::number(const std::string& key) const {
  return std::stoi(text(key));
}

std::vector<int> InputCase::numbers(const std::string& key) const {
  std::istringstream words(text(key));
  std::vector<int> values;
  for (int value = 0; words >> value;)
    values.push_back(value);
  return values;
}

std::vector<InputCase> readInputTable(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<InputCase> cases;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      cases.push_back(InputCase{line.substr(1, line.size() - 2), {}});
      continue;
    }
    // Only the first '=' splits the line, so a value may hold more of them: "a = b=c" gives the
    // key "a" and the value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string::npos || cases.empty()) {
      ADD_FAILURE() << path << ":" << number << ": not a key = value line of a section";
      continue;
    }
    cases.back().fields[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
  }
  return cases;
}

}  // namespace xpmtest
