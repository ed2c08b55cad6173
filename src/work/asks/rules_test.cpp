/*
 * Exercises the rules document from its bytes up to the owner's verbs. The file tests compare
 * encoded text with golden bytes and read it back; the offer tests feed Consider with streaks
 * built by OwnerAnswers, whose clock sets when each answer fell; the verb tests start mostly from
 * WorkedRules, a prepared document with rules and offers in different states. Wherever an
 * operation is refused, the document is encoded before and after, or compared whole, to show that
 * nothing changed. Times are fixed offsets from RulesT0, so no test depends on the real clock.
 */
#include "work/asks/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::work {
namespace {

// The golden text spells this instant as 2026-06-01T09:00:00Z, so moving it means changing the
// golden bytes and the offset timestamp read back later.
Time RulesT0() { return FromCivil(2026, 6, 1, 9, 0); }

// The key is a parameter so that tests can spell the same repository in other ways, or leave it
// blank, with all other facts equal.
RuleFacts DeployFacts(std::string key = "remote:github.com/acme/shop") {
  return RuleFacts{"builder", std::move(key), "deploy-target", "one_of", {"prod", "staging"}};
}

// Besides the golden comparison, this is the snapshot for the before-and-after checks: equal text
// means no encoded field moved. A failed encoding is reported here and yields an empty string, so
// the test goes on.
std::string EncodedRules(const Rules& d) {
  auto e = EncodeRules(d);
  EXPECT_TRUE(e) << e.error().text();
  return e ? *e : "";
}

// An error of another kind comes back as marked text instead of a null dereference, so the
// comparison fails and shows what was really returned.
std::string RulesRefusal(const Error& e) {
  const Refusal* r = AsRefusal(e);
  return r ? r->sentence : "<not a refusal: " + e.text() + ">";
}

TEST(RulesFile, AMissingFileReadsEmptyAndEncodesTheBareDocument) {
  kesh::testing::TempDir dir;
  // Three ways to have no document: no state directory given, a directory without the file, and a
  // directory that does not exist.
  for (const std::string& state : {std::string(), dir.path(), dir.Sub("never-made")}) {
    SCOPED_TRACE(state);
    auto d = LoadRules(state);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Version, 0);
    EXPECT_TRUE(d->RuleList.empty());
    // Version was 0 in memory, yet the bytes say 1. Both lists are written even when empty, while
    // the empty owner is left out.
    EXPECT_EQ(EncodedRules(*d), "{\n  \"version\": 1,\n  \"rules\": [],\n  \"offers\": []\n}\n");
  }
}

Rules GoldenRules() {
  Rules d;
  d.Version = 1;
  d.Owner = "ana";
  Rule r;
  r.ID = "R1";
  r.Owner = "ana";
  r.Facts = DeployFacts();
  r.Repository = "remote:github.com/acme/shop";
  r.Answer = {"staging"};
  // Given out of order on purpose: the map sorts by bytes, so the capital Z of Zeta puts it ahead
  // of prod in the golden text.
  r.Labels = {{"staging", "Staging"}, {"prod", "Production"}, {"Zeta", "Z"}};
  r.CreatedAt = RulesT0() + 500 * kMillisecond;
  d.RuleList.push_back(r);
  RuleOffer made;
  made.ID = "O1";
  made.Facts = DeployFacts();
  made.Repository = r.Repository;
  made.Answer = {"staging"};
  made.Labels = {{"staging", "Staging"}, {"prod", "Production"}};
  made.Times = 3;
  // The fractions test how trailing zeros are dropped: 500 milliseconds print as .5, 120
  // microseconds as .00012, and the Duration(1) of the second offer as .000000001.
  made.OfferedAt = RulesT0() - kHour + 120 * kMicrosecond;
  made.Login = "ana";
  made.ClosedAt = RulesT0() + 500 * kMillisecond;
  made.Rule = "R1";
  RuleOffer open;
  open.ID = "O2";
  open.Facts = RuleFacts{"builder", "remote:github.com/acme/shop", "merge-when", "any_of", {"ci", "review"}};
  // No repository and no labels here, so the golden text shows those keys left out for the second
  // offer.
  open.Answer = {"ci", "review"};
  open.Times = 4;
  open.OfferedAt = RulesT0() + kHour + Duration(1);
  open.Login = "ana";
  d.Offers = {made, open};
  return d;
}

