/*
 * Turns the owner's standing rules into what the daemon shows, and reads and changes rules.json
 * for it. OfferPass checks the answered keyed questions and saves an offer when a streak calls for
 * one; Verb loads the file, applies one request and saves; PassWith takes the view that
 * wireScopeRules and RulesFingerprint work from. OfferPass and Verb hold mu_ from load to save and
 * hand the save a stamp taken before the load, so a file changed in between is refused rather than
 * overwritten.
 */
#include "engine/rules/rules_bridge.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "engine/assembly/inputs_take.h"
#include "engine/memo.h"
#include "rulesfile/rulesfile.h"
#include "work/core/repository.h"

namespace kesh::engine {

namespace {

std::string rulesResumedReply(std::string_view id) {
  return "resumed " + std::string(id) + " — it answers the next such question as it is asked";
}

// The rule verbs that act on an existing rule.
struct rulesVerbRow {
  std::string_view verb;
  Result<work::Rule> (work::Rules::*act)(std::string_view, std::string_view, Time);
  std::string (*reply)(std::string_view id);
};
// Verb looks the request up here and calls act on the loaded document. make and decline stay
// outside the table because they take an offer id and return other types.
const rulesVerbRow kRuleVerbs[] = {
    {"pause", &work::Rules::Pause,
     [](std::string_view id) {
       return "paused " + std::string(id) + " — the next such question is asked as usual";
     }},
    {"resume", &work::Rules::Resume, rulesResumedReply},
    {"remove", &work::Rules::Remove,
     [](std::string_view id) {
       return "removed " + std::string(id) + " — it never fires again, and the answers it gave still name it";
     }},
};

// Tries the build's short name, then one shortened from the recorded repository, then the bare
// key, so the result is empty only if the key is.
std::string rulesDisplayName(const RulesShortName& short_name, const std::vector<std::string>& known,
                             const std::string& key, const std::string& recorded) {
  std::string name = short_name ? short_name(key) : std::string();
  if (name.empty() && !recorded.empty()) name = work::ShortRepositoryName(recorded, known);
  if (name.empty()) name = key;
  return name;
}

}  // namespace

std::string rulesFingerprint(const work::Rules& doc) {
  Result<std::string> text = json::Encode(doc);
  return text ? *text : std::string();
}

std::optional<wire::ScopeRules> wireScopeRules(const RulesView* view, const RulesShortName& short_name,
                                               const std::vector<std::string>& known) {
  if (view == nullptr) return std::nullopt;
  wire::ScopeRules out;
  out.offer_after = kRulesOfferAfter;
  const work::Rules& doc = view->rules;
  // The two early returns carry a note and no rows: an unreadable file has nothing to list, and
  // another owner's rules are not shown to this login. A newer file keeps its rows beside its
  // note.
  if (view->err) {
    out.note = "rules could not be read";
    return out;
  }
  if (doc.OwnedByAnother(view->login)) {
    out.note = "standing rules on this machine belong to " + doc.Owner +
               "; sign in as them to see or change them";
    return out;
  }
  if (doc.Version >= 2) out.note = "rules.json was written by a newer Kesh; this daemon will not change it";
  for (const work::RuleOffer& o : view->offers) {
    wire::RuleOfferRow row;
    row.id = o.ID;
    row.agent = o.Facts.Agent;
    row.key = o.Facts.RuleKey;
    row.kind = o.Facts.Kind;
    row.option_ids = o.Facts.OptionIDs;
    row.repository = rulesDisplayName(short_name, known, o.Facts.RepositoryKey, o.Repository);
    row.answer = o.Answer;
    row.times = o.Times;
    row.offered_at = o.OfferedAt;
    row.resume = o.ResumeRule;
    row.labels = o.Labels;
    out.offers.push_back(std::move(row));
  }
  for (const work::Rule& r : doc.Listed()) {
    wire::RuleRow row;
    row.id = r.ID;
    row.agent = r.Facts.Agent;
    row.key = r.Facts.RuleKey;
    row.kind = r.Facts.Kind;
    row.option_ids = r.Facts.OptionIDs;
    row.repository = rulesDisplayName(short_name, known, r.Facts.RepositoryKey, r.Repository);
    row.answer = r.Answer;
    row.made_at = r.CreatedAt;
    row.paused_at = r.PausedAt;
    row.labels = r.Labels;
    work::RuleUse use;
    // Unread uses are not the same as zero. With uses read, a rule missing from the map gets uses
    // 0 and no last_use; without them, the row leaves both unset.
    if (view->uses) {
      if (auto u = view->uses->find(r.ID); u != view->uses->end()) use = u->second;
      row.uses = use.Count;
      if (use.Count > 0) row.last_use = use.Last;
    }
    row.stale = work::Stale(r, use, view->at);
    out.rules.push_back(std::move(row));
  }
  return out;
}

std::optional<wire::QuestionRuleOffer> questionRuleOffer(const std::vector<work::RuleOffer>& offers,
                                                         std::string_view repository,
                                                         const work::OpenQuestion& q) {
  if (offers.empty() || !q.Answer || q.RuleKey.empty() || q.AskAgent.empty()) return std::nullopt;
  if (q.Answer->Via == "event" || q.Answer->Via == "rule") return std::nullopt;
  const work::RuleFacts facts =
      work::askFacts(q.AskAgent, work::RepositoryKey(repository), q.RuleKey, q.Kind, q.Options);
  for (const work::RuleOffer& o : offers) {
    // Both the facts and the chosen options must agree: an offer to answer staging is not shown on
    // the same question answered with prod.
    if (!o.Facts.Same(facts) || !work::SameIDs(o.Answer, q.Answer->Options)) continue;
    return wire::QuestionRuleOffer{o.ID, o.Facts.RuleKey, o.Times, o.Answer, o.OfferedAt};
  }
  return std::nullopt;
}

// ---- The engine's side ----

struct EngineRules::rulesRead {
  RulesView view;
  // True only for a file that was read, is not newer and does not belong to another login; the
  // other paths of readLocked leave it false.
  bool may_offer = false;
  rulesfile::Stamp stamp;
};

identity::Identity EngineRules::Who() const {
  return needs_.identity ? needs_.identity() : identity::Resolve();
}

Duration EngineRules::readWait() const {
  const Duration set = needs_.read_wait ? needs_.read_wait() : Duration{0};
  return set > Duration{0} ? set : kWorkReadWait;
}

std::vector<std::string> EngineRules::Selves(const identity::Identity& id) const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& name) {
    if (name.empty()) return;
    for (const std::string& have : out)
      if (have == name) return;
    out.push_back(name);
  };
  add(id.Display);
  add(id.Login);
  // Answers given before signing in were recorded under the git name.
  if (!needs_.identity) add(identity::Unverified().Display);
  return out;
}

