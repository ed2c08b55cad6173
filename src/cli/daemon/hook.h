#pragma once
// `kesh hook <event> --runtime claude_code|codex`: what Claude Code and
// Codex run for every hook event. It reads the payload, keeps the notes
// later calls need, spools one event, pokes the daemon and, when something
// is due, prints one JSON answer for the model's context. It never holds a
// session up or fails it: every path exits 0, and every wait is bounded.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "platform/env.h"

namespace kesh::cli {

// One offer of a session's messaging credentials to the credentials store
// in `dir` (empty: a store that keeps nothing).
struct CredentialsCall {
  std::string dir;
  std::string event;
  std::string session_id;
  std::string runtime;
  std::string cwd;
  Time at;
};

// What the verb reaches outside itself; the defaults are the real ones.
struct HookDeps {
  int stdin_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  platform::EnvLookup env = platform::ProcessEnv();
  std::function<Time()> now = [] { return kesh::Now(); };
  // The session messaging store: Capture on every event but SessionEnd,
  // Drop on SessionEnd. RunHook gives the real store; by default both do
  // nothing.
  std::function<void(const CredentialsCall&)> capture_credentials;
  std::function<void(const std::string& dir, const std::string& session_id)> drop_credentials;
};

// The verb; args are the arguments after "hook". Always 0.
int RunHook(const std::vector<std::string>& args);
int RunHookWith(const std::vector<std::string>& args, const HookDeps& deps);

// {"hookSpecificOutput":{"hookEventName":…,"additionalContext":…}} and a
// line end, with "<", ">" and "&" written as themselves.
std::string HookContextJSON(std::string_view event, std::string_view text);

}  // namespace kesh::cli