// The raw string opens directly with the brace and ends after a line break, matching the single
// trailing newline EncodeRules adds. The facts appear as keys of the rule or offer itself, not as
// a nested object.
constexpr std::string_view kGoldenRules = R"({
  "version": 1,
  "owner": "ana",
  "rules": [
    {
      "id": "R1",
      "owner": "ana",
      "agent": "builder",
      "repository_key": "remote:github.com/acme/shop",
      "rule_key": "deploy-target",
      "kind": "one_of",
      "option_ids": [
        "prod",
        "staging"
      ],
      "repository": "remote:github.com/acme/shop",
      "answer": [
        "staging"
      ],
      "labels": {
        "Zeta": "Z",
        "prod": "Production",
        "staging": "Staging"
      },
      "created_at": "2026-06-01T09:00:00.5Z"
    }
  ],
  "offers": [
    {
      "id": "O1",
      "agent": "builder",
      "repository_key": "remote:github.com/acme/shop",
      "rule_key": "deploy-target",
      "kind": "one_of",
      "option_ids": [
        "prod",
        "staging"
      ],
      "repository": "remote:github.com/acme/shop",
      "answer": [
        "staging"
      ],
      "labels": {
        "prod": "Production",
        "staging": "Staging"
      },
      "times": 3,
      "offered_at": "2026-06-01T08:00:00.00012Z",
      "login": "ana",
      "closed_at": "2026-06-01T09:00:00.5Z",
      "rule": "R1"
    },
    {
      "id": "O2",
      "agent": "builder",
      "repository_key": "remote:github.com/acme/shop",
      "rule_key": "merge-when",
      "kind": "any_of",
      "option_ids": [
        "ci",
        "review"
      ],
      "answer": [
        "ci",
        "review"
      ],
      "times": 4,
      "offered_at": "2026-06-01T10:00:00.000000001Z",
      "login": "ana"
    }
  ]
}
)";

TEST(RulesFile, ADocumentEncodesToItsGoldenBytesAndReadsBackFromAFile) {
  kesh::testing::TempDir dir;
  const Rules d = GoldenRules();
  const std::string bytes = EncodedRules(d);
  // The exact bytes are pinned first; the equality further down then shows that reading them loses
  // nothing, fractions of a second included.
  EXPECT_EQ(bytes, kGoldenRules);
  kesh::testing::WriteFile(dir.Sub("rules.json"), bytes);
  auto back = LoadRules(dir.path());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);

  // Keys this build does not know, and instants at another offset, still read.
  kesh::testing::WriteFile(dir.Sub("rules.json"),
                           R"({"version": 1, "colour": "red", "rules": [{"id": "R1", "owner": "ana", "shade": 3,
                               "created_at": "2026-06-01T11:00:00+02:00"}], "offers": []})");
  back = LoadRules(dir.path());
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->RuleList.size(), 1u);
  // 11:00 at +02:00 is 09:00 UTC, the instant of RulesT0: times are compared as instants, not as
  // spelt.
  EXPECT_EQ(back->RuleList[0].CreatedAt, RulesT0());
}

