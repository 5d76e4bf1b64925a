// The sample-text whitelist: the query identifiers whose texts are sent even
// when sample texts are disabled. Filled once at start, read by the upload
// task on every sample.
//
// Thread-safety: Set takes the write lock, Get the read lock.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::samples {

class SampleTextWhitelist {
 public:
  void Set(uint64_t id, bool value);
  // Absent means false.
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> ids_;  // guarded by mu_
};

// Fills `list` with the identifiers read from the option at start (those
// before the first unreadable entry) and logs the warning about that entry
// when there was one.
void LoadSampleTextWhitelist(SampleTextWhitelist& list, const std::vector<uint64_t>& ids,
                             std::string_view warning);

}  // namespace zv::samples
