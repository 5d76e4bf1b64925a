// The parameter declaration list in front of a parameterised batch text, as
// SQL Server keeps it in the plan cache and shows it in the processlist:
// "(@P1 int,@P2 nvarchar(10))SELECT ...". It is not part of the statement,
// so it is cut before the text is digested.
//
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace zv::queries {

// What follows the first balanced parenthesised group when `text` is longer
// than 5 bytes and starts with "(@"; otherwise (or when the group never
// closes) `text` itself.
std::string_view CutParamDeclaration(std::string_view text);

}  // namespace zv::queries