TEST(RulesFile, AFileThatDoesNotParseOrCannotBeReadIsAnError) {
  kesh::testing::TempDir dir;
  // Cut off in the middle of an array, so this is not JSON at all; the next text is well-formed
  // JSON with a string where the version number belongs. Both must carry the same prefix.
  kesh::testing::WriteFile(dir.Sub("rules.json"), "{\"version\": 1, \"rules\": [");
  auto d = LoadRules(dir.path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("rules.json will not parse: ")) << d.error().text();
  kesh::testing::WriteFile(dir.Sub("rules.json"), "{\"version\": \"one\"}");
  d = LoadRules(dir.path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("rules.json will not parse: ")) << d.error().text();

  kesh::testing::TempDir other;
  kesh::testing::WriteFile(other.Sub("rules.json/inside"), "x");  // a folder where the file should be
  d = LoadRules(other.path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("reading rules.json: ")) << d.error().text();
}

TEST(RulesFile, ANewerFileIsReadAndListedButNeverChanged) {
  kesh::testing::TempDir dir;
  std::string text = std::string(kGoldenRules);
  // The searched text is 12 characters long, and its first match is the document's own version, so
  // only that number changes.
  text.replace(text.find("\"version\": 1"), 12, "\"version\": 2");
  kesh::testing::WriteFile(dir.Sub("rules.json"), text);
  auto d = LoadRules(dir.path());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Version, 2);
  EXPECT_TRUE(d->Newer());
  // Reading and listing still work on the newer document; only the calls below, which would change
  // or rewrite it, are turned down.
  ASSERT_EQ(d->Listed().size(), 1u);
  EXPECT_EQ(d->OpenOffers().size(), 1u);
  const Rules before = *d;
  Streak s;
  s.Facts = DeployFacts();
  s.Answer = {"prod"};
  s.AnsweredAt = {RulesT0() + 3 * kHour, RulesT0() + 2 * kHour + Duration(2), RulesT0() + 2 * kHour + Duration(1)};
  EXPECT_FALSE(d->Consider("ana", RulesT0() + 4 * kHour, s));
  auto made = d->Make("O2", "ana", RulesT0() + 4 * kHour);
  ASSERT_FALSE(made);
  EXPECT_EQ(RulesRefusal(made.error()), "rules.json was written by a newer Kesh; this daemon will not change it");
  auto enc = EncodeRules(*d);
  ASSERT_FALSE(enc);
  EXPECT_EQ(RulesRefusal(enc.error()), "rules.json was written by a newer Kesh; this daemon will not change it");
  // Compared as values, because EncodeRules refuses a newer document and so cannot supply a
  // snapshot.
  EXPECT_EQ(*d, before);
}

// The owner's answers to one question, oldest first, and the newest run of
// identical ones among them, as the store would read it.
struct OwnerAnswers {
  // Public and changed directly by the tests, to ask about another repository, rule key, kind or
  // option set with the same answers.
  RuleFacts facts = DeployFacts();
  std::vector<std::pair<std::vector<std::string>, Time>> given;
  Time clock = RulesT0();

  // The clock moves before the answer is stamped: the first falls at 09:01, the next at 09:02, and
  // clock is left at the newest one, so passing it as now means the moment of the last answer.
  void Give(std::vector<std::string> answer, int times = 1) {
    for (int i = 0; i < times; ++i) given.emplace_back(answer, clock += kMinute);
  }
  // Walks back from the newest answer and stops at the first that differs. Three of staging
  // followed by two of prod give a run of prod with 2 answers, newest first, as Streak expects.
  Streak Run() const {
    Streak s;
    s.Facts = facts;
    s.Repository = "remote:github.com/acme/shop";
    s.Labels = {{"prod", "Production"}, {"staging", "Staging"}};
    for (auto it = given.rbegin(); it != given.rend(); ++it) {
      // The newest answer has nothing to be compared with yet; it sets the answer the older ones
      // must equal.
      if (!s.AnsweredAt.empty() && it->first != s.Answer) break;
      s.Answer = it->first;
      s.AnsweredAt.push_back(it->second);
    }
    return s;
  }
};

