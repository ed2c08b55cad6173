#pragma once

// Whose pull request a discovered one is: this machine's own (created here,
// or seen being created by a session), handed to this machine's work, or
// somebody else's and not to be shown.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "outputs/shelves.h"

namespace kesh::outputs {

// Whether a discovered pull request's head branch was handed to this
// machine's work.
using HandoffFn = std::function<bool(const std::string& address, const PRDiscovery& d)>;
// Answers false for every pull request.
HandoffFn NoHandoffs();

// Canonical addresses of pending creates minted into pull requests.
std::set<std::string> MintedPRURLs(const State& s);

// The set of this machine's own pull-request addresses, computed on first
// use only: the minted ones and every detected pull request.
class OwnPRURLs {
 public:
  explicit OwnPRURLs(const State& s) : s_(s) {}
  const std::set<std::string>& Get();
  bool Contains(std::string_view canonical) { return Get().contains(std::string(canonical)); }

 private:
  const State& s_;
  std::optional<std::set<std::string>> set_;
};

// The owner's forge login, from the "global" poll schedule.
std::string OwnerLogin(const State& s);
// An empty login changes nothing; a different one is stored and marked.
void NoteOwnerLogin(State& s, const std::string& login);

// True only when the pull request was opened by somebody else, is not this
// machine's, and was not handed to it. With no handed function it is never
// somebody else's.
bool ByAnotherAuthor(const State& s, std::string_view address, const PRDiscovery* d, OwnPRURLs& own,
                     const HandoffFn* handed);
// Sets d.Own when the author is not the owner but the address is this
// machine's; the caller writes the record.
bool NoteOwn(const State& s, std::string_view address, PRDiscovery& d, OwnPRURLs& own);

}  // namespace kesh::outputs
