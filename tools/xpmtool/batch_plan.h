// A batch's plan, made while its files are converted: each job opens its next input once, names
// the output from the input's first bytes and converts it from the same read. What the plan
// needs of the whole batch it learns without reading any file twice: the status of every input
// as the batch begins (the jobs take them together before any output is written), and which
// inputs may be converted to one name (an output's name is its input's without the ending, with
// the output format's), whose outputs are settled in input order: the first input of a name
// gets it. An input whose name no other input shares waits for none. The names the output
// directory held as the batch began tell which outputs are new, which are made without looking
// their names up first (host/output_file.h): a new directory's lock is then taken once per
// output, to link it in.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace xpmtool {

class BatchPlan {
 public:
  // The batch's inputs as the user named them, the name each one's output is given before its
  // format's ending, the directory the outputs go to, and the jobs that convert them.
  using OutputStem = std::function<std::string(const std::string& input)>;
  BatchPlan(const std::vector<std::string>& inputs, OutputStem stem, const std::string& directory,
            unsigned jobs);

  // Whether the output directory had no file of this name as the batch began (false when its
  // names could not be read). Known once takeStatuses returns.
  bool seenMissing(const std::string& name) const;

  // Takes the status of inputs until none is left, and returns once every input's is taken: each
  // job calls it before its first file, so that the batch's inputs are the files as they were
  // when it began, whatever its outputs make.
  void takeStatuses();
  // The status of the input of index as taken (stat(2), links followed); false with its errno.
  bool status(size_t index, struct stat* status, int* error) const;

  // The input the jobs convert at a turn, from 0. Inputs in input order, but first, largest first,
  // those that hold more than an eighth of a job's share of the batch's bytes, so that the batch
  // does not wait for a large file begun last (inputs that may share an output name keep their
  // input order). Known once takeStatuses returns.
  static constexpr unsigned LARGE_SHARE_PARTS = 8;
  size_t inputOfTurn(size_t turn) const;

  // The output the input of index is converted to, or empty for an input that is refused before
  // its output is named. Waits until every earlier input of the same stem has named its own,
  // then tells why the output is not this input's to write (another input of the batch was
  // converted to it first), or the empty string when it is.
  std::string settle(size_t index, std::string output);

  // The index of the first input that is the file an existing output is, or NONE: no output
  // replaces one of the batch's inputs.
  static constexpr size_t NONE = size_t(-1);
  size_t inputAt(const struct stat& existing);

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity& other) const {
      return device == other.device && inode == other.inode;
    }
  };
  struct IdentityHash {
    size_t operator()(const Identity& identity) const {
      return std::hash<ino_t>()(identity.inode) ^ std::hash<dev_t>()(identity.device);
    }
  };
  void findSharedStems();
  void orderBySize();
  void listDirectory();

  const std::vector<std::string>& inputs_;
  unsigned jobs_;
  OutputStem stem_;

  std::vector<struct stat> statuses_;
  std::vector<int> errors_;  // 0 where the status was taken
  std::vector<std::string> stems_;
  std::atomic<size_t> nextStatus_{0};
  std::atomic<size_t> statusesTaken_{0};
  bool statusesReady_ = false;  // under mutex_

  // Inputs whose stem an earlier one has: the latest such earlier input; and whether a later one
  // shares the stem. Set before takeStatuses returns, read-only after.
  std::vector<size_t> earlierOfStem_;
  std::vector<bool> laterOfStem_;
  std::vector<size_t> order_;  // the input of each turn
  std::string directory_;
  bool listed_ = false;
  std::unordered_set<std::string> names_;  // the output directory's, as the batch began

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outputs_;  // under mutex_: the outputs named by inputs that share a stem
  std::vector<bool> named_;

  std::once_flag identitiesMade_;
  std::unordered_map<Identity, size_t, IdentityHash> identities_;  // each regular file's first
};

}  // namespace xpmtool
