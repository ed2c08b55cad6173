#pragma once
// The setting of the install's end-to-end tests, as an owner's machine has
// it: a temp HOME outside the temporary folders (so its repositories count
// as the owner's), the state folder at its default place in it, the built
// kesh installed in ~/.local/bin, the owner's own runtime files, a real
// repository declaring an agent with a charter, and fake `claude`, `codex`
// and `systemctl` first on PATH.
//
// Each fake appends its argv to <fakes>/<name>.log (one line per call,
// words joined by blanks) and keeps a small state in <fakes>/state. The
// fake runtimes register and list the tool server and the rulebook plugin;
// the fake systemctl acts as a running user manager: `enable --now` and
// `start` run the unit's ExecStart program with `daemon`, read back from
// the unit file as systemd reads it, in the background with the unit's
// environment and output file; `stop` ends it; `is-active` tells. The
// setting stops that daemon when it ends. A test changes a fake's answers
// with More(name, shell text), sourced before the default answers (it may
// answer and `exit`).
//
// For one test thread; nothing here is shared between tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli::e2e {

// The owner's files before any install.
inline constexpr std::string_view kOwnerSettings =
    "{\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  \"env\": {\"A\": \"1\"},\n"
    "  \"hooks\": {\n    \"PreToolUse\": [{\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", "
    "\"command\": \"other-tool check\"}]}]\n  }\n}\n";
inline constexpr std::string_view kOwnerCodexHooks =
    "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
    "\"other-tool stop\"}]}]\n  }\n}\n";
inline constexpr std::string_view kOwnerClaudeMd = "# my own notes\n";
inline constexpr std::string_view kOwnerCharter = "# reviewer\n\nReviews every change.\n";
inline constexpr std::string_view kOwnerDeclarations = "[[agent]]\nname = \"reviewer\"\n";
// The version the small rulebook folder carries.
inline constexpr std::string_view kSettingRulebookVersion = "0.0.1";

// A folder made under /var/tmp (never under TMPDIR or /tmp, where the
// system leaves repositories out), removed with everything in it.
class OwnersDir {
 public:
  OwnersDir() : dir_("/var/tmp") {}
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

namespace internal {

inline void WriteExecutable(const std::string& path, const std::string& text) {
  testing::WriteFile(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The head every fake shares: a PATH of its own (a runtime's runner may
// scrub the environment), its log line, the test's additions.
inline std::string FakeHead(const std::string& fakes, std::string_view name) {
  return "#!/bin/sh\nPATH=/usr/bin:/bin:$PATH\nF='" + fakes + "'\nS=\"$F/state\"\n"
         "printf '%s\\n' \"$*\" >> \"$F/" + std::string(name) + ".log\"\n"
         "[ -f \"$F/" + std::string(name) + ".more\" ] && . \"$F/" + std::string(name) + ".more\"\n";
}

// The version in a marketplace folder's plugin.json.
inline constexpr std::string_view kPluginVersion =
    "plugin_version() { sed -n 's/.*\"version\"[^\"]*\"\\([^\"]*\\)\".*/\\1/p' "
    "\"$1/kesh-protocol/.claude-plugin/plugin.json\" | head -n 1; }\n";

inline std::string FakeClaude(const std::string& fakes) {
  return FakeHead(fakes, "claude") + std::string(kPluginVersion) + R"SH(case "$1 $2" in
"mcp list")
  if [ -f "$S/claude-mcp" ]; then echo "kesh: $(cat "$S/claude-mcp") mcp - ✓ Connected"
  else echo "No MCP servers configured."; fi ;;
"mcp get")
  [ -f "$S/claude-mcp" ] || { echo "No MCP server found with name: $3" >&2; exit 1; }
  printf 'kesh:\n  Scope: User config (available in all your projects)\n  Type: stdio\n  Command: %s\n  Args: mcp\n' "$(cat "$S/claude-mcp")" ;;
"mcp add")
  while [ "$1" != "--" ]; do shift; done
  printf '%s' "$2" > "$S/claude-mcp" ;;
"mcp remove") rm -f "$S/claude-mcp" ;;
"plugin list")
  if [ -f "$S/claude-plugin" ]; then
    printf '[{"id":"kesh-protocol@kesh","version":"%s","scope":"user","enabled":true}]\n' "$(cat "$S/claude-plugin")"
  else echo '[]'; fi ;;
"plugin marketplace")
  case "$3" in
  add) printf '%s' "$4" > "$S/claude-market" ;;
  remove) rm -f "$S/claude-market" ;;
  list) if [ -f "$S/claude-market" ]; then echo '[{"name":"kesh"}]'; else echo '[]'; fi ;;
  esac ;;
