#include "cli/install/yes_no.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "cli/common/termout.h"
#include "platform/terminal.h"

namespace kesh::cli {

bool YesNoReader::Ask(std::FILE* out, std::string_view prompt) {
  // Dropped before the question shows, not after: an answer typed the
  // moment it appears must not be thrown away with the keys typed ahead.
  platform::DiscardTypeAhead(fd_, &buf_);
  Put(out, prompt);
  std::string line;
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buf_.empty()) {
        // Nothing was typed: close the prompt's line before going on.
        Put(out, "\n");
        return false;
      }
      line = std::exchange(buf_, "");
      break;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  const std::string a = ToLower(TrimSpace(line));
  return a == "y" || a == "yes";
}

}  // namespace kesh::cli