TEST(RulesOffers, ThreeIdenticalAnswersSinceTheLastOfferMakeOne) {
  Rules d;
  OwnerAnswers a;
  // Two answers fall short of the three that Consider asks for, so not even a partial offer may
  // appear.
  a.Give({"staging"}, 2);
  EXPECT_FALSE(d.Consider("ana", a.clock, a.Run()));
  EXPECT_TRUE(d.Offers.empty());
  a.Give({"staging"});
  const Time offered = a.clock;
  ASSERT_TRUE(d.Consider("ana", offered, a.Run()));
  ASSERT_EQ(d.Offers.size(), 1u);
  EXPECT_EQ(d.Offers[0].ID, "O1");
  EXPECT_EQ(d.Offers[0].Times, 3);
  EXPECT_EQ(d.Offers[0].Login, "ana");
  EXPECT_EQ(d.Offers[0].Answer, std::vector<std::string>{"staging"});
  EXPECT_EQ(d.Offers[0].Repository, "remote:github.com/acme/shop");
  // An offer does not claim the document; only making a rule sets its owner.
  EXPECT_TRUE(d.Owner.empty());
  a.Give({"staging"});
  ASSERT_TRUE(d.Consider("ana", a.clock, a.Run()));
  EXPECT_EQ(d.Offers[0].Times, 4);
  // The fourth answer raises the count on the same offer, but the time it was first offered stays.
  EXPECT_EQ(d.Offers[0].OfferedAt, offered);
  // A later now with no new answer: the count is still 4, equal to Times, so nothing is reported
  // as changed.
  EXPECT_FALSE(d.Consider("ana", a.clock + kHour, a.Run()));

  // The same repository spelt another way raises the same offer; another
  // option set is another question.
  OwnerAnswers spelt = a;
  // A leading blank and capitals, which the comparison of repository keys must see through. The
  // copy has its own list and clock, so a keeps its 4 answers while this one brings 5.
  spelt.facts.RepositoryKey = " Remote:github.com/Acme/Shop";
  spelt.Give({"staging"});
  ASSERT_TRUE(d.Consider("ana", spelt.clock, spelt.Run()));
  EXPECT_EQ(d.Offers.size(), 1u);
  EXPECT_EQ(d.Offers[0].Times, 5);
  OwnerAnswers wider = a;
  // One option more makes other facts, so the existing offer is neither raised nor replaced and a
  // second one stands beside it.
  wider.facts.OptionIDs = {"dev", "prod", "staging"};
  ASSERT_TRUE(d.Consider("ana", wider.clock, wider.Run()));
  ASSERT_EQ(d.Offers.size(), 2u);
  EXPECT_EQ(d.Offers[1].ID, "O2");
  EXPECT_EQ(d.Offers[0].Times, 5);
  EXPECT_TRUE(d.Offers[0].Open());

  // After a decline only answers given later count.
  ASSERT_TRUE(d.Decline("O1", "ana", a.clock + kSecond));
  // Brings the clock up to the moment of the decline, so the answers given next fall after it.
  a.clock += kSecond;
  EXPECT_FALSE(d.Consider("ana", a.clock, a.Run()));
  a.Give({"staging"}, 2);
  // Six answers in the run by now, but only two later than the decline.
  EXPECT_FALSE(d.Consider("ana", a.clock, a.Run()));
  a.Give({"staging"});
  ASSERT_TRUE(d.Consider("ana", a.clock, a.Run()));
  ASSERT_EQ(d.Offers.size(), 3u);
  EXPECT_EQ(d.Offers[2].ID, "O3");
  // 3 and not 7: the four answers from before the decline stay out of the new offer's count.
  EXPECT_EQ(d.Offers[2].Times, 3);
}

