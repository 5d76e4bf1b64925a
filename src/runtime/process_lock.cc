#include "runtime/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "log/log.h"

namespace zv::runtime {

Status LockFile_NoBlock(int fd) {
  // flock on a descriptor in non-blocking mode behaves the same, but an
  // inherited O_NONBLOCK is cleared so the descriptor is as expected.
  if (int flags = fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
    (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Status::Ok();
  if (errno == EWOULDBLOCK) return Error(std::string(kLockHeldType), std::strerror(errno));
  return Error("syscall.Errno", std::strerror(errno));
}

Status LockProcess(const std::string& directory, const std::string& name) {
  // Each missing directory is made with mode 0755 (less the umask).
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(directory)) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return Errorf("error creating locking directory ({}): {}", directory, std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(directory)) {
    return Errorf("error creating locking directory ({}): {}", directory, std::strerror(ENOTDIR));
  }
  const std::string path = (std::filesystem::path(directory) / name).string();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error("os.PathError", fmt::format("open {}: {}", path, std::strerror(errno)));
  // The descriptor is never closed: the lock lasts until the process ends.
  return LockFile_NoBlock(fd);
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__ZV_SUPERVISOR");
  const bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged,
                 [child] { log::Debugf("IsSupervisorChild {}", child ? "true" : "false"); });
  return child;
}

}  // namespace zv::runtime
