#include "testing/private_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace kesh::testing {

namespace {

// The user's folders, as the program and the runtimes it reads find them,
// each given a folder of its own under the private root.
struct Folder {
  const char* var;
  const char* sub;
};
constexpr Folder kFolders[] = {
    {"HOME", "home"},
    {"XDG_STATE_HOME", "state"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_DATA_HOME", "data"},
    {"XDG_CACHE_HOME", "cache"},
    {"XDG_RUNTIME_DIR", "run"},
    {"CODEX_HOME", "home/.codex"},
    {"CLAUDE_CONFIG_DIR", "home/.claude"},
    {"TMPDIR", "tmp"},
};

// Settings that name a user's own folders, files or collectors (the state
// folder, its socket, the transcript trees and index, the runtimes' files,
// the price list, the trace and work service endpoints), and the markers a
// live Claude Code or Codex session, or an agent the program started, sets
// in its children: a suite run from inside a session must not be taken for
// that session, nor reach its channel.
constexpr const char* kCleared[] = {
    "KESH_STATE_DIR", "KESH_SOCKET", "KESH_CLAUDE_PROJECTS", "KESH_CODEX_SESSIONS",
    "KESH_CODEX_INDEX", "KESH_INDEX", "KESH_CLAUDE_JSON", "KESH_PRICES",
    "KESH_OTLP_ENDPOINT", "KESH_WORK_SERVICE_URL", "KESH_AGENT", "KESH_SPAWNED_BY",
    "CLAUDE_SECURESTORAGE_CONFIG_DIR", "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_SESSION_ID", "CLAUDE_PID",
    "CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CONVERSATION_ID", "CMUX_WORKSPACE_ID",
    "CMUX_SURFACE_ID", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test environment: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

PrivateEnvironment::PrivateEnvironment() {
  if (const char* inherited = std::getenv(kPrivateRootVar); inherited && *inherited) return;
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') base = t;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/kt-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Die("cannot make a private folder in " + base);
  root_ = tmpl;
  owner_pid_ = static_cast<long>(::getpid());
  for (const Folder& f : kFolders) {
    std::string dir = root_ + "/" + f.sub;
    // home/ comes before its .codex and .claude in the table.
    if (::mkdir(dir.c_str(), 0700) != 0) Die("cannot make " + dir);
    ::setenv(f.var, dir.c_str(), 1);
  }
  for (const char* var : kCleared) ::unsetenv(var);
  // Reports are laid out whole, whatever terminal runs the suite; a test
  // of the width sets its own.
  ::setenv("COLUMNS", "1000", 1);
  ::setenv(kPrivateRootVar, root_.c_str(), 1);
}

PrivateEnvironment::~PrivateEnvironment() {
  if (root_.empty() || static_cast<long>(::getpid()) != owner_pid_) return;
  RemoveTestTree(root_);
}

}  // namespace kesh::testing
