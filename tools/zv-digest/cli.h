// zv-digest: prints the query identifier, verb, digest and tags of SQL
// statements as the agent computes them, for users and support. The
// command line is parsed and run here so that tests can drive it with
// in-memory streams; main.cc only wires up the real ones. Not thread-safe:
// it sets the process-wide digest settings, as the agent's start-up does.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zv::digest::cli {

// Runs the tool with `args` (without the program name), reading statements
// from `in` when no statement is given as an argument. Returns the exit
// status: 0 on success, 1 when some input could not be read, 2 on a usage
// error.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace zv::digest::cli
