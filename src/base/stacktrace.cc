#include "base/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace zv {
namespace {

backtrace_state* State() {
  // libbacktrace keeps its state for the life of the process; creating it is
  // not thread-safe, so do it once.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

struct Collect {
  std::vector<StackFrame>* frames;
  int skip;
  int max;
};

int OnFrame(void* data, uintptr_t /*pc*/, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collect*>(data);
  if (c->skip > 0) {
    --c->skip;
    return 0;
  }
  if (static_cast<int>(c->frames->size()) >= c->max) return 1;
  c->frames->push_back(StackFrame{Demangle(function), filename != nullptr ? filename : "", lineno});
  return 0;
}

void OnError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

int OnPCInfo(void* data, uintptr_t /*pc*/, const char* filename, int lineno, const char* function) {
  auto* frames = static_cast<std::vector<StackFrame>*>(data);
  // Without debug information libbacktrace reports one frame with nothing
  // known; the symbol table may still name the function.
  if (function == nullptr && filename == nullptr) return 0;
  frames->push_back(StackFrame{Demangle(function), filename != nullptr ? filename : "", lineno});
  return 0;
}

void OnSymInfo(void* data, uintptr_t /*pc*/, const char* symname, uintptr_t /*symval*/,
               uintptr_t /*symsize*/) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}

}  // namespace

std::vector<StackFrame> CaptureStack(int skip, int max_frames) {
  std::vector<StackFrame> frames;
  backtrace_state* state = State();
  if (state == nullptr) return frames;
  Collect c{&frames, skip, max_frames};
  // skip=1 leaves out CaptureStack itself (backtrace_full is not reported).
  backtrace_full(state, 1, OnFrame, OnError, &c);
  return frames;
}

std::vector<StackFrame> SymbolizePC(uintptr_t pc) {
  std::vector<StackFrame> frames;
  backtrace_state* state = State();
  if (state == nullptr) return {StackFrame{"?", "", 0}};
  backtrace_pcinfo(state, pc, OnPCInfo, OnError, &frames);
  // The debug information may name a member function without its class;
  // the symbol table names the outermost function in full.
  std::string name;
  backtrace_syminfo(state, pc, OnSymInfo, OnError, &name);
  if (frames.empty()) frames.push_back(StackFrame{"?", "", 0});
  if (!name.empty()) frames.back().function = name;
  return frames;
}

std::string FormatStack(const std::vector<StackFrame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += fmt::format("{}\n\t{}:{}\n", f.function, f.file.empty() ? "?" : f.file, f.line);
  }
  return out;
}

std::string CurrentStack(int skip) { return FormatStack(CaptureStack(skip + 1)); }

}  // namespace zv
