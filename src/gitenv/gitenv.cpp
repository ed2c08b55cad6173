#include "gitenv/gitenv.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <cctype>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "base/text/outside_text.h"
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

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::vector<std::string> Env() {
  std::vector<std::string> env = Scrub(ProcessEnv());
  env.emplace_back(kNoTransport);
  return env;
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

bool HasArg(const std::vector<std::string>& args, size_t at, std::string_view want) {
  return std::find(args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())), args.end(), want) !=
         args.end();
}

// A worktree add that checks out: its files are written under the new
// worktree's configuration, which does not exist before the command.
bool AddsCheckedOutWorktree(const std::vector<std::string>& args, size_t at) {
  return at + 1 < args.size() && args[at] == "worktree" && args[at + 1] == "add" &&
         !HasArg(args, at, "--no-checkout");
}

// Commands that may move HEAD to another branch (and so read the
// configuration of a branch condition other than today's).
bool MovesBranch(const std::vector<std::string>& args, size_t at) {
  if (at >= args.size()) return false;
  const std::string& c = args[at];
  return c == "checkout" || c == "switch" || c == "rebase" || c == "pull" || c == "bisect";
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
    // Adding checks files out (smudge) unless told not to; removing without
    // --force reads them.
    const std::string sub = at + 1 < args.size() ? args[at + 1] : "";
    if (sub == "add") return HasArg(args, at, "--no-checkout");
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
  bool on_branch = false;  // an include on a branch condition
};

FilterNames ParseFilterNames(std::string_view rest) {
  FilterNames got;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!key.starts_with("filter.")) {
      got.includes = true;  // include.path or includeif.<condition>.path
      if (key.starts_with("includeif.onbranch:")) got.on_branch = true;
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
      const bool kept = allow == Allow::kHooks && setting.starts_with("core.hooksPath=");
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
  const std::vector<std::string> args(it + 1, cmd.argv.end());
  const size_t at = CommandAt(args);
  if (AddsCheckedOutWorktree(args, at)) return;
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
    if (got.on_branch && MovesBranch(args, at)) return;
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

Result<std::string> Transport(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) != 0 ||
                            (i > 0 && (url[i] == '+' || url[i] == '-' || url[i] == '.'))))
    ++i;
  // A URL may carry a token in its userinfo.
  const std::string shown = VisibleControls(WithoutSecrets(url));
  if (i > 0 && url.substr(i).starts_with("::")) {
    return Fail(Code::kFailedPrecondition,
                fmt::format("the remote's URL {} names a program git would start ({}::), not a transport", shown,
                            VisibleControls(url.substr(0, i))));
  }
  if (i > 0 && url.substr(i).starts_with("://")) {
    const std::string scheme = ToLower(url.substr(0, i));
    if (scheme == "git+ssh" || scheme == "ssh+git") return std::string("ssh");
    for (const char* known : {"file", "git", "ssh", "http", "https", "ftp", "ftps"})
      if (scheme == known) return scheme;
    return Fail(Code::kFailedPrecondition,
                fmt::format("the remote's URL {} names the transport {}, which git hands to a program of that name",
                            shown, VisibleControls(scheme)));
  }
  if (url.empty()) return Fail(Code::kFailedPrecondition, "the remote has no URL");
  // Without a scheme, a colon before any slash is ssh's host:path.
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::string("ssh");
  return std::string("file");
}

