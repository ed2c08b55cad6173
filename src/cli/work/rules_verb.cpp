/*
 * Shows the standing rules and open offers, and asks the running daemon to change them. The two
 * paths are separate: listing reads the rules document from the state folder and the use counts
 * from work.db without a daemon, while make, decline, pause, resume and remove each go as one
 * request over the socket and print the daemon's answer. RunRules collects the settings and the
 * login, and rulesMain picks the path from the first word. The listing takes its counts and its
 * clock from two replaceable functions at the top, so RunRules has to set the counts before it
 * calls rulesMain. Exit codes are 0 for success, 1 for a failure and 2 for a usage error.
 */
#include "cli/work/rules_verb.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "work/asks/rules.h"
#include "work/core/repository.h"

namespace kesh::cli {

// Where the list gets its use counts. The default answers "not known", which is different from an
// empty map: the first leaves counts out, the second prints "fired 0".
RuleUsesFn rulesUses = [] { return std::optional<std::map<std::string, work::RuleUse>>(); };
// The clock that decides whether a rule has gone unused; replaceable so that a listing can be made
// for a fixed moment.
std::function<Time()> rulesNow = [] { return Now(); };

namespace {

// Said for an empty socket path as well as for a failed connection or write, so the owner reads
// one wording for all three.
constexpr std::string_view kRulesNotRunning = "the daemon is not running; rules are changed only through it";
// Limits the read of work.db, so a busy database delays the list for a bounded time; if the read
// fails, the list goes without counts.
constexpr Duration kRulesUsesBound = 5 * kSecond;

// The two members every reply line is first read for.
struct RulesReplyHead {
  std::string type;
  std::string error;
};
KESH_JSON_RECORD(RulesReplyHead, KESH_F(type, "type"), KESH_F(error, "error"));

// The short repository name when one is recorded, otherwise the key kept among the rule's facts.
std::string rulesPlaceOf(const std::string& repository, const work::RuleFacts& facts) {
  return !repository.empty() ? work::ShortRepositoryName(repository, {}) : facts.RepositoryKey;
}

// The network error a joined socket failure carries after its sentinel.
std::string rulesCauseText(const Error& e) {
  // The sentinel is the first cause and the network error the second. With fewer than two causes
  // the error's whole text is used.
  return e.causes().size() > 1 ? e.causes()[1].text() : e.text();
}

}  // namespace

// The number of answers comes from kRuleOfferAfter, as it does in the empty list's message, so
// both follow the constant.
void rulesUsage(std::FILE* f) {
  Put(f, fmt::format(
             "kesh rules                    the standing rules and the open offers\n"
             "kesh rules make <offer>       make a standing rule from an offer (O1, O2, …)\n"
             "kesh rules decline <offer>    \"not now\" — Kesh offers again after {} more identical answers\n"
             "kesh rules pause <rule>       keep a rule (R1, R2, …) and stop it firing\n"
             "kesh rules resume <rule>      let a paused rule fire again\n"
             "kesh rules remove <rule>      stop a rule for good; it is kept, so its answers still name it\n"
             "\n"
             "Rules are changed only through the running daemon. A rule answers the next\n"
             "such question as it is asked — never one already waiting — and its answer is\n"
             "recorded as the rule's, never as yours.\n",
             kRuleOfferAfter));
}

// Puts an answer's option ids into words, in the order given. With ids a and b and the single
// label a = Approve, the result is “Approve” in curly quotes, then b as Quote writes it; an empty
// label counts as none.
std::string ruleAnswerWords(const std::vector<std::string>& ids, const std::map<std::string, std::string>& labels) {
  std::vector<std::string> parts;
  for (const std::string& id : ids) {
    auto it = labels.find(id);
    if (it != labels.end() && !it->second.empty()) {
      parts.push_back("\u201c" + it->second + "\u201d");
    } else {
      parts.push_back(Quote(id));
    }
  }
  return kesh::Join(std::span<const std::string>(parts), ", ");
}

// Builds the text without reading or printing anything: offers first, then the rules, two lines
// each. The second line is indented by 11, the width of "offer " (6), the padded id (4) and a
// space, or of a rule's padded label (10) and a space.
std::string rulesListText(const work::Rules& doc, const std::optional<std::map<std::string, work::RuleUse>>& uses,
                          Time now) {
  const std::vector<work::RuleOffer> offers = doc.OpenOffers();
  const std::vector<work::Rule> rules = doc.Listed();
  if (offers.empty() && rules.empty()) {
    return fmt::format(
        "No standing rules. Kesh offers one after you answer the same question the same way {} times.\n",
        kRuleOfferAfter);
  }
  std::string b;
  for (const work::RuleOffer& o : offers) {
    b += fmt::format("offer {:<4} {} · {} · {} — {} · {} times · since {}\n", o.ID, o.Facts.Agent,
                     rulesPlaceOf(o.Repository, o.Facts), o.Facts.RuleKey, ruleAnswerWords(o.Answer, o.Labels), o.Times,
                     Stamp(o.OfferedAt));
    // Such an offer brings back an existing rule, so its line names that rule and gives the one
    // command that resumes it.
    if (!o.ResumeRule.empty()) {
      b += fmt::format("           resume {}? `kesh rules make {}`\n", o.ResumeRule, o.ID);
    } else {
      b += fmt::format("           make it a rule: `kesh rules make {}` · not now: `kesh rules decline {}`\n", o.ID,
                       o.ID);
    }
  }
  for (const work::Rule& r : rules) {
    std::string state;
    // Without counts the line says when the rule was made, so that an unreadable work.db is not
    // shown as a rule that has not fired.
    if (!uses) {
      state = "made " + Stamp(r.CreatedAt) + " — it answers the next such question as it is asked";
    } else {
      // A rule missing from the map keeps the default use. Its count of 0 prints "fired 0" and
      // leaves out the time of the last use.
      work::RuleUse use;
      if (auto it = uses->find(r.ID); it != uses->end()) use = it->second;
      state = fmt::format("fired {}", use.Count);
      if (use.Count >= 1) state += " · last " + Stamp(use.Last);
      if (work::Stale(r, use, now)) state += " · not used in 30 days";
    }
    std::string label = r.ID;
    std::string actions = fmt::format("pause: `kesh rules pause {}` · remove: `kesh rules remove {}`", r.ID, r.ID);
    // A paused rule keeps its counts and adds the time of the pause; its commands offer resume in
    // place of pause.
    if (r.PausedAt) {
      label += " · paused";
      state += " · paused " + Stamp(*r.PausedAt);
      actions = fmt::format("resume: `kesh rules resume {}` · remove: `kesh rules remove {}`", r.ID, r.ID);
    }
    b += fmt::format("{:<10} {} · {} · {} — {} · {}\n", label, r.Facts.Agent, rulesPlaceOf(r.Repository, r.Facts),
                     r.Facts.RuleKey, ruleAnswerWords(r.Answer, r.Labels), state);
    b += fmt::format("           {}\n", actions);
  }
  return b;
}

// Lists straight from the state folder, so it works with the daemon stopped. Another owner's rules
// are not an error: the text names the owner and returns 0.
int rulesList(const std::string& state_dir, const std::string& login, std::FILE* out, std::FILE* err,
              bool json) {
  Result<work::Rules> doc = work::LoadRules(state_dir);
  if (!doc) {
    Put(err, fmt::format("kesh rules: rules could not be read — {}\n", doc.error().text()));
    return 1;
  }
  // Not signed in, the rules on this machine are its owner's, who may read
  // them; only a signed-in person can be told they are another's.
  const bool theirs = !login.empty() && !doc->Owner.empty() && doc->Owner != login;
  if (json) {
    // What the text shows: the rules not removed and the open offers, and
    // of another owner's document only whose it is.
    work::Rules shown;
    // Version and owner are filled in for everyone. For another owner's document the two lists
    // stay empty.
    shown.Version = doc->Version;
    shown.Owner = doc->Owner;
    if (!theirs) {
      shown.RuleList = doc->Listed();
      shown.Offers = doc->OpenOffers();
    }
    return PutJSON(out, err, "kesh rules", shown);
  }
  if (theirs) {
    Put(out, "standing rules on this machine belong to " + doc->Owner +
                 "; sign in as them to see or change them\n");
    return 0;
  }
  std::string b;
  if (doc->Version > 1) b += "rules.json was written by a newer Kesh; this daemon will not change it\n";
  b += rulesListText(*doc, rulesUses(), rulesNow());
  // The shared sentence is worded to follow a prefix such as "kesh rules pause: ". Here it stands
  // alone, so its first character is replaced by a capital A and a full stop is added.
  if (login.empty()) b += "A" + std::string(work::kRulesNeedSignIn).substr(1) + ".\n";
  Put(out, FitLines(b, OutputColumns()));
  return 0;
}

// Sends one request and waits for its reply. The matcher sees each line: false passes over it,
// true ends the exchange with `result` set, and an error ends it with that error.
Result<wire::RulesResult> rulesRequest(const std::string& socket, const wire::RulesRequest& req,
                                       const RulesBounds& bounds) {
  if (socket.empty()) return Fail(Code::kUnavailable, std::string(kRulesNotRunning));
  std::optional<wire::RulesResult> result;
  auto match = [&](std::string_view line) -> Result<bool> {
    Result<RulesReplyHead> head = json::Decode<RulesReplyHead>(line);
    if (!head) return false;
    if (head->type == "error") {
      // A daemon without this request type answers with exactly this text, which is turned into
      // advice the owner can follow.
      if (head->error == "unknown type rules") {
        return Fail(Code::kFailedPrecondition, "this daemon does not know standing rules — upgrade it");
      }
      const std::string text(TrimSpace(head->error));
      return Fail(Code::kFailedPrecondition,
                  text.empty() ? "the daemon answered with an error and no words" : text);
    }
    if (head->type != "rules_result") return false;
    Result<wire::RulesResult> r = json::Decode<wire::RulesResult>(line);
    if (!r) return Fail(r.error());
    // The reply leaves the matcher through this captured variable, so it must be set before true
    // is returned.
    result = std::move(*r);
    return true;
  };
  ReadBounds rb;
  rb.dial = bounds.dial;
  Status st = SocketRequest(socket, req, bounds.exchange, match, rb);
  if (!st) {
    // Failing to connect and failing to write both mean the request was not taken up. A daemon
    // that took it and stayed silent is reported separately below, with the network's cause.
    if (Is(st.error(), kErrSocketUnavailable) || Is(st.error(), kErrSocketWrite)) {
      return Fail(Code::kUnavailable, std::string(kRulesNotRunning));
    }
    if (Is(st.error(), kErrSocketUnanswered)) {
      return Fail(Code::kDeadlineExceeded, "the daemon did not answer: " + rulesCauseText(st.error()));
    }
    return Fail(st.error());
  }
  // Reached only after a successful exchange, which means the matcher returned true and `result`
  // holds a value.
  return *result;
}

int rulesSend(const std::string& socket, std::FILE* out, std::FILE* err, const wire::RulesRequest& req,
              const RulesBounds& bounds) {
  Result<wire::RulesResult> r = rulesRequest(socket, req, bounds);
  if (!r) {
    Put(err, "kesh rules: " + r.error().text() + "\n");
    return 1;
  }
  // The exchange worked but the daemon said no. Its own words are printed, or a stock sentence
  // when they are blank, and the exit code is 1 as for a failed exchange.
  if (!r->ok) {
    const std::string detail(TrimSpace(r->detail));
    Put(err, "kesh rules: " + (detail.empty() ? std::string("the daemon refused, and said nothing more") : detail) +
                 "\n");
    return 1;
  }
  Put(out, r->detail + "\n");
  return 0;
}

int rulesMain(const std::vector<std::string>& given, const std::string& state_dir, const std::string& socket,
              const std::string& login, std::FILE* out, std::FILE* err, const RulesBounds& bounds) {
  std::vector<std::string> args = given;
  // Taken out before the first word is read, so `kesh rules --json` is still the bare form and
  // lists.
  const bool json = TakeJsonFlag(args);
  const std::string word = args.empty() ? "list" : args[0];
  if (word == "list" || word == "ls") {
    if (StopAfterParse()) return 0;
    return rulesList(state_dir, login, out, err, json);
  }
  if (word == "-h" || word == "help" || word == "-help" || word == "--help") {
    rulesUsage(out);
    return 0;
  }
  const bool on_offer = word == "make" || word == "decline";
  const bool on_rule = word == "pause" || word == "resume" || word == "remove";
  if (!on_offer && !on_rule) {
    rulesUsage(err);
    return 2;
  }
  // These verbs take exactly one id; `kesh rules pause` alone prints "kesh rules pause <rule>" and
  // returns 2.
  if (args.size() != 2) {
    Put(err, fmt::format("kesh rules {} <{}>\n", word, on_offer ? "offer" : "rule"));
    return 2;
  }
  if (StopAfterParse()) return 0;
  // Refused here, before the daemon is asked, with the step that exists.
  if (login.empty()) {
    Put(err, fmt::format("kesh rules {}: {}\n", word, work::kRulesNeedSignIn));
    return 1;
  }
  // The verb goes out as typed, and the id fills one of two fields: `make O1` sets offer and
  // leaves rule empty, `pause R1` does the reverse.
  wire::RulesRequest req;
  req.verb = word;
  (on_offer ? req.offer : req.rule) = args[1];
  return rulesSend(socket, out, err, req, bounds);
}

// Reads the use counts from work.db. No state folder, a timeout or a failed read gives no value,
// and the list is then printed without counts instead of failing.
std::optional<std::map<std::string, work::RuleUse>> storeRuleUses(const config::Config& cfg) {
  if (cfg.StateDir.empty()) return std::nullopt;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRulesUsesBound);
  Result<std::map<std::string, work::RuleUse>> uses =
      work::ReadRuleUses(ctx, path::Join(cfg.StateDir, "work.db"));
  cancel();
  if (!uses) return std::nullopt;
  return std::move(*uses);
}

int RunRules(const std::vector<std::string>& args) {
  const config::Config cfg = config::Load();
  // The lambda keeps its own copy of the settings because rulesUses is a global that outlives this
  // call.
  rulesUses = [cfg] { return storeRuleUses(cfg); };
  const std::string login = identity::Resolve().Login;
  return rulesMain(args, cfg.StateDir, cfg.Socket, login, stdout, stderr);
}

}  // namespace kesh::cli
