#pragma once
// The signing certificate card: whether this machine holds a code-signing
// identity for notarized builds, and when its certificate expires. The
// answer is kept for the life of the process and asked again only once it
// is a day old, or five minutes after a failed attempt.
//
// This platform has no keychain: the identity lookup answers "none" at once
// and starts no child, so the card reads as signing not set up here. The
// two lookups stay replaceable for tests.
//
// The memo has its own lock (taken for a whole refresh, lookups included);
// safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "health/inputs.h"
#include "wire/topics_runtimes.h"

namespace kesh::health {

inline constexpr Duration kKeychainDeadline = 2 * kSecond;
inline constexpr Duration kSigningRetry = 5 * kMinute;
inline constexpr Duration kSigningKeep = 24 * kHour;

struct SigningState {
  Time answeredAt{};
  std::string name;
  Time expiry{};
  bool expiryKnown = false;
  std::optional<Error> err;
  Time failedAt{};

  bool Stale(Time now) const;
};

using IdentityLookup = std::function<Result<std::string>()>;
using ExpiryLookup = std::function<Result<Time>(const std::string& name)>;

// The memo's state after asking again when it is stale; the error only for
// the first failure of a run (after a success or at the start).
std::pair<SigningState, std::optional<Error>> RefreshSigning();

wire::Card CertificateCard(const Inputs& in, Time at);

// The first "Developer ID Application" identity that is not marked invalid,
// else the first invalid one, else empty.
std::string ParseDeveloperID(std::string_view output);
// The not-after instant of the first PEM certificate in the bytes.
[[nodiscard]] Result<Time> ParsePEMNotAfter(std::string_view pem);
// "5 min".
std::string SigningRetryText();
// The error of a keychain question that ran out of time.
Error KeychainTimedOut();

namespace internal {
// Tests: replaces the lookups and the present the memo runs on (empty: the
// defaults), and forgets every answer.
void SetSigningForTesting(IdentityLookup identity, ExpiryLookup expiry,
                          std::function<Time()> now);
}  // namespace internal

}  // namespace kesh::health
