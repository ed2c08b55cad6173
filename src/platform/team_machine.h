#pragma once
// Who this machine is to other machines: its team id, which names it on
// mirrored GitHub issues and in filed work, and the name people see. The id
// depends only on a seed and the state folder, so it survives restarts and
// host-name changes, and two state folders on one machine are two machines.
//
// Safe for concurrent use: the host name seam is read without shared state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::platform {

// "m_" and 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the
// seed, "|" and state_dir exactly as given. The seed is KESH_MACHINE_SEED
// (trimmed), else the lower-cased hardware id, else the lower-cased host
// name, else "".
std::string MachineID(const std::string& state_dir);

// The host name without its network suffixes, else "this machine".
std::string MachineName();

// The host name without a trailing ".", ".local" or ".localdomain" (exact
// case); a dotted name of plain labels keeps its first label; an IP
// address stays whole.
std::string TrimNetworkSuffixes(std::string_view host);

// The operating system's host name; tests replace it.
std::function<Result<std::string>()>& OSHostname();
// The hardware id the seed comes from (HardwareId); tests replace it.
std::function<std::optional<std::string>()>& HardwareIdSource();

}  // namespace kesh::platform
