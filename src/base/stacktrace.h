// Stack traces with function, file and line, from the debug information of
// the running binary. Thread-safe.
#pragma once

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

// A multi-line text of the frames ("function\n\tfile:line\n" each).
std::string FormatStack(const std::vector<StackFrame>& frames);
// FormatStack(CaptureStack(skip + 1)).
std::string CurrentStack(int skip = 0);

}  // namespace zv
