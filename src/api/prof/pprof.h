// Writing CPU samples as a pprof profile (the protocol-buffer "Profile"
// message read by `pprof` and the tools built on it), encoded by hand so the
// agent needs no protobuf runtime.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/stacktrace.h"
#include "base/status.h"

namespace zv::prof {

// One distinct stack and how often it was seen.
struct StackCount {
  // Code addresses, innermost first; each already points into its call
  // instruction (a return address minus one), so it names the calling line.
  std::vector<uintptr_t> addresses;
  int64_t count = 0;
};

struct CpuProfileData {
  std::vector<StackCount> stacks;
  TimePoint start;
  Duration duration{0};
  Duration period{0};    // CPU time between two samples
  uint64_t dropped = 0;  // samples lost because the buffer was full
};

// Names the functions at one address, innermost (inlined) first.
using Symbolizer = std::function<std::vector<StackFrame>(uintptr_t)>;

// The uncompressed Profile message: sample types samples/count and
// cpu/nanoseconds, one location per address (with its inlined functions as
// lines), one function per distinct name and file, the period cpu/nanoseconds.
std::string EncodeCpuProfile(const CpuProfileData& data, const Symbolizer& symbolize);

// EncodeCpuProfile with this process's own symbols, gzip-compressed as pprof
// expects its files.
Result<std::string> GzipCpuProfile(const CpuProfileData& data);

}  // namespace zv::prof
