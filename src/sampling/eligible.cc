/*
 * Drops every action other than query and execute, and every cursor operation. Marks events with
 * empty text unimportant. Drops the agent's own statements, found by the marker tag or, when a
 * marker is set, by the marker text anywhere in the text.
 */
#include "sampling/eligible.h"

#include <utility>

namespace zv::sampling {

EligibleFilter::EligibleFilter(std::string marker) : marker_(std::move(marker)) {}

Result EligibleFilter::Check(TimePoint, const Event& e, Result r) {
  const std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(Result::kDrop);
  // Empty text does not drop the event; it only adds UNIMPORTANT and the self checks still run.
  if (e.TextIsEmpty()) r = r.With(Result::kUnimportant);
  for (const digest::Tag& tag : e.Tags()) {
    if (tag.Name == "zvopts" && tag.Value == "sampleexplain") return r.With(Result::kDrop);
  }
  if (!marker_.empty() && e.Text().find(marker_) != std::string_view::npos) {
    return r.With(Result::kDrop);
  }
  return r;
}

}  // namespace zv::sampling
