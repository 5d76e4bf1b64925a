/*
 * Keeps a per-query-id text flag behind a shared mutex: Set takes an exclusive lock, Get a shared
 * one and reads an absent id as false; loading sets each id and logs any non-empty warning.
 */
#include "samples/whitelist.h"

#include <mutex>

#include "log/log.h"

namespace zv::samples {

void SampleTextWhitelist::Set(uint64_t id, bool value) {
  std::unique_lock lk(mu_);
  ids_[id] = value;
}

bool SampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

void LoadSampleTextWhitelist(SampleTextWhitelist& list, const std::vector<uint64_t>& ids,
                             std::string_view warning) {
  for (uint64_t id : ids) list.Set(id, true);
  if (!warning.empty()) log::Warnln(warning);
}

}  // namespace zv::samples