void EngineRules::Log(std::string_view line) const {
  const std::string text = std::string(line) + "\n";
  if (needs_.work_log) {
    needs_.work_log(text);
    return;
  }
  kesh::Log("kesh: " + text);
}

// An empty state stands for a good read: it logs nothing but resets logged_. Unreadable,
// unreadable, good, unreadable therefore gives two lines.
void EngineRules::logOnce(std::string_view state, std::string_view line) {
  if (state == logged_) return;
  logged_ = std::string(state);
  if (!line.empty()) Log(line);
}

EngineRules::rulesRead EngineRules::readLocked() {
  rulesRead r;
  // Only a verified identity has a login: the git name, a child process to
  // learn, is asked only by the pass that records answers under it.
  if (needs_.identity) {
    r.view.login = needs_.identity().Login;
  } else if (std::optional<identity::Identity> v = identity::Verified()) {
    r.view.login = v->Login;
  }
  // The stamp must come before the load. If the file is replaced between the two, the older stamp
  // no longer matches and the save is refused; the other way round, a new stamp would vouch for
  // old contents and the change would be lost.
  r.stamp = rulesfile::StampOf(needs_.state_dir);
  Result<work::Rules> doc = work::LoadRules(needs_.state_dir);
  if (!doc) {
    logOnce("unreadable",
                 fmt::format("rules: {} — no offer is made and the block says so", doc.error().text()));
    r.view.err = std::move(doc).error();
    return r;
  }
  r.view.rules = std::move(*doc);
  r.view.offers = r.view.rules.OpenOffers();
  if (r.view.rules.Newer()) {
    logOnce("newer",
                 "rules: rules.json was written by a newer Kesh; this daemon will not change it — no offer is made");
    return r;
  }
  if (r.view.rules.OwnedByAnother(r.view.login)) {
    logOnce("another", fmt::format("rules: the rules file belongs to {} and {} is signed in — no offer is "
                                        "made, and the block shows a note alone",
                                        r.view.rules.Owner, r.view.login));
    return r;
  }
  logOnce("", "");
  r.may_offer = true;
  return r;
}

