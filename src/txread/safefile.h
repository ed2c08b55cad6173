#pragma once
// Which transcript files may be read. Transcript paths reach the system from
// outside (hook payloads, transcript lines, the registry), so a path is read
// only when, with its links resolved, it is a regular file of bounded size
// inside one of the transcript folders (Claude Code's projects folder,
// Codex's sessions folder). A FIFO or device never blocks a reader, and a
// link out of the folders is refused.
//
// Roots is a plain value; its operations only read the file system and are
// safe for concurrent use.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::txread {

// The largest transcript file read.
inline constexpr int64_t kMaxTranscriptBytes = int64_t{4} << 30;

// A file that passed the checks: its resolved path and status.
struct Checked {
  std::string Resolved;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  Time Mod{};
};

// An open transcript file; closed when destroyed. Move-only.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  // Hands the descriptor over: the caller closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

class Roots {
 public:
  // No folders: every path is refused.
  Roots() = default;
  // The folders' links are resolved now; a folder that does not exist yet
  // is resolved at each check until it does.
  explicit Roots(std::vector<std::string> folders, int64_t max_bytes = kMaxTranscriptBytes);

  const std::vector<std::string>& Folders() const { return folders_; }
  int64_t MaxBytes() const { return max_bytes_; }

  // Resolves the path's links and checks the file. Errors:
  //   "stat <path>: <errno text>" when it cannot be resolved or looked at
  //     (Code::kNotFound when it does not exist);
  //   "read <path>: not inside a transcript folder" (kPermissionDenied);
  //   "read <path>: not a regular file" (kInvalidArgument);
  //   "read <path>: larger than <n> bytes" (kInvalidArgument).
  [[nodiscard]] Result<Checked> Check(const std::string& path) const;
  // Opens a checked file read-only, without blocking and without following
  // a link put in its place since the check; the open file must be the one
  // checked. Errors: "open <path>: <errno text>", or
  // "read <path>: changed while it was opened" (kUnavailable).
  [[nodiscard]] Result<OpenFile> Open(const std::string& path, const Checked& checked) const;
  // Check and then Open.
  [[nodiscard]] Result<OpenFile> Open(const std::string& path) const;
  // The same file in one walk, when that walk can vouch for it: a path
  // lexically inside a folder that has no links is opened beneath that
  // folder (the kernel keeps the walk inside it whatever links it meets),
  // and the file must pass Check's tests; *st is its status. Otherwise an
  // OpenFile without a descriptor: Check (and Open) then give the answer,
  // and the error, the full way.
  OpenFile OpenBeneath(const std::string& path, struct stat* st) const;
  // OpenBeneath's file; where that walk cannot vouch for it, a handle
  // without a descriptor once Check passes (the caller then reads the full
  // way), or Check's error.
  Result<OpenFile> OpenBeneathOrCheck(const std::string& path, struct stat* st) const;

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> resolved_;  // links resolved when made; empty: not then
  int64_t max_bytes_ = kMaxTranscriptBytes;
};

}  // namespace kesh::txread
