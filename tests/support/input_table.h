// The one table of inputs that every front end's tests read (tests/inputs/table.ini): a section
// per input file, named by its path from the top of the tree, of "key = value" lines. Comments
// begin with '#'.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace xpmtest {

struct InputCase {
  std::string file;  // from the top of the tree
  std::map<std::string, std::string> fields;

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  std::string text(const std::string& key) const;
  int number(const std::string& key) const;
  // A list of numbers, separated by blanks ("4 2 8"; "" is none).
  std::vector<int> numbers(const std::string& key) const;
};

// The cases of the table, in its order; a table that cannot be read fails the test.
std::vector<InputCase> readInputTable(const std::string& path);

}  // namespace xpmtest
