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

int RunMissions(const std::vector<std::string>& args);
// The arguments are not read.
int runMissionsRemove(const std::vector<std::string>& args);

// The retired "mission" verb's text, without the final newline.
std::string_view MissionRetiredText();


}  // namespace kesh::cli
