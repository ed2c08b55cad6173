#pragma once
// Which agent the calling session is, for the verbs and tools that credit
// what a session does to its agent. Reads the registry's last snapshot; safe
// for concurrent use.

#include <string>
#include <string_view>

namespace kesh::config {
struct Config;
}
namespace kesh::selfreport {
struct RuntimeCaller;
}

namespace kesh::cli {

// The calling session's agent: a credited helper's agent first (when door,
// the verb or tool the call came through, is given), else the name of the
// agent the session is bound to, else its agent id; "" when no session can
// be told. caller may be null. Never fails.
std::string agentForSession(const selfreport::RuntimeCaller* caller, std::string_view door,
                            const config::Config& cfg);

}  // namespace kesh::cli