TEST(RulesOffers, AnotherAnswerReplacesTheOpenOffer) {
  Rules d;
  OwnerAnswers a;
  a.Give({"staging"}, 3);
  ASSERT_TRUE(d.Consider("ana", a.clock, a.Run()));
  a.Give({"prod"}, 2);
  // The run of prod is only two long, so the open offer for staging is left standing until the
  // third one.
  EXPECT_FALSE(d.Consider("ana", a.clock, a.Run()));
  a.Give({"prod"});
  const Time at = a.clock;
  ASSERT_TRUE(d.Consider("ana", at, a.Run()));
  ASSERT_EQ(d.Offers.size(), 2u);
  // The old offer closes at the same instant the new one is made, and names it, so a late Make can
  // say what replaced it.
  EXPECT_EQ(d.Offers[0].ClosedAt, at);
  EXPECT_EQ(d.Offers[0].SupersededBy, "O2");
  EXPECT_EQ(d.Offers[1].Answer, std::vector<std::string>{"prod"});
  EXPECT_TRUE(d.Offers[1].Open());
  const std::string before = EncodedRules(d);
  auto made = d.Make("O1", "ana", at + kSecond);
  ASSERT_FALSE(made);
  EXPECT_EQ(RulesRefusal(made.error()), "offer O1 was replaced by O2 — you have since answered that question another way");
  EXPECT_EQ(EncodedRules(d), before);
}

