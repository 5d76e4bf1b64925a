// The process lock: one agent per host id and lock directory. The lock is an
// exclusive advisory lock on a file held open for the life of the process,
// so it ends with the process however that ends.
//
// Thread-safety: LockProcess is called once during start-up; the others may
// be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace zv::runtime {

// The type of the error LockProcess returns when another process holds the
// lock; every other failure comes back with its own type and text.
inline constexpr std::string_view kLockHeldType = "locking.ErrHeld";

// Creates `directory` (and its parents, mode 0755), opens or creates the
// file `name` in it (read-only, mode 0400) and takes an exclusive lock
// without waiting. The file stays open until the process ends.
Status LockProcess(const std::string& directory, const std::string& name);

// Takes an exclusive advisory lock on `fd` without waiting.
Status LockFile_NoBlock(int fd);

// Whether the process runs under a supervisor (__ZV_SUPERVISOR set and not
// empty); the supervisor then guarantees that the agent runs once.
bool IsSupervisorChild();

}  // namespace zv::runtime
