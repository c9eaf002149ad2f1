/*
 * Works out, for a batch converted by several threads, the order of its inputs, which of them
 * compete for one output name, and which files were there before. In takeStatuses the threads
 * share out the stat calls; the one that completes the last builds the stem links, the turns and
 * the directory listing, then wakes the rest. Those tables are only read afterwards, so
 * inputOfTurn, status and seenMissing take no lock. settle goes on changing state under mutex_.
 */
#include "tools/xpmtool/batch_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numeric>
#include <system_error>
#include <utility>

namespace xpmtool {

// The inputs are held by reference and must outlive the plan. The tables get their full size here,
// so threads can fill separate elements without a reallocation.
BatchPlan::BatchPlan(const std::vector<std::string>& inputs, OutputStem stem,
                     const std::string& directory, unsigned jobs)
    : inputs_(inputs),
      jobs_(std::max(jobs, 1u)),
      stem_(std::move(stem)),
      statuses_(inputs.size()),
      errors_(inputs.size(), 0),
      stems_(inputs.size()),
      earlierOfStem_(inputs.size(), NONE),
      laterOfStem_(inputs.size(), false),
      directory_(directory),
      outputs_(inputs.size()),
      named_(inputs.size(), false) {}

bool BatchPlan::seenMissing(const std::string& name) const {
  return listed_ && names_.count(name) == 0;
}

void BatchPlan::takeStatuses() {
  const size_t total = inputs_.size();
  if (total == 0) return;
  // The atomic increment gives each index to one thread, which alone writes that index's slots, so
  // no lock is needed.
  for (size_t i = nextStatus_++; i < total; i = nextStatus_++) {
    if (::stat(inputs_[i].c_str(), &statuses_[i]) != 0) errors_[i] = errno;
    stems_[i] = stem_(inputs_[i]);
    // The job that takes the last status does what needs them all, for the others.
    if (++statusesTaken_ == total) {
      // Must come before orderBySize, which follows the links set here.
      findSharedStems();
      orderBySize();
      listDirectory();
      // Setting the flag under the mutex keeps a waiter from testing it and then missing the
      // notification.
      const std::lock_guard<std::mutex> lock(mutex_);
      statusesReady_ = true;
      changed_.notify_all();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return statusesReady_; });
}

void BatchPlan::findSharedStems() {
  std::unordered_map<std::string, size_t> latest;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    auto [found, first] = latest.try_emplace(std::move(stems_[i]), i);
    if (first) continue;
    // Links each input to the nearest earlier one: stems a, b, a, a give input 2 the link 0 and
    // input 3 the link 2.
    earlierOfStem_[i] = found->second;
    laterOfStem_[found->second] = true;
    found->second = i;
  }
  stems_ = {};
}

void BatchPlan::orderBySize() {
  const size_t total = inputs_.size();
  auto bytes = [&](size_t i) {
    return errors_[i] == 0 && S_ISREG(statuses_[i].st_mode) ? uint64_t(statuses_[i].st_size) : 0;
  };
  uint64_t all = 0;
  for (size_t i = 0; i < total; ++i)
    all += bytes(i);
  // With 4 jobs and 3200 bytes the limit is 3200 / 32 = 100: a file of 101 bytes moves to the
  // front, one of 100 does not.
  const uint64_t large = all / (LARGE_SHARE_PARTS * jobs_);
  order_.resize(total);
  std::iota(order_.begin(), order_.end(), size_t{0});
  // Inputs that are not large all compare as 0, and the stable sort leaves them in input order.
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    const uint64_t first = bytes(a) > large ? bytes(a) : 0;
    const uint64_t second = bytes(b) > large ? bytes(b) : 0;
    return first > second;
  });
  // Inputs of one stem keep their input order among the turns they get, so that an input never
  // waits for an earlier one of its stem that no job has taken yet.
  std::vector<size_t> turnOf(total);
  for (size_t turn = 0; turn < total; ++turn)
    turnOf[order_[turn]] = turn;
  std::vector<bool> placed(total, false);
  for (size_t last = total; last-- > 0;) {
    if (placed[last] || earlierOfStem_[last] == NONE) continue;
    std::vector<size_t> members;  // the stem's inputs, latest first
    for (size_t i = last; i != NONE; i = earlierOfStem_[i]) {
      members.push_back(i);
      placed[i] = true;
    }
    std::vector<size_t> turns;
    for (size_t i : members)
      turns.push_back(turnOf[i]);
    // Latest member and latest turn now pair up. If inputs 0 and 2 share a stem, the order 2, 0, 1
    // becomes 0, 2, 1.
    std::sort(turns.begin(), turns.end(), std::greater<>());
    for (size_t k = 0; k < members.size(); ++k)
      order_[turns[k]] = members[k];
  }
}

size_t BatchPlan::inputOfTurn(size_t turn) const {
  return order_[turn];
}

void BatchPlan::listDirectory() {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory_, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    names_.insert(it->path().filename().string());
  }
  // After an error names_ may be partial, so seenMissing then answers false for every name.
  listed_ = !error;
}

bool BatchPlan::status(size_t index, struct stat* status, int* error) const {
  *status = statuses_[index];
  *error = errors_[index];
  return *error == 0;
}

std::string BatchPlan::settle(size_t index, std::string output) {
  if (earlierOfStem_[index] == NONE && !laterOfStem_[index]) return {};
  std::unique_lock<std::mutex> lock(mutex_);
  // Published before waiting, even when the output is empty: a later input of the stem would
  // otherwise wait forever. Waits only go towards earlier inputs, so they cannot form a circle.
  named_[index] = true;
  outputs_[index] = std::move(output);
  if (laterOfStem_[index]) changed_.notify_all();
  for (size_t earlier = earlierOfStem_[index]; earlier != NONE; earlier = earlierOfStem_[earlier]) {
    changed_.wait(lock, [&] { return named_[earlier]; });
    const std::string& name = outputs_[index];
    if (!name.empty() && outputs_[earlier] == name) {
      return "another input of this batch is also converted to " + name;
    }
  }
  return {};
}

size_t BatchPlan::inputAt(const struct stat& existing) {
  std::call_once(identitiesMade_, [this] {
    for (size_t i = 0; i < inputs_.size(); ++i) {
      if (errors_[i] == 0 && S_ISREG(statuses_[i].st_mode)) {
        // emplace keeps the entry already there, so a file given twice or through hard links maps
        // to its lowest index.
        identities_.emplace(Identity{statuses_[i].st_dev, statuses_[i].st_ino}, i);
      }
    }
  });
  auto found = identities_.find(Identity{existing.st_dev, existing.st_ino});
  return found == identities_.end() ? NONE : found->second;
}

}  // namespace xpmtool