RulesView EngineRules::readFile() {
  MutexLock lock(mu_);
  return readLocked().view;
}

WorkCapabilities EngineRules::workCapsNow() const {
  return needs_.work_caps ? needs_.work_caps() : WorkCapabilities{};
}

std::shared_ptr<const RulesView> EngineRules::PassWith(Time now) {
  if (needs_.state_dir.empty()) return nullptr;
  // readFile lets go of mu_ before the store is asked for the uses, so a slow read here does not
  // hold up Verb or OfferPass.
  auto view = std::make_shared<RulesView>(readFile());
  if (view->err || view->rules.OwnedByAnother(view->login)) return view;
  view->at = now;
  const WorkCapabilities caps = workCapsNow();
  if (caps.streaks != nullptr && !view->rules.RuleList.empty()) {
    auto [ctx, cancel] = WithTimeout(needs_.life, readWait());
    Result<std::map<std::string, work::RuleUse>> uses = caps.streaks->RuleUses(ctx);
    cancel();
    if (uses) {
      view->uses = std::move(*uses);
    } else {
      Log(fmt::format("rules: {} — the block shows no uses this pass", uses.error().text()));
    }
  }
  return view;
}

// Goes from cheap to costly: the newest answer, the mark, the groups, then one streak read per
// group. When the newest answer, the groups or the save fails, mark_ stays as it was and the next
// pass tries again.
bool EngineRules::OfferPass(Time now) {
  if (needs_.state_dir.empty()) return false;
  // work_caps takes the engine's main mutex, so it is called before mu_ is locked; later, that
  // mutex would be taken inside mu_.
  const WorkCapabilities caps = workCapsNow();
  MutexLock lock(mu_);
  rulesRead r = readLocked();
  if (!r.may_offer) return false;
  work::RuleStreaker* store = caps.streaks;
  const std::string& login = r.view.login;
  if (store == nullptr || login.empty()) return false;
  const Duration wait = readWait();

  Result<std::string> latest;
  {
    auto [ctx, cancel] = WithTimeout(needs_.life, wait);
    latest = store->LatestKeyedAnswer(ctx);
    cancel();
  }
  if (!latest) {
    Log(fmt::format("rules: {} — no offer this pass", latest.error().text()));
    return false;
  }
  work::Rules& doc = r.view.rules;
  // A newer keyed answer, another login or a changed document each alters one part of the mark,
  // and one part is enough for a full pass.
  Mark mark{*latest, login, rulesFingerprint(doc)};
  if (mark_ && *mark_ == mark) return false;

  Result<std::vector<work::KeyedAnswer>> groups;
  {
    auto [ctx, cancel] = WithTimeout(needs_.life, wait);
    groups = store->KeyedAnswerGroups(ctx);
    cancel();
  }
  if (!groups) {
    Log(fmt::format("rules: reading the answered keyed questions: {} — no offer this pass",
                         groups.error().text()));
    return false;
  }
  // Learning the names can cost a child process, so it waits until the mark has shown that
  // something moved.
  const std::vector<std::string> names = Selves(Who());
  bool changed = false;
  for (const work::KeyedAnswer& g : *groups) {
    Result<work::Streak> streak;
    {
      auto [ctx, cancel] = WithTimeout(needs_.life, wait);
      streak = store->RuleStreak(ctx, work::StreakReq{g.Agent, g.Repository, g.RuleKey, names});
      cancel();
    }
    if (!streak) {
      Log(fmt::format("rules: reading the streak for {} · {} · {}: {} — no offer", g.Agent, g.Repository,
                           Quote(g.RuleKey), streak.error().text()));
      continue;
    }
    if (doc.Consider(login, now, *streak)) changed = true;
  }
  if (changed) {
    if (Status st = rulesfile::SaveIfUnchanged(needs_.state_dir, doc, r.stamp); !st) {
      // The file was written by someone else since the stamp. Nothing is logged, and the next pass
      // loads the new contents and starts over.
      if (Is(st.error(), rulesfile::kErrChanged)) return false;
      Log(fmt::format("rules: saving an offer: {} — it is not shown until it is saved", st.error().text()));
      return false;
    }
    // The file now holds version 1: the next pass must find the mark equal.
    doc.Version = 1;
    // A first offer turns a version 0 document into a version 1 file that holds the offer. With
    // the fingerprint from before the save, the next pass would see a difference and read the
    // groups again for nothing.
    mark.file = rulesFingerprint(doc);
  }
  mark_ = std::move(mark);
  return changed;
}

