#pragma once
// Waking the daemon: the verbs that change what the daemon shows (the hook
// verb first of all) write the poke line {"type":"poke"} to its socket. The
// daemon sends no reply, so nothing is read back. A daemon that is not
// running, or a socket that does not take the line in time, costs the
// caller at most the limit for the dial and again for the write, and
// changes nothing. Stateless; safe for concurrent use.

#include <string>
#include <string_view>

#include "base/duration.h"

namespace kesh::poke {

// The poke line with its line end (16 bytes).
inline constexpr std::string_view kPokeLine = "{\"type\":\"poke\"}\n";
// How long the dial, and then the write, may take.
inline constexpr Duration kPokeLimit = 200 * kMillisecond;

// Connects to the Unix socket within `limit`, writes the poke line with a
// write deadline `limit` ahead, and closes. Every failure is silent.
void Poke(const std::string& socket_path, Duration limit = kPokeLimit);

}  // namespace kesh::poke
