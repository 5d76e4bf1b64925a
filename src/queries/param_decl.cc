/*
 * Strips a leading parameter declaration by finding the parenthesis that closes the first one,
 * counting nesting depth as it scans.
 */
#include "queries/param_decl.h"

namespace zv::queries {

std::string_view CutParamDeclaration(std::string_view text) {
  if (text.size() <= 5 || !text.starts_with("(@")) return text;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return text.substr(i + 1);
    }
  }
  return text;
}

}  // namespace zv::queries