wire::RulesResult EngineRules::Verb(const wire::RulesRequest& req, Time now) {
  wire::RulesResult out;
  out.verb = req.verb;
  out.offer = req.offer;
  out.rule = req.rule;
  if (needs_.state_dir.empty()) {
    out.detail = "this daemon keeps no standing rules";
    return out;
  }
  MutexLock lock(mu_);
  const rulesfile::Stamp seen = rulesfile::StampOf(needs_.state_dir);
  Result<work::Rules> doc = work::LoadRules(needs_.state_dir);
  if (!doc) {
    out.detail = "rules could not be read — nothing was changed: " + doc.error().text();
    return out;
  }
  const std::string login = Who().Login;
  if (req.verb == "make") {
    Result<work::Made> made = doc->Make(req.offer, login, now);
    if (!made) {
      out.detail = made.error().text();
      return out;
    }
    out.rule = made->Rule.ID;
    out.detail = made->Resumed ? rulesResumedReply(made->Rule.ID)
                               : "made rule " + made->Rule.ID + " — it answers the next such question as it is asked";
  } else if (req.verb == "decline") {
    Result<work::RuleOffer> declined = doc->Decline(req.offer, login, now);
    if (!declined) {
      out.detail = declined.error().text();
      return out;
    }
    out.detail = fmt::format("declined — Kesh offers again after {} more identical answers", kRulesOfferAfter);
  } else {
    const rulesVerbRow* row = nullptr;
    for (const rulesVerbRow& v : kRuleVerbs)
      if (v.verb == req.verb) row = &v;
    if (row == nullptr) {
      out.detail = fmt::format("unknown rules verb {} — the verbs are make, decline, pause, resume and remove",
                               Quote(req.verb));
      return out;
    }
    // act is a pointer to a member of work::Rules and runs on the loaded copy; when it fails, the
    // copy is dropped and the file stays as it was.
    Result<work::Rule> acted = ((*doc).*(row->act))(req.rule, login, now);
    if (!acted) {
      out.detail = acted.error().text();
      return out;
    }
    out.detail = row->reply(req.rule);
  }
  // detail already holds the success reply and is replaced when the save fails, so the owner is
  // not told of a change that was not kept; ok is set only after the save.
  if (Status st = rulesfile::SaveIfUnchanged(needs_.state_dir, *doc, seen); !st) {
    out.detail = "the change could not be saved: " + st.error().text();
    return out;
  }
  out.ok = true;
  return out;
}

void EngineRules::ClearMark() {
  MutexLock lock(mu_);
  mark_.reset();
}

}  // namespace kesh::engine

namespace kesh::engine {

// Lets two views be compared by one number. A null view gives 0. Unread uses count as "-" and an
// empty map as no text, so the two hash apart; a rule R1 used 4 times adds "R1:4:", its last time
// and ";".
uint64_t RulesFingerprint(const RulesView* rules) {
  if (rules == nullptr) return 0;
  std::string uses = "-";
  if (rules->uses) {
    uses.clear();
    for (const auto& [id, u] : *rules->uses)
      uses += fmt::format("{}:{}:{};", id, u.Count, u.Last.time_since_epoch().count());
  }
  // The view's time only moves a rule's staleness.
  std::string stale;
  // One digit per rule: three rules with the second one stale give 010. The view's time is not
  // hashed itself, so a later view differs only once a rule's digit flips.
  for (const work::Rule& r : rules->rules.RuleList) {
    work::RuleUse use;
    if (rules->uses) {
      if (auto u = rules->uses->find(r.ID); u != rules->uses->end()) use = u->second;
    }
    stale += work::Stale(r, use, rules->at) ? '1' : '0';
  }
  return HashOf(rulesFingerprint(rules->rules), rules->login, rules->err ? rules->err->text() : std::string("-"),
                uses, stale);
}

}  // namespace kesh::engine
