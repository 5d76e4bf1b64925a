// Stack traces with function, file and line, from the debug information of
// the running binary. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

struct StackFrame {
  std::string function;  // demangled, or "?" when unknown
  std::string file;      // full path, or empty when unknown
  int line = 0;
};

// The calling thread's stack, innermost first, leaving out CaptureStack
// itself and `skip` more frames; at most `max_frames` frames.
std::vector<StackFrame> CaptureStack(int skip = 0, int max_frames = 99);

// The frames of one raw program counter `pc` of this process, innermost
// (inlined) function first, caller last; at least one frame. A return address
// should be passed minus one so that the call, not the next line, is named.
std::vector<StackFrame> SymbolizePC(uintptr_t pc);

// A multi-line text of the frames ("function\n\tfile:line\n" each).
std::string FormatStack(const std::vector<StackFrame>& frames);
// FormatStack(CaptureStack(skip + 1)).
std::string CurrentStack(int skip = 0);

}  // namespace zv
