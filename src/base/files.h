#pragma once
// Small file reads shared by every component, their errors "<op> <path>:
// <errno text>" ("open /x: no such file or directory"). Safe for concurrent use.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh {

// An errno's text: strerror's, with a lower-case first letter
// ("no such file or directory", "permission denied").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>" with a code from errno: ENOENT kNotFound,
// EEXIST kAlreadyExists, EACCES/EPERM kPermissionDenied, others kIoError.
Error PathError(std::string_view op, std::string_view path, int err);

// The whole file, read only when path names a regular file (after following
// links) of at most max_bytes: a FIFO or device never blocks the read.
// Errors: the open's PathError; "read <path>: not a regular file"
// (kInvalidArgument); "read <path>: larger than <max> bytes"
// (kInvalidArgument). Also catches a file that grows past max while read.
Result<std::string> ReadFileBounded(const std::string& path, size_t max_bytes);
// The same, with room kept behind the text for spare more bytes while the
// file keeps the size it had when opened, so a parser's padding can be
// added without copying a large file.
Result<std::string> ReadFileBoundedWithSpare(const std::string& path, size_t max_bytes,
                                             size_t spare);
// The same, refusing a symbolic link at the last element (O_NOFOLLOW), for
// lock and state files.
Result<std::string> ReadFileBoundedNoFollow(const std::string& path, size_t max_bytes);

// ReadFileBoundedNoFollow for files that hold keys, tokens or credentials:
// refused (kPermissionDenied) unless the file is owned by uid and has no
// group or other permission bit: "read <path>: owned by uid <n>, not <uid>",
// "read <path>: mode 0644 lets other users in".
Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes, uid_t uid);

// Writes all of bytes to fd, going on after short writes and EINTR. Returns
// 0, or the errno of the write that failed (EIO for one that wrote nothing).
[[nodiscard]] int WriteAll(int fd, std::string_view bytes);
// WriteAll for a socket: a peer that has gone gives EPIPE instead of
// raising SIGPIPE, which would end the process.
[[nodiscard]] int SendAll(int fd, std::string_view bytes);

// Creates dir and each missing parent with mode (less the
// umask); Ok when dir already is a folder. Errors: "mkdir <part>: <errno
// text>" for the first element that could not be made, ENOTDIR's text when
// an element exists but is not a folder.
[[nodiscard]] Status MkdirAll(const std::string& dir, mode_t mode);

// MkdirAll with 0700, then dir itself made 0700 when it lets any group or
// other user in (a folder made by an older build or by hand): the daemon's
// state folder holds the owner's words. dir is not followed when it is a
// symbolic link. Errors: MkdirAll's, "chmod <dir>: <errno text>", and
// "chmod <dir>: owned by uid <n>, not <uid>" for another user's folder.
[[nodiscard]] Status MkdirPrivate(const std::string& dir);

}  // namespace kesh
