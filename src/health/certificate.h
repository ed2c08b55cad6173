#pragma once
// The signing certificate card. Where the desktop app is built, it tells
// whether builds can still be signed for other people's machines; a build
// of Kesh made on this platform is not signed, so there is no certificate
// to find or to expire, and the card says so in one sentence. Pure; safe
// for concurrent use.

#include "base/time.h"
#include "health/inputs.h"
#include "wire/topics_runtimes.h"

namespace kesh::health {

// The card's one sentence on this platform.
inline constexpr std::string_view kNothingToSign =
    "nothing to check on this machine: a build of Kesh made here is not signed, so no signing "
    "certificate can expire";

// Always "ok" with the sentence above; it asks nothing and plans no recheck.
wire::Card CertificateCard(const Inputs& in, Time at);

}  // namespace kesh::health
