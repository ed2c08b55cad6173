#pragma once
// What this machine says about itself to a team service beyond its id and
// name (platform/team_machine.h): the build it runs and a fresh key for each
// write, so a repeated write is done once. Safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "buildinfo/buildinfo.h"

namespace kesh::team {

// The commit this build was made from, or "unknown".
std::string BuildStamp();
std::string buildStampOf(const buildinfo::Stamp& stamp);

// Fills the bytes from the system's cryptographic random source; false
// when it fails.
using randomSource = std::function<bool(uint8_t* out, size_t n)>;
// 16 random bytes as 32 lower-case hex digits; "" when the source fails.
std::string newIdempotencyKey();
std::string newIdempotencyKey(const randomSource& source);

}  // namespace kesh::team
