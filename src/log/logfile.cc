#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace zv::log::logfile {
namespace {

// Further rotations of one minute get ".1", ".2", ...; a name that is
// already taken (clock set back, a second writer) is skipped rather than
// overwritten, within this many tries.
constexpr int kMaxNameTries = 1000;

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error("fs.PathError", fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string UtcStamp(TimePoint now) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

logFileWriter::logFileWriter(std::string path, const Options& opts, Clock& clock)
    : fileName_(std::move(path)), opts_(opts), clock_(clock) {}

logFileWriter::~logFileWriter() {
  std::lock_guard<std::mutex> lk(mu_);
  closeFile();
}

Result<std::unique_ptr<logFileWriter>> logFileWriter::New(const std::string& path,
                                                          const Options& opts, Clock& clock) {
  if (path.empty()) return MakeError("log file: empty path");
  std::unique_ptr<logFileWriter> w(new logFileWriter(path, opts, clock));
  {
    std::lock_guard<std::mutex> lk(w->mu_);
    ZV_RETURN_IF_ERROR(w->checkFile(0));
  }
  return w;
}

Result<size_t> logFileWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  ZV_RETURN_IF_ERROR(checkFile(data.size()));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", fileName_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Status logFileWriter::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return Status::Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", fileName_, errno);
  return Status::Ok();
}

void logFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status logFileWriter::checkFile(size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved or removed from outside: continue in a fresh file at the path.
      closeFile();
    } else if (opts_.MaxSize > 0 && st.st_size > 0 &&
               static_cast<uint64_t>(st.st_size) + n > static_cast<uint64_t>(opts_.MaxSize)) {
      // An empty file is never rotated: a line longer than MaxSize would
      // otherwise leave an empty backup behind and push a real one out.
      closeFile();
      rotate(clock_.Now());
    }
  }
  if (fd_ < 0) {
    const int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return PathError("open", fileName_, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PathError("stat", fileName_, err);
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
    if (opts_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  }
  return Status::Ok();
}

void logFileWriter::rotate(TimePoint now) {
  // Errors here are ignored on purpose: the next write opens the path again
  // and logging goes on, in the worst case in the same file.
  std::optional<std::vector<backupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = backups(fileName_);
    // Room for the backup about to be made: keep the newest MaxBackups - 1.
    for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < listed->size(); ++i) {
      ::unlink((*listed)[i].path.c_str());
    }
  }
  const std::string ts = UtcStamp(now);
  if (!lastBackup_) {
    if (!listed) listed = backups(fileName_);
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
    lastBackup_->path.clear();
  }
  if (lastBackup_->ts == ts) {
    lastBackup_->index++;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  std::string name = backupName(fileName_, *lastBackup_);
  for (int tries = 0; Exists(name) && tries < kMaxNameTries; ++tries) {
    lastBackup_->index++;
    name = backupName(fileName_, *lastBackup_);
  }
  if (Exists(name)) return;  // never overwrite a backup
  ::rename(fileName_.c_str(), name.c_str());
}

std::vector<backupInfo> logFileWriter::backups(const std::string& path) {
  // The directory is read and names are compared literally, so characters
  // of the path that a shell pattern would treat specially ("*", "?", "[")
  // can never select, and so delete, another file.
  static const RE2* const kSuffix = new RE2(R"(\d{8}\.\d{4}(?:\.\d+)?)");
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";

  std::vector<backupInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view suffix = name.substr(prefix.size());
    if (!RE2::FullMatch(re2::StringPiece(suffix.data(), suffix.size()), *kSuffix)) continue;
    backupInfo b;
    b.ts = std::string(suffix.substr(0, 13));  // YYYYMMDD.hhmm
    if (suffix.size() > 13) {
      const std::string_view idx = suffix.substr(14);
      auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      if (ec != std::errc() || end != idx.data() + idx.size()) continue;
    }
    b.path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
             std::string(name);
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string logFileWriter::backupName(const std::string& path, const backupInfo& b) {
  if (b.index >= 1) return fmt::format("{}.{}.{}", path, b.ts, b.index);
  return fmt::format("{}.{}", path, b.ts);
}

}  // namespace zv::log::logfile
