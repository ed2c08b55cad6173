/*
 * Runs the sign-in verb from the argument check to the closing summary. RunLogin reads the state
 * directory, dials the service that state names, and hands team::Login a callback that prints each
 * reported step. The first waiting step also copies the code and starts a detached reader that
 * opens the page through openInBrowser. Meanwhile signalWatch sits on its own thread and holds
 * just the flow's cancel function, so an interrupt ends the flow through its context and RunLogin
 * still returns normally with 1.
 */
#include "cli/team/login.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/text/outside_text.h"
#include "base/context.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "config/config.h"
#include "daemon/signal_gate.h"
#include "identity/identity.h"
#include "cli/common/terminal.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/clipboard.h"
#include "platform/open.h"
#include "platform/words.h"
#include "team/client.h"
#include "team/login.h"
#include "team/state.h"
#include "team/words.h"

namespace kesh::cli {
namespace {

// Flushes after each piece, since piped standard output is fully buffered and the code would
// otherwise stay unseen while the flow waits for the person to type it.
void say(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void loginUsage(std::FILE* f) {
  const std::string u = fmt::format(
      "kesh login          sign in with GitHub, so your teammates see a verified name\n"
      "\n"
      "  A code appears; press return and Kesh opens {} for you, or type the\n"
      "  code in by hand. This machine then holds a key for you. The key is stored\n"
      "  0600 and is never shown again. Kesh never sees your password and never\n"
      "  holds a GitHub token of yours.\n"
      "\n"
      "  The service is {} unless KESH_TEAM_SERVICE_URL says otherwise.\n",
      team::kGitHubWebHost, team::kHostedServiceURL);
  std::fwrite(u.data(), 1, u.size(), f);
}

// Copies the code and, on return, opens the page; only with a terminal on
// standard input. The reader outlives the verb when no line comes: it
// touches nothing but its own copy of the address and standard output.
void offerTheBrowser(const std::string& code, const std::string& address) {
  if (!TerminalCanAskFn()(STDIN_FILENO)) return;
  if (platform::CopyToClipboard(code)) say("  copied — the code is on your clipboard\n");
  say(fmt::format("  press return to open {} in your browser, or type the code by hand\n", team::kGitHubWebHost));
  std::thread([address] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // End of input or a read error is no return key, so nothing opens; otherwise the bytes read
    // are not looked at.
    if (n <= 0) return;
    if (Status s = openInBrowser(address); !s) say("  " + s.error().text() + "\n");
  }).detach();
}

// Cancels the flow at the first interrupt or terminate, until stopped.
class signalWatch {
 public:
  // The eventfd counter starts at 0, so it stays unreadable until the destructor writes to it.
  explicit signalWatch(CancelFunc cancel) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    const int sigs = daemon::TakeSignals();
    if (sigs < 0 || stop_ < 0) return;
    thread_ = std::thread([sigs, stop = stop_, cancel = std::move(cancel)] {
      pollfd fds[2] = {{sigs, POLLIN, 0}, {stop, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // The stop is looked at before the signal: when both are ready, the flow has already ended
        // and there is nothing left to cancel.
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          signalfd_siginfo info{};
          (void)!::read(sigs, &info, sizeof info);
          cancel();
          return;
        }
      }
    });
  }
  ~signalWatch() {
    // The write wakes a poll that has no timeout. Joining before the close keeps the thread from
    // polling a descriptor number that is closed or reused. After a signal the thread returns by
    // itself, and the join just collects it.
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  int stop_;
  std::thread thread_;
};

}  // namespace

Status openInBrowser(const std::string& address) {
  // Filled in only to apply LoginState's own openable rule to the address.
  team::LoginState probe;
  probe.verification_uri = address;
  // The address comes from the service: a local file, another scheme or an
  // option to the opener is never handed on.
  if (address.starts_with("-") || !probe.openable()) {
    return Fail(MakeRefusal(fmt::format(
        "{} is not an https address, so it was not opened — type it into your browser if you trust it",
        Quote(address))));
  }
  Status opened = platform::OpenWithDesktop(address);
  if (opened) return opened;
  if (opened.error().code() == Code::kNotFound) {
    return Fail(MakeRefusal(fmt::format("{} has no `{}`, so the browser could not be opened — the URL above still works",
                                        platform::kWords.this_machine, "xdg-open")));
  }
  return Fail(MakeRefusal(
      fmt::format("the browser did not open ({}) — the URL above still works", opened.error().text())));
}

int RunLogin(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-h" || a == "help" || a == "-help" || a == "--help") {
      loginUsage(stdout);
      return 0;
    }
  }
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  if (cfg.StateDir.empty()) {
    Put(stderr, "kesh: this machine has no state directory, so there is nowhere to keep a key\n");
    return 1;
  }
  // Read before the dial because the service address comes from this state.
  Result<team::State> st = team::Load(cfg.StateDir);
  if (!st) {
    Put(stderr, "kesh: " + st.error().text() + "\n");
    return 1;
  }
  Result<team::Client> client = team::Client::Dial(st->ServiceURL(), "");
  if (!client) {
    Put(stderr, "kesh: " + client.error().text() + "\n");
    return 1;
  }
  ContextAndCancel flow = WithCancel(Context::Background());
  const ScopeExit cancel([&] { flow.cancel(); });
  Status ran = Ok();
  {
    // The inner block ends the watch, and joins its thread, before the result is looked at and
    // while flow still exists.
    signalWatch watch(flow.cancel);
    bool code_shown = false;
    team::Login login;
    ran = login.Run(flow.ctx, *client, cfg.StateDir, [&](const team::LoginState& s) {
      if (s.state == team::kLoginWaiting) {
        // Waiting can be reported many times. Without the flag each report would print the code
        // again, overwrite the clipboard and leave one more reader on standard input.
        if (!code_shown) {
          code_shown = true;
          // The code, the page and the sentences are the service's words.
          say(fmt::format("\n  code: {}\n  open: {}\n\n", VisibleControls(s.user_code),
                          VisibleControls(s.verification_uri)));
          offerTheBrowser(s.user_code, s.verification_uri);
        }
        say("  " + VisibleControls(s.sentence) + "\n");
        return;
      }
      say("\n  " + VisibleControls(s.sentence) + "\n");
    });
  }
  if (!ran) return 1;
  // Loaded again because st was read before the sign-in and does not hold the login just saved.
  Result<team::State> after = team::Load(cfg.StateDir);
  if (after && after->SignedIn()) {
    say(fmt::format("\n  {} is now {}'s verified identity (\"{}\").\n", after->login, platform::kWords.this_machine,
                    identity::kVerifiedGithub));
    if (after->Teams().empty()) {
      say("  You are on no team yet: `kesh team create <name>`, or join with an invitation.\n");
    }
  }
  return 0;
}

}  // namespace kesh::cli
