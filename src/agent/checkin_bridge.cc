/*
 * Adapts the aggregator's reporter interface to the check-in registry. The returned starter
 * registers each name through `registry.Start` and wraps the handle it gets in a Reporter, which
 * forwards Ok, Warn, Error and Exit to it unchanged.
 */
#include "agent/checkin_bridge.h"

#include <memory>
#include <string>
#include <utility>

namespace zv::agent {
namespace {

class Reporter final : public aggregator::CheckinReporter {
 public:
  explicit Reporter(std::shared_ptr<checkin::State> state) : state_(std::move(state)) {}
  void Ok() override { state_->Ok(); }
  void Warn(const std::string& event) override { state_->Warn(event); }
  void Error(const std::string& event) override { state_->Error(event); }
  void Exit() override { state_->Exit(); }

 private:
  // Shared with the handle from `Start`; each reporter keeps its own reference for as long as it
  // lives.
  std::shared_ptr<checkin::State> state_;
};

}  // namespace

aggregator::CheckinStarter AggregatorCheckins(checkin::Registry& registry) {
  return [&registry](const std::string& name) -> std::unique_ptr<aggregator::CheckinReporter> {
    return std::make_unique<Reporter>(registry.Start(name));
  };
}

}  // namespace zv::agent
