// The API resources: thin operations over Client::makeRequest.
#include <fmt/format.h>

#include "api/client.h"

namespace zv::api {

namespace {

// One empty query set is shared by every request here; where a call needs a query string, it is
// written into the path itself.
const QueryValues kNoQuery;

}  // namespace

// The host and agent name go into the path, and the remaining arguments fill an AgentStatus that
// is sent as the body; no reply body is decoded.
Reply AgentsService::CheckIn(uint64_t host, std::string_view agentName, int64_t pid,
                             std::string_view version, telemetry::Ts started, std::string_view sha,
                             telemetry::Ts ts, const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus status;
  status.Pid = pid;
  status.Version = std::string(version);
  status.Started = started;
  status.Sha = std::string(sha);
  status.Ts = ts;
  status.Tasks = tasks;
  return client->makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agentName),
                             kNoQuery, BodyOf(status), nullptr);
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agentName,
                                     const std::vector<AgentFeature>& features) {
  return client->makeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agentName),
                             kNoQuery, BodyOf(features), nullptr);
}

ReplyWith<std::map<std::string, std::string>> AgentsService::GetConfig(uint64_t host,
                                                                       std::string_view agentName) {
  // The Reply part of out is assigned through a base-class reference, so value, which makeRequest
  // has filled through Into, is kept.
  ReplyWith<std::map<std::string, std::string>> out;
  // An empty JSON object is sent as the body, even with GET.
  const nlohmann::json empty = nlohmann::json::object();
  static_cast<Reply&>(out) =
      client->makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agentName),
                          kNoQuery, BodyOf(empty), Into(&out.value));
  return out;
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agentName,
                                  const ConfigData& config) {
  // Only the copy passed through MaskConfig is sent; config itself is left unchanged.
  ConfigData masked = MaskConfig(config);
  std::map<std::string, std::string> dropped;
  return client->makeRequest(
      "PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agentName), kNoQuery,
      BodyOf(masked), Into(&dropped));
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agentName, std::string_view kind,
                                 std::string_view data) {
  // The body is written as raw bytes by the lambda instead of being serialised through BodyOf;
  // kind names the last path segment.
  return client->makeRequest(
      "POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agentName, kind), kNoQuery,
      [data](json::Writer& w) { w.Bytes(data); }, nullptr);
}

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return client->makeRequest("POST", "/asserts/asserts", kNoQuery, BodyOf(asserts), nullptr);
}

// event is taken by non-const reference, so an empty Group set to "system" here stays changed on
// the caller's object.
Reply EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = "system";
  return client->makeRequest("POST", "/events", kNoQuery, BodyOf(event), nullptr);
}

ReplyWith<std::map<std::string, std::string>> HostsService::GetCredentials(uint64_t host,
                                                                           std::string_view type) {
  ReplyWith<std::map<std::string, std::string>> out;
  // An empty type is refused before any request is made, with the error in out and value left
  // empty.
  if (type.empty()) {
    out.error = MakeError("empty host type");
    return out;
  }
  const nlohmann::json empty = nlohmann::json::object();
  static_cast<Reply&>(out) =
      client->makeRequest("GET", fmt::format("/hosts/{}/credentials?type={}", host, type), kNoQuery,
                          BodyOf(empty), Into(&out.value));
  return out;
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view type,
                                   const std::map<std::string, std::string>& credentials) {
  // The same check; the first field of the returned Reply is left empty.
  if (type.empty()) return Reply{std::nullopt, MakeError("empty host type")};
  return client->makeRequest("PUT", fmt::format("/hosts/{}/credentials?type={}", host, type),
                             kNoQuery, BodyOf(credentials), nullptr);
}

Reply HostsService::ReportVariables(uint64_t host,
                                    const std::map<std::string, std::string>& variables) {
  return client->makeRequest("PUT", fmt::format("/hosts/{}/variables", host), kNoQuery,
                             BodyOf(variables), nullptr);
}

Reply HostsService::ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                               const std::vector<std::string>& removals) {
  // Additions and removals travel together in a single PUT.
  TagsPayload payload{additions, removals};
  return client->makeRequest("PUT", fmt::format("/hosts/{}/tags", host), kNoQuery, BodyOf(payload),
                             nullptr);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return client->makeRequest("PUT", "/queries", kNoQuery, BodyOf(queries), nullptr);
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return client->makeRequest("POST", "/queries/samples", kNoQuery, BodyOf(samples), nullptr);
}

}  // namespace zv::api
