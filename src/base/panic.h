// Panic: the exception that stands for a programming error or a condition
// that must stop the current task. Only the robust runner and the top-level
// catcher catch it. It records the stack where it was raised.
#pragma once

#include <stdexcept>
#include <string>

namespace zv {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message);
  // The stack at the point the panic was raised.
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Raises a Panic with `message`.
[[noreturn]] void RaisePanic(const std::string& message);

// The printed value of a caught exception (its what(), or "unknown panic"),
// and the stack recorded with it when it is a Panic (else the current one).
std::string PanicValue(const std::exception_ptr& e);
std::string PanicStack(const std::exception_ptr& e);

}  // namespace zv
