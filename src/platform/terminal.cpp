#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace kesh::platform {

namespace {

// What a signal handler needs to put the terminal back: plain data, read
// only from the handler while a raw mode is held.
struct Saved {
  int fd = -1;
  termios mode{};
  struct sigaction old[4];
};
Saved g_saved;
constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreAndDie(int sig) {
  ::tcsetattr(g_saved.fd, TCSAFLUSH, &g_saved.mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Result<std::unique_ptr<RawMode>> EnterRawMode(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return Fail(PathError("tcgetattr", "terminal", errno));
  termios raw = mode;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved.fd = fd;
  g_saved.mode = mode;
  struct sigaction sa {};
  sa.sa_handler = RestoreAndDie;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &g_saved.old[i]);
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    const int err = errno;
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_saved.old[i], nullptr);
    return Fail(PathError("tcsetattr", "terminal", err));
  }
  return std::unique_ptr<RawMode>(new RawMode(fd));
}

RawMode::~RawMode() { Restore(); }

void RawMode::Restore() {
  if (restored_) return;
  restored_ = true;
  ::tcsetattr(fd_, TCSAFLUSH, &g_saved.mode);
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_saved.old[i], nullptr);
}

int TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void FlushTypeAhead(int fd) { ::tcflush(fd, TCIFLUSH); }

void DiscardTypeAhead(int fd, std::string* buffered) {
  if (::isatty(fd) != 1) return;
  if (buffered != nullptr) buffered->clear();
  FlushTypeAhead(fd);
}

}  // namespace kesh::platform
