/*
 * Pins the exact sentences and placements that addressing produces. Most tests run a table of
 * cases against a small hand-built index, and the reroute tests add a store fixture so that a
 * task's repository can really be read. Repository ids are shared constants, and the agents
 * fenlow, scribe and mirel are given different declarations to reach different branches. Because
 * whole sentences are compared, a change of wording in the code has to be made here too.
 */
#include "worktool/addressing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "work/testdata/store_fixture.h"
#include "workbridge/repository_index.h"
#include "worktool/actions.h"

namespace kesh::worktool {
namespace {

constexpr const char* kAlpha = "remote:github.com/acme/alpha";
constexpr const char* kBeta = "remote:github.com/acme/beta";
constexpr const char* kGamma = "remote:github.com/acme/gamma";

// Folds both outcomes into one string so a table needs a single expected value. The "placed: "
// prefix keeps a returned id from being mistaken for a refusal.
std::string AddressingRefusal(const Result<std::string>& r) {
  if (r) return "placed: " + *r;
  return work::testdata::RefusalSentence(r.error());
}

TEST(JoinWords, ListsReadAsASentence) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // Covers no words, one, the first "and", and the first commas. Four words show that the comma
  // repeats while "and" stays before the last.
  const std::vector<Case> cases = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "b"}, "a and b"}, {{"a", "b", "c"}, "a, b and c"}, {{"a", "b", "c", "d"}, "a, b, c and d"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinWords(c.words), c.want);
}

