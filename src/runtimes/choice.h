#pragma once
// Which claude or codex executable a headless child runs, and under which
// account: Resolve picks it (an explicit path, then the runtime of the
// owner's latest session, then PATH, then the usual places) and records how,
// so messages can say where it came from or, when nothing was found, where
// it looked. Resolve reads the snapshot it is given and locks nothing; the
// rest are pure functions over a Choice. Safe for concurrent use.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/env.h"

namespace kesh::runtimes {

// A session's account folder weighs in the choice only when the session
// started at most this long ago.
inline constexpr Duration kAccountRecency = 24 * kHour;

// How a runtime's executable was resolved. Passed by value.
struct Choice {
  std::string Name;                   // "claude" or "codex", as asked for
  std::string Exe;                    // empty when none was found
  std::vector<std::string> Env;       // KEY=VALUE account variables of the session that gave Exe
  std::string How;                    // how Exe was found
  std::vector<std::string> Searched;  // every place looked at, in order
  bool Guarded = false;               // a test program skipped PATH and the usual places
};

// One session as the registry recorded it: the part Resolve reads.
struct SeenSession {
  std::string Runtime;   // "claude_code" or "codex"
  std::string NativeID;  // the runtime's own session id
  std::string ID;        // the registry's session id
  std::string Exe;       // the runtime executable that ran it; empty when unknown
  std::map<std::string, std::string> Env;  // its recorded account variables
  Time StartedAt;
  bool Ours = false;  // run by one of this system's own children
};
using SeenSessions = std::vector<SeenSession>;

// How Resolve looks; every empty member takes its default.
struct Options {
  std::string ExplicitPath;  // a verb's --runtime-path
  platform::EnvLookup Env;   // default: the process environment
  std::string Home;          // default: HOME through Env; empty when unknown
  std::function<Result<std::string>(std::string_view name)> LookPath;  // default: PATH through Env
  std::function<bool(const std::string&)> Exists;     // default: Executable
  std::function<bool(const std::string&)> DirExists;  // default: an existing folder
  // A recorded executable must also pass this before it may run; default
  // SafeToRun.
  std::function<bool(const std::string&)> Safe;
  std::function<Time()> Now;  // default: the current time
};

// Searched after PATH, in this order; "~" stands for the home folder.
const std::vector<std::string>& UsualPlaces();

// Never fails: a Choice without Exe is turned into a refusal with Absent.
// sessions may be null (no registry state).
Choice Resolve(std::string_view name, const SeenSessions* sessions, const Options& opts = {});

inline bool Found(const Choice& c) { return !c.Exe.empty(); }
// "no runtime", or Exe, " (How)" when How is set, " as " and AccountName.
std::string Where(const Choice& c);
// The account folder's last element, or "the default account".
std::string AccountName(const Choice& c);
// The account folder the Choice's Env names, or empty.
std::string AccountFolder(const Choice& c);
// The refusal sentences for nothing found.
std::string Absent(const Choice& c);
std::string AbsentAny(const std::vector<Choice>& choices);
// The value of the first KEY=VALUE line whose key is key, trimmed; empty
// when there is none.
std::string EnvValue(const std::vector<std::string>& env, std::string_view key);
// CODEX_HOME from the Choice's Env, else ".codex" in the home folder.
std::string CodexHome(const Choice& c);
// The path exists, is not a folder, and its owner may execute it.
bool Executable(const std::string& path);
// A regular file owned by this user or root, named in and lying in folders
// that neither group nor others may write: what a recorded executable must
// be before the system starts it for every model task.
bool SafeToRun(const std::string& path);

}  // namespace kesh::runtimes
