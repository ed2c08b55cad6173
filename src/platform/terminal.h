#pragma once
// The terminal operations the interactive lists need: raw mode held by an
// RAII handle that restores the earlier mode on every way out (also when
// the process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT while it is
// held), the column count, and the flush of typed-ahead input. One raw
// mode at a time per process; not safe for concurrent use.

#include <memory>
#include <string>

#include "base/error.h"

namespace kesh::platform {

class RawMode {
 public:
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Puts the earlier mode back; later calls do nothing.
  void Restore();

 private:
  friend Result<std::unique_ptr<RawMode>> EnterRawMode(int fd);
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_;
  bool restored_ = false;
};

// No echo, no line editing, no signal keys (Ctrl-C arrives as byte 3), no
// output processing. Errors: the terminal's (not a terminal, refused).
[[nodiscard]] Result<std::unique_ptr<RawMode>> EnterRawMode(int fd);
// The terminal's column count; 0 when it cannot be read.
int TerminalColumns(int fd);
// Drops input typed but not yet read.
void FlushTypeAhead(int fd);
// What a prompt calls after printing its question and before reading the
// answer, so keys typed while the program was busy cannot answer a question
// not yet seen: on a terminal only, the prompt reader's buffered bytes
// (when buffered is not null) and the terminal's pending input are
// dropped. On a pipe or a file nothing is: those bytes are the answers.
void DiscardTypeAhead(int fd, std::string* buffered);

}  // namespace kesh::platform
