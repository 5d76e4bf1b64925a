// Process bindings: the `binding` option names the addresses the database
// listens on, optionally inside a container's network namespace, in the
// form NAME@(ADDR,ADDR...) or ADDR,ADDR... Here that text is parsed,
// normalised (every address in its canonical form ip:port or [ip]:port),
// printed and compared.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sys {

struct Bindings {
  std::vector<std::string> bind;  // canonical addresses, in the order given
  std::string ns;                 // the container's name; empty when none is named
};

// The bindings of a `binding` text; nullopt when its shape is wrong, an
// address does not parse, or there is none.
std::optional<Bindings> ParseBindings(std::string_view text);

// The addresses joined with ","; with a namespace, NAME@(ADDR,...). "" for
// none.
std::string String(const std::optional<Bindings>& b);

// Whether both print the same.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Whether the bindings `a` of a process cover the bindings `b` asked for:
// the same namespace, and with as many addresses the same ones in the same
// order, with more addresses every one of b's among them. Two nones match.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// The `binding` option as the connection uses it: the canonical addresses
// joined with ",", without the namespace; a text that does not parse is
// kept as it is.
std::string NormalizeBindingText(std::string_view text);

}  // namespace zv::sys
