/*
 * Finds the program to run for a named runtime and words the result for people. Resolve tries
 * sources in a fixed order and stops at the first hit: a path given outright, a program a past
 * session ran, PATH, then the usual folders. On the way it notes in the Choice where it looked,
 * and Absent and AbsentAny later turn those notes into a message. A Choice taken from a session
 * also carries that session's environment lines, from which the account functions read the folder
 * in use. An empty Exe means that nothing was found.
 */
#include "runtimes/choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/os/env.h"
#include "base/os/lookpath.h"
#include "base/path.h"
#include "base/strings.h"
#include "hooks/procs.h"
#include "platform/words.h"
#include "supervise/live_guard.h"

namespace kesh::runtimes {

namespace {

constexpr std::string_view kSessionsSeen = "the sessions Kesh has seen";
constexpr std::string_view kNowhere = "nowhere — no PATH and no home directory";
constexpr std::string_view kGuardNote =
    " — a test program never finds a real runtime; set KESH_LIVE_RUNTIMES=1 to allow it";

// With home /h, "~/bin" becomes /h/bin. A form such as "~other/bin", or an empty home, leaves the
// path as it was.
std::string ExpandHome(std::string_view p, const std::string& home) {
  if (p == "~") return home.empty() ? std::string(p) : home;
  if (p.starts_with("~/") && !home.empty()) return path::Join(home, p.substr(2));
  return std::string(p);
}

std::string PathSummary(const std::optional<std::string>& raw) {
  std::string_view v = raw ? std::string_view(*raw) : std::string_view();
  if (TrimSpace(v).empty()) return "empty";
  // A folder PATH names twice is searched once, and said once.
  std::vector<std::string> parts;
  for (const std::string& p : Split(v, ":")) {
    if (std::find(parts.begin(), parts.end(), p) == parts.end()) parts.push_back(p);
  }
  // Up to four folders are listed in full; with six, the first four are followed by "… 2 more".
  if (parts.size() < 5) return Join(parts, ", ");
  std::vector<std::string> head(parts.begin(), parts.begin() + 4);
  return fmt::format("{}, … {} more", Join(head, ", "), parts.size() - 4);
}

std::vector<std::string> EnvLines(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The account folder the lines name for the runtime called name.
std::string AccountFolderOf(std::string_view name, const std::vector<std::string>& env) {
  // The runtime's own variables come first, in their listed order, so a fallback line can't
  // outrank them.
  const std::vector<std::string>& own = hooks::RuntimeEnvFor(name);
  for (const auto& key : own) {
    std::string v = EnvValue(env, key);
    if (!v.empty()) return v;
  }
  for (const auto& line : env) {
    auto [key, value, found] = Cut(line, "=");
    if (!found || TrimSpace(value).empty()) continue;
    const auto& all = hooks::RuntimeEnvAllow();
    // A variable that is on the common list but not among this runtime's own belongs to another
    // runtime, and its folder would name the wrong account. One on neither list is accepted.
    const bool others = std::find(all.begin(), all.end(), key) != all.end() &&
                        std::find(own.begin(), own.end(), key) == own.end();
    if (!others) return std::string(TrimSpace(value));
  }
  return "";
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool ClosedFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Whoever can write to a folder can swap the files in it, so a group or world write bit is
  // enough to refuse: 0755 passes, 0775 does not.
  return OwnedByUsOrRoot(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Picked {
  // Points into the caller's sessions, so it is valid only as long as they are; null means no
  // session fitted.
  const SeenSession* s = nullptr;
  std::string how;
};

Picked PickSession(const SeenSessions& sessions, std::string_view name,
                   const std::function<bool(const std::string&)>& exists,
                   const std::function<bool(const std::string&)>& safe,
                   const std::function<bool(const std::string&)>& dir_exists, Time now) {
  // Sessions record Claude Code under a longer name than the one the Choice uses.
  const std::string runtime = name == "codex" ? "codex" : "claude_code";
  struct Candidate {
    const SeenSession* s;
    bool marked;
  };
  std::vector<Candidate> cands;
  for (const auto& s : sessions) {
    if (s.Runtime != runtime || s.Exe.empty() || s.Ours) continue;
    // The file name has to contain the runtime's name: a session recorded as run by /usr/bin/node
    // says nothing about where claude is.
    if (!Contains(path::Base(s.Exe), name)) continue;
    // These two may touch the disk, so they come after the cheap tests on the record.
    if (!exists(s.Exe) || !safe(s.Exe)) continue;
    cands.push_back({&s, false});
  }
  if (cands.empty()) return {};
  // Taken over all candidates before sorting, so that the wording below can tell whether the pick
  // is really the last session.
  Time latest = cands.front().s->StartedAt;
  for (const auto& c : cands) latest = std::max(latest, c.s->StartedAt);
  for (auto& c : cands) {
    // An older session stays a candidate but can't be marked, so an account that has not been used
    // lately gains no preference.
    if (now - c.s->StartedAt > kAccountRecency) continue;
    const std::string folder = AccountFolderOf(name, EnvLines(c.s->Env));
    c.marked = !folder.empty() && dir_exists(folder);
  }
  // Marked sessions first, then the newest, then the smallest ID, which keeps the result the same
  // from run to run. A marked session from 10:00 thus beats an unmarked one from 11:00, and the
  // text then says "with an account".
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.marked != b.marked) return a.marked;
    if (a.s->StartedAt != b.s->StartedAt) return a.s->StartedAt > b.s->StartedAt;
    return a.s->ID < b.s->ID;
  });
  const SeenSession* pick = cands.front().s;
  std::string how = pick->StartedAt == latest
                        ? fmt::format("the {} your last session ran", name)
                        : fmt::format("the {} your last session with an account ran", name);
  return {pick, std::move(how)};
}

}  // namespace

const std::vector<std::string>& UsualPlaces() {
  static const std::vector<std::string> kPlaces = [] {
    std::vector<std::string> out = {"~/.local/bin", "~/.claude/local"};
    for (std::string_view d : platform::kProgramDirs) out.emplace_back(d);
    return out;
  }();
  return kPlaces;
}

Choice Resolve(std::string_view name, const SeenSessions* sessions, const Options& opts) {
  // Each lookup can be replaced through the options; those left empty use the real process, file
  // system and clock.
  const platform::EnvLookup env = opts.Env ? opts.Env : platform::ProcessEnv();
  std::string home = opts.Home;
  if (home.empty()) home = env("HOME").value_or("");
  auto exists = opts.Exists ? opts.Exists : [](const std::string& p) { return Executable(p); };
  auto dir_exists = opts.DirExists ? opts.DirExists : [](const std::string& p) { return IsDir(p); };
  auto safe = opts.Safe ? opts.Safe : [](const std::string& p) { return SafeToRun(p); };
  const Time now = opts.Now ? opts.Now() : Now();

  Choice c;
  c.Name = std::string(name);

  std::string explicit_path = opts.ExplicitPath;
  std::string how = "--runtime-path";
  // The option outranks the variable, and a blank variable counts as not set.
  if (explicit_path.empty()) {
    const std::string var = name == "codex" ? "KESH_CODEX" : "KESH_CLAUDE";
    std::string v(TrimSpace(env(var).value_or("")));
    if (!v.empty()) {
      explicit_path = std::move(v);
      how = var;
    }
  }
  // A path someone named is final. It is returned without a check that anything is there, so a
  // mistyped one is not silently replaced by another program.
  if (!explicit_path.empty()) {
    c.Exe = ExpandHome(explicit_path, home);
    c.How = how;
    c.Searched = {c.Exe};
    return c;
  }

  if (sessions != nullptr) {
    Picked p = PickSession(*sessions, name, exists, safe, dir_exists, now);
    // Noted before the result is looked at, so that a failed search still lists this source.
    c.Searched.emplace_back(kSessionsSeen);
    if (p.s != nullptr) {
      c.Exe = p.s->Exe;
      c.How = std::move(p.how);
      // Carried along so that the children run under the same account as that session.
      c.Env = EnvLines(p.s->Env);
      return c;
    }
  }

  // A test program reaches only the runtimes it named or recorded itself.
  if (!supervise::LiveCallAllowed(supervise::kLiveRuntimesEnv, env)) {
    // The Choice stays without a program, and the flag makes the message for an absent runtime
    // explain why.
    c.Guarded = true;
    return c;
  }

  c.Searched.push_back("PATH (" + PathSummary(env("PATH")) + ")");
  Result<std::string> found = opts.LookPath
                                  ? opts.LookPath(name)
                                  : LookPath(name, env("PATH").value_or(""));
  if (found) {
    // A relative PATH entry gives a relative result, which would point elsewhere once the child
    // runs in its own folder. If no absolute form can be made, the path is kept as found.
    Result<std::string> abs = path::Abs(*found);
    c.Exe = abs ? *abs : *found;
    c.How = "found on PATH";
    return c;
  }

  for (const auto& place : UsualPlaces()) {
    std::string dir = ExpandHome(place, home);
    c.Searched.push_back(dir);
    std::string exe = path::Join(dir, name);
    if (exists(exe)) {
      c.Exe = std::move(exe);
      c.How = "at the usual place";
      return c;
    }
  }
  // Exe is still empty here, while Searched holds the places tried, ready for Absent.
  return c;
}

std::string AccountFolder(const Choice& c) { return AccountFolderOf(c.Name, c.Env); }

std::string AccountName(const Choice& c) {
  const std::string folder = AccountFolder(c);
  if (folder.empty()) return "the default account";
  // For CLAUDE_CONFIG_DIR=/h/.claude-b this gives ".claude-b".
  return path::Base(folder);
}

std::string Where(const Choice& c) {
  if (c.Exe.empty()) return "no runtime";
  std::string out = c.Exe;
  if (!c.How.empty()) out += " (" + c.How + ")";
  // Gives for example "/x/claude (found on PATH) as the default account".
  return out + " as " + AccountName(c);
}

namespace {

std::string AbsentSentence(std::string_view names, const std::vector<std::string>& places,
                           std::string_view var, bool guarded) {
  // A folder named twice (PATH and a known place alike) is said once.
  std::vector<std::string> once;
  for (const std::string& p : places) {
    if (std::find(once.begin(), once.end(), p) == once.end()) once.push_back(p);
  }
  std::string where = once.empty() ? std::string(kNowhere) : Join(once, ", ");
  // Only kesh integrate install takes --runtime-path; the variable reaches
  // every verb and the daemon.
  std::string out = fmt::format(
      "no {} found: searched {}, and no session has run one on this machine; set "
      "{} to its path (kesh integrate install takes --runtime-path too)",
      names, where, var);
  if (guarded) out += kGuardNote;
  return out;
}

}  // namespace

std::string Absent(const Choice& c) {
  return AbsentSentence(c.Name, c.Searched, c.Name == "codex" ? "KESH_CODEX" : "KESH_CLAUDE",
                        c.Guarded);
}

std::string AbsentAny(const std::vector<Choice>& choices) {
  // A single choice goes through Absent, which picks the variable that fits its runtime.
  if (choices.size() == 1) return Absent(choices.front());
  std::vector<std::string> names;
  std::vector<std::string> places;
  bool guarded = false;
  for (const auto& c : choices) {
    names.push_back(c.Name);
    // One guarded choice is enough to add the note to the joint message.
    guarded = guarded || c.Guarded;
    for (const auto& p : c.Searched)
      if (std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
  }
  return AbsentSentence(Join(names, " or "), places, "KESH_CLAUDE", guarded);
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& line : env) {
    auto [k, v, found] = Cut(line, "=");
    // The first matching line decides, and a blank value comes back as the empty string, just as a
    // missing variable does.
    if (found && k == key) return std::string(TrimSpace(v));
  }
  return "";
}

std::string CodexHome(const Choice& c) {
  // The Choice's account comes first; without one it is .codex in the process's home, such as
  // /h/.codex.
  std::string v = EnvValue(c.Env, "CODEX_HOME");
  if (!v.empty()) return v;
  return path::Join(Getenv("HOME").value_or(""), ".codex");
}

bool Executable(const std::string& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return false;
  // Folders usually carry the execute bit too, so they have to be ruled out by type.
  return !S_ISDIR(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

bool SafeToRun(const std::string& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return false;
  // stat follows links, so type and owner are those of the target, not of the link.
  if (!S_ISREG(st.st_mode) || !OwnedByUsOrRoot(st)) return false;
  if (!ClosedFolder(path::Dir(p))) return false;
  // A link may sit in a closed folder and point into an open one.
  char real[PATH_MAX];
  if (::realpath(p.c_str(), real) == nullptr) return false;
  // For /usr/local/bin/claude linking to /opt/x/claude, the earlier test looked at /usr/local/bin
  // and this one looks at /opt/x. Both have to pass.
  return ClosedFolder(path::Dir(real));
}

}  // namespace kesh::runtimes