TEST(ResolveDraftRepository, WordsNameOneKnownRepositoryOrAreRefused) {
  workbridge::RepositoryIndex idx;
  // Two ids end in "alpha" and one in "beta", so "alpha" is ambiguous while "acme/beta" fits
  // exactly one.
  idx.Known = {kAlpha, "remote:github.com/other/alpha", kBeta};
  idx.Declaring["fenlow"] = {kAlpha, kBeta};
  // An index with no known ids, to show that the "Kesh knows of" ending is dropped when there is
  // nothing to list.
  workbridge::RepositoryIndex empty;
  // The fixed middle of the refusal, shared by the two "zeta" cases, which then differ only in
  // whether a list of known ids follows.
  const std::string placeable =
      " is not a repository Kesh can place. Write it as the origin (`github.com/Owner/name`), as `Owner/name` when "
      "only one known repository ends that way, or leave `repository` out to file in the repository this session "
      "is working in.";
  struct Case {
    const char* name;
    std::string words;
    std::string caller;
    const workbridge::RepositoryIndex* index;
    std::string want;
  };
  // The first case passes " alpha " and expects "alpha" in quotes, so trimming is covered too. The
  // kGamma case is placed although gamma is not in the index: the caller's own repository is not
  // checked against the known ids.
  const std::vector<Case> cases = {
      {"two origins end the same way", " alpha ", "", &idx,
       "\"alpha\" names more than one repository this machine knows of — remote:github.com/acme/alpha, "
       "remote:github.com/other/alpha. Say which with its full id; Kesh will not pick one for you."},
      {"the full id settles it", kAlpha, "", &idx, std::string("placed: ") + kAlpha},
      {"owner and name of one", "acme/beta", "", &idx, std::string("placed: ") + kBeta},
      {"nothing known names it", "zeta", "", &idx,
       "\"zeta\"" + placeable + " Kesh knows of: " + kAlpha + ", remote:github.com/other/alpha, " + kBeta + "."},
      {"no known tail on an empty index", "zeta", "", &empty, "\"zeta\"" + placeable},
      {"no words: the caller's repository", "  ", kGamma, &idx, std::string("placed: ") + kGamma},
      {"no words and no caller repository", "", "", &idx,
       "Kesh could not work out which repository this work is in, and an agent is a name IN a repository — fenlow "
       "is declared in remote:github.com/acme/alpha and remote:github.com/acme/beta, so say which with "
       "`repository`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment is padded and capitalised on purpose. The last case finds "fenlow" in the
    // index only because the name is trimmed and lower-cased first.
    EXPECT_EQ(AddressingRefusal(resolveDraftRepository(c.words, " Fenlow ", c.caller, *c.index)), c.want);
  }
}

TEST(MissingRepositorySentence, NamesWhereTheAgentIsDeclaredOrKept) {
  // fenlow has both a declaration and kept skills, mirel only a kept skill, and "nobody" has
  // neither, which gives the three shapes the sentence can take.
  workbridge::RepositoryIndex idx;
  idx.Declaring["fenlow"] = {kAlpha};
  idx.HereSkillKept["fenlow"] = {kBeta, kGamma};
  idx.HereSkillKept["mirel"] = {kBeta};
  const std::string head =
      "Kesh could not work out which repository this work is in, and an agent is a name IN a repository — ";
  // Upper case goes in and lower case comes out, since the sentence prints the normalised lane and
  // not the words passed.
  EXPECT_EQ(missingRepositorySentence("FENLOW", idx),
            head + "fenlow is declared in " + kAlpha + ", and its skill is kept in " + kBeta + " and " + kGamma +
                ", so say which with `repository`.");
  EXPECT_EQ(missingRepositorySentence("mirel", idx),
            head + "mirel's skill is kept in " + kBeta + ", so say which with `repository`.");
  EXPECT_EQ(missingRepositorySentence("nobody", idx),
            "Kesh could not work out which repository this work is in: this session's own repository is not "
            "recorded, and none was given. Say which with `repository` — the origin (`github.com/Owner/name`) is "
            "enough.");
}

TEST(ReroutePlaced, LaneDeclaredOnlyForABuiltInThatSuitsTheDestination) {
  struct Case {
    const char* name;
    reroutePlaced p;
    bool want;
  };
  // Fields are in order Name, Declaring, Dest, HereAtDest. The scribe case meets the other
  // conditions and still fails, which isolates the built-in check. The "REMOTE:" case shows that
  // the destination is matched by repository and not by exact text, and alpha being second in its
  // list shows that the whole list is searched.
  const std::vector<Case> cases = {
      {"not a built-in, though declared there", {"scribe", {kAlpha}, kAlpha, true}, false},
      {"built-in keeping its skill there", {"mirel", {}, kAlpha, true}, true},
      {"built-in with no declarations", {"mirel", {}, kAlpha, false}, false},
      {"prefixed built-in, no destination", {"kesh-mirel", {kAlpha}, "", false}, true},
      {"built-in declared at the destination", {"mirel", {kBeta, kAlpha}, "REMOTE:github.com/acme/alpha", false}, true},
      {"built-in declared elsewhere", {"mirel", {kBeta}, kAlpha, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.LaneDeclared(), c.want);
  }
}

class ReroutePlacementTest : public work::testdata::StoreFixture {
 public:
  ReroutePlacementTest() : StoreFixture(FromCivil(2026, 5, 1, 10, 0)) {}
  // Gives each agent one role: scribe is declared only in alpha, fenlow only in beta, and mirel
  // has just a skill kept in beta. A task filed in beta therefore suits fenlow and mirel and is
  // refused for scribe. An agent listed in neither map, such as wanderer, is unknown to the index.
  WorkCaller Caller() const {
    WorkCaller c;
    c.Session = "ses_relay";
    c.Agent = "fenlow";
    c.Repository = kBeta;
    workbridge::RepositoryIndex idx;
    idx.Known = {kAlpha, kBeta};
    idx.Declaring["scribe"] = {kAlpha};
    idx.Declaring["fenlow"] = {kBeta};
    idx.HereSkillKept["mirel"] = {kBeta};
    // The index is captured by value, so the caller returned from here does not depend on the
    // local one.
    c.repos = [idx] { return idx; };
    return c;
  }
  std::pair<reroutePlaced, std::string> Place(const std::string& task, const std::string& target,
                                              const std::string& dest) {
    lease.reset();
    return reroutePlacement(Context::Background(), *store, Caller(), task, target, dest);
  }
};

TEST_F(ReroutePlacementTest, AnAgentDeclaredElsewhereIsRefusedUntilTheDestinationIsNamed) {
  const std::string id = FileFor("k1", kBeta);
  // No destination is given, so beta can only have come from reading the task. The padded id also
  // shows that it is trimmed before the lookup and before it is printed.
  auto [p, refusal] = Place(" " + id + " ", " Scribe ", "");
  EXPECT_EQ(refusal, std::string("scribe is not declared in ") + kBeta + ", where " + id +
                         " would land — an agent is a name IN a repository, and scribe is declared in " + kAlpha +
                         ". Say which with `repository`, or reroute it to an agent that is declared in " + kBeta +
                         ". Nothing was moved.");
  // The destination that was read is reported even when the placement is refused.
  EXPECT_EQ(p.Dest, kBeta);

  auto [placed, none] = Place(id, "scribe", kAlpha);
  EXPECT_EQ(none, "");
  EXPECT_EQ(placed.Name, "scribe");
  EXPECT_EQ(placed.Declaring, std::vector<std::string>{kAlpha});
  // Placed, yet not a declared lane: scribe is no built-in, so LaneDeclared stays false even at a
  // repository that declares it.
  EXPECT_FALSE(placed.LaneDeclared());

  // The caller's own lane when no agent is named, placed where it is declared.
  auto [own, fine] = Place(id, "  ", "");
  // fenlow is declared in beta, where the task lies, so the fallback lane is placed without a
  // refusal.
  EXPECT_EQ(fine, "");
  EXPECT_EQ(own.Name, "fenlow");
  // A here-skill at the destination suits a built-in.
  auto [here, ok] = Place(id, "mirel", "");
  // mirel has no declarations, so the mismatch check cannot refuse it. HereAtDest comes from the
  // skill kept in beta and is what makes LaneDeclared true.
  EXPECT_EQ(ok, "");
  EXPECT_TRUE(here.HereAtDest);
  EXPECT_TRUE(here.LaneDeclared());
}

TEST_F(ReroutePlacementTest, TheTaskIsReadOnlyForAKnownAgentWithoutADestination) {
  // No task T-99 exists: a read would be refused.
  auto [unknown, none] = Place("T-99", "wanderer", "");
  // wanderer is in neither index map, so the placement returns before it reaches the store.
  EXPECT_EQ(none, "");
  EXPECT_FALSE(unknown.LaneDeclared());
  auto [given, fine] = Place("T-99", "scribe", kAlpha);
  // scribe is known, but the given destination makes the read unnecessary.
  EXPECT_EQ(fine, "");
  auto [read, refused] = Place("T-99", "scribe", "");
  // Known agent and no destination: the one combination here that reads the task, and the store's
  // error comes back as the refusal.
  EXPECT_EQ(refused, "there is no such task — check the id with `kesh work list`.");
}

TEST(ElsewhereSentence, EachPlaceTheWorkCanWait) {
  // Keeps what follows the last slash. For an id without a slash, rfind gives npos and adding 1
  // wraps to 0, so the whole id is kept.
  const ShortNameFunc short_name = [](std::string_view id) { return std::string(id.substr(id.rfind('/') + 1)); };
  struct Case {
    const char* name;
    work::ElsewhereWork entry;
    std::vector<std::string> homes, lanes, fence, workspaces;
    std::string want;
  };
  // Follows the order of the branches in elsewhereSentence. In the fence case gamma is missing
  // from the lanes as well, so it would read "outside this session's reach" if the two checks were
  // swapped. Counts of one and of several are paired where the verb changes, as in "belongs" and
  // "belong".
  const std::vector<Case> cases = {
      {"no repository recorded", {"", 1}, {kAlpha}, {}, {}, {},
       "1 task for fenlow has no repository recorded, and is not offered here either."},
      {"no repository, several", {"", 2}, {}, {}, {}, {},
       "2 tasks for fenlow have no repository recorded, and are not offered here either."},
      {"at a home", {kAlpha, 1}, {kAlpha}, {}, {}, {},
       "1 task for fenlow is waiting in alpha — open a session there to take it."},
      {"inside the workspace fence", {kGamma, 2}, {kAlpha}, {kAlpha}, {kBeta, kGamma}, {"ws", "wide"},
       "2 tasks for fenlow are waiting in gamma, which ws and wide holds. They are not offered here because fenlow "
       "of alpha is declared outside ws and wide, and standing in gamma would give the same answer."},
      {"outside the lane", {kGamma, 2}, {kAlpha}, {kAlpha}, {}, {},
       "2 tasks for fenlow are waiting in gamma, which is outside this session's reach."},
      {"another lane repository", {kGamma, 1}, {kAlpha}, {kAlpha, kGamma}, {}, {},
       "1 task for fenlow in gamma belongs to gamma's fenlow."},
      {"another lane repository, several", {kGamma, 3}, {kAlpha}, {kAlpha, kGamma}, {}, {},
       "3 tasks for fenlow in gamma belong to gamma's fenlow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elsewhereSentence("fenlow", c.entry, c.homes, short_name, c.lanes, c.fence, c.workspaces), c.want);
  }
}

TEST(CallerSentences, IdentityAndStanding) {
  const ShortNameFunc short_name = [](std::string_view id) { return std::string(id.substr(id.rfind('/') + 1)); };
  EXPECT_EQ(callerIdentitySentence(" Fenlow ", {}, short_name), "fenlow, declared nowhere");
  EXPECT_EQ(callerIdentitySentence("fenlow", {kAlpha, kBeta}, short_name), "fenlow of alpha and beta");
  // A blank repository decides the sentence alone, and the workspaces passed with it are not
  // mentioned.
  EXPECT_EQ(standingSentence(" ", {"ws"}, short_name), "no repository Kesh can place");
  EXPECT_EQ(standingSentence(kBeta, {}, short_name), "beta");
  EXPECT_EQ(standingSentence(kBeta, {"ws", "wide"}, short_name), "beta, in ws and wide");
}

// A caller standing in beta whose only home is alpha, with no workspaces or fence set, so work
// waiting in alpha is work at a home. The capital in the agent's name checks that the sentences
// print it in lower case.
WorkCaller WaitingCaller(std::vector<std::string> known) {
  WorkCaller c;
  c.Session = "ses_me";
  c.Agent = "Fenlow";
  c.Repository = kBeta;
  c.Homes = {kAlpha};
  workbridge::RepositoryIndex idx;
  idx.Known = std::move(known);
  idx.Declaring["fenlow"] = {kAlpha};
  c.repos = [idx] { return idx; };
  return c;
}

TEST(WhereWorkWaits, NothingOfferedRewritesTheReason) {
  work::Offers offers;
  offers.Reason = "nothing for fenlow here.";
  offers.Elsewhere = {{kAlpha, 3}};
  // Passes a copy, so the original can be compared afterwards to show that the waiting entries are
  // left as they were.
  auto [got, tail] = whereWorkWaits(WaitingCaller({kAlpha, kBeta}), offers);
  EXPECT_EQ(tail, "");
  // The old reason is replaced and not extended: first who and where the caller is, then one line
  // per waiting entry.
  EXPECT_EQ(got.Reason,
            "Nothing is offered here. You are fenlow of alpha, and you are standing in beta.\n"
            "3 tasks for fenlow are waiting in alpha — open a session there to take them.");
  EXPECT_EQ(got.Elsewhere, offers.Elsewhere);
}

TEST(WhereWorkWaits, SomethingOfferedKeepsTheOffersAndGivesATail) {
  work::Offers offers;
  work::Offer o;
  o.Task.ID = "T-1";
  offers.Offers = {o};
  offers.Reason = "kept";
  // An elsewhere repository the index does not know shares alpha's short
  // name, so both are told apart by owner.
  offers.Elsewhere = {{kAlpha, 1}, {"remote:github.com/other/alpha", 2}};
  auto [got, tail] = whereWorkWaits(WaitingCaller({kAlpha, kBeta}), offers);
  EXPECT_EQ(got.Reason, "kept");
  ASSERT_EQ(got.Offers.size(), 1u);
  // Alpha is a home, so its line invites a session there. The other one is neither a home nor
  // within a fence, and so falls through to the reach check. No identity line appears, because
  // something is offered.
  EXPECT_EQ(tail,
            "\n1 task for fenlow is waiting in acme/alpha — open a session there to take it."
            "\n2 tasks for fenlow are waiting in other/alpha, which is outside this session's reach.");
}

TEST(WhereWorkWaits, NoWorkElsewhereChangesNothing) {
  work::Offers offers;
  offers.Reason = "nothing for fenlow here.";
  auto [got, tail] = whereWorkWaits(WaitingCaller({kAlpha}), offers);
  // Nothing is offered here either, yet the reason stays: without waiting work the function
  // returns before it looks at the offers.
  EXPECT_EQ(got.Reason, "nothing for fenlow here.");
  EXPECT_EQ(tail, "");
}

}  // namespace
}  // namespace kesh::worktool
