#pragma once

// Whose pull request a discovered one is: this machine's own (created here,
// or seen being created by a session), handed to this machine's work, or
// somebody else's and not to be shown. The row build and discovery's filing
// and retention share these readers.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "outputs/state/shelves.h"

namespace kesh::outputs {

using CanonicalSet = std::set<std::string, std::less<>>;

// Whether a discovered pull request's head branch was handed to this
// machine's work. An empty function means no handoff facts were given.
using HandoffHeads = std::function<bool(const std::string& address, const PRDiscovery& d)>;
// Answers false for every pull request.
HandoffHeads NoHandoffs();

// Canonical addresses of pending creates minted into pull requests.
CanonicalSet MintedPRURLs(const State& s);

// This machine's own pull-request addresses (the minted ones and every
// detected pull request) and the owner's login, each computed on first use
// only. Borrows s, which must outlive it and not change while it is in use;
// not safe for concurrent use.
class OwnPRURLs {
 public:
  explicit OwnPRURLs(const State& s) : s_(s) {}
  const CanonicalSet& Get();
  bool Contains(std::string_view canonical) { return Get().contains(canonical); }
  // OwnerLogin, read once.
  const std::string& Owner();

 private:
  const State& s_;
  std::optional<CanonicalSet> set_;
  std::optional<std::string> owner_;
};

// The owner's forge login, from the "global" poll schedule.
std::string OwnerLogin(const State& s);
// An empty login changes nothing; a different one is stored and marked.
void NoteOwnerLogin(State& s, std::string_view login);

// True only when the pull request was opened by somebody else, is not this
// machine's, and was not handed to it. With no handoff function it is never
// somebody else's.
bool ByAnotherAuthor(std::string_view address, const PRDiscovery* d, OwnPRURLs& own,
                     const HandoffHeads& handoff);
// Sets d.Own when the author is not the owner but the address is this
// machine's; the caller writes the record.
bool NoteOwn(std::string_view address, PRDiscovery& d, OwnPRURLs& own);

}  // namespace kesh::outputs
