/*
 * Raises Panic exceptions that carry their stack, and reads back the message and stack of any
 * caught exception by rethrowing it.
 */
#include "base/panic.h"

#include "base/stacktrace.h"

namespace zv {

// Skipping one frame leaves out this constructor, so the recorded stack starts where the panic was
// made.
Panic::Panic(const std::string& message) : std::runtime_error(message), stack_(CurrentStack(1)) {}

void RaisePanic(const std::string& message) { throw Panic(message); }

std::string PanicValue(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown panic";
  }
}

std::string PanicStack(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.stack();
  } catch (...) {
    return CurrentStack(1);
  }
}

}  // namespace zv
