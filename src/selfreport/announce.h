#pragma once
// Announcing a deliverable: the one operation behind the announce verb and
// the announce tool. It finds the session, records the deliverable on the
// outputs store's announced shelf, turns a pull request named by a bare
// number into its address (or asks the session for it), reads a page's
// plan block, and binds an unbound session to the agent it names unless a
// sub-agent made the call. Opens and closes the registry and the outputs
// store itself; a library operation any component above this one may call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "outputs/state/records.h"
#include "platform/env.h"
#include "selfreport/caller.h"

namespace kesh::outputs {
class Store;
}
namespace kesh::config {
struct Config;
}

namespace kesh::selfreport {

inline constexpr size_t kSummaryCap = 600;
inline constexpr size_t kPageReadMax = 4 * 1024 * 1024;

struct AnnounceArgs {
  const RuntimeCaller* caller = nullptr;
  std::string Kind;  // canonical
  std::string Ref, Title, Summary, What, Version, Agent, Session;
  std::string Source;  // "announce" or "mcp"
  std::string For, Supersedes;
  std::vector<std::string> Conflicts;
  std::string ConflictWhy;
};

struct AnnounceEnv {
  std::string state_dir;
  std::string socket;
  std::string codex_sessions;
  platform::EnvLookup env = platform::ProcessEnv();
  std::string cwd;  // the process's folder; "" when unknown
};

// The folders of the configuration and the process's working folder.
AnnounceEnv AnnounceEnvOf(const config::Config& cfg);

struct Announcement {
  outputs::Announced rec;
  // After the binding update the registry holds the session bound to the
  // agent the record names: only then may a door say the session is bound.
  bool session_bound = false;
};

// The record, or a refusal (its sentence is the error's text) or a store
// error.
[[nodiscard]] Result<Announcement> Announce(const AnnounceEnv& env, const AnnounceArgs& a);

// The canonical kind of a kind word, or none.
std::optional<std::string> AnnounceKind(std::string_view word);

// The folder's current branch; "" when detached or unknown.
std::string Branch(const std::string& folder);

struct PageBlockRead {
  std::string block;
  bool cut = false;
  bool read = false;
};
// The plan block of the page at an absolute path: a regular file, checked
// before and after opening, at most 4 MiB + 1 bytes read.
PageBlockRead ReadPageBlock(const std::string& path);
void CarryPageBlock(outputs::Announced& rec, const outputs::Announced* prev,
                    const PageBlockRead& page);
std::string PagePlanNote(const outputs::Announced& rec, bool read);
std::optional<outputs::DecisionCheck> DeclaredCheck(const AnnounceArgs& a, const std::string& agent);
std::string AnnouncerCwd(const registry::State& st, const std::string& session,
                         const std::string& process_cwd, const std::string& ref,
                         const std::string& source);

struct AskContext {
  std::string number, folder, session, native, runtime;
  int64_t pid = 0;
  bool ended = false;
};
struct Asked {
  bool asked = false;
  std::string sentence;
};
// Asks the session once, over its own messaging channel, for the pull
// request's address.
Asked AskForPRURL(const std::string& state_dir, outputs::Store& store, const AskContext& q);

}  // namespace kesh::selfreport
