/*
 * Builds aggr-sink's output. JsonLine turns each observation into one compact JSON object. Summary
 * counts observations per MetricPrefix and keeps the latest observation of each watched name, all
 * under its mutex, so Add on the server thread and Take on the main thread can overlap. Take
 * reports and resets the counts.
 */
#include "aggr-sink/output.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"

namespace zv::aggrsink {
namespace {

// Shared by JsonLine and the summary, so non-finite values read the same in both.
std::string ValueText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatFloat(v);
}

}  // namespace

std::string JsonLine(const Observation& o) {
  nlohmann::json j;
  j["host"] = o.Host;
  j["ts"] = o.Timestamp.seconds();
  j["name"] = o.Name;
  j["type"] = std::string(1, static_cast<char>(o.Type));
  if (std::isfinite(o.Value)) {
    j["value"] = o.Value;
  } else {
    j["value"] = ValueText(o.Value);  // JSON has no numbers for these
  }
  // Keys come out alphabetically because nlohmann::json objects are sorted maps. The replace
  // handler writes invalid UTF-8 as U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view MetricPrefix(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return name;
  size_t second = name.find('.', dot + 1);
  return second == std::string_view::npos ? name : name.substr(0, second);
}

Summary::Summary(std::vector<std::string> watched) : watched_(watched.begin(), watched.end()) {}

void Summary::Add(const Observation& o) {
  std::lock_guard<std::mutex> lk(mu_);
  ++total_;
  std::string_view prefix = MetricPrefix(o.Name);
  // The transparent comparator lets find take the string_view, so a string is allocated only for a
  // new prefix.
  auto it = per_prefix_.find(prefix);
  if (it == per_prefix_.end()) {
    per_prefix_.emplace(std::string(prefix), 1);
  } else {
    ++it->second;
  }
  if (watched_.contains(o.Name)) latest_.insert_or_assign(o.Name, o);
}

std::string Summary::Take() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out = fmt::format("{} observations in the last second\n", total_);
  for (const auto& [prefix, n] : per_prefix_) out += fmt::format("  {} {}\n", Quote(prefix), n);
  for (const std::string& name : watched_) {
    auto it = latest_.find(name);
    if (it == latest_.end()) {
      out += fmt::format("  {} = (none yet)\n", name);
    } else {
      const Observation& o = it->second;
      out += fmt::format("  {} = {} ({}, host {}, ts {})\n", name, ValueText(o.Value),
                         static_cast<char>(o.Type), o.Host, o.Timestamp.seconds());
    }
  }
  per_prefix_.clear();
  total_ = 0;
  return out;
}

}  // namespace zv::aggrsink