"plugin install"|"plugin update")
  [ -f "$S/claude-market" ] || { echo '{"outcome":"error","message":"no marketplace named kesh"}'; exit 1; }
  plugin_version "$(cat "$S/claude-market")" > "$S/claude-plugin"
  echo '{"outcome":"ok"}' ;;
"plugin uninstall") rm -f "$S/claude-plugin" ;;
*) echo "fake claude: no answer for: $*" >&2; exit 2 ;;
esac
exit 0
)SH";
}

inline std::string FakeCodex(const std::string& fakes) {
  return FakeHead(fakes, "codex") + std::string(kPluginVersion) + R"SH(case "$1 $2" in
"mcp list")
  if [ -f "$S/codex-mcp" ]; then
    printf '[{"name":"kesh","enabled":true,"transport":{"type":"stdio","command":"%s","args":["mcp"]}}]\n' "$(cat "$S/codex-mcp")"
  else echo '[]'; fi ;;
"mcp add")
  while [ "$1" != "--" ]; do shift; done
  printf '%s' "$2" > "$S/codex-mcp" ;;
"mcp remove") rm -f "$S/codex-mcp" ;;
"plugin list")
  if [ -f "$S/codex-plugin" ]; then
    printf '{"installed":[{"pluginId":"kesh-protocol@kesh","marketplaceName":"kesh","version":"%s","installed":true,"enabled":true,"marketplaceSource":{"source":"%s"}}]}\n' "$(cat "$S/codex-plugin")" "$(cat "$S/codex-market")"
  else echo '{"installed":[]}'; fi ;;
"plugin marketplace")
  case "$3" in
  add) printf '%s' "$4" > "$S/codex-market" ;;
  remove) rm -f "$S/codex-market" ;;
  esac ;;
"plugin add")
  [ -f "$S/codex-market" ] || { echo "no marketplace named kesh" >&2; exit 1; }
  plugin_version "$(cat "$S/codex-market")" > "$S/codex-plugin" ;;
"plugin remove") rm -f "$S/codex-plugin" ;;
*) echo "fake codex: no answer for: $*" >&2; exit 2 ;;
esac
exit 0
)SH";
}

