// The process uptime counter: whole seconds since start, trailing the
// process age by one second (0 during the first two seconds). Written only
// by its own task with atomic increments; read from anywhere.
#pragma once

#include <cstdint>

namespace zv::uptime {

// Starts the counting task once; later calls do nothing. Called at start-up.
void Start();
// Stops the counting task (tests and orderly exit).
void Stop();
uint32_t Get();
// Tests only: sets the counter.
void SetForTest(uint32_t seconds);

}  // namespace zv::uptime
