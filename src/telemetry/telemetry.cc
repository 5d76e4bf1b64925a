/*
 * Implements the name-keyed storage and flattening of a Sample, the metric-name scrubbing rule and
 * the JSON encoding of an Observation.
 */
#include "telemetry/telemetry.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace zv::telemetry {

void Sample::Add(Specimen s) {
  auto it = Points.find(s.Name);
  if (it != Points.end()) {
    it->second = std::move(s);
  } else {
    // The name is copied into the key before s is moved into the map, so both the key and the
    // stored Specimen hold it.
    std::string key = s.Name;
    Points.emplace(std::move(key), std::move(s));
  }
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [key, s] : Points) {
    out.push_back(Observation{
        .Host = Host, .Name = s.Name, .Value = s.Value, .Type = s.Type, .Timestamp = Timestamp});
  }
  return out;
}

Sample NewSample(uint64_t host, Ts ts) { return Sample{.Host = host, .Timestamp = ts}; }

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{
      {"host", o.Host}, {"name", o.Name}, {"value", o.Value}, {"ts", o.Timestamp.seconds()}};
}

std::string ToJSON(const Observation& o) {
  nlohmann::json j = o;
  // The replace handler turns invalid UTF-8 into U+FFFD, so dump does not throw on such a name.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zv::telemetry