// Each case breaks one condition and expects an unchanged document.
TEST(RulesOffers, NothingIsOfferedWhereConsiderMayNotAct) {
  struct Case {
    std::string name;
    std::string login;
    std::function<void(Rules&, OwnerAnswers&)> set;
  };
  const std::vector<Case> cases = {
      {"not signed in", "", [](Rules&, OwnerAnswers&) {}},
      {"another owner", "bo", [](Rules& d, OwnerAnswers&) { d.Owner = "ana"; }},
      {"an empty repository key", "ana", [](Rules&, OwnerAnswers& a) { a.facts.RepositoryKey = ""; }},
      {"a blank repository key", "ana", [](Rules&, OwnerAnswers& a) { a.facts.RepositoryKey = "  "; }},
      {"an empty rule key", "ana", [](Rules&, OwnerAnswers& a) { a.facts.RuleKey = ""; }},
      {"a words question", "ana", [](Rules&, OwnerAnswers& a) { a.facts.Kind = "words"; }},
      {"an active rule covers it", "ana",
       [](Rules& d, OwnerAnswers& a) { d.RuleList.push_back(Rule{"R1", "ana", a.facts, "", {"prod"}, {}, RulesT0(), {}, {}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules d;
    OwnerAnswers a;
    c.set(d, a);
    // Four answers, more than the three needed, so a refusal can only come from the condition the
    // case sets.
    a.Give({"staging"}, 4);
    const std::string before = EncodedRules(d);
    EXPECT_FALSE(d.Consider(c.login, a.clock, a.Run()));
    EXPECT_EQ(EncodedRules(d), before);
  }
  Rules d;
  // A streak without answers, which also has an empty rule key and repository key.
  EXPECT_FALSE(d.Consider("ana", RulesT0(), Streak{}));
}

// A document with a rule in every state and an offer in every state.
Rules WorkedRules() {
  Rules d;
  d.Version = 1;
  d.Owner = "ana";
  RuleFacts other = DeployFacts();
  other.RuleKey = "merge-when";
  RuleFacts third = DeployFacts();
  third.RuleKey = "branch";
  // In order: active, paused, removed, and active but owned by another login. The last two values
  // of a rule are its pause and removal times. R3 and R4 share their facts, so a removed rule sits
  // beside an active one for the same question.
  d.RuleList = {
      Rule{"R1", "ana", DeployFacts(), "", {"staging"}, {}, RulesT0(), {}, {}},
      Rule{"R2", "ana", other, "", {"prod"}, {}, RulesT0(), RulesT0() + kMinute, {}},
      Rule{"R3", "ana", third, "", {"prod"}, {}, RulesT0(), {}, RulesT0() + kMinute},
      Rule{"R4", "cy", third, "", {"prod"}, {}, RulesT0(), {}, {}},
  };
  // Builds an open offer made for ana; the lines after the list close some of them in different
  // ways.
  auto offer = [](std::string id, RuleFacts f, std::vector<std::string> answer) {
    RuleOffer o;
    o.ID = std::move(id);
    o.Facts = std::move(f);
    o.Answer = std::move(answer);
    o.Times = 3;
    o.OfferedAt = RulesT0() - kHour;
    o.Login = "ana";
    return o;
  };
  d.Offers = {offer("O1", DeployFacts(), {"staging"}), offer("O2", DeployFacts(), {"staging"}),
              offer("O3", DeployFacts(), {"prod"}), offer("O4", other, {"staging"}), offer("O5", other, {"prod"})};
  // O1 ends up made into R1, O4 declined, since it has a closing time and nothing else, and O5
  // replaced. O2 and O3 stay open, one with the answer R1 gives and one with another.
  d.Offers[0].ClosedAt = RulesT0();
  d.Offers[0].Rule = "R1";
  d.Offers[3].ClosedAt = RulesT0();
  d.Offers[4].ClosedAt = RulesT0();
  d.Offers[4].SupersededBy = "O3";
  return d;
}

TEST(RulesVerbs, EveryRefusalLeavesTheDocumentAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Rules&)> set;
    std::function<Status(Rules&)> act;
    std::string sentence;
  };
  // The verbs return results of different types; reducing them to a Status lets one table hold
  // them all.
  auto status = [](auto r) -> Status {
    if (!r) return ::kesh::Fail(std::move(r).error());
    return Ok();
  };
  const Time now = RulesT0() + kHour;
  // The case of an offer made for another login clears the document's owner first: otherwise the
  // owner check would refuse bo before the offer's own login was looked at.
  const std::vector<Case> cases = {
      {"not signed in", {}, [&](Rules& d) { return status(d.Make("O2", "", now)); },
       std::string(kRulesNeedSignIn)},
      {"another owner", {}, [&](Rules& d) { return status(d.Pause("R1", "bo", now)); },
       "these standing rules belong to ana, and this machine is signed in as bo"},
      {"an unknown offer with an empty id", {}, [&](Rules& d) { return status(d.Make("", "ana", now)); },
       "there is no offer \"\" — `kesh rules` lists the open ones"},
      {"an unknown offer", {}, [&](Rules& d) { return status(d.Decline("O9", "ana", now)); },
       "there is no offer O9 — `kesh rules` lists the open ones"},
      {"an offer made for another login", [](Rules& d) { d.Owner.clear(); },
       [&](Rules& d) { return status(d.Make("O2", "bo", now)); },
       "offer O2 was made for ana, and this machine is signed in as bo"},
      {"an offer made into a rule", {}, [&](Rules& d) { return status(d.Decline("O1", "ana", now)); },
       "offer O1 was already made into rule R1"},
      {"a declined offer", {}, [&](Rules& d) { return status(d.Make("O4", "ana", now)); },
       "offer O4 was already declined"},
      {"an active rule answering the same way", {}, [&](Rules& d) { return status(d.Make("O2", "ana", now)); },
       "rule R1 already answers this question this way — nothing was made"},
      {"an active rule answering another way", {}, [&](Rules& d) { return status(d.Make("O3", "ana", now)); },
       "rule R1 already answers this question another way — nothing was made"},
      {"an unknown rule with an empty id", {}, [&](Rules& d) { return status(d.Remove("", "ana", now)); },
       "there is no rule \"\" — `kesh rules` lists them"},
      {"another login's rule", {}, [&](Rules& d) { return status(d.Pause("R4", "ana", now)); },
       "rule R4 is cy's, and this machine is signed in as ana"},
      {"pausing twice", {}, [&](Rules& d) { return status(d.Pause("R2", "ana", now)); }, "rule R2 is already paused"},
      {"resuming an active rule", {}, [&](Rules& d) { return status(d.Resume("R1", "ana", now)); },
       "rule R1 is not paused"},
      {"a removed rule", {}, [&](Rules& d) { return status(d.Resume("R3", "ana", now)); },
       "rule R3 was removed — it is kept so its answers still name it, and it never fires again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for every case, so no case depends on what an earlier one did.
    Rules d = WorkedRules();
    if (c.set) c.set(d);
    // Taken after the case's own preparation, so that change is not mistaken for one made by the
    // refused call.
    const std::string before = EncodedRules(d);
    Status st = c.act(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(RulesRefusal(st.error()), c.sentence);
    EXPECT_EQ(EncodedRules(d), before);
  }
}

TEST(RulesVerbs, MakeDeclinePauseAndRemoveRecordWhatTheyDid) {
  Rules d = WorkedRules();
  // Drops R4, the rule of another login, and leaves R1 to R3.
  d.RuleList.resize(3);
  d.RuleList.push_back(Rule{"R7", "ana", RuleFacts{"builder", "k", "x", "one_of", {"a"}}, "", {"a"}, {}, RulesT0(), {}, {}});
  // Rx has no number after its prefix, so it must not disturb the numbering: the highest is R7 and
  // the next rule becomes R8.
  d.RuleList.push_back(Rule{"Rx", "ana", RuleFacts{"builder", "k", "y", "one_of", {"a"}}, "", {"a"}, {}, RulesT0(), {}, {}});
  const Time now = RulesT0() + kHour;
  // While R1 is active it answers the question of O3, and Make would refuse; removing it first
  // clears the way for a new rule with the same facts.
  ASSERT_TRUE(d.Remove("R1", "ana", now));
  auto made = d.Make("O3", "ana", now);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(made->Resumed);
  EXPECT_EQ(made->Rule.ID, "R8");
  EXPECT_EQ(made->Rule.Owner, "ana");
  EXPECT_EQ(made->Rule.Answer, std::vector<std::string>{"prod"});
  EXPECT_EQ(made->Rule.CreatedAt, now);
  // The returned rule and the stored one must agree, since the caller gets a copy.
  EXPECT_EQ(d.RuleList.back(), made->Rule);
  EXPECT_EQ(d.Offers[2].ClosedAt, now);
  EXPECT_EQ(d.Offers[2].Rule, "R8");
  auto declined = d.Decline("O2", "ana", now);
  ASSERT_TRUE(declined);
  EXPECT_TRUE(declined->Declined());
  // O2 and O3 were the only open offers; one is now declined and the other made into R8.
  EXPECT_TRUE(d.OpenOffers().empty());
  std::vector<std::string> listed;
  for (const Rule& r : d.Listed()) listed.push_back(r.ID);
  // R1 and R3 are gone from the listing because they were removed, while the paused R2 still
  // shows.
  EXPECT_EQ(listed, (std::vector<std::string>{"R2", "R7", "Rx", "R8"}));
  // Only O1 and O2 count: X9 has another prefix, O has no number, O-4 is below zero, and O12b has
  // a letter after its digits.
  EXPECT_EQ(nextID("O", {"O1", "O2", "X9", "O", "O-4", "O12b"}), "O3");
  EXPECT_EQ(nextID("R", {}), "R1");
}

TEST(RulesVerbs, AnOfferForAPausedRulesAnswerResumesIt) {
  Rules d;
  OwnerAnswers a;
  a.Give({"staging"}, 3);
  ASSERT_TRUE(d.Consider("ana", a.clock, a.Run()));
  auto r1 = d.Make("O1", "ana", a.clock);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(d.Owner, "ana");
  ASSERT_TRUE(d.Pause("R1", "ana", a.clock + kSecond));
  a.clock += kSecond;
  // Six equal answers in a row now, but O1 was offered at the third, so just the three later ones
  // count and are enough for a second offer.
  a.Give({"staging"}, 3);
  ASSERT_TRUE(d.Consider("ana", a.clock, a.Run()));
  ASSERT_EQ(d.Offers.size(), 2u);
  // The offer repeats the answer of the paused rule, so it points to that rule and its making will
  // resume it.
  EXPECT_EQ(d.Offers[1].ResumeRule, "R1");
  auto resumed = d.Make("O2", "ana", a.clock);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(resumed->Resumed);
  EXPECT_EQ(resumed->Rule.ID, "R1");
  EXPECT_FALSE(resumed->Rule.PausedAt);
  // Still one rule: resuming cleared the pause on R1 instead of adding another with the same
  // facts.
  EXPECT_EQ(d.RuleList.size(), 1u);
  EXPECT_EQ(d.Offers[1].Rule, "R1");
  // The stamp comes from Resume, which closes the offers that pointed to the rule; Make leaves
  // that to it on this path.
  EXPECT_EQ(d.Offers[1].ClosedAt, a.clock);

  // Paused again, and another answer made into R2 meanwhile: R1 stays paused.
  ASSERT_TRUE(d.Pause("R1", "ana", a.clock + kSecond));
  a.clock += kSecond;
  a.Give({"prod"}, 3);
  ASSERT_TRUE(d.Consider("ana", a.clock, a.Run()));
  // R1 is paused for the same question but answered staging, so an offer for prod has nothing to
  // resume.
  EXPECT_EQ(d.Offers.back().ResumeRule, "");
  auto r2 = d.Make(d.Offers.back().ID, "ana", a.clock);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->Rule.ID, "R2");
  const std::string before = EncodedRules(d);
  auto again = d.Resume("R1", "ana", a.clock);
  ASSERT_FALSE(again);
  // R2 is active for these facts, and resuming R1 would leave two rules giving different answers
  // to one question.
  EXPECT_EQ(RulesRefusal(again.error()), "rule R2 already answers this question — R1 stays paused");
  EXPECT_EQ(EncodedRules(d), before);
}

TEST(RulesVerbs, ARuleGoesStaleThirtyDaysAfterItsLastMoment) {
  const Rule r{"R1", "ana", DeployFacts(), "", {"staging"}, {}, RulesT0(), {}, {}};
  const Time used = RulesT0() + 5 * 24 * kHour;
  const RuleUse use{3, used};
  // One tick before the limit the rule is still fresh; at the limit itself it is stale.
  EXPECT_FALSE(Stale(r, use, used + kStaleAfter - Duration(1)));
  EXPECT_TRUE(Stale(r, use, used + kStaleAfter));
  EXPECT_TRUE(Stale(r, RuleUse{}, RulesT0() + kStaleAfter));
  // A count of zero makes the last-use time meaningless: both checks measure from the making. Were
  // the time five days later counted, the second would not be stale until five days after the
  // moment tested.
  EXPECT_FALSE(Stale(r, RuleUse{0, used}, RulesT0() + kStaleAfter - Duration(1)));
  EXPECT_TRUE(Stale(r, RuleUse{0, used}, RulesT0() + kStaleAfter));
}

TEST(RuleFactsMatch, SortedIDsDropRepeatsAndRepositoriesCompareByKey) {
  EXPECT_EQ(SortedIDs({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SortedIDs({}).empty());
  // Order and repeats do not matter when two sets of ids are compared; a missing id does.
  EXPECT_TRUE(SameIDs({"b", "a", "a"}, {"a", "b"}));
  EXPECT_FALSE(SameIDs({"a"}, {"a", "b"}));
  RuleFacts a = DeployFacts(" Remote:github.com/Acme/Shop");
  EXPECT_TRUE(a.Same(DeployFacts()));
  RuleFacts blank = DeployFacts("");
  // A blank repository key matches nothing, not even another blank one, so two questions without a
  // repository are not taken for the same.
  EXPECT_FALSE(blank.Same(DeployFacts("")));
  RuleFacts kind = DeployFacts();
  kind.Kind = "any_of";
  // With everything else equal, the kind alone sets two questions apart, so a rule for choosing
  // one option does not answer one that allows several.
  EXPECT_FALSE(kind.Same(DeployFacts()));
}

}  // namespace
}  // namespace kesh::work
