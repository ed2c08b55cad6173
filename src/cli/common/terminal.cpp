/*
 * Decides from a descriptor's file status whether it is a terminal, and shortens paths below the
 * home folder.
 */
#include "cli/common/terminal.h"

#include <sys/stat.h>

#include "platform/dirs.h"

namespace kesh::cli {

bool IsTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null {};
  // /dev/null is a character device too, so only its device and inode numbers tell it apart; if it
  // cannot be examined, the descriptor counts as a terminal.
  if (::stat("/dev/null", &null) != 0) return true;
  return !(st.st_dev == null.st_dev && st.st_ino == null.st_ino);
}

bool TerminalCanAsk(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && IsTerminal(fd);
}

std::function<bool(int fd)>& TerminalCanAskFn() {
  static std::function<bool(int)> fn = TerminalCanAsk;
  return fn;
}

std::string ShortRef(std::string_view ref, std::string_view home) {
  // The home folder itself is left as it is: "~" alone says too little.
  std::string_view h = home;
  while (h.size() > 1 && h.ends_with('/')) h.remove_suffix(1);
  // Compared without trailing slashes: with home "/home/al/", the ref "/home/al" is returned
  // whole.
  if (!h.empty() && ref == h) return std::string(ref);
  return platform::ShortHome(ref, home);
}
std::string ShortRef(std::string_view ref) { return ShortRef(ref, platform::HomeDir()); }

}  // namespace kesh::cli