// The unit's directives are read as systemd reads them: ExecStart's first
// word unquoted ("\\" and "\"" unescaped, "$$" and "%%" folded), the
// Environment= assignment unquoted, output appended to the named file.
inline std::string FakeSystemctl(const std::string& fakes) {
  return FakeHead(fakes, "systemctl") + R"SH([ "$1" = "--user" ] && shift
cmd="$1"
for last; do :; done
unit_file="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$last"
running() {
  [ -f "$S/daemon.pid" ] || return 1
  pid=$(cat "$S/daemon.pid")
  kill -0 "$pid" 2>/dev/null || return 1
  ! grep -q '^[0-9]* (.*) Z' "/proc/$pid/stat" 2>/dev/null
}
unquote() { sed -e 's/^"//' -e 's/"$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g' -e 's/%%/%/g'; }
start() {
  running && return 0
  [ -f "$unit_file" ] || { echo "Unit $last not found." >&2; exit 5; }
  exec_line=$(sed -n 's/^ExecStart=//p' "$unit_file" | head -n 1)
  case "$exec_line" in
  \"*) prog=$(printf '%s' "$exec_line" | sed -e 's/^\("\([^"\\]\|\\.\)*"\).*/\1/' | unquote | sed 's/\$\$/$/g')
       rest=$(printf '%s' "$exec_line" | sed -e 's/^"\([^"\\]\|\\.\)*" *//') ;;
  *) prog=${exec_line%% *}; rest=${exec_line#* } ;;
  esac
  unit_env=$(sed -n 's/^Environment=//p' "$unit_file" | head -n 1 | unquote)
  out=$(sed -n 's/^StandardOutput=append://p' "$unit_file" | head -n 1)
  [ -n "$out" ] || out=/dev/null
  mkdir -p "$(dirname "$out")"
  env -i HOME="$HOME" KESH_TEST_PROGRAM=1 ${KESH_STATE_DIR:+KESH_STATE_DIR="$KESH_STATE_DIR"} \
      "$unit_env" setsid "$prog" $rest < /dev/null >> "$out" 2>&1 &
  pid=$!
  echo $pid > "$S/daemon.pid"
  # The caller may end this process group once systemctl returns: the
  # program must have its own session by then, as a unit's has.
  n=0
  while [ $n -lt 200 ]; do
    [ "$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f4)" = "$pid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05; n=$((n+1))
  done
}
case "$cmd" in
show-environment) echo "HOME=$HOME" ;;
is-active) if running; then echo active; else echo inactive; exit 3; fi ;;
enable) [ "$2" = "--now" ] && start ;;
start|restart) start ;;
stop|disable)
  if [ -f "$S/daemon.pid" ]; then
    pid=$(cat "$S/daemon.pid"); kill -TERM "$pid" 2>/dev/null
    n=0; while running && [ $n -lt 150 ]; do sleep 0.1; n=$((n+1)); done
    rm -f "$S/daemon.pid"
  fi ;;
esac
exit 0
)SH";
}

inline bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace internal

class InstallSetting {
 public:
  // The running daemon is waited for this long at most.
  static constexpr Duration kDaemonWithin = 20 * kSecond;
  static constexpr std::string_view kServingLine = "kesh daemon serving";

  InstallSetting() {
    namespace fs = std::filesystem;
    fakes_ = fakes_dir_.path();
    fs::create_directories(fakes_ + "/state");
    fs::create_directories(state());
    fs::create_directories(home() + "/.local/bin");
    fs::copy_file(KESH_BINARY, kesh());
    fs::permissions(kesh(), fs::perms::owner_all);
    internal::WriteExecutable(fakes_ + "/claude", internal::FakeClaude(fakes_));
    internal::WriteExecutable(fakes_ + "/codex", internal::FakeCodex(fakes_));
    internal::WriteExecutable(fakes_ + "/systemctl", internal::FakeSystemctl(fakes_));
    WriteRulebook(kSettingRulebookVersion);
    testing::WriteFile(settings(), std::string(kOwnerSettings));
    testing::WriteFile(codexHooks(), std::string(kOwnerCodexHooks));
    testing::WriteFile(claudeMd(), std::string(kOwnerClaudeMd));
    fs::create_directories(repo());
    testing::InitRepo(repo());
    testing::WriteFile(charter(), std::string(kOwnerCharter));
    testing::WriteFile(declarations(), std::string(kOwnerDeclarations));
  }
  ~InstallSetting() { StopDaemon(); }
  InstallSetting(const InstallSetting&) = delete;
  InstallSetting& operator=(const InstallSetting&) = delete;

  std::string home() const { return home_.path(); }
  std::string state() const { return home() + "/.local/state/kesh"; }
  std::string socket() const { return state() + "/kesh.sock"; }
  std::string kesh() const { return home() + "/.local/bin/kesh"; }
  std::string marketplace() const { return home() + "/.local/share/kesh/kesh-marketplace"; }
  std::string settings() const { return home() + "/.claude/settings.json"; }
  std::string codexHooks() const { return home() + "/.codex/hooks.json"; }
  std::string claudeMd() const { return home() + "/.claude/CLAUDE.md"; }
  std::string repo() const { return home() + "/code/app"; }
  std::string charter() const { return repo() + "/.claude/agents/reviewer.md"; }
  std::string declarations() const { return repo() + "/.kesh/agent.toml"; }
  std::string unit() const { return home() + "/.config/systemd/user/ai.kesh.daemon.service"; }
  std::string daemonLog() const { return state() + "/log/daemon.log"; }
  std::string fakes() const { return fakes_; }
  std::string fake(std::string_view name) const { return fakes_ + "/" + std::string(name); }