namespace {

// The user's network settings (system and global scope) as "-c" settings,
// read from "config -z --includes --show-scope --get-regexp" output
// ("scope\0key\nvalue\0" entries). A single-valued setting keeps its last
// value; the credential helpers keep their order.
struct UsersNetwork {
  std::vector<std::string> settings;
  bool ssh_command = false;
  bool askpass = false;
};

UsersNetwork ParseUsersNetwork(std::string_view rest) {
  UsersNetwork got;
  std::vector<std::pair<std::string, std::string>> single;
  std::vector<std::string> helpers;
  while (!rest.empty()) {
    const size_t scope_end = rest.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = rest.substr(0, scope_end);
    rest = rest.substr(scope_end + 1);
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (scope != "system" && scope != "global") continue;
    const size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;  // a key without a value names nothing
    const std::string key(entry.substr(0, nl));
    // A -c setting ends its name at the first "=": a helper for such a URL
    // cannot be carried, and is left out.
    if (key.find('=') != std::string::npos) continue;
    const std::string setting = key + "=" + std::string(entry.substr(nl + 1));
    if (key.starts_with("credential.")) {
      helpers.push_back(setting);
      continue;
    }
    std::erase_if(single, [&](const auto& s) { return s.first == key; });
    single.emplace_back(key, setting);
    if (key == "core.sshcommand") got.ssh_command = true;
    if (key == "core.askpass") got.askpass = true;
  }
  for (const auto& [key, setting] : single) {
    got.settings.emplace_back("-c");
    got.settings.push_back(setting);
  }
  for (const std::string& h : helpers) {
    got.settings.emplace_back("-c");
    got.settings.push_back(h);
  }
  return got;
}

// value quoted for the shell git runs an ssh command with.
std::string ShellWord(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> WithEntries(std::vector<std::string> env, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    const std::string name = eq == std::string::npos ? entry + "=" : entry.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

std::vector<std::string> WithAllowEntry(std::vector<std::string> env, const std::string& entry) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_ALLOW_PROTOCOL="); });
  env.push_back(entry);
  return env;
}

Result<RemoteAccess> ReachRemote(const Command& base, const std::string& remote, bool push,
                                 const std::vector<std::string>& own, const Runner& run) {
  auto read = [&](const std::vector<std::string>& args) -> Result<std::vector<std::string>> {
    Command cmd = base;
    cmd.argv = CheckoutArgv("", args);
    cmd.env = WithAllowEntry(base.env, kNoTransport);
    cmd.out_cap = 0;
    cmd.out_bound = 1 << 20;
    KESH_ASSIGN_OR_RETURN(Output got, run(cmd));
    std::vector<std::string> lines;
    for (std::string_view l : Split(TrimSpace(got.out), "\n"))
      if (!TrimSpace(l).empty()) lines.emplace_back(TrimSpace(l));
    return lines;
  };
  RemoteAccess access;
  // git takes the first of several upload-pack settings, so the checkout's
  // own cannot be overridden by -c: the call names git's own on its command
  // line, and a local fetch (whose upload-pack runs here) is refused when
  // any remote names one, since a lazy fetch from it would start it.
  access.args.emplace_back(push ? "--receive-pack=git-receive-pack" : "--upload-pack=git-upload-pack");
  std::vector<std::string> programs;
  {
    Command cmd = base;
    cmd.argv = CheckoutArgv("", {"config", "-z", "--name-only", "--get-regexp",
                                 "^remote\\..*\\.(uploadpack|receivepack)$"});
    cmd.env = WithAllowEntry(base.env, kNoTransport);
    cmd.out_bound = 1 << 20;
    Result<Output> got = run(cmd);
    const ExitError* exit = got ? nullptr : As<ExitError>(got.error());
    if (!got && (exit == nullptr || exit->exit_code != 1))
      return Fail(Code::kUnavailable, "git could not read the checkout's remotes: " + got.error().text());
    if (got)
      for (std::string_view k : Split(got->out, std::string_view("\0", 1)))
        if (!k.empty()) programs.emplace_back(k);
  }
  std::vector<std::string> ask = {"remote", "get-url", "--all"};
  if (push) ask.emplace_back("--push");
  ask.push_back(remote);
  Result<std::vector<std::string>> urls = read(ask);
  if (!urls || urls->empty()) {
    return Fail(Code::kFailedPrecondition,
                fmt::format("git could not read the URL of the remote {}{}", VisibleControls(remote),
                            urls ? std::string() : ": " + urls.error().text()));
  }
  std::vector<std::string> transports;
  for (const std::string& url : *urls) {
    KESH_ASSIGN_OR_RETURN(std::string t, Transport(url));
    if (std::find(transports.begin(), transports.end(), t) == transports.end()) transports.push_back(std::move(t));
  }
  if (!programs.empty() && std::find(transports.begin(), transports.end(), "file") != transports.end()) {
    return Fail(Code::kFailedPrecondition,
                fmt::format("the checkout's configuration names its own program for a local fetch or push ({}), "
                            "which git would start",
                            VisibleControls(programs.front())));
  }
  if (push && transports.size() > 1 && std::find(transports.begin(), transports.end(), "file") != transports.end()) {
    return Fail(Code::kFailedPrecondition,
                fmt::format("the remote {} pushes to a local path and elsewhere at once", VisibleControls(remote)));
  }
  // A local receive-pack runs under the receiving repository's own
  // configuration (git clears the caller's settings for it).
  if (push && transports.size() == 1 && transports.front() == "file")
    access.args.front() = "--receive-pack=git -c core.alternateRefsCommand=true receive-pack";

  // The user's own network programs, where the checkout's are blanked.
  UsersNetwork users;
  {
    Command cmd = base;
    cmd.argv = CheckoutArgv("", {"config", "-z", "--includes", "--show-scope", "--get-regexp",
                                 "^(core\\.(sshcommand|askpass|alternaterefscommand)|ssh\\.variant|"
                                 "credential\\..*helper)$"});
    cmd.env = WithAllowEntry(base.env, kNoTransport);
    cmd.out_bound = 1 << 20;
    Result<Output> got = run(cmd);
    const ExitError* exit = got ? nullptr : As<ExitError>(got.error());
    if (!got && (exit == nullptr || exit->exit_code != 1))
      return Fail(Code::kUnavailable, "git could not read the network settings: " + got.error().text());
    if (got) users = ParseUsersNetwork(got->out);
  }
  access.settings = std::move(users.settings);
  const std::string ssh = EnvValue(own, "GIT_SSH");
  if (!users.ssh_command && EnvValue(own, "GIT_SSH_COMMAND").empty() && !ssh.empty())
    access.settings.insert(access.settings.end(), {"-c", "core.sshCommand=" + ShellWord(ssh)});
  const std::string ssh_askpass = EnvValue(own, "SSH_ASKPASS");
  if (!users.askpass && !ssh_askpass.empty())
    access.settings.insert(access.settings.end(), {"-c", "core.askPass=" + ssh_askpass});

  access.env.push_back(std::string(kNoTransport) + Join(transports, ":"));
  for (const char* name : {"GIT_SSH_COMMAND", "GIT_SSH_VARIANT", "GIT_ASKPASS"})
    if (std::string v = EnvValue(own, name); !v.empty()) access.env.push_back(std::string(name) + "=" + v);
  access.env.push_back("GIT_PROXY_COMMAND=" + EnvValue(own, "GIT_PROXY_COMMAND"));
  return access;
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
