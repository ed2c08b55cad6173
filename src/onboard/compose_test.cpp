#include "onboard/compose.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "platform/dirs.h"
#include "runtimes/purposes.h"

namespace kesh::onboard {
namespace {

const Time kComposeNow = FromCivil(2026, 3, 10, 12, 0, 0);

Candidate OfferedRepo(std::string path, int64_t sessions, std::string excluded = "") {
  Candidate c;
  c.Path = std::move(path);
  c.Sessions = sessions;
  c.Excluded = std::move(excluded);
  return c;
}

TEST(Compose, TheOpeningSentence) {
  Selection asked;
  asked.asked_at = kComposeNow - kHour;
  asked.asked_by = "terminal";
  Selection two = asked;
  two.Confirm({"/r/a", "/r/b"}, "terminal", kComposeNow);
  Selection by_none = two;
  by_none.asked_by = "none";
  const std::vector<Candidate> candidates = {OfferedRepo("/r/a", 4), OfferedRepo("/r/b", 1),
                                             OfferedRepo("/tmp/x", 40, "a temporary folder")};
  struct Case {
    const char* name;
    Selection selection;
    std::vector<Candidate> candidates;
    Time since;
    std::string want;
  } cases[] = {
      {"nothing known, never asked", Selection{}, {}, Time{},
       "Kesh is installed. It read no repositories and no sessions."},
      {"answered by none", by_none, {OfferedRepo("/r/a", 4), OfferedRepo("/r/b", 1)}, Time{},
       "Kesh is installed. It read 2 repositories and 5 sessions."},
      {"asked, nothing writable", asked, {OfferedRepo("/r/a", 1)}, FromCivil(2026, 1, 15, 12),
       "Kesh is installed. It read 1 repository and 1 session going back to January; it will "
       "write in none."},
      {"two writable, since last year", two, {OfferedRepo("/r/a", 4), OfferedRepo("/r/b", 1)},
       FromCivil(2025, 11, 15, 12),
       "Kesh is installed. It read 2 repositories and 5 sessions going back to November 2025; it "
       "will write in 2."},
      // Sessions in left-out folders were read all the same.
      {"some sessions left out", two, candidates, FromCivil(2025, 11, 15, 12),
       "Kesh is installed. It read 45 sessions going back to November 2025: 5 in 2 repositories and 40 in "
       "folders it leaves out (a temporary folder); it will write in 2."},
      {"every session left out", Selection{},
       {OfferedRepo("/tmp/x", 120, "a temporary folder"), OfferedRepo("/w/notes", 7, "not a repository"),
        OfferedRepo("/tmp/y", 0, "a temporary folder")},
       Time{},
       "Kesh is installed. It read 127 sessions: none in a repository and 127 in folders it leaves out "
       "(a temporary folder, not a repository)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.Now = kComposeNow;
    in.Selection = c.selection;
    in.Candidates = c.candidates;
    in.Since = c.since;
    const wire::Onboard o = Compose(in);
    ASSERT_TRUE(o.opening.has_value());
    EXPECT_EQ(o.opening->text, c.want);
    EXPECT_EQ(o.opening->since, c.since);
  }
  Inputs in;
  in.Now = kComposeNow;
  in.Selection = two;
  in.Candidates = candidates;
  const wire::OnboardOpening o = Opening(in);
  EXPECT_EQ(o.read, 2);
  EXPECT_EQ(o.sessions, 5);  // the left-out candidate's 40 count for nothing
  EXPECT_EQ(o.written_in, 2);
}

TEST(Compose, TheRecordHoldsTheStatementAndThreeSlots) {
  Inputs in;
  in.Now = kComposeNow;
  const wire::Onboard o = Compose(in);
  EXPECT_EQ(o.generated_at, kComposeNow);
  ASSERT_EQ(o.reads.size(), 4u);
  EXPECT_EQ(o.reads[1], "the hook files it installs");
  EXPECT_EQ(o.stays, StaysSentence());
  ASSERT_EQ(o.sends.size(), 2u);
  EXPECT_EQ(o.sends[0].to, "runtime");
  EXPECT_EQ(o.sends[0].rest, RuntimeSentence());
  EXPECT_EQ(o.sends[0].purposes.size(), runtimes::Purposes().size());
  EXPECT_EQ(o.sends[0].purposes[0].id, runtimes::Purposes()[0].ID);
  EXPECT_EQ(o.sends[1].to, "team");
  EXPECT_TRUE(o.sends[1].purposes.empty());
  ASSERT_EQ(o.three.size(), 3u);
  EXPECT_EQ(o.three[0].slot, "spend");
  EXPECT_EQ(o.three[1].slot, "works");
  EXPECT_EQ(o.three[2].slot, "foryou");
  EXPECT_FALSE(o.repos || o.assets || o.grouping || o.done);
}

TEST(Compose, TheStaysSentenceNamesThisPlatformsStateFolder) {
  EXPECT_EQ(StaysSentence(), "Everything Kesh keeps is in " +
                                 platform::ShortHome(platform::DefaultStateDir(), platform::HomeDir()) +
                                 ". No account, no cloud copy.");
  if (std::getenv("XDG_STATE_HOME") == nullptr) {
    EXPECT_EQ(StaysSentence(),
              "Everything Kesh keeps is in ~/.local/state/kesh. No account, no cloud copy.");
  }
  const std::string& r = RuntimeSentence();
  EXPECT_TRUE(r.starts_with("Kesh asks Claude Code or Codex — on this machine, under your own account — to"));
  EXPECT_TRUE(r.ends_with("."));
  EXPECT_NE(r.find(", and " + runtimes::Purposes().back().Phrase + "."), std::string::npos);
}

TEST(Compose, TwoCompositionsShareNoMemory) {
  Inputs in;
  in.Now = kComposeNow;
  wire::Onboard first = Compose(in);
  first.reads[0] = "changed";
  first.stays = "changed";
  first.sends[0].rest = "changed";
  first.sends[0].purposes[0].sentence = "changed";
  first.sends[0].purposes.clear();
  first.sends.pop_back();
  const wire::Onboard second = Compose(in);
  EXPECT_NE(second.reads[0], "changed");
  EXPECT_EQ(second.stays, StaysSentence());
  ASSERT_EQ(second.sends.size(), 2u);
  EXPECT_EQ(second.sends[0].rest, RuntimeSentence());
  ASSERT_EQ(second.sends[0].purposes.size(), runtimes::Purposes().size());
  EXPECT_EQ(second.sends[0].purposes[0].sentence, runtimes::Purposes()[0].Sentence);
  EXPECT_EQ(Statement().sends, second.sends);
}

TEST(Compose, TheComposedTopicEncodesItsFactsAsJSON) {
  Inputs in;
  in.Now = kComposeNow;
  wire::Agent a;
  a.id = "agt_quill";
  a.name = "quill";
  a.spend = wire::AgentSpend{};
  a.spend->window = "week";
  a.spend->share = 1;
  in.Agents.agents = {a};
  wire::SpendRow week;
  week.window = "week";
  week.cost = wire::Cost{};
  week.cost->amount = 12.99;
  in.Spend.totals_by_runtime = {week};
  wire::Output pr;
  pr.kind = "pull_request";
  pr.pr_state = "open";
  in.Outputs.outputs = {pr};
  Result<std::string> got = json::Encode(Compose(in));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(got->find(R"("facts":{"agents":1,"top_agent":"quill","window_cost":12.99})"),
            std::string::npos)
      << *got;
  EXPECT_NE(got->find(R"("facts":{"open_prs":1,"published_7d":0,"unanswered":0,"unread":0})"),
            std::string::npos)
      << *got;
  EXPECT_NE(got->find(R"("facts":{"agent":"quill","sessions":0})"), std::string::npos) << *got;
}

TEST(Compose, TheStatementAloneLeavesTheRestOut) {
  const wire::Onboard s = Statement();
  EXPECT_TRUE(IsZero(s.generated_at));
  EXPECT_FALSE(s.opening.has_value());
  EXPECT_TRUE(s.three.empty());
  EXPECT_EQ(s.reads.size(), 4u);
  EXPECT_EQ(s.sends.size(), 2u);
}

}  // namespace
}  // namespace kesh::onboard
