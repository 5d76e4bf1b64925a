// Random identifiers for the events the agent sends.
//
// Thread-safe.
#pragma once

#include <string>

namespace zv::api {

// 32 lower-case hexadecimal digits of 16 bytes from the system's
// cryptographic random source (getrandom; OpenSSL's generator should the
// kernel refuse). Never fails.
std::string NewEventUUID();

}  // namespace zv::api
