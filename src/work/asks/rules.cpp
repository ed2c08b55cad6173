// The rules document: reading, encoding, offers and the owner's verbs.

#include "work/asks/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "work/core/repository.h"

namespace kesh::work {
namespace {

constexpr std::string_view kRulesNewer = "rules.json was written by a newer Kesh; this daemon will not change it";

std::unexpected<Error> rulesRefuse(std::string sentence) { return ::kesh::Fail(MakeRefusal(std::move(sentence))); }

// An id as the owner's sentences show it: an empty one as "".
std::string shownID(std::string_view id) { return id.empty() ? std::string("\"\"") : std::string(id); }

}  // namespace

// Strictly later, so an answer given at the very instant t is left out: answers at 9:01, 9:02 and
// 9:03 count 1 since 9:02.
int64_t Streak::Since(Time t) const {
  return std::count_if(AnsweredAt.begin(), AnsweredAt.end(), [&](Time a) { return a > t; });
}

// use.Last counts only when Count is above zero, so a zero-count use falls back to the making. The
// limit is inclusive: a rule made on 1 June and last used on 6 June is stale from the same time on
// 6 July.
bool Stale(const Rule& r, const RuleUse& use, Time now) {
  Time last = r.CreatedAt;
  if (use.Count > 0 && use.Last > last) last = use.Last;
  return now - last >= kStaleAfter;
}

bool Rules::OwnedByAnother(std::string_view login) const {
  return !login.empty() && !Owner.empty() && Owner != login;
}

// An id whose rest is not wholly a number, or does not fit in 64 bits, is skipped, and a negative
// one cannot lift top above 0. With prefix O, the ids O1, O2 and O12b give O3; an empty list gives
// O1.
std::string nextID(std::string_view prefix, const std::vector<std::string>& ids) {
  int64_t top = 0;
  for (std::string_view id : ids) {
    if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) continue;
    top = std::max(top, n);
  }
  return fmt::format("{}{}", prefix, top + 1);
}

// The version is not judged here: a newer document decodes so that it can still be listed, and
// whoever would change or fire from it has to ask Newer().
Result<Rules> DecodeRules(std::string_view text) {
  auto doc = json::Decode<Rules>(text);
  if (!doc) return ::kesh::Fail(Wrap(std::move(doc).error(), "rules.json will not parse"));
  return std::move(*doc);
}

Result<Rules> LoadRules(const std::string& state_dir) {
  if (state_dir.empty()) return Rules{};
  auto text = ReadFileBounded(path::Join(state_dir, "rules.json"), kRulesFileMax);
  if (!text) {
    // Only a missing file reads as empty. Any other failure is passed on, so that an unreadable
    // document is not mistaken for one without rules.
    if (HasCode(text.error(), Code::kNotFound)) return Rules{};
    return ::kesh::Fail(Wrap(std::move(text).error(), "reading rules.json"));
  }
  return DecodeRules(*text);
}

Result<std::string> EncodeRules(const Rules& doc) {
  if (doc.Newer()) return rulesRefuse(std::string(kRulesNewer));
  // Encodes a copy, so the caller's document keeps its own version; one read from no file stays at
  // 0 in memory while its bytes say 1.
  Rules out = doc;
  out.Version = 1;
  auto text = json::Encode(out, json::Options::Indented("", "  "));
  if (!text) return ::kesh::Fail(std::move(text).error());
  text->push_back('\n');
  return std::move(*text);
}

