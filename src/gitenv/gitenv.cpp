#include "gitenv/gitenv.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "gitkey/gitkey.h"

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

// A read of the checkout's filter names: whether they could be read, the
// names, and whether the configuration includes other files (whose changes
// the checkout's own stamps would not show).
struct FilterNames {
  bool ok = false;
  std::vector<std::string> names;
  bool includes = false;
};

FilterNames ParseFilterNames(std::string_view rest) {
  FilterNames got;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!key.starts_with("filter.")) {
      got.includes = true;  // include.path or includeif.<condition>.path
      continue;
    }
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    if (last <= first) continue;  // "filter.x": names no driver
    std::string name(key.substr(first + 1, last - first - 1));
    // A -c setting ends its name at the first "=".
    if (name.find('=') != std::string::npos) return {};
    if (std::find(got.names.begin(), got.names.end(), name) == got.names.end())
      got.names.push_back(std::move(name));
  }
  got.ok = true;
  return got;
}

// The value of name in "NAME=value" entries (the last one wins); empty
// when absent.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') value = e.substr(name.size() + 1);
  return value;
}

// The key under which a checkout's names are remembered: the program, the
// environment that picks the configuration files, the checkout walk's
// fingerprint and the identity of every configuration file git may read.
// Empty when there is no checkout to key.
std::string NamesKey(const Command& cmd, const std::string& folder) {
  std::string at = folder.empty() ? "." : folder;
  if (!path::IsAbs(at) && !cmd.dir.empty()) at = path::Join(cmd.dir, at);
  std::optional<gitkey::Loc> loc = gitkey::Walk(at);
  if (!loc || loc->GitDir.empty()) return "";
  std::string key = cmd.argv[0] + "\n" + loc->Key;
  for (const std::string& e : cmd.env)
    if (e.starts_with("GIT_") || e.starts_with("HOME=") || e.starts_with("XDG_CONFIG_HOME=")) key += "\n" + e;
  const std::string home = EnvValue(cmd.env, "HOME");
  const std::string xdg = EnvValue(cmd.env, "XDG_CONFIG_HOME");
  std::vector<std::string> files = {"/etc/gitconfig", path::Join(loc->Common, "config"),
                                    path::Join(loc->Common, "config.worktree"),
                                    path::Join(loc->GitDir, "config.worktree")};
  for (const char* named : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"})
    if (std::string f = EnvValue(cmd.env, named); !f.empty()) files.push_back(f);
  if (!home.empty()) files.push_back(path::Join(home, ".gitconfig"));
  if (!xdg.empty()) files.push_back(path::Join(xdg, "git", "config"));
  else if (!home.empty()) files.push_back(path::Join(home, ".config", "git", "config"));
  for (const std::string& f : files) key += "\n" + f + " " + gitkey::Stamp(f);
  return key;
}

// Checkouts' filter names by NamesKey.
struct NamesMemo {
  static constexpr size_t kMax = 256;
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::string>> names;  // guarded by mu
};

NamesMemo& Memo() {
  static auto* memo = new NamesMemo();
  return *memo;
}

FilterNames ReadFilterNames(const Command& cmd, size_t mark, const Runner& run) {
  Command read = cmd;
  read.argv.assign(cmd.argv.begin(), cmd.argv.begin() + static_cast<std::ptrdiff_t>(mark));
  if (mark + 2 < cmd.argv.size() && cmd.argv[mark + 1] == "-C") {
    read.argv.emplace_back("-C");
    read.argv.push_back(cmd.argv[mark + 2]);
  }
  for (const char* a : {"config", "-z", "--name-only", "--get-regexp", "^(filter|include|includeif)\\."})
    read.argv.emplace_back(a);
  read.out_cap = 0;
  read.out_bound = 1 << 20;
  Result<Output> got = run(read);
  if (!got) {
    // Exit 1 is git's "no such setting".
    const ExitError* exit = As<ExitError>(got.error());
    if (exit != nullptr && exit->exit_code == 1) return {.ok = true};
    return {};
  }
  return ParseFilterNames(got->out);
}

}  // namespace

std::vector<std::string> CheckoutArgv(const std::string& folder, const std::vector<std::string>& args,
                                      const std::string& program, Allow allow) {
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
  if (!ReadsNoFilter(args, at)) argv.emplace_back(kFiltersUnblanked);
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

std::vector<std::string> CheckoutArgv(const std::string& folder, const std::vector<std::string>& args,
                                      const std::string& program, Allow allow, const std::string& dir) {
  Command cmd;
  cmd.argv = CheckoutArgv(folder, args, program, allow);
  cmd.env = CheckoutEnv();
  cmd.dir = dir;
  BlankFilters(cmd);
  return std::move(cmd.argv);
}

void BlankFilters(Command& cmd, const Runner& run) {
  const auto it = std::find(cmd.argv.begin(), cmd.argv.end(), kFiltersUnblanked);
  if (it == cmd.argv.end()) return;
  const size_t mark = static_cast<size_t>(it - cmd.argv.begin());
  const bool has_folder = mark + 2 < cmd.argv.size() && cmd.argv[mark + 1] == "-C";
  // Taken before the read: a change during it shows at the next look.
  const std::string key = NamesKey(cmd, has_folder ? cmd.argv[mark + 2] : "");
  std::vector<std::string> names;
  NamesMemo& memo = Memo();
  bool known = false;
  if (!key.empty()) {
    std::lock_guard lock(memo.mu);
    if (auto found = memo.names.find(key); found != memo.names.end()) {
      names = found->second;
      known = true;
    }
  }
  if (!known) {
    FilterNames got = ReadFilterNames(cmd, mark, run);
    if (!got.ok) return;
    names = std::move(got.names);
    if (!key.empty() && !got.includes) {
      std::lock_guard lock(memo.mu);
      if (memo.names.size() >= NamesMemo::kMax) memo.names.clear();
      memo.names[key] = names;
    }
  }
  std::vector<std::string> settings;
  settings.reserve(names.size() * 8);
  for (const std::string& d : names) {
    for (const char* part : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      settings.emplace_back("-c");
      settings.push_back("filter." + d + part);
    }
  }
  cmd.argv.erase(cmd.argv.begin() + static_cast<std::ptrdiff_t>(mark));
  cmd.argv.insert(cmd.argv.begin() + static_cast<std::ptrdiff_t>(mark), settings.begin(), settings.end());
}

Result<Output> RunCheckout(const Command& cmd, const Runner& run) {
  if (std::find(cmd.argv.begin(), cmd.argv.end(), kFiltersUnblanked) == cmd.argv.end()) return run(cmd);
  Command blanked = cmd;
  BlankFilters(blanked, run);
  return run(blanked);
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
