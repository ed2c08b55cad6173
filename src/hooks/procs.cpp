#include "hooks/procs.h"

#include <unistd.h>

#include "base/strings.h"
#include "platform/procfs.h"

namespace kesh::hooks {

ProcessTable DefaultProcesses() {
  ProcessTable t;
  t.parent = [] { return static_cast<int64_t>(::getppid()); };
  t.row = [](int64_t pid) -> std::optional<ProcRow> {
    auto st = platform::ReadProcStat(pid);
    if (!st) return std::nullopt;
    return ProcRow{st->ppid, st->comm};
  };
  t.args = platform::ProcCmdline;
  t.exe = platform::ProcExe;
  return t;
}

ProcessTable& Processes() {
  static ProcessTable t = DefaultProcesses();
  return t;
}

bool IsRuntimeProc(std::string_view comm) {
  size_t slash = comm.rfind('/');
  std::string_view base = slash == std::string_view::npos ? comm : comm.substr(slash + 1);
  return base.find("claude") != std::string_view::npos ||
         base.find("codex") != std::string_view::npos ||
         base.find("node") != std::string_view::npos;
}

std::string RuntimeExeOf(int64_t pid, std::string_view comm) {
  std::string_view trimmed = TrimSpace(comm);
  if (trimmed.starts_with('/')) return std::string(trimmed);
  // argv[0] as the process gave it: a path holding blanks stays whole.
  auto args = Processes().args(pid);
  if (!args.empty() && args[0].starts_with('/')) return args[0];
  const ProcessTable& t = Processes();
  std::string exe = t.exe ? t.exe(pid) : std::string();
  if (!exe.starts_with('/')) return "";
  const size_t slash = exe.rfind('/');
  // A node install runs its launcher script under the interpreter; the
  // script is what a later headless run must start.
  if (std::string_view(exe).substr(slash + 1).starts_with("node") && args.size() > 1 &&
      args[1].starts_with('/'))
    return args[1];
  return exe;
}

std::string ProcCommand(int64_t pid) {
  std::string out;
  for (const auto& a : Processes().args(pid)) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return std::string(TrimSpace(out));
}

RuntimeProcess RuntimeProc() {
  const ProcessTable& t = Processes();
  int64_t cur = t.parent();
  for (int i = 0; i < kRuntimeWalk && cur > 1; ++i) {
    auto row = t.row(cur);
    if (!row) return {};
    if (IsRuntimeProc(row->comm)) return {cur, RuntimeExeOf(cur, row->comm)};
    if (row->ppid <= 1 || row->ppid == cur) return {};
    cur = row->ppid;
  }
  return {};
}

const std::vector<std::string>& RuntimeEnvAllow() {
  static const std::vector<std::string> kAll = {"CLAUDE_SECURESTORAGE_CONFIG_DIR",
                                                "CLAUDE_CONFIG_DIR", "CODEX_HOME"};
  return kAll;
}

const std::vector<std::string>& RuntimeEnvFor(std::string_view runtime) {
  static const std::vector<std::string> kClaude = {"CLAUDE_SECURESTORAGE_CONFIG_DIR",
                                                   "CLAUDE_CONFIG_DIR"};
  static const std::vector<std::string> kCodex = {"CODEX_HOME"};
  if (runtime == "claude") return kClaude;
  if (runtime == "codex") return kCodex;
  return RuntimeEnvAllow();
}

std::map<std::string, std::string> RuntimeEnv(const platform::EnvLookup& env) {
  std::map<std::string, std::string> out;
  for (const auto& name : RuntimeEnvAllow()) {
    auto v = env(name);
    if (!v) continue;
    std::string_view trimmed = TrimSpace(*v);
    if (!trimmed.empty()) out[name] = std::string(trimmed);
  }
  return out;
}

}  // namespace kesh::hooks
