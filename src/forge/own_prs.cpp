/*
 * Tells whether a discovered pull request belongs to this machine, first by author against the
 * stored owner login, then by canonical address among the minted and detected ones. OwnPRURLs
 * keeps both answers, so checking many pull requests walks the state only once.
 */
#include "forge/own_prs.h"

#include <memory>

#include "base/strings.h"
#include "forge/pr_address.h"

namespace kesh::outputs {

HandoffHeads NoHandoffs() {
  // Not the same as an empty function, with which ByAnotherAuthor answers false throughout.
  return [](const std::string&, const PRDiscovery&) { return false; };
}

CanonicalSet MintedPRURLs(const State& s) {
  CanonicalSet out;
  if (!s.PendingPRCreates) return out;
  for (const auto& [key, p] : *s.PendingPRCreates) {
    if (!p || p->Outcome != "minted") continue;
    if (std::string c = CanonicalPRURL(p->URL); !c.empty()) out.insert(std::move(c));
  }
  return out;
}

const CanonicalSet& OwnPRURLs::Get() {
  if (set_) return *set_;
  set_ = MintedPRURLs(s_);
  if (s_.Detected) {
    for (const auto& [key, d] : *s_.Detected) {
      if (!d || d->Kind != "pull_request") continue;
      if (std::string c = CanonicalPRURL(d->Ref); !c.empty()) set_->insert(std::move(c));
    }
  }
  return *set_;
}

const std::string& OwnPRURLs::Owner() {
  // The optional keeps "not read yet" apart from an empty login, which is also remembered.
  if (!owner_) owner_ = OwnerLogin(s_);
  return *owner_;
}

std::string OwnerLogin(const State& s) {
  if (!s.PRPollSchedules) return {};
  auto it = s.PRPollSchedules->find("global");
  return it == s.PRPollSchedules->end() || !it->second ? std::string() : it->second->OwnerLogin;
}

void NoteOwnerLogin(State& s, std::string_view login) {
  if (login.empty()) return;
  if (!s.PRPollSchedules) s.PRPollSchedules.emplace();
  Ref<PRPollSchedule>& slot = (*s.PRPollSchedules)["global"];
  if (slot && slot->OwnerLogin == login) return;
  // Fills a copy and swaps it in, so whoever shares the old record sees no change.
  auto copy = std::make_shared<PRPollSchedule>(slot ? *slot : PRPollSchedule{});
  copy->OwnerLogin = std::string(login);
  slot = std::move(copy);
  s.Mark("pr_poll_schedule", "global");
}

bool ByAnotherAuthor(std::string_view address, const PRDiscovery* d, OwnPRURLs& own,
                     const HandoffHeads& handoff) {
  if (d == nullptr) return false;
  const std::string& owner = own.Owner();
  // An unknown author or owner counts as not somebody else's, so the pull request stays visible.
  if (d->Author.empty() || owner.empty() || EqualFold(d->Author, owner)) return false;
  if (d->Source == "pending_branch") return false;
  if (d->Own || !handoff) return false;
  if (own.Contains(CanonicalPRURL(address))) return false;
  return !handoff(std::string(address), *d);
}

bool NoteOwn(std::string_view address, PRDiscovery& d, OwnPRURLs& own) {
  if (d.Own || d.Source == "pending_branch" || d.Author.empty()) return false;
  // Unlike in ByAnotherAuthor, an unknown owner does not end the check here; the address decides.
  const std::string& owner = own.Owner();
  if (!owner.empty() && EqualFold(d.Author, owner)) return false;
  if (!own.Contains(CanonicalPRURL(address))) return false;
  // From now on ByAnotherAuthor answers false from the record alone, without needing the address
  // sets.
  d.Own = true;
  return true;
}

}  // namespace kesh::outputs
