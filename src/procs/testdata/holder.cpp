// Test program: reads lines "open <path>" from descriptor 3, opens each path
// for reading (without blocking, so a FIFO opens too), holds it, and answers
// "opened <path>" (or "failed <path>") on standard output. Exits when its
// input closes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  // A test that stops reading ends this helper's answers, not the helper.
  ::signal(SIGPIPE, SIG_IGN);
  std::string line;
  char c;
  while (::read(3, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("open ", 0) == 0) {
      const std::string path = line.substr(5);
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      std::printf("%s %s\n", fd >= 0 ? "opened" : "failed", path.c_str());
      std::fflush(stdout);
    }
    line.clear();
  }
  return 0;
}
