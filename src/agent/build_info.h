// Facts about this build, fixed when the build is configured. Constants.
#pragma once

namespace zv::agent {

// "# Built <UTC time> <compiler>-<version> (static) <commit or unknown>".
extern const char kBuildVersion[];

}  // namespace zv::agent
