#include "config/parameter_store.h"

#include <set>

#include "config/value.h"

namespace zv::config {

Result<std::map<std::string, std::string>> ReadParameters(ParameterStore& store,
                                                          std::string_view prefixes) {
  std::map<std::string, std::string> values;
  // Empty pieces (stray commas) are left out: they would read the root of
  // the store.
  for (std::string& prefix : SplitNonEmpty(prefixes, ',')) {
    if (prefix.back() != '/') prefix.push_back('/');

    GetParametersByPathRequest request;
    request.path = prefix;
    // Every token used so far: a service that cycles between tokens must
    // not keep us paging for ever.
    std::set<std::string> used;
    while (true) {
      auto page = store.GetParametersByPath(request);
      if (!page) return page.error();
      if (!page->has_value()) return MakeError("unexpected EOF");
      const GetParametersByPathResponse& response = **page;
      for (const Parameter& p : response.parameters) {
        if (p.name.size() <= prefix.size()) continue;
        std::string name =
            p.name.compare(0, prefix.size(), prefix) == 0 ? p.name.substr(prefix.size()) : p.name;
        values.emplace(std::move(name), p.value);  // keeps an earlier value
      }
      used.insert(request.next_token);
      if (response.next_token.empty() || used.count(response.next_token) > 0) break;
      request.next_token = response.next_token;
    }
  }
  return values;
}

}  // namespace zv::config
