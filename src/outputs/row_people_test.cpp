/*
 * Checks how rows get a producer, a family and an owner, and when another author's pull request is
 * left out. Rows and states are built by hand, and agent names and hand-offs come in as small
 * functions, so that one rule can be tried at a time. Several tests go on from what their earlier
 * steps left behind, such as a family already attached, facts already filled or a create already
 * stored, so the order of their steps matters.
 */
#include "outputs/row_people.h"

#include <gtest/gtest.h>

namespace kesh::outputs {
namespace {

// Everything but the agent and the title is fixed, so in the family tests only the producer and
// the title wording can set two reports apart.
wire::Output PeopleReport(std::string agent, std::string title) {
  wire::Output r;
  r.kind = "report";
  r.class_ = "review";
  r.state = "announced_and_detected";
  r.announced = true;
  r.agent = std::move(agent);
  r.title = std::move(title);
  return r;
}

// An agent on the row wins over its session, and a session over its authors: the first case has
// both an agent and a session and is keyed "agent:agt_b". An agent the name function answers with
// an empty string is shown by its ID.
TEST(Producers, NamesOfAgentsSessionsAndAuthors) {
  AgentNameFn names = [](const std::string& id) { return id == "agt_b" ? "Builder" : ""; };
  SessionAgents agents = {{"ses_4f2a", "agt_b"}};
  // An empty agent is left unset instead of being stored as an empty string, so the session and
  // author cases carry no agent at all.
  auto row = [](std::string agent, std::string session, std::string authors) {
    wire::Output r;
    if (!agent.empty()) r.agent = agent;
    r.session = std::move(session);
    r.authors = std::move(authors);
    return r;
  };
  struct Case {
    wire::Output row;
    // The key tells producers apart and the name is what is shown. Session ses_4f2a belongs to
    // agt_b, so it borrows the name "Builder" but keeps its own key, while ses_9 has no agent and
    // becomes "ad-hoc session 9". For authors, the key keeps the whole text and the name drops
    // what follows the dot.
    std::string key, name;
  } cases[] = {
      {row("agt_b", "ses_4f2a", ""), "agent:agt_b", "Builder"},
      {row("agt_x", "", ""), "agent:agt_x", "agt_x"},
      {row("", "ses_4f2a", ""), "session:ses_4f2a", "Builder · session 4f2a"},
      {row("", "ses_9", ""), "session:ses_9", "ad-hoc session 9"},
      {row("", "", "Ann Lee, Bo · team ledger"), "authors:Ann Lee, Bo · team ledger",
       "Ann Lee, Bo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto p = ProducerOf(c.row, names, agents);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->key, c.key);
    EXPECT_EQ(p->name, c.name);
  }
  // With no agent, session or authors there is nobody to name, so the answer is empty.
  EXPECT_FALSE(ProducerOf(wire::Output{}, names, agents));

  // Two rows of agt_b, one of them in review, and one row of agt_x. The total counts only rows in
  // review but is written on the producer's other rows too, so rows[1] shows 1 although it is not
  // in review itself.
  std::vector<wire::Output> rows = {cases[0].row, cases[0].row, cases[1].row};
  rows[0].in_review = true;
  rows[1].in_review = false;
  rows[2].in_review = true;
  AttachProducers(rows, names, agents);
  EXPECT_EQ(rows[0].producer_total, 1);
  EXPECT_EQ(rows[1].producer_total, 1);
  EXPECT_EQ(rows[2].producer_total, 1);
}

// The three agt_a titles share the stem "Nightly audit" though their time stamps are written in
// three ways. What follows the dash is the saying; "all clear" occurs twice against one "one
// leak", so the two rows saying it are the routine ones.
TEST(Families, ThreeLookAlikeReportsTwoOfThemAlike) {
  std::vector<wire::Output> rows = {
      PeopleReport("agt_a", "Nightly audit 2026-03-01T02:00Z — all clear"),
      PeopleReport("agt_a", "Nightly audit 2026-03-02T0200 — one leak"),
      PeopleReport("agt_a", "Nightly audit 2026-03-03T02:00:00Z — all clear"),
      PeopleReport("agt_b", "Nightly audit 2026-03-03T02:00Z — all clear"),
  };
  // The answer counts the rows marked routine, here 2, and not the family's size of 3.
  EXPECT_EQ(AttachFamilies(rows), 2);
  ASSERT_TRUE(rows[0].family);
  EXPECT_EQ(rows[0].family->title, "Nightly audit reports");
  EXPECT_EQ(rows[0].family->count, 3);
  EXPECT_TRUE(rows[0].family->routine);
  EXPECT_FALSE(rows[1].family->routine);
  EXPECT_EQ(rows[1].family->said, "one leak");
  EXPECT_TRUE(rows[2].family->routine);
  EXPECT_FALSE(rows[3].family);  // another producer: a family of one

  // Two members make no family; a tie picks the smaller saying.
  std::vector<wire::Output> two = {rows[0], rows[1]};
  // The copies still carry the family from the first call. Without the reset, the check that two
  // reports make no family would see the old one.
  for (auto& r : two) r.family.reset();
  EXPECT_EQ(AttachFamilies(two), 0);
  EXPECT_FALSE(two[0].family);
  std::vector<wire::Output> four = {
      PeopleReport("agt_a", "Sweep 2026-03-01T02:00Z — b"),
      PeopleReport("agt_a", "Sweep 2026-03-02T02:00Z — a"),
      PeopleReport("agt_a", "Sweep 2026-03-03T02:00Z — b"),
      PeopleReport("agt_a", "Sweep 2026-03-04T02:00Z — a"),
  };
  // Both sayings occur twice, so the smaller one, "a", is taken as the usual. Rows 1 and 3 say it,
  // but the conflict keeps row 3 from being routine, which leaves a count of 1.
  four[3].decision_check = wire::DecisionCheck{"conflicts", "", {}, 0, 0};
  EXPECT_EQ(AttachFamilies(four), 1);
  EXPECT_TRUE(four[1].family->routine);
  EXPECT_FALSE(four[0].family->routine);
  EXPECT_FALSE(four[3].family->routine);  // its saying, but it conflicts
}

// "J." loses its dot and "J" begins "John", so it matches; "Jane" begins neither word of "John
// Smith". An empty author has no word that could fail, so it matches any identity.
TEST(People, IdentitiesAndWhose) {
  EXPECT_TRUE(SameIdentity("J. Smith", "John Smith"));
  EXPECT_TRUE(SameIdentity("", "John Smith"));
  EXPECT_FALSE(SameIdentity("Jane Smith", "John Smith"));
  // Logins are matched without regard to case. A person with a name is shown by it, one without by
  // the login as stored ("Ann" gives "ann"), and an unknown author as written.
  std::vector<Person> people = {{"bo-gh", "Bo Berg"}, {"ann", ""}};
  EXPECT_EQ(DisplayName("BO-GH", people), "Bo Berg");
  EXPECT_EQ(DisplayName("Ann", people), "ann");
  EXPECT_EQ(DisplayName("Cy", people), "Cy");

  auto authored = [](std::string authors) {
    wire::Output r;
    r.kind = "document";
    r.announced = true;
    r.authors = std::move(authors);
    return r;
  };
  // With no discovery and nothing minted, the cases below are decided by the written authors
  // alone.
  WhoseFacts facts{"John Smith", "jsmith", nullptr, false, people};
  // One matching author anywhere in the list makes the row the owner's, by local name or by login.
  // If none matches, the first author is the teammate: "bo-gh" is looked up among the people and
  // becomes "Bo Berg".
  struct Case {
    std::string name;
    wire::Output row;
    std::string whose, teammate;
  } cases[] = {
      {"second author is me", authored("bo-gh, J. Smith · ledger"), "yours", ""},
      {"neither is me", authored("bo-gh, Ann · ledger"), "team", "Bo Berg"},
      {"by my login", authored("JSMITH"), "yours", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whose w = WhoseOf(c.row, facts);
    EXPECT_EQ(w.whose, c.whose);
    EXPECT_EQ(w.teammate, c.teammate);
  }
  // The facts hold a plain pointer to this discovery, so it has to outlive the calls below.
  PRDiscovery d;
  d.Author = "bo-gh";
  wire::Output pr;
  pr.kind = "pull_request";
  facts.Discovery = &d;
  EXPECT_EQ(WhoseOf(pr, facts).teammate, "Bo Berg");
  // The discovery still names "bo-gh", so this shows that an address minted here outweighs the
  // forge's author.
  facts.Minted = true;
  EXPECT_EQ(WhoseOf(pr, facts).whose, "yours");
}

// A pull request is left out only when its author is known and is not the owner, and no exception
// applies. The steps try the exceptions one by one: a hand-off, a pending branch, the owner's own
// login and a create of this machine.
TEST(AnotherAuthor, LeftOutUnlessMadeHereFromAPendingBranchOrHandedOff) {
  const std::string url = "https://github.com/o/r/pull/7";
  State s = NewState();
  NoteOwnerLogin(s, "me");
  EXPECT_EQ(OwnerLogin(s), "me");
  // Noting the login also marks the "global" key of the poll schedule. The assertion comes first
  // because the marks are dereferenced next.
  ASSERT_TRUE(s.marks);
  EXPECT_TRUE(s.marks->at("pr_poll_schedule").keys.contains("global"));
  PRDiscovery d;
  d.Author = "someone";
  d.Source = "repository_sweep";
  HandoffHeads handed = [](const std::string&, const PRDiscovery&) { return true; };
  OwnPRURLs own(s);
  EXPECT_TRUE(ByAnotherAuthor(url, &d, own, NoHandoffs()));
  EXPECT_FALSE(ByAnotherAuthor(url, &d, own, handed));
  // With no hand-off function to ask, the pull request is kept and not left out.
  EXPECT_FALSE(ByAnotherAuthor(url, &d, own, nullptr));
  PRDiscovery pending = d;
  pending.Source = "pending_branch";
  EXPECT_FALSE(ByAnotherAuthor(url, &pending, own, NoHandoffs()));
  PRDiscovery mine = d;
  // The owner was noted as "me", so the login comparison ignores case.
  mine.Author = "ME";
  EXPECT_FALSE(ByAnotherAuthor(url, &mine, own, NoHandoffs()));

  // A create of this machine's minted the address: its own, and noted so.
  auto p = std::make_shared<PendingPRCreate>();
  p->Outcome = "minted";
  // Spelled "O/R" while the address asked about has "o/r", so the match has to be made on a folded
  // form.
  p->URL = "https://github.com/O/R/pull/7";
  s.PendingPRCreates.emplace();
  (*s.PendingPRCreates)["ses|t1"] = p;
  // Built after the create is stored, so the result does not depend on what the earlier object may
  // already have read from the state.
  OwnPRURLs minted(s);
  EXPECT_FALSE(ByAnotherAuthor(url, &d, minted, NoHandoffs()));
  PRDiscovery noted = d;
  // The answer says whether the discovery was changed: true when Own is first set, false on the
  // second call because it is set already.
  EXPECT_TRUE(NoteOwn(url, noted, minted));
  EXPECT_TRUE(noted.Own);
  EXPECT_FALSE(NoteOwn(url, noted, minted));

  // Through a forge answer when nothing was discovered.
  State t = NewState();
  NoteOwnerLogin(t, "me");
  auto answer = std::make_shared<PRState>();
  answer->URL = url;
  answer->State = "open";
  answer->Author = "someone";
  (*t.PRs)[url] = answer;
  // This state holds only the forge's answer for pull 7. Its author is someone else, so it is left
  // out; pull 8 has neither a discovery nor an answer and is kept.
  OwnPRURLs own_t(t);
  EXPECT_TRUE(AnsweredByAnotherAuthor(t, url, own_t, NoHandoffs(), nullptr));
  EXPECT_FALSE(AnsweredByAnotherAuthor(t, "https://github.com/o/r/pull/8", own_t, NoHandoffs(),
                                       nullptr));
}

// Pull 6 is held under two spellings, "checking" under the one asked for and "closed" under the
// other. The settled "closed" record wins even over the exact key, while pull 3, which has only a
// "checking" record, still gets that one.
TEST(PRRecord, SettledAnswerThenHeldKeyThenAlias) {
  State s = NewState();
  // The URL repeats the key exactly, so the checks below can tell from the answer which spelling
  // was found.
  auto put = [&s](const std::string& key, const std::string& state) {
    auto r = std::make_shared<PRState>();
    r->URL = key;
    r->State = state;
    (*s.PRs)[key] = r;
  };
  put("https://github.com/o/r/pull/1", "open");
  put("https://github.com/O/R/pull/2", "merged");
  put("https://github.com/o/r/pull/3", "checking");
  // An empty state counts as no answer, both by address and through the alias "#4".
  put("https://github.com/o/r/pull/4", "");
  put("https://github.com/o/r/pull/5", "open");
  put("https://github.com/o/r/pull/6", "checking");
  put("https://github.com/O/r/pull/6", "closed");
  if (!s.PRAlias) s.PRAlias.emplace();
  (*s.PRAlias)["#5"] = "https://github.com/o/r/pull/5";
  (*s.PRAlias)["#4"] = "https://github.com/o/r/pull/4";
  struct Case {
    std::string ref;
    std::string want;  // the record's key; empty for none
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/1", "https://github.com/o/r/pull/1"},
      {"https://github.com/o/r/pull/2", "https://github.com/O/R/pull/2"},
      {"https://github.com/o/r/pull/3", "https://github.com/o/r/pull/3"},
      {" https://github.com/o/r/pull/3/ ", "https://github.com/o/r/pull/3"},
      {"https://github.com/O/R/pull/3", "https://github.com/o/r/pull/3"},
      {"https://github.com/o/r/pull/4", ""},
      {"#4", ""},
      {"#5", "https://github.com/o/r/pull/5"},
      {"https://github.com/o/r/pull/6", "https://github.com/O/r/pull/6"},
      {"https://github.com/o/r/pull/9", ""},
      {"", ""},
  };
  // Case, outer spaces and a trailing slash in the reference make no difference: all three
  // spellings of pull 3 reach the same record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const Ref<PRState> got = PRRecord(s, c.ref);
    EXPECT_EQ(got ? got->URL : std::string(), c.want);
  }
  EXPECT_EQ(PRRecord(NewState(), "https://github.com/o/r/pull/1"), nullptr);
}

}  // namespace
}  // namespace kesh::outputs
