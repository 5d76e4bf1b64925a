// A scripted ParameterStore for tests: answers each (path, token) request
// from a table and records the requests it saw. Single-threaded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/parameter_store.h"

namespace zv::config {

class FakeParameterStore : public ParameterStore {
 public:
  // The reply to a request for `path` with `token`; an error, or nullopt for
  // a missing response, may be scripted instead of a page.
  void AddPage(std::string path, std::string token,
               Result<std::optional<GetParametersByPathResponse>> reply) {
    replies_.insert_or_assign({std::move(path), std::move(token)}, std::move(reply));
  }

  Result<std::optional<GetParametersByPathResponse>> GetParametersByPath(
      const GetParametersByPathRequest& request) override {
    requests.push_back(request);
    auto it = replies_.find({request.path, request.next_token});
    if (it == replies_.end()) return std::optional(GetParametersByPathResponse{});
    return it->second;
  }

  std::vector<GetParametersByPathRequest> requests;

 private:
  std::map<std::pair<std::string, std::string>, Result<std::optional<GetParametersByPathResponse>>>
      replies_;
};

// A page of (name, value) pairs with the token of the next page.
inline std::optional<GetParametersByPathResponse> Page(
    std::vector<std::pair<std::string, std::string>> params, std::string next = "") {
  GetParametersByPathResponse r;
  for (auto& [n, v] : params) r.parameters.push_back({std::move(n), std::move(v)});
  r.next_token = std::move(next);
  return r;
}

}  // namespace zv::config
