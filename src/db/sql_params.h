// Turns the @p1, @p2, ... parameter names of a statement text into the
// positional ? markers of ODBC, leaving literals, quoted names and comments
// (the agent's marker comment among them) untouched.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zv::db {

struct TranslatedStatement {
  std::string text;
  // For each ? marker in order, the index of the argument it binds (a
  // parameter may be used more than once).
  std::vector<size_t> bind;
};

// Fails when the text refers to a parameter beyond `args`, or holds a bare
// ? (which the driver would take for a marker).
Result<TranslatedStatement> TranslateParameters(std::string_view query, size_t args);

}  // namespace zv::db
