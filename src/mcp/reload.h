#pragma once
// The tool server's reload in place: a watcher that sees the executable on
// disk change and settle, and the swap that replaces the process image with
// the new file while the client's session is handed over in the
// environment. The watcher's state is guarded by its own lock; its thread
// only records looks, the loop's thread takes the armed stamp.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "mcp/server.h"

namespace kesh::mcp {

inline constexpr Duration kDefaultPoll = 3 * kSecond;
inline constexpr Duration kBuildOfBound = 2 * kSecond;

// KESH_MCP_POLL_MS as whole milliseconds above 0, else 3 s.
Duration MCPPollInterval(const std::optional<std::string>& value);

struct MCPStamp {
  int64_t size = 0;
  Time mod{};
  friend bool operator==(const MCPStamp&, const MCPStamp&) = default;
};

// One look at the file: its stamp, or none when it cannot be read, is not
// a regular file, or has no execute bit.
std::optional<MCPStamp> LookAt(const std::string& path);

class MCPWatch {
 public:
  MCPWatch(std::string path, MCPStamp base, bool known, Duration interval);
  ~MCPWatch() { Close(); }
  MCPWatch(const MCPWatch&) = delete;
  MCPWatch& operator=(const MCPWatch&) = delete;

  // Records one look; none means the look failed.
  void Observe(const std::optional<MCPStamp>& look);
  bool IsArmed() const;
  // The armed stamp, once; it becomes the new base.
  std::optional<MCPStamp> Take();

  // Starts the thread that looks every interval; Close stops and joins it.
  void Start();
  void Close();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const bool known_;
  const Duration interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  MCPStamp base_;                 // guarded by mu_
  MCPStamp cand_;                 // guarded by mu_
  int seen_ = 0;                  // guarded by mu_
  std::optional<MCPStamp> armed_; // guarded by mu_
  bool stop_ = false;             // guarded by mu_
  std::thread thread_;
};

// A build stamp as the version verb gives it.
struct BuildStamp {
  std::string tag, commit, built_at, platform;
};
KESH_JSON_RECORD(BuildStamp, KESH_F(tag, "tag", json::kOmitEmpty), KESH_F(commit, "commit"),
                 KESH_F(built_at, "built_at"), KESH_F(platform, "platform"));
// "kesh <tag or 0.0.0-dev> · <commit> · built <date> · <platform>".
std::string Describe(const BuildStamp& b);
// The stamp of the running build.
BuildStamp RunningBuild();

struct MCPResume {
  MCPSession session;
  BuildStamp from;
  int64_t generation = 0;
};
KESH_JSON_RECORD(MCPResume, KESH_F(session, "session"), KESH_F(from, "from"),
                 KESH_F(generation, "generation"));

// The resume state when KESH_MCP_RESUMED is exactly "1" (a value that does
// not decode gives the empty state), always initialized; none otherwise.
std::optional<MCPResume> MCPResumeFromEnv(const std::optional<std::string>& resumed,
                                          const std::optional<std::string>& resume);

// The environment of the new image: env without its resume entries, then
// exactly one of each.
std::vector<std::string> ResumedEnv(const std::vector<std::string>& env, const std::string& json);

// Replaces the process with path, argv (or path and "mcp" when empty) and
// the resumed environment; every descriptor above 2 is marked
// close-on-exec first and before_exec runs last. Returns only on failure.
[[nodiscard]] Status MCPExecSelf(const std::string& path, const std::vector<std::string>& argv,
                                 const MCPResume& resume,
                                 const std::function<void()>& before_exec = nullptr);

// This process's own argument list, for the new image.
std::vector<std::string> OwnArgumentsForExec();

// The one-line description of the build in the file: its `version --json`
// within 2 s, else "kesh · <path> · <size> bytes · modified <time>".
std::string MCPBuildOf(const std::string& path, const MCPStamp& stamp,
                       Duration bound = kBuildOfBound);

// The reload hooks of a server: resume from the environment, the watcher
// over the self stamp, and a swap that describes, announces and runs
// exec_self (a failure is noted and serving goes on).
struct ReloadSetup {
  std::function<Status(const MCPResume&)> exec_self;
  std::function<std::string(const std::string& path, const MCPStamp&)> build_of = nullptr;
  Duration interval = kDefaultPoll;
  LineSink err;
  std::optional<std::string> resumed_env;  // KESH_MCP_RESUMED
  std::optional<std::string> resume_env;   // KESH_MCP_RESUME
};
ReloadHooks MakeReloadHooks(ReloadSetup setup);

}  // namespace kesh::mcp