namespace {

// May this login change the document at all.
Status rulesOwnerCheck(const Rules& d, std::string_view login) {
  // The order decides which sentence the owner sees when several apply: signing in first, then a
  // newer document, then another's ownership. A document without an owner passes for any login
  // that is signed in.
  if (login.empty()) return rulesRefuse(std::string(kRulesNeedSignIn));
  if (d.Newer()) return rulesRefuse(std::string(kRulesNewer));
  if (!d.Owner.empty() && d.Owner != login) {
    return rulesRefuse(fmt::format("these standing rules belong to {}, and this machine is signed in as {}", d.Owner,
                              login));
  }
  return Ok();
}

// The first active rule for the facts; -1 when none.
ptrdiff_t activeRuleFor(const Rules& d, const RuleFacts& f) {
  for (size_t i = 0; i < d.RuleList.size(); ++i) {
    if (d.RuleList[i].Active() && d.RuleList[i].Facts.Same(f)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// The first paused, not removed rule with these facts and this answer.
ptrdiff_t pausedRuleFor(const Rules& d, const RuleFacts& f, const std::vector<std::string>& answer) {
  for (size_t i = 0; i < d.RuleList.size(); ++i) {
    const Rule& r = d.RuleList[i];
    // Both stamps are tested because Remove leaves PausedAt in place: a rule paused and then
    // removed carries both and must not be offered for resuming.
    if (r.PausedAt && !r.RemovedAt && r.Facts.Same(f) && SameIDs(r.Answer, answer)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// Gives the index of an open offer this login may act on, for Make and Decline. A closed offer is
// refused with the reason it closed: made into a rule, replaced, or else declined. An offer that
// names no login is open to whoever passes the owner check.
Result<size_t> actionableOffer(const Rules& d, std::string_view id, std::string_view login) {
  KESH_TRY(rulesOwnerCheck(d, login));
  auto it = std::find_if(d.Offers.begin(), d.Offers.end(), [&](const RuleOffer& o) { return o.ID == id; });
  if (it == d.Offers.end()) return rulesRefuse(fmt::format("there is no offer {} — `kesh rules` lists the open ones", shownID(id)));
  const RuleOffer& o = *it;
  if (!o.Open()) {
    if (!o.Rule.empty()) return rulesRefuse(fmt::format("offer {} was already made into rule {}", o.ID, o.Rule));
    if (!o.SupersededBy.empty()) {
      return rulesRefuse(fmt::format("offer {} was replaced by {} — you have since answered that question another way",
                                o.ID, o.SupersededBy));
    }
    return rulesRefuse(fmt::format("offer {} was already declined", o.ID));
  }
  if (!o.Login.empty() && o.Login != login) {
    return rulesRefuse(fmt::format("offer {} was made for {}, and this machine is signed in as {}", o.ID, o.Login, login));
  }
  return static_cast<size_t>(it - d.Offers.begin());
}

// The counterpart of actionableOffer for Pause, Resume and Remove. A paused rule passes, so Pause
// and Resume test PausedAt themselves; a removed one is refused, which makes removal final.
Result<size_t> changeableRule(const Rules& d, std::string_view id, std::string_view login) {
  KESH_TRY(rulesOwnerCheck(d, login));
  auto it = std::find_if(d.RuleList.begin(), d.RuleList.end(), [&](const Rule& r) { return r.ID == id; });
  if (it == d.RuleList.end()) return rulesRefuse(fmt::format("there is no rule {} — `kesh rules` lists them", shownID(id)));
  if (!it->Owner.empty() && it->Owner != login) {
    return rulesRefuse(fmt::format("rule {} is {}'s, and this machine is signed in as {}", it->ID, it->Owner, login));
  }
  if (it->RemovedAt) {
    return rulesRefuse(fmt::format("rule {} was removed — it is kept so its answers still name it, and it never fires again",
                              it->ID));
  }
  return static_cast<size_t>(it - d.RuleList.begin());
}

// Removed rules and closed offers are included on purpose: nextID must count past them, or an id
// that past answers or offers still name would come to mean something else.
std::vector<std::string> ruleIDsOf(const Rules& d, bool rules) {
  std::vector<std::string> ids;
  if (rules) {
    for (const Rule& r : d.RuleList) ids.push_back(r.ID);
  } else {
    for (const RuleOffer& o : d.Offers) ids.push_back(o.ID);
  }
  return ids;
}

}  // namespace

bool Rules::Consider(std::string_view login, Time now, const Streak& s) {
  if (login.empty() || Newer() || (!Owner.empty() && Owner != login)) return false;
  // A blank key could never match a question, so it is as good as none.
  if (s.Len() == 0 || s.Facts.Kind == "words" || RepositoryKey(s.Facts.RepositoryKey).empty() ||
      s.Facts.RuleKey.empty()) {
    return false;
  }
  // An active rule blocks the offer whatever its answer is, since the question is already being
  // answered by rule.
  if (activeRuleFor(*this, s.Facts) >= 0) return false;
  ptrdiff_t open = -1;
  for (size_t i = 0; i < Offers.size(); ++i) {
    if (Offers[i].Open() && Offers[i].Facts.Same(s.Facts)) {
      open = static_cast<ptrdiff_t>(i);
      break;
    }
  }
  // Answers up to the latest earlier offer for the same facts do not count again; after a decline,
  // neither do those up to the declining. The open offer is left out of this, so its own count
  // keeps growing: offered at three answers, it reads 4 after the next one.
  Time baseline{};
  for (size_t i = 0; i < Offers.size(); ++i) {
    const RuleOffer& o = Offers[i];
    if (static_cast<ptrdiff_t>(i) == open || !o.Facts.Same(s.Facts)) continue;
    baseline = std::max(baseline, o.OfferedAt);
    if (o.Declined()) baseline = std::max(baseline, *o.ClosedAt);
  }
  const int64_t count = s.Since(baseline);
  if (count < 3) return false;
  if (open >= 0 && SameIDs(Offers[open].Answer, s.Answer)) {
    RuleOffer& o = Offers[open];
    // Nothing new since the last pass, so the document is unchanged and false tells the caller so.
    if (count == o.Times) return false;
    o.Times = count;
    // A streak that brings no labels leaves the ones the offer already shows.
    if (!s.Labels.empty()) o.Labels = s.Labels;
    return true;
  }
  RuleOffer o;
  o.ID = nextID("O", ruleIDsOf(*this, false));
  o.Facts = s.Facts;
  o.Repository = s.Repository;
  o.Answer = SortedIDs(s.Answer);
  o.Labels = s.Labels;
  o.Times = count;
  o.OfferedAt = now;
  o.Login = std::string(login);
  // Remembers a paused rule that gave this very answer, so that Make can bring it back instead of
  // adding a twin under a new id.
  if (ptrdiff_t p = pausedRuleFor(*this, s.Facts, s.Answer); p >= 0) o.ResumeRule = RuleList[p].ID;
  if (open >= 0) {
    // The old offer takes the new id here, before o is moved into the list and its ID can no
    // longer be read.
    Offers[open].ClosedAt = now;
    Offers[open].SupersededBy = o.ID;
  }
  Offers.push_back(std::move(o));
  return true;
}

Result<Made> Rules::Make(std::string_view offer, std::string_view login, Time now) {
  KESH_ASSIGN_OR_RETURN(size_t at, actionableOffer(*this, offer, login));
  // A copy, because Resume and the lines below change the stored offer while its former contents
  // are still needed.
  const RuleOffer o = Offers[at];
  if (!o.ResumeRule.empty()) {
    ptrdiff_t p = pausedRuleFor(*this, o.Facts, o.Answer);
    // The remembered rule may have been resumed or removed since the offer was made; then this
    // falls through to the ordinary path. When it is still paused, Resume closes the offer as
    // well, so nothing is stamped here.
    if (p >= 0 && RuleList[p].ID == o.ResumeRule) {
      KESH_ASSIGN_OR_RETURN(Rule r, Resume(o.ResumeRule, login, now));
      return Made{std::move(r), true};
    }
  }
  // Resume asks the same question, and between them neither turns on a second active rule for
  // facts that already have one.
  if (ptrdiff_t a = activeRuleFor(*this, o.Facts); a >= 0) {
    const Rule& r = RuleList[a];
    return rulesRefuse(fmt::format("rule {} already answers this question {} — nothing was made", r.ID,
                              SameIDs(r.Answer, o.Answer) ? "this way" : "another way"));
  }
  Rule r;
  r.ID = nextID("R", ruleIDsOf(*this, true));
  r.Owner = std::string(login);
  r.Facts = o.Facts;
  r.Repository = o.Repository;
  r.Labels = o.Labels;
  r.Answer = SortedIDs(o.Answer);
  r.CreatedAt = now;
  // Changes start only here, after the last possible refusal, which is what keeps a refused Make
  // from altering the document.
  Offers[at].ClosedAt = now;
  Offers[at].Rule = r.ID;
  // A document that had only offers may have no owner yet; its first rule gives it one.
  Owner = std::string(login);
  RuleList.push_back(r);
  return Made{std::move(r), false};
}

Result<RuleOffer> Rules::Decline(std::string_view offer, std::string_view login, Time now) {
  KESH_ASSIGN_OR_RETURN(size_t at, actionableOffer(*this, offer, login));
  // ClosedAt alone, with Rule and SupersededBy left empty, is what Declined() reads. Consider then
  // counts only answers given after this moment.
  Offers[at].ClosedAt = now;
  return Offers[at];
}

Result<Rule> Rules::Pause(std::string_view rule, std::string_view login, Time now) {
  KESH_ASSIGN_OR_RETURN(size_t at, changeableRule(*this, rule, login));
  if (RuleList[at].PausedAt) return rulesRefuse(fmt::format("rule {} is already paused", RuleList[at].ID));
  RuleList[at].PausedAt = now;
  return RuleList[at];
}

Result<Rule> Rules::Resume(std::string_view rule, std::string_view login, Time now) {
  KESH_ASSIGN_OR_RETURN(size_t at, changeableRule(*this, rule, login));
  Rule& r = RuleList[at];
  if (!r.PausedAt) return rulesRefuse(fmt::format("rule {} is not paused", r.ID));
  // Must run while r is still paused: once PausedAt is cleared, r would match its own facts and be
  // refused on its own account.
  if (ptrdiff_t a = activeRuleFor(*this, r.Facts); a >= 0) {
    return rulesRefuse(fmt::format("rule {} already answers this question — {} stays paused", RuleList[a].ID, r.ID));
  }
  r.PausedAt.reset();
  // Closes the offers that proposed this resumption, whether Make led here or the owner resumed
  // the rule directly; otherwise they would stay open for a rule already active.
  for (RuleOffer& o : Offers) {
    if (o.Open() && o.ResumeRule == r.ID && SameIDs(o.Answer, r.Answer)) {
      o.ClosedAt = now;
      o.Rule = r.ID;
    }
  }
  return r;
}

Result<Rule> Rules::Remove(std::string_view rule, std::string_view login, Time now) {
  KESH_ASSIGN_OR_RETURN(size_t at, changeableRule(*this, rule, login));
  // Only a stamp: the rule stays in the list, so its id remains taken and past answers can still
  // name it.
  RuleList[at].RemovedAt = now;
  return RuleList[at];
}

std::vector<RuleOffer> Rules::OpenOffers() const {
  std::vector<RuleOffer> out;
  for (const RuleOffer& o : Offers) {
    if (o.Open()) out.push_back(o);
  }
  return out;
}

std::vector<Rule> Rules::Listed() const {
  std::vector<Rule> out;
  for (const Rule& r : RuleList) {
    // Paused rules stay in the listing, since the owner needs to see their ids to resume them.
    if (!r.RemovedAt) out.push_back(r);
  }
  return out;
}

}  // namespace kesh::work
