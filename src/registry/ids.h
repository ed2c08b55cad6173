#pragma once
// The registry's identifiers: the machine id (and its file in the state
// folder), session ids, agent ids with their name slug and repository scope.
// Pure functions except MachineID, which reads and may write one file.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/hash.h"

namespace kesh::registry {

inline constexpr std::string_view kAgentPrefix = "agt_";
inline constexpr std::string_view kSessionPrefix = "ses_";
inline constexpr std::string_view kMachinePrefix = "mac_";
inline constexpr std::string_view kMachineIDFile = "machine-id";

// base/hash.h's, under the name the registry's callers use.
using ::kesh::ShortHash;

// "ses_" + 12 hex digits of ShortHash(machine + "|" + runtime + "|" + native).
std::string SessionID(std::string_view machine, std::string_view runtime, std::string_view native);

// The name trimmed of white space, a leading "agt_" removed, trimmed again.
std::string AgentName(std::string_view name);

// The scope slug: letters and digits kept (upper case lowered), blank, "-",
// ".", "_" and "/" become "-", every other character dropped; then runs of
// "-" collapsed and "-" trimmed from both ends.
std::string Slugify(std::string_view s);

// "agt_" + the name's slug, then "@" + Slugify(scope) when that is not empty.
// The name slug drops "/" and keeps inner runs of "-"; a name whose slug is
// empty gets 8 hex digits of its hash.
std::string AgentID(std::string_view scope, std::string_view name);
inline std::string AgentIDUnscoped(std::string_view name) { return AgentID("", name); }

// (name slug, scope) of an agent id: a leading "agt_" dropped, cut at the
// last "@".
std::pair<std::string, std::string> SplitAgentID(std::string_view id);

// The agent-id scope of a repository (id, name and owner as the contract's
// repository reference holds them): for a "remote:" id with a non-blank
// name, Slugify(owner + "-" + name); else 8 hex digits of the id's hash when
// the id is not empty; else "".
std::string AgentScopeOf(std::string_view id, std::string_view name, std::string_view owner);
// The same for any repository reference with id, name and owner members;
// no repository gives "".
template <class Repo>
std::string AgentScope(const Repo* repo) {
  if (repo == nullptr) return "";
  return AgentScopeOf(repo->id, repo->name, repo->owner);
}

// The platform identity machine ids are made from: the systemd machine id,
// else the host name, "|" and the current time in nanoseconds since the
// epoch.
std::string HardwareUUID();

// This machine's id. The trimmed content of <state_dir>/machine-id when it
// is not empty (read without following a link at the last element); else
// "mac_" + 6 hex digits of ShortHash(hardware()). Unless read_only, a derived
// id is written to the file (0600, no line end) after creating the folder
// (0700); failures of these writes are ignored and the id returned anyway.
// An empty state_dir reads and writes no file.
std::string MachineID(const std::string& state_dir, bool read_only,
                      const std::function<std::string()>& hardware = HardwareUUID);

}  // namespace kesh::registry
