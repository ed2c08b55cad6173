#include "gitenv/gitenv.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/strings.h"

extern char** environ;

namespace kesh::gitenv {

std::vector<std::string> Scrub(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string_view name = entry;
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    bool drop = name.size() >= 4 && name.substr(0, 4) == "GIT_";
    for (const char* keep : kKeptGitVars)
      if (name == keep) drop = false;
    if (!drop) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> Env() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Scrub(entries);
}

namespace {

// Commands that read refs, history, objects or configuration and never a
// working-tree file through a filter.
constexpr std::string_view kNoFilterCommands[] = {
    "branch",      "cat-file",  "check-ref-format", "config",   "count-objects", "fetch",
    "for-each-ref", "init",     "log",              "ls-remote", "ls-tree",      "merge-base",
    "name-rev",    "push",      "reflog",           "remote",   "rev-list",      "rev-parse",
    "shortlog",    "show",      "show-ref",         "symbolic-ref", "tag",       "update-ref",
    "var",         "version",   "whatchanged",
};

// The guard's settings that a kNetwork call keeps from the checkout.
bool NetworkSetting(std::string_view setting) {
  return setting.starts_with("core.askPass=") || setting.starts_with("credential.helper=") ||
         setting.starts_with("core.sshCommand=") || setting.starts_with("protocol.allow=");
}

// The index in args of the command word: past global options ("-c x",
// "-C dir", "--flag").
size_t CommandAt(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    const bool takes_value = args[i] == "-c" || args[i] == "-C";
    i += takes_value ? 2 : 1;
  }
  return i;
}

bool ReadsNoFilter(const std::vector<std::string>& args, size_t at) {
  if (at >= args.size()) return true;
  const std::string& cmd = args[at];
  if (cmd == "ls-files") {
    // Only a look for modified files hashes them.
    return std::none_of(args.begin() + static_cast<std::ptrdiff_t>(at), args.end(),
                        [](const std::string& a) { return a == "-m" || a == "--modified"; });
  }
  if (cmd == "worktree") {
    // Adding checks files out (smudge); removing without --force reads them.
    const std::string sub = at + 1 < args.size() ? args[at + 1] : "";
    return sub == "list" || sub == "prune" || sub == "lock" || sub == "unlock";
  }
  for (std::string_view c : kNoFilterCommands)
    if (cmd == c) return true;
  return false;
}

// The filter driver names of the checkout's configuration; nullopt when
// they cannot be read.
std::optional<std::vector<std::string>> FilterDrivers(const std::string& folder, const std::string& program,
                                                      const std::string& dir) {
  Command cmd;
  cmd.argv.push_back(program);
  for (const char* a : kGuardArgs) cmd.argv.emplace_back(a);
  if (!folder.empty()) {
    cmd.argv.emplace_back("-C");
    cmd.argv.push_back(folder);
  }
  for (const char* a : {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}) cmd.argv.emplace_back(a);
  cmd.env = CheckoutEnv();
  cmd.dir = dir;
  cmd.out_bound = 1 << 20;
  Result<Output> got = RunLocal(cmd);
  if (!got) {
    // Exit 1 is git's "no such setting".
    const ExitError* exit = As<ExitError>(got.error());
    if (exit != nullptr && exit->exit_code == 1) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::string_view rest = got->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;  // "filter.x": names no driver
    std::string name(key.substr(first + 1, last - first - 1));
    // A -c setting ends its name at the first "=".
    if (name.find('=') != std::string::npos) return std::nullopt;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::vector<std::string> CheckoutArgv(const std::string& folder, const std::vector<std::string>& args,
                                      const std::string& program, Allow allow, const std::string& dir) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + std::size(kGuardArgs) + 8);
  argv.push_back(program);
  for (size_t i = 0; i < std::size(kGuardArgs); ++i) {
    const std::string_view a = kGuardArgs[i];
    if (a == "-c" && i + 1 < std::size(kGuardArgs)) {
      const std::string_view setting = kGuardArgs[i + 1];
      const bool kept = (allow != Allow::kNothing && NetworkSetting(setting)) ||
                        (allow == Allow::kNetworkAndHooks && setting.starts_with("core.hooksPath="));
      if (!kept) {
        argv.emplace_back(a);
        argv.emplace_back(setting);
      }
      ++i;
      continue;
    }
    argv.emplace_back(a);
  }
  const size_t at = CommandAt(args);
  if (!ReadsNoFilter(args, at)) {
    std::optional<std::vector<std::string>> drivers = FilterDrivers(folder, program, dir);
    if (!drivers) {
      // Fail closed: git refuses an unknown option before running anything.
      argv.emplace_back("--filters-of-this-checkout-could-not-be-blanked");
      return argv;
    }
    for (const std::string& d : *drivers) {
      for (const char* part : {".clean=", ".smudge=", ".process="}) {
        argv.emplace_back("-c");
        argv.push_back("filter." + d + part);
      }
      argv.emplace_back("-c");
      argv.push_back("filter." + d + ".required=false");
    }
  }
  if (!folder.empty()) {
    argv.emplace_back("-C");
    argv.push_back(folder);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    if (i != at) continue;
    const std::string& cmd = args[i];
    if (cmd == "diff" || cmd == "log" || cmd == "show" || cmd == "whatchanged") {
      argv.emplace_back("--no-ext-diff");
      argv.emplace_back("--no-textconv");
    } else if (cmd == "blame") {
      argv.emplace_back("--no-textconv");
    }
    if (cmd == "status" || cmd == "diff") argv.emplace_back("--ignore-submodules=dirty");
  }
  return argv;
}

std::vector<std::string> CheckoutEnv() {
  std::vector<std::string> env = Env();
  for (const char* e : {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0"}) env.emplace_back(e);
  return env;
}

Error Classify(Error err) {
  const ExitError* exit = As<ExitError>(err);
  if (exit != nullptr && exit->stderr_text.find("not a git repository") != std::string::npos)
    return Error(kErrNotARepository).WithCause(std::move(err));
  return err;
}

Status Classify(Status st) {
  if (st) return st;
  return Fail(Classify(std::move(st).error()));
}

std::string Toplevel(const std::string& folder, const Runner& run) {
  Command cmd;
  // The folder may come from outside input (a transcript, a session's
  // working folder).
  cmd.argv = CheckoutArgv(folder, {"rev-parse", "--show-toplevel"});
  cmd.env = CheckoutEnv();
  cmd.deadline = kToplevelDeadline;
  Result<Output> got = run(cmd);
  if (!got) return {};
  return std::string(TrimSpace(got->out));
}

}  // namespace kesh::gitenv
