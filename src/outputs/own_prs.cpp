#include "outputs/own_prs.h"

#include <memory>

#include "base/strings.h"
#include "outputs/pr_address.h"

namespace kesh::outputs {

namespace {

bool SameLogin(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

}  // namespace

HandoffFn NoHandoffs() {
  return [](const std::string&, const PRDiscovery&) { return false; };
}

std::set<std::string> MintedPRURLs(const State& s) {
  std::set<std::string> out;
  if (!s.PendingPRCreates) return out;
  for (const auto& [key, p] : *s.PendingPRCreates) {
    if (!p || p->Outcome != "minted") continue;
    if (std::string c = CanonicalPRURL(p->URL); !c.empty()) out.insert(std::move(c));
  }
  return out;
}

const std::set<std::string>& OwnPRURLs::Get() {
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

std::string OwnerLogin(const State& s) {
  if (!s.PRPollSchedules) return {};
  auto it = s.PRPollSchedules->find("global");
  return it == s.PRPollSchedules->end() || !it->second ? std::string() : it->second->OwnerLogin;
}

void NoteOwnerLogin(State& s, const std::string& login) {
  if (login.empty()) return;
  if (!s.PRPollSchedules) s.PRPollSchedules.emplace();
  Ref<PRPollSchedule>& slot = (*s.PRPollSchedules)["global"];
  if (slot && slot->OwnerLogin == login) return;
  auto copy = std::make_shared<PRPollSchedule>(slot ? *slot : PRPollSchedule{});
  copy->OwnerLogin = login;
  slot = std::move(copy);
  s.Mark("pr_poll_schedule", "global");
}

bool ByAnotherAuthor(const State& s, std::string_view address, const PRDiscovery* d, OwnPRURLs& own,
                     const HandoffFn* handed) {
  if (d == nullptr) return false;
  const std::string owner = OwnerLogin(s);
  if (d->Author.empty() || owner.empty() || SameLogin(d->Author, owner)) return false;
  if (d->Source == "pending_branch") return false;
  if (d->Own || handed == nullptr || !*handed) return false;
  if (own.Contains(CanonicalPRURL(address))) return false;
  return !(*handed)(std::string(address), *d);
}

bool NoteOwn(const State& s, std::string_view address, PRDiscovery& d, OwnPRURLs& own) {
  if (d.Own || d.Source == "pending_branch" || d.Author.empty()) return false;
  const std::string owner = OwnerLogin(s);
  if (!owner.empty() && SameLogin(d.Author, owner)) return false;
  if (!own.Contains(CanonicalPRURL(address))) return false;
  d.Own = true;
  return true;
}

}  // namespace kesh::outputs