  // Everything one fake ("claude", "codex", "systemctl") was called with so
  // far, one line per call.
  std::string Calls(std::string_view name) const {
    const std::string log = fakes_ + "/" + std::string(name) + ".log";
    return std::filesystem::exists(log) ? testing::ReadFile(log) : "";
  }
  void ClearCalls() const {
    for (const char* name : {"claude", "codex", "systemctl"})
      std::filesystem::remove(fakes_ + "/" + name + ".log");
  }
  // Shell text the fake sources before its own answers.
  void More(std::string_view name, const std::string& shell) const {
    testing::WriteFile(fakes_ + "/" + std::string(name) + ".more", shell);
  }

  // A small rulebook folder beside the installed copy, of that version.
  void WriteRulebook(std::string_view version) const {
    testing::WriteFile(marketplace() + "/.claude-plugin/marketplace.json",
                       "{\"name\": \"kesh\", \"plugins\": [{\"name\": \"kesh-protocol\", "
                       "\"source\": \"./kesh-protocol\"}]}\n");
    testing::WriteFile(marketplace() + "/kesh-protocol/.claude-plugin/plugin.json",
                       "{\"name\": \"kesh-protocol\", \"version\": \"" + std::string(version) +
                           "\"}\n");
  }

  // The environment the owner's shell gives kesh: the fakes first on PATH,
  // the runtimes named and allowed to run. An extra entry replaces a base
  // one of the same name.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home(),
                                    "KESH_STATE_DIR=" + state(),
                                    "PATH=" + fakes_ + ":/usr/bin:/bin",
                                    "KESH_TEST_PROGRAM=1",
                                    "KESH_LIVE_RUNTIMES=1",
                                    "KESH_CLAUDE=" + fake("claude"),
                                    "KESH_CODEX=" + fake("codex")};
    std::erase_if(env, [&](const std::string& base) {
      const std::string name = base.substr(0, base.find('=') + 1);
      for (const std::string& e : extra)
        if (e.starts_with(name)) return true;
      return false;
    });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The installed copy with these arguments.
  testing::ProgramResult Kesh(std::vector<std::string> args, std::vector<std::string> extra = {},
                              const std::string& input = "") const {
    args.insert(args.begin(), kesh());
    return testing::RunProgram(args, Env(std::move(extra)), input);
  }
  // `kesh integrate install` with these arguments, standard input not a
  // terminal.
  testing::ProgramResult Install(std::vector<std::string> args,
                                 std::vector<std::string> extra = {},
                                 const std::string& input = "") const {
    args.insert(args.begin(), {"integrate", "install"});
    return Kesh(std::move(args), std::move(extra), input);
  }

  // The daemon the fake systemctl started, while it runs.
  std::optional<pid_t> DaemonPid() const {
    std::ifstream in(fakes_ + "/state/daemon.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || !internal::Alive(static_cast<pid_t>(pid))) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  // Whether that daemon said it serves (in the unit's output file) within
  // the wait.
  bool WaitDaemonServing(Duration within = kDaemonWithin) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (testing::ReadFile(daemonLog()).find(kServingLine) != std::string::npos) return true;
      if (!DaemonPid()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends that daemon: SIGTERM, then SIGKILL after 15 s.
  void StopDaemon() const {
    std::optional<pid_t> pid = DaemonPid();
    if (!pid) return;
    ::kill(*pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (internal::Alive(*pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (internal::Alive(*pid)) {
      ADD_FAILURE() << "the daemon " << *pid << " outlived SIGTERM";
      ::kill(*pid, SIGKILL);
    }
    std::filesystem::remove(fakes_ + "/state/daemon.pid");
  }

 private:
  OwnersDir home_;
  testing::TempDir fakes_dir_;  // outside HOME, so the owner's tree holds none of it
  std::string fakes_;
};

}  // namespace kesh::cli::e2e
