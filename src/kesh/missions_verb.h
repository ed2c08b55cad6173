#pragma once
// `kesh missions`: missions are retired, so the verb says what replaced
// them; `kesh missions remove` first moves the older per-mission message
// threads into their agents' conversations, then deletes the committed
// `.kesh/missions/` folder of every repository this machine has worked in
// (never following a symbolic link) and leaves the deletion to the owner's
// git. Nothing is sent to the daemon.
//
// Also the agent on whose behalf the calling session acts, which a relayed
// verdict names.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::config {
struct Config;
}
namespace kesh::selfreport {
struct RuntimeCaller;
}

namespace kesh::cli {

int runMissions(const std::vector<std::string>& args);
// The arguments are not read.
int runMissionsRemove(const std::vector<std::string>& args);

// The calling session's agent: a credited helper's agent first (when door,
// the verb or tool the call came through, is given), else the name of the
// agent the session is bound to, else its agent id; "" when no session can
// be told. caller may be null. Never fails.
std::string agentForSession(const selfreport::RuntimeCaller* caller, std::string_view door,
                            const config::Config& cfg);

}  // namespace kesh::cli
