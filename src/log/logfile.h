// logFileWriter: the log file behind the logger. It appends to one path,
// reopens the path when the file was moved or deleted from outside (an
// outside log rotation), and rotates by size itself: the live file is
// renamed to "<path>.YYYYMMDD.hhmm" (UTC, ".N" added for further rotations
// in the same minute) and the oldest backups beyond MaxBackups are removed.
// With CaptureStderr/CaptureStdout the open file also becomes descriptor 2
// or 1, so crash output of the runtime lands in the log.
//
// Thread-safe: Write and Close serialise on an internal mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace zv::log::logfile {

struct Options {
  int64_t MaxSize = 0;  // bytes; 0 or less disables rotation
  int MaxBackups = 0;   // 0 or less keeps every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One backup's name parts: the time stamp "YYYYMMDD.hhmm" and the index
// within that minute (0 for the first backup, which has no ".N").
struct backupInfo {
  std::string ts;
  int index = 0;
  std::string path;  // the file as listed; empty for a backup not yet made
};

class logFileWriter {
 public:
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;
  ~logFileWriter();

  // Opens (creating with mode 0640) `path` for appending. `clock` names the
  // backups and must outlive the writer.
  static Result<std::unique_ptr<logFileWriter>> New(const std::string& path, const Options& opts,
                                                    Clock& clock = Clock::Real());

  // Appends `data`, reopening or rotating first as needed. Returns the
  // number of bytes written, or the open/write error.
  Result<size_t> Write(std::string_view data);
  // Closes the file; a later Write opens the path again.
  Status Close();

  const std::string& fileName() const { return fileName_; }

  // The backups of `path`, newest first: names "<path>.YYYYMMDD.hhmm" with an
  // optional ".N"; any other name is ignored.
  static std::vector<backupInfo> backups(const std::string& path);
  // "<path>.<ts>" with ".N" when index >= 1.
  static std::string backupName(const std::string& path, const backupInfo& b);

 private:
  logFileWriter(std::string path, const Options& opts, Clock& clock);

  Status checkFile(size_t n);  // requires mu_
  void rotate(TimePoint now);  // requires mu_
  void closeFile();            // requires mu_

  const std::string fileName_;
  const Options opts_;
  Clock& clock_;

  std::mutex mu_;
  int fd_ = -1;                           // guarded by mu_; -1 when closed
  dev_t dev_ = 0;                         // guarded by mu_
  ino_t ino_ = 0;                         // guarded by mu_
  std::optional<backupInfo> lastBackup_;  // guarded by mu_
};

// Same as logFileWriter::New.
inline Result<std::unique_ptr<logFileWriter>> New(const std::string& path, const Options& opts,
                                                  Clock& clock = Clock::Real()) {
  return logFileWriter::New(path, opts, clock);
}

}  // namespace zv::log::logfile
