// Connects the tasks of lower layers, which report their health through a
// narrow reporter interface of their own, to the agent's check-in registry.
//
// Thread-safety: the returned starter may be called from any task; each
// reporter is used by the task that started it.
#pragma once

#include "aggregator/address_choice.h"
#include "api/checkin/checkin.h"

namespace zv::agent {

// Registers each name in `registry` (status "Started") and reports through
// the handle it gets. The registry must outlive every reporter.
aggregator::CheckinStarter AggregatorCheckins(checkin::Registry& registry);

}  // namespace zv::agent
