// The Parameter Store source: reads option values kept under one or more
// SSM parameter paths. The AWS call itself sits behind the small
// ParameterStore interface so that the paging and prefix rules can be
// tested without AWS.
//
// ReadParameters is a plain function; a ParameterStore implementation is
// used from one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zv::config {

struct GetParametersByPathRequest {
  std::string path;  // always ends with "/"
  bool recursive = false;
  bool with_decryption = true;
  std::string next_token;  // empty for the first page
};

struct Parameter {
  std::string name;
  std::string value;
};

struct GetParametersByPathResponse {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page of parameters; nullopt when the service sent no response.
  virtual Result<std::optional<GetParametersByPathResponse>> GetParametersByPath(
      const GetParametersByPathRequest& request) = 0;
};

// Makes the client from the default AWS session; nullptr when it cannot.
using ParameterStoreFactory = std::function<std::unique_ptr<ParameterStore>()>;

// Reads every comma-separated prefix of `prefixes` (each taken as a path
// ending with "/"), following pages until the token is empty or repeats.
// Names under a prefix lose it; the first value seen for a name wins.
Result<std::map<std::string, std::string>> ReadParameters(ParameterStore& store,
                                                          std::string_view prefixes);

}  // namespace zv::config
