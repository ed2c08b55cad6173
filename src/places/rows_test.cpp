// The row repositories of a build and the where text of a row.
#include "places/rows.h"

#include <gtest/gtest.h>

namespace kesh::places {
namespace {

using outputs::WorkingRepository;

Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// Leaves Entries empty, so whatever a test reads from the record has to be derived from its
// source, its references and the two times.
std::shared_ptr<const WorkingRepository> Record(std::string source, std::vector<std::string> ids,
                                                Time runtime_at, Time at) {
  WorkingRepository w;
  w.Source = std::move(source);
  w.RuntimeAt = runtime_at;
  w.At = at;
  std::vector<wire::RepositoryRef> refs;
  for (auto& id : ids) refs.push_back(wire::RepositoryRef{.id = id});
  w.Repositories = std::move(refs);
  return std::make_shared<const WorkingRepository>(std::move(w));
}

outputs::State StateWith(std::map<std::string, std::shared_ptr<const WorkingRepository>, std::less<>> m) {
  outputs::State st;
  st.WorkingRepositories = std::move(m);
  return st;
}

// The source decides both the relation and the time. A session directory gives "started_in" at
// RuntimeAt, the two kinds of work give "worked_in" at At, and a source that found no repository
// gives nothing even though the record has references. The two times differ (100 and 200) so that
// taking the wrong one fails.
TEST(RowRepositories, SessionEntriesBySource) {
  const Time rt = At(100), at = At(200);
  struct Case {
    std::string source;
    std::string relation;  // "" for none
    Time when;
  } cases[] = {
      {"session directory", "started_in", rt},
      {"confirmed file change", "worked_in", at},
      {"explicit command working directory", "worked_in", at},
      {"no Git repository found for session directory", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto rec = Record(c.source, {"remote:h.com/o/a", " "}, rt, at);
    auto got = SessionRepositoryEntries(rec.get());
    if (c.relation.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);  // the blank reference is left out
    EXPECT_EQ(got[0].Repository.id, "remote:h.com/o/a");
    EXPECT_EQ(got[0].Relation, c.relation);
    EXPECT_EQ(got[0].First, c.when);
    EXPECT_EQ(got[0].Last, c.when);
  }
  EXPECT_TRUE(SessionRepositoryEntries(nullptr).empty());
}

// Once a record has entries, its source and references no longer count: the "ignored" reference
// appears neither in the entries nor in the ids that EachRepositoryID passes on. Relation and
// times come back unchanged.
TEST(RowRepositories, EntriesAreUsedAsTheyStandWhateverTheSource) {
  WorkingRepository w;
  w.Source = "session directory";
  w.Repositories = std::vector<wire::RepositoryRef>{{.id = "remote:h.com/o/ignored"}};
  w.Entries = {{wire::RepositoryRef{.id = "path:/only/path"}, "worked_in", At(1), At(5)}};
  auto got = SessionRepositoryEntries(&w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], w.Entries[0]);
  std::vector<std::string> ids;
  EachRepositoryID(&w, [&](const std::string& id) { ids.push_back(id); });
  EXPECT_EQ(ids, std::vector<std::string>{"path:/only/path"});
}

// All spellings in a case share one key, so one repository must come out, and canon must map that
// key to the chosen spelling. A rail spelling stays even against an all lower case one; elsewhere
// BetterSpelling decides. Between the two mixed spellings the first difference is "A" (65) against
// "a" (97) in the owner, so "Acme/app" wins.
TEST(RowRepositories, Spelling) {
  struct Case {
    std::string name;
    std::vector<std::string> rail, work;
    std::string evidence;
    std::string want;
  } cases[] = {
      {"lower case wins over the work spelling", {}, {"remote:GitHub.com/Acme/App"},
       "remote:github.com/acme/app", "remote:github.com/acme/app"},
      {"the rail spelling stays", {"remote:GitHub.com/Acme/App"}, {"remote:github.com/acme/app"},
       "remote:github.com/acme/app", "remote:GitHub.com/Acme/App"},
      {"byte order between mixed spellings", {}, {"remote:github.com/acme/App"},
       "remote:github.com/Acme/app", "remote:github.com/Acme/app"},
      {"trimmed", {}, {"  remote:github.com/acme/app  "}, "", "remote:github.com/acme/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputs::State st;
    // Without evidence the state holds no records, so the spelling comes from the rail and work
    // lists alone.
    if (!c.evidence.empty()) st = StateWith({{"s1", Record("confirmed file change", {c.evidence}, {}, At(9))}});
    RowRepositories rows = RowRepositoriesFrom(&st, c.rail, c.work);
    ASSERT_EQ(rows.known.size(), 1u);
    EXPECT_EQ(rows.known[0], c.want);
    EXPECT_EQ(rows.canon.at("remote:github.com/acme/app"), c.want);
    EXPECT_EQ(rows.rail, c.rail);
  }
}

// Each source adds only keys not yet known: "o/A" repeats the key of "o/a" and is dropped from the
// rail as well as from known, and blank ids vanish from both lists.
TEST(RowRepositories, KnownOrderRailThenWorkThenEvidence) {
  outputs::State st = StateWith({{"s1", Record("session directory", {"remote:h.com/o/c"}, At(3), {})}});
  RowRepositories rows = RowRepositoriesFrom(&st, {"remote:h.com/o/a", "remote:h.com/o/A", " "},
                                             {"remote:h.com/o/b", ""});
  EXPECT_EQ(rows.known,
            (std::vector<std::string>{"remote:h.com/o/a", "remote:h.com/o/b", "remote:h.com/o/c"}));
  EXPECT_EQ(rows.rail, std::vector<std::string>{"remote:h.com/o/a"});
  // A null state is accepted and adds no sessions.
  RowRepositories empty = RowRepositoriesFrom(nullptr, {}, {});
  EXPECT_TRUE(empty.known.empty());
  EXPECT_TRUE(empty.bySession.empty());
}

// The entries are given in the opposite order to their keys, so the result shows the sort. Both
// repositories end in "api", which is why their short names need the owner in front. A session
// without any repository gets no element at all, so callers must look it up with find or contains,
// not at.
TEST(RowRepositories, BySessionNamesSortsAndSkipsSessionsWithout) {
  WorkingRepository both;
  both.Entries = {{wire::RepositoryRef{.id = "remote:github.com/other/api"}, "worked_in", At(1), At(7)},
                  {wire::RepositoryRef{.id = "remote:github.com/acme/api"}, "started_in", At(1), {}}};
  outputs::State st = StateWith({
      {"s1", std::make_shared<const WorkingRepository>(both)},
      {"s2", Record("no Git repository found for session directory", {}, At(1), At(1))},
  });
  RowRepositories rows = RowRepositoriesFrom(&st, {}, {});
  EXPECT_FALSE(rows.bySession.contains("s2"));
  const auto& list = rows.bySession.at("s1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "remote:github.com/acme/api");  // by key
  EXPECT_EQ(list[0].name, "acme/api");
  EXPECT_EQ(list[0].relation, "started_in");
  EXPECT_FALSE(list[0].last);  // zero time: unknown
  EXPECT_EQ(list[1].name, "other/api");
  EXPECT_EQ(list[1].last, At(7));

  // The entry with a zero time has no known last time, so its repository is missing from LastWork
  // instead of appearing with time zero.
  auto last = LastWork(&rows);
  EXPECT_EQ(last.size(), 1u);
  EXPECT_EQ(last.at("remote:github.com/other/api"), At(7));
  EXPECT_TRUE(LastWork(nullptr).empty());
}

// Lookup goes by key, so "o/app" finds the known "o/App" and takes the name "App" from that
// spelling. An id that is not known still gets a name, its last part, but is not added to short_.
TEST(RowRepositories, NameAndOne) {
  RowRepositories rows = RowRepositoriesFrom(nullptr, {}, {"remote:h.com/o/App"});
  EXPECT_EQ(Name(&rows, "remote:h.com/o/app"), "App");  // the canonical spelling's name
  EXPECT_EQ(rows.short_.at("remote:h.com/o/app"), "App");
  EXPECT_EQ(Name(&rows, "remote:h.com/o/unknown"), "unknown");
  EXPECT_FALSE(rows.short_.contains("remote:h.com/o/unknown"));
  EXPECT_EQ(Name(&rows, " "), "");
  EXPECT_EQ(Name(nullptr, "remote:h.com/o/app"), "");

  auto one = One(&rows, "remote:h.com/o/app", "produced_for", {});
  ASSERT_EQ(one.size(), 1u);
  // One keeps the id as the caller spelled it; only the name comes from the canonical spelling.
  EXPECT_EQ(one[0].id, "remote:h.com/o/app");
  EXPECT_EQ(one[0].name, "App");
  EXPECT_EQ(one[0].relation, "produced_for");
  EXPECT_FALSE(one[0].last);
  EXPECT_EQ(One(&rows, "x:y", "worked_in", At(4))[0].last, At(4));
  EXPECT_TRUE(One(&rows, "", "worked_in", {}).empty());
  EXPECT_TRUE(One(nullptr, "remote:h.com/o/app", "worked_in", {}).empty());
}

// Repeats are judged by key, not by spelling: "h/o/A" falls to "h/o/a", and the first one's
// relation survives.
TEST(RowRepositories, DistinctRepositoriesKeepsFirstPerKey) {
  std::vector<wire::RowRepository> in = {
      {.id = "remote:h/o/a", .relation = "started_in"},
      {.id = " "},
      {.id = "remote:h/o/A", .relation = "worked_in"},
      {.id = "remote:h/o/b"},
  };
  auto got = DistinctRepositories(in);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].relation, "started_in");
  EXPECT_EQ(got[1].id, "remote:h/o/b");
}

// An all lower case spelling wins although "A" (65) sorts before "a" (97) in bytes. Byte order
// decides only when both are lower case or both are mixed.
TEST(RowRepositories, BetterSpelling) {
  EXPECT_TRUE(BetterSpelling("abc", "Abc"));
  EXPECT_FALSE(BetterSpelling("Abc", "abc"));
  EXPECT_TRUE(BetterSpelling("Abc", "aBc"));  // both mixed: byte order
  EXPECT_TRUE(BetterSpelling("abc", "abd"));
}

// Carries no name, so the where text has to find one through the index.
wire::RowRepository Repo(std::string id) { return {.id = std::move(id)}; }

// A workspace of one repository is shown by its name alone, while one of several also names a
// repository inside it after the dot. That is why Platform has three repositories and the others
// one each. A repository outside every workspace is shown by its own name and keyed by its id.
TEST(WhereIndex, Text) {
  const std::string web = "remote:h.com/o/web", tools = "remote:h.com/o/tools",
                    api = "remote:h.com/o/api", docs = "remote:h.com/o/docs-site",
                    ui = "remote:h.com/o/ui", team = "remote:h.com/o/theirs";
  std::vector<WorkspaceDef> defs = {
      {"ws:00000001", "Web", {web}},
      {"ws:00000002", "Tools", {tools}},
      {"ws:00000003", "Platform", {api, ui, "remote:h.com/o/core"}},
  };
  auto rows = std::make_shared<RowRepositories>(RowRepositoriesFrom(nullptr, {}, {web, tools, api, docs, ui}));
  std::vector<WorkspaceTeamDef> teams = {{"t1", "Acme", {team}}};
  auto here = std::make_shared<const Keys>(KeySet(rows->known));
  std::optional<WhereIndex> w = NewWhereIndex(defs, rows, teams, here);
  ASSERT_TRUE(w);

  // In each wanted value the text comes first, then the keys, then the ids that count as unplaced.
  // The scratch and teammate case has two keys but an empty last list, so having a key does not
  // make a repository unplaced. With ui before api, only ui is named and Platform's key appears
  // once.
  struct Case {
    std::string name;
    std::vector<wire::RowRepository> repos;
    wire::RowWhere want;
  } cases[] = {
      {"no repositories", {}, {"Loose work", {"loose"}, {}}},
      {"two one-repository workspaces", {Repo(web), Repo(tools)}, {"Web, Tools", {"ws:00000001", "ws:00000002"}, {}}},
      {"inside a workspace of several, and loose",
       {Repo(api), Repo(docs)},
       {"Platform · api, docs-site", {"ws:00000003", docs}, {docs}}},
      {"the first of the row's repositories names the inside",
       {Repo(ui), Repo(api)},
       {"Platform · ui", {"ws:00000003"}, {}}},
      {"scratch and a teammate's repository are not unplaced",
       {Repo("git:/tmp/x/.git"), Repo(team)},
       {"x, theirs", {"git:/tmp/x/.git", team}, {}}},
      {"a loose repeat counts once", {Repo(docs), Repo("remote:h.com/o/DOCS-site")},
       {"docs-site", {docs}, {docs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w->Of(c.repos), c.want);
  }
  EXPECT_FALSE(NewWhereIndex({}, rows, teams, here));
  EXPECT_FALSE(Of(nullptr, {Repo(web)}));
}

// The three teams list the same key in two spellings. The blank name is passed over, " Two " is
// trimmed and taken, and "Three" comes too late to replace it. The index is also built here
// without rows and without the set of known keys.
TEST(WhereIndex, TeamNamesFirstNonEmptyWins) {
  auto w = NewWhereIndex({{"ws:1", "W", {"remote:a/b/c"}}}, nullptr,
                         {{"1", " ", {"remote:a/b/x"}}, {"2", " Two ", {"remote:a/b/X"}},
                          {"3", "Three", {"remote:a/b/x"}}},
                         nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->teamOf.at("remote:a/b/x"), "Two");
  EXPECT_EQ(w->NameOf(Repo("remote:a/b/x")), "remote:a/b/x");  // no index: the id
  // A name already on the row's repository is used before any lookup.
  EXPECT_EQ(w->NameOf({.id = "remote:a/b/x", .name = "given"}), "given");
}

}  // namespace
}  // namespace kesh::places
