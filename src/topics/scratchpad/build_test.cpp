// A repository's page built from what a real engine gathered: registry.db
// written through its own writers (marks, remembered items, the seen
// mark), outputs.db with a pull request's state, the state folder's
// work.db board. Lines the later finders make come through the build seam.
#include "topics/scratchpad/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "config/testing/state_config.h"
#include "engine/constants.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/stores.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "topics/scratchpad/testing/work_fixture.h"
#include "topics/scratchpad/unread.h"
#include "wire/snapshot.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::topics::scratchpad::build_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
// 09:05 in Berlin (winter time, UTC+1).
const Time kNow = FromCivil(2024, 3, 7, 8, 5, 0);
using scratchtest::kRepo;
const std::string kPR12 = "https://github.com/acme/kesh/pull/12";

TimeZone Berlin() {
  Result<TimeZone> z = TimeZone::Load("Europe/Berlin");
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : TimeZone::UTC();
}

scratchpadEntry Line(std::string id, std::string section, Time at, std::string state = "item") {
  scratchpadEntry e;
  e.ID = std::move(id);
  e.section = std::move(section);
  e.State = std::move(state);
  e.Headline = "headline of " + e.ID;
  e.Words = "words of " + e.ID;
  e.CheckVersion = "v2";
  e.at = at;
  e.Source.Kind = "answer";
  return e;
}

const scratchpadEntry* Find(const scratchpadPage& p, std::string_view id) {
  for (const scratchpadSection& s : p.Sections) {
    for (const auto* list : {&s.Items, &s.Waiting}) {
      for (const scratchpadEntry& e : *list) {
        if (e.ID == id) return &e;
      }
    }
  }
  return nullptr;
}

const ScratchpadItem* RecordOf(const scratchpadPage& p, std::string_view fp) {
  for (const ScratchpadItem& r : p.Record) {
    if (r.Fingerprint == fp) return &r;
  }
  return nullptr;
}

class ScratchpadBuild : public scratchtest::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    out_ = engine::OutputsDb(e_->Outputs());
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override { SetBuildSeamsForTesting({}); }

  void Mark(ScratchpadMark m) {
    m.RepoKey = kRepo;
    Status st = ScratchpadTables(Reg()).PutScratchpadMark(m);
    ASSERT_TRUE(st) << st.error().text();
  }

  scratchpadInputs Gather(Time now = kNow, std::string_view person = "") {
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    scratchpadInputs in = gatherScratchpadWith(*e_, Context::Background(), Repo(), person, now, shared);
    in.Loc = Berlin();
    return in;
  }

  // A working page: a session here, the topics built.
  scratchpadInputs Ready(std::string_view person = "") {
    Session("ses_a", "claude_code", kNow - kHour);
    Built();
    return Gather(kNow, person);
  }

  static void Lines(std::vector<scratchpadEntry> lines, std::vector<scratchKeptRecord> kept = {},
                    int64_t promises = 0) {
    SetBuildSeamsForTesting({.extra = [lines, kept, promises](scratchBuild& b) {
      b.entries.insert(b.entries.end(), lines.begin(), lines.end());
      b.keptByRecords.insert(b.keptByRecords.end(), kept.begin(), kept.end());
      b.promisesKept = promises;
    }});
  }

  kesh::outputs::Store* out_ = nullptr;
};

TEST_F(ScratchpadBuild, EarlyPages) {
  Built();
  Mark({.Fingerprint = "pin:free", .Kind = "pinned", .At = kNow - kHour, .Words = "call the bank"});
  {
    SCOPED_TRACE("no session here");
    const scratchpadPage p = buildScratchpadReads(Gather()).first;
    EXPECT_EQ(p.RepositoryID, kRepo);
    EXPECT_EQ(p.ShortName, "kesh");
    EXPECT_EQ(p.CheckedAt, kNow);
    EXPECT_FALSE(p.Stale);
    EXPECT_EQ(p.NotOnThisMac, "The scratchpad needs this repository's sessions on this machine.");
    EXPECT_TRUE(p.Actions.empty());
    EXPECT_TRUE(p.Sections.empty());
    EXPECT_TRUE(p.Record.empty());
    EXPECT_TRUE(p.Support.empty());
    EXPECT_TRUE(p.Empty.empty());
  }
  Session("ses_codex", "codex", kNow - 2 * kDay);
  Session("ses_old", "claude_code", kNow - 4 * kDay);  // outside the three days
  {
    SCOPED_TRACE("Codex only");
    const scratchpadPage p = buildScratchpadReads(Gather()).first;
    EXPECT_TRUE(p.NotOnThisMac.empty());
    EXPECT_TRUE(p.CodexOnly);
    EXPECT_EQ(p.CodexNote, "Codex sessions are not read yet.");
    EXPECT_TRUE(p.Actions.empty());
    EXPECT_TRUE(p.Sections.empty());
    EXPECT_TRUE(p.Record.empty());
    EXPECT_TRUE(p.Notes.empty());
    EXPECT_TRUE(p.Empty.empty());
    EXPECT_TRUE(p.Support.empty());
  }
  Session("ses_claude", "claude_code", kNow - kHour);
  {
    SCOPED_TRACE("and a Claude Code session");
    const scratchpadPage p = buildScratchpadReads(Gather()).first;
    EXPECT_FALSE(p.CodexOnly);
    EXPECT_EQ(p.CodexNote, "Codex sessions are not read yet.");
    EXPECT_EQ(p.Actions, std::vector<std::string>{"pin"});
    ASSERT_NE(Find(p, "pin:free"), nullptr);
    EXPECT_FALSE(p.Support.empty());
    EXPECT_EQ(p.Lead, "1 thing you might lose track of in kesh \xC2\xB7 1 new since you last looked");
  }
}

TEST_F(ScratchpadBuild, PinsFromRealMarks) {
  Mark({.Fingerprint = "pin:free", .Kind = "pinned", .At = kNow - kHour, .Words = "call the bank"});
  Mark({.Fingerprint = "pin:agent", .Kind = "pinned", .At = kNow - 2 * kDay, .Words = "rerun the suite",
        .AgentID = "agt_rev", .SessionID = "ses_a"});
  Mark({.Fingerprint = "pin:by", .Kind = "pinned", .At = kNow - kHour, .By = "reviewer", .Words = "look at logs"});
  Mark({.Fingerprint = "pin:date", .Kind = "pinned", .At = kNow - kHour, .Words = "until Thursday",
        .EndsKind = "date", .EndsDate = "2024-03-07"});
  Mark({.Fingerprint = "pin:baddate", .Kind = "pinned", .At = kNow - kHour, .Words = "never",
        .EndsKind = "date", .EndsDate = "2024-02-30"});
  Mark({.Fingerprint = "pin:odd", .Kind = "pinned", .At = kNow - kHour, .Words = "odd", .EndsKind = "bogus",
        .EndsRef = "x"});
  Mark({.Fingerprint = "pin:pr", .Kind = "pinned", .At = kNow - kHour, .Words = "until merged", .EndsKind = "pr",
        .EndsRef = " #12 "});
  Mark({.Fingerprint = "pin:task", .Kind = "pinned", .At = kNow - kHour, .Words = "until T-9", .EndsKind = "task",
        .EndsRef = "T-9"});
  Mark({.Fingerprint = "pin-of:said:x", .Kind = "pinned", .At = kNow - kHour, .Words = "the pinned line"});
  Status up = out_->Update([&](kesh::outputs::State& st) {
    if (!st.PRs) st.PRs.emplace();
    auto pr = std::make_shared<kesh::outputs::PRState>();
    pr->URL = kPR12;
    pr->State = "merged";
    pr->At = kNow - kHour;
    (*st.PRs)[kPR12] = pr;
    st.Mark("prs", kPR12);
  });
  ASSERT_TRUE(up) << up.error().text();
  Lines({Line("said:x", "still_open", kNow - kHour)});
  const scratchpadInputs in = Ready();
  ASSERT_FALSE(in.BoardErr) << in.BoardErr->text();
  const scratchpadPage p = buildScratchpadReads(in).first;

  struct Case {
    std::string fp;
    bool shown;
    std::string by;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"pin:free", true, "you, in the app", "Pinned 7 Mar"},
      {"pin:agent", true, "agt_rev, at your word", "Pinned 5 Mar"},
      {"pin:by", true, "reviewer, at your word", "Pinned 7 Mar"},
      {"pin:date", true, "you, in the app", "Pinned 7 Mar"},  // 09:05 on its last day
      {"pin:baddate", true, "you, in the app", "Pinned 7 Mar"},
      {"pin:odd", true, "you, in the app", "Pinned 7 Mar"},
      {"pin:pr", false, "", ""},    // the pull request was merged
      {"pin:task", false, "", ""},  // the board was read without T-9
      {"pin-of:said:x", true, "you, in the app", "Pinned 7 Mar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fp);
    const scratchpadEntry* e = Find(p, c.fp);
    ASSERT_EQ(e != nullptr, c.shown);
    const bool ended = std::count(p.EndedPins.begin(), p.EndedPins.end(), c.fp) == 1;
    EXPECT_EQ(ended, !c.shown);
    if (!e) continue;
    EXPECT_EQ(e->SaidBy, c.by);
    ASSERT_TRUE(e->Pin);
    EXPECT_EQ(e->Pin->By, c.by);
    EXPECT_EQ(e->Source.Label, c.label);
    EXPECT_EQ(e->Source.Kind, "pin");
    EXPECT_EQ(e->section, "pinned");
    EXPECT_EQ(e->Actions, std::vector<std::string>{"unpin"});
    EXPECT_TRUE(e->aboveFold);
  }
  EXPECT_EQ(Find(p, "pin:agent")->Source.Session, "ses_a");
  // The pinned line stands only as its pin, yet is remembered.
  EXPECT_EQ(Find(p, "said:x"), nullptr);
  EXPECT_NE(RecordOf(p, "said:x"), nullptr);
  // The end is part of the check version.
  EXPECT_EQ(Find(p, "pin:date")->CheckVersion, scratchHash({"pin", "date", "", "2024-03-07"}));
  EXPECT_NE(Find(p, "pin:date")->CheckVersion, Find(p, "pin:baddate")->CheckVersion);
  EXPECT_NE(Find(p, "pin:free")->CheckVersion, Find(p, "pin:date")->CheckVersion);

  // 23:59 in Berlin on the last day it stands; at midnight it has ended.
  scratchpadInputs late = in;
  late.Now = FromCivil(2024, 3, 7, 22, 59, 0);
  EXPECT_NE(Find(buildScratchpadReads(late).first, "pin:date"), nullptr);
  late.Now = FromCivil(2024, 3, 7, 23, 0, 0);
  const scratchpadPage next = buildScratchpadReads(late).first;
  EXPECT_EQ(Find(next, "pin:date"), nullptr);
  EXPECT_EQ(std::count(next.EndedPins.begin(), next.EndedPins.end(), "pin:date"), 1);
  // A date that is no day never ends the pin.
  late.Now = kNow + 400 * kDay;
  EXPECT_NE(Find(buildScratchpadReads(late).first, "pin:baddate"), nullptr);

  // While the board could not be read, the task's pin stays.
  scratchpadInputs unread = in;
  unread.BoardErr = Error("work: reading the scratchpad's tasks: disk I/O error");
  const scratchpadPage held = buildScratchpadReads(unread).first;
  EXPECT_NE(Find(held, "pin:task"), nullptr);
  EXPECT_TRUE(held.BoardUnread());
}

// Over a real work.db board: a pin on a task stands while the task is
// open, ends once the task ends or the board was read without it, and a
// board that cannot be read ends no pin on a task it does not show.
class ScratchpadBuildOnABoard : public ScratchpadBuild {
 protected:
  engine::EngineOptions Options() override { return scratchtest::WorkDBOptions(state_.path(), &clock_, &store_); }

  void WorkSQL(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((state_.path() + "/work.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string why = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
  }

  Time clock_ = kNow - kDay;
  kesh::work::SQLite* store_ = nullptr;
};

TEST_F(ScratchpadBuildOnABoard, PinsEndWithTheirTasks) {
  Session("ses_a", "claude_code", kNow - kHour);
  Built();
  (void)Gather();  // the work store opens with the board's first read
  ASSERT_NE(store_, nullptr);
  const std::string open = scratchtest::FileTask(*store_, kRepo, "ses_other", "Login retry backoff");
  const std::string done = scratchtest::FileTask(*store_, kRepo, "ses_other", "Cache warmup flags");
  ASSERT_FALSE(open.empty());
  ASSERT_FALSE(done.empty());
  WorkSQL("UPDATE tasks SET state = 'completed' WHERE id = '" + done + "'");
  Mark({.Fingerprint = "pin:open", .Kind = "pinned", .At = kNow - kHour, .Words = "a", .EndsKind = "task",
        .EndsRef = open});
  Mark({.Fingerprint = "pin:done", .Kind = "pinned", .At = kNow - kHour, .Words = "b", .EndsKind = "task",
        .EndsRef = done});
  Mark({.Fingerprint = "pin:gone", .Kind = "pinned", .At = kNow - kHour, .Words = "c", .EndsKind = "task",
        .EndsRef = "T-999"});
  clock_ = kNow;
  const scratchpadInputs in = Gather();
  ASSERT_FALSE(in.BoardErr) << in.BoardErr->text();
  ASSERT_EQ(in.Tasks.size(), 2u);
  struct Case {
    std::string fp;
    bool shown;
  };
  const auto check = [](const scratchpadPage& p, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fp);
      EXPECT_EQ(Find(p, c.fp) != nullptr, c.shown);
      EXPECT_EQ(std::count(p.EndedPins.begin(), p.EndedPins.end(), c.fp), c.shown ? 0 : 1);
    }
  };
  {
    SCOPED_TRACE("board read");
    check(buildScratchpadReads(in).first, {{"pin:open", true}, {"pin:done", false}, {"pin:gone", false}});
  }
  // The tasks table gone: the read fails and the last read's tasks stand in.
  WorkSQL("DROP TABLE tasks");
  const scratchpadInputs unread = Gather();
  ASSERT_TRUE(unread.BoardErr);
  {
    SCOPED_TRACE("board unread");
    const scratchpadPage p = buildScratchpadReads(unread).first;
    EXPECT_TRUE(p.BoardUnread());
    check(p, {{"pin:open", true}, {"pin:done", false}, {"pin:gone", true}});
  }
}

TEST_F(ScratchpadBuild, OwnerMarksOnLines) {
  const Time seen = kNow - 3 * kHour;
  // Remembered items: "said:new" first seen 2 hours ago, "said:old" 4
  // hours ago, "said:quiet" while it was quiet.
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(kRepo, {{.Fingerprint = "said:old", .RepoKey = kRepo, .Kind = "still_open"}},
                                          kNow - 4 * kHour));
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(
      kRepo,
      {{.Fingerprint = "said:old", .RepoKey = kRepo, .Kind = "still_open"},
       {.Fingerprint = "said:new", .RepoKey = kRepo, .Kind = "still_open"},
       {.Fingerprint = "said:quiet", .RepoKey = kRepo, .Kind = "quiet:promise"}},
      kNow - 2 * kHour));
  ASSERT_TRUE(ScratchpadTables(Reg()).MarkScratchpadSeen(kRepo, "owner", seen, kNow));
  Mark({.Fingerprint = "said:dismissed", .Kind = "dismissed", .At = kNow - kHour, .CheckVersion = "v2"});
  Mark({.Fingerprint = "said:stale", .Kind = "dismissed", .At = kNow - kHour, .CheckVersion = "v1"});
  Mark({.Fingerprint = "said:kept3", .Kind = "kept", .At = kNow - 3 * kDay, .CheckVersion = "v2"});
  Mark({.Fingerprint = "said:kept8", .Kind = "kept", .At = kNow - 8 * kDay, .CheckVersion = "v2"});
  scratchpadEntry hinted = Line("said:dismissed", "promise", kNow - kHour);
  hinted.Hints = {"later"};
  Lines({hinted, Line("said:stale", "still_open", kNow - kHour), Line("said:kept3", "promise", kNow - kHour),
         Line("said:kept8", "promise", kNow - kHour), Line("said:new", "still_open", kNow - kHour),
         Line("said:old", "still_open", kNow - kHour), Line("said:quiet", "promise", kNow - kHour)});
  scratchpadInputs in = Ready("owner");
  ASSERT_EQ(in.SeenThrough, seen);
  // A mark under another spelling of this repository is still this one's.
  for (ScratchpadMark& m : in.Marks) m.RepoKey = "Remote:GitHub.com/acme/KESH";
  const scratchpadPage p = buildScratchpadReads(in).first;

  ASSERT_EQ(p.Dismissed.size(), 1u);
  EXPECT_EQ(p.Dismissed[0].ID, "said:dismissed");
  EXPECT_EQ(p.Dismissed[0].Words, "headline of said:dismissed");
  EXPECT_EQ(p.DismissedNote, "1 dismissed");
  EXPECT_EQ(Find(p, "said:dismissed"), nullptr);

  const scratchpadEntry* again = Find(p, "said:stale");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Actions, (std::vector<std::string>{"kept", "dismiss", "pin"}));
  ASSERT_TRUE(p.Markable.contains("said:stale"));
  EXPECT_EQ(p.Markable.at("said:stale").Section, "still_open");
  EXPECT_EQ(p.Markable.at("said:stale").CheckVersion, "v2");

  ASSERT_EQ(p.KeptThisWeek.size(), 1u);
  EXPECT_EQ(p.KeptThisWeek[0].ID, "said:kept3");
  EXPECT_EQ(p.KeptThisWeek[0].KeptBy, "you");
  EXPECT_EQ(p.KeptThisWeek[0].Headline, "headline of said:kept3");
  EXPECT_EQ(p.KeptThisWeek[0].At, kNow - 3 * kDay);
  EXPECT_EQ(p.KeptFold.Note, "Kept this week \xC2\xB7 1");
  EXPECT_EQ(Find(p, "said:kept8"), nullptr);
  ASSERT_NE(RecordOf(p, "said:kept8"), nullptr);
  EXPECT_EQ(RecordOf(p, "said:kept8")->Kind, "promise");

  ASSERT_NE(Find(p, "said:new"), nullptr);
  EXPECT_TRUE(Find(p, "said:new")->New);
  EXPECT_EQ(Find(p, "said:new")->FirstSeen, kNow - 2 * kHour);
  ASSERT_NE(Find(p, "said:old"), nullptr);
  EXPECT_FALSE(Find(p, "said:old")->New);
  EXPECT_EQ(p.FirstSeen.at("said:old"), kNow - 4 * kHour);
  ASSERT_NE(Find(p, "said:quiet"), nullptr);
  EXPECT_EQ(Find(p, "said:quiet")->FirstSeen, kNow);
  EXPECT_TRUE(Find(p, "said:quiet")->New);
  // stale, new, old and quiet are listed; all but old are new.
  EXPECT_EQ(p.Lead, "4 things you might lose track of in kesh \xC2\xB7 3 new since you last looked");
  EXPECT_TRUE(p.Unseen);
  EXPECT_EQ(p.Notice, "New on the kesh scratchpad");
  // Every line is remembered, the dismissed and kept ones too.
  for (const char* fp : {"said:dismissed", "said:stale", "said:kept3", "said:kept8", "said:new", "said:old"}) {
    EXPECT_NE(RecordOf(p, fp), nullptr) << fp;
  }
}

TEST_F(ScratchpadBuild, RankingAndFolding) {
  // Ten item lines outside the pins: two of rank 1, one of rank 3, seven
  // of rank 8 an hour apart; two pins stand above in addition.
  std::vector<scratchpadEntry> lines;
  for (int i = 0; i < 7; ++i) lines.push_back(Line("said:plain" + std::to_string(i), "still_open", kNow - (i + 1) * kHour));
  lines.push_back(Line("said:proven", "not_proven", kNow - 20 * kHour));
  for (std::string id : {"said:act1", "said:act2"}) {
    scratchpadEntry e = Line(id, "promise", kNow - 30 * kHour);
    e.personActs = true;
    lines.push_back(e);
  }
  scratchpadEntry waiting = Line("said:waits", "promise", kNow - kHour, "waiting");
  lines.push_back(waiting);
  Mark({.Fingerprint = "pin:one", .Kind = "pinned", .At = kNow - kHour, .Words = "one"});
  Mark({.Fingerprint = "pin:two", .Kind = "pinned", .At = kNow - kHour, .Words = "two"});
  Lines(lines);
  const scratchpadPage p = buildScratchpadReads(Ready()).first;
  EXPECT_EQ(p.Fold, (scratchpadFold{.Shown = 7, .More = 3, .MoreNote = "3 more"}));
  std::vector<std::string> above;
  for (const scratchpadSection& s : p.Sections) {
    for (const scratchpadEntry& e : s.Items) {
      if (e.aboveFold) above.push_back(e.ID);
    }
  }
  std::sort(above.begin(), above.end());
  EXPECT_EQ(above, (std::vector<std::string>{"pin:one", "pin:two", "said:act1", "said:act2", "said:plain0",
                                             "said:plain1", "said:plain2", "said:plain3", "said:proven"}));
  // Inside a section, lines above the fold first, newer first.
  ASSERT_EQ(p.Sections.size(), 4u);
  EXPECT_EQ(p.Sections[0].Kind, "pinned");
  EXPECT_EQ(p.Sections[1].Kind, "promise");
  EXPECT_EQ(p.Sections[2].Kind, "still_open");
  EXPECT_EQ(p.Sections[2].Title, scratchSectionTitle("still_open"));
  ASSERT_EQ(p.Sections[2].Items.size(), 7u);
  EXPECT_EQ(p.Sections[2].Items[0].ID, "said:plain0");
  EXPECT_EQ(p.Sections[2].Items[4].ID, "said:plain4");
  EXPECT_FALSE(p.Sections[2].Items[4].aboveFold);
  EXPECT_EQ(p.Sections[2].More, 4);
  EXPECT_EQ(p.Sections[3].Kind, "not_proven");
  ASSERT_EQ(p.Sections[1].Waiting.size(), 1u);
  EXPECT_EQ(p.Sections[1].WaitingNote, "1 waiting for the model's check");
  EXPECT_EQ(p.Lead, "12 things you might lose track of in kesh \xC2\xB7 12 new since you last looked");
}

TEST_F(ScratchpadBuild, SectionAndKeptFolds) {
  std::vector<scratchpadEntry> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(Line("said:" + std::to_string(i), "by_hand", kNow - (i + 1) * kHour));
  lines[2].notNeeded = true;
  std::vector<scratchKeptRecord> kept;
  for (int i = 0; i < 6; ++i) {
    kept.push_back({.entry = Line("said:k" + std::to_string(i), "promise", kNow - kDay), .by = "T-" + std::to_string(i),
                    .at = kNow - (i + 1) * kHour, .ownFiling = i == 0});
  }
  kept.push_back({.entry = Line("said:kold", "promise", kNow - 9 * kDay), .by = "T-99", .at = kNow - 8 * kDay});
  Lines(lines, kept);
  const scratchpadPage p = buildScratchpadReads(Ready()).first;
  ASSERT_EQ(p.Sections.size(), 1u);
  EXPECT_EQ(p.Sections[0].More, 1);
  EXPECT_EQ(p.Fold.NotNeededNote, "1 you may not need");
  EXPECT_EQ(p.KeptFold, (scratchpadKeptFold{.Shown = 5, .More = 1, .Note = "Kept this week \xC2\xB7 6", .MoreNote = "1 more"}));
  ASSERT_EQ(p.KeptThisWeek.size(), 6u);
  EXPECT_EQ(p.KeptThisWeek[0].ID, "said:k0");
  EXPECT_EQ(p.KeptThisWeek[0].KeptBy, "T-0");
  EXPECT_EQ(p.KeptThisWeek[5].ID, "said:k5");
  EXPECT_EQ(RecordOf(p, "said:k0")->Kind, "kept");
  EXPECT_EQ(RecordOf(p, "said:k1")->Kind, "promise");
  EXPECT_NE(RecordOf(p, "said:kold"), nullptr);
}

TEST_F(ScratchpadBuild, LeadAndEmptySentences) {
  const auto notNeeded = [](std::string id) {
    scratchpadEntry e = Line(std::move(id), "still_open", kNow - kHour);
    e.notNeeded = true;
    return e;
  };
  struct Case {
    std::string name;
    std::vector<scratchpadEntry> lines;
    int64_t promises;
    std::string empty;
    std::string lead;
  };
  const std::vector<Case> cases = {
      {"two not needed", {notNeeded("said:a"), notNeeded("said:b")}, 0,
       "Nothing you might forget in kesh. 2 more you may not need are folded below.", ""},
      {"one not needed", {notNeeded("said:a")}, 0,
       "Nothing you might forget in kesh. 1 more you may not need is folded below.", ""},
      {"one waiting", {Line("said:w", "promise", kNow - kHour, "waiting")}, 0,
       "Nothing you might forget in kesh. 1 line waits for the model's check, folded below.", ""},
      {"three promises kept", {}, 3,
       "Nothing you might forget in kesh. Kesh checked 3 promises from the last 3 days; all were kept.", ""},
      {"nothing", {}, 0, "Nothing you might forget in kesh.", ""},
      {"one new", {Line("said:n", "promise", kNow - kHour)}, 0, "",
       "1 thing you might lose track of in kesh \xC2\xB7 1 new since you last looked"},
  };
  Session("ses_a", "claude_code", kNow - kHour);
  Built();
  const scratchpadInputs in = Gather();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines(c.lines, {}, c.promises);
    const scratchpadPage p = buildScratchpadReads(in).first;
    EXPECT_EQ(p.Empty, c.empty);
    EXPECT_EQ(p.Lead, c.lead);
    EXPECT_EQ(p.Unseen, !c.lead.empty());
    EXPECT_EQ(p.Notice, c.lead.empty() ? "" : "New on the kesh scratchpad");
    EXPECT_EQ(p.LeadNew, c.lead.empty() ? "" : "1 new since you last looked");
    EXPECT_EQ(p.Support, "Last 3 days, and anything older still open \xC2\xB7 checked 09:05 against the board, git and GitHub");
    EXPECT_EQ(p.SupportPlain, "Last 3 days, and anything older still open \xC2\xB7 against the board, git and GitHub");
  }
}

TEST_F(ScratchpadBuild, HeldPages) {
  Session("ses_a", "claude_code", kNow - kHour);
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(kRepo,
                                          {{.Fingerprint = "said:listed", .RepoKey = kRepo, .Kind = "promise", .Headline = "h"},
                                           {.Fingerprint = "said:shown", .RepoKey = kRepo, .Kind = "promise"}},
                                          kNow - kDay));
  scratchpadEntry held = Line("said:held", "promise", kNow - kHour);
  held.held = true;
  Lines({Line("said:shown", "promise", kNow - kHour), held});
  {
    SCOPED_TRACE("before any full build");
    const scratchpadInputs in = Gather();
    ASSERT_TRUE(in.QuestionsUnread);
    const scratchpadPage p = buildScratchpadReads(in).first;
    EXPECT_TRUE(p.Hold);
    EXPECT_FALSE(p.Stale);
    EXPECT_TRUE(p.StaleBecause.empty());
    EXPECT_EQ(p.Actions, std::vector<std::string>{"pin"});
    // The listed item nothing accounts for comes back unchanged.
    const ScratchpadItem* r = RecordOf(p, "said:listed");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(in.Items.size(), 2u);
    EXPECT_EQ(*r, in.Items[0].Fingerprint == "said:listed" ? in.Items[0] : in.Items[1]);
    EXPECT_EQ(std::count_if(p.Record.begin(), p.Record.end(),
                            [](const ScratchpadItem& x) { return x.Fingerprint == "said:shown"; }),
              1);
    // The held line is counted, not shown, and remembered as quiet.
    EXPECT_EQ(Find(p, "said:held"), nullptr);
    EXPECT_EQ(RecordOf(p, "said:held")->Kind, "quiet:promise");
    ASSERT_EQ(p.Totals.size(), 1u);
    EXPECT_EQ(p.Totals[0], scratchHeldTotal(1, true));
  }
  Built();
  {
    SCOPED_TRACE("built: not held, the listed item is left to leave");
    const scratchpadPage p = buildScratchpadReads(Gather()).first;
    EXPECT_FALSE(p.Hold);
    EXPECT_EQ(RecordOf(p, "said:listed"), nullptr);
    EXPECT_EQ(p.Totals, std::vector<scratchpadTotal>{scratchHeldTotal(1, false)});
  }
  {
    SCOPED_TRACE("failed board read; worktrees not checked");
    scratchpadInputs in = Gather();
    in.BoardErr = Error("work: reading the scratchpad's tasks: disk I/O error");
    in.WorktreesErr = Error("git: worktree list failed");
    in.WorktreesCheckedAt = kNow - 10 * kMinute;
    const scratchpadPage p = buildScratchpadReads(in).first;
    EXPECT_TRUE(p.BoardUnread());
    EXPECT_TRUE(p.Stale);
    EXPECT_TRUE(p.Hold);
    EXPECT_EQ(p.Notes, (std::vector<std::string>{"Kesh could not read the board.",
                                                 "Worktrees on disk: not checked since 08:55."}));
    EXPECT_NE(RecordOf(p, "said:listed"), nullptr);
  }
  {
    SCOPED_TRACE("the worktrees note alone, never checked");
    scratchpadInputs in = Gather();
    in.WorktreesErr = Error("git: worktree list failed");
    in.WorktreesCheckedAt = Time{};
    const scratchpadPage p = buildScratchpadReads(in).first;
    EXPECT_EQ(p.Notes, std::vector<std::string>{"Worktrees on disk: not checked."});
    EXPECT_FALSE(p.BoardUnread());
    EXPECT_FALSE(p.Stale);
  }
  {
    SCOPED_TRACE("a late board read");
    scratchpadPage p;
    p.Notes = {ScratchBoardLate()};
    EXPECT_TRUE(p.BoardUnread());
    p.Notes = {ScratchBoardLateFirst() + " "};
    EXPECT_FALSE(p.BoardUnread());
  }
  RegistrySQL("DROP TABLE scratchpad_marks");
  {
    SCOPED_TRACE("the marks table dropped");
    const scratchpadInputs in = Gather();
    ASSERT_TRUE(in.MemoryErr);
    const scratchpadPage p = buildScratchpadReads(in).first;
    EXPECT_TRUE(p.SkipRecord);
    EXPECT_TRUE(p.Actions.empty());
    EXPECT_TRUE(p.Stale);
    EXPECT_EQ(p.StaleBecause,
              "Kesh could not read what you marked and what the list remembers, so this list is held as it "
              "was: nothing leaves it until Kesh can.");
    // The rows are still made; the recording step leaves them unwritten.
    EXPECT_NE(RecordOf(p, "said:shown"), nullptr);
  }
}

// The build reads its inputs only: they compare equal afterwards, and two
// builds of them give one page.
TEST_F(ScratchpadBuild, PureOverItsInputs) {
  Session("ses_b", "claude_code", kNow - kHour);
  Session("ses_a", "claude_code", kNow - 2 * kHour);
  Mark({.Fingerprint = "pin:free", .Kind = "pinned", .At = kNow - kHour, .Words = "call the bank"});
  Mark({.Fingerprint = "said:k", .Kind = "kept", .At = kNow - kHour, .CheckVersion = "v2"});
  Built();
  Lines({Line("said:k", "promise", kNow - kHour), Line("said:a", "still_open", kNow - 2 * kHour),
         Line("said:b", "paused", kNow - kHour, "waiting")});
  scratchpadInputs in = Gather();
  in.PRs = {{.URL = "https://github.com/acme/kesh/pull/9", .Number = "9"}, {.URL = kPR12, .Number = "12"}};
  const scratchpadInputs before = in;
  const auto [first, reads] = buildScratchpadReads(in);
  EXPECT_EQ(in.PRs, before.PRs);
  EXPECT_EQ(in.Sessions, before.Sessions);
  EXPECT_EQ(in.Marks, before.Marks);
  EXPECT_EQ(in.Items, before.Items);
  EXPECT_EQ(in.Tasks.size(), before.Tasks.size());
  EXPECT_EQ(in.FirstSeen, before.FirstSeen);
  ASSERT_EQ(in.Sessions.size(), 2u);
  EXPECT_EQ(in.Sessions[0].ID, before.Sessions[0].ID);

  const auto [second, reads2] = buildScratchpadReads(in);
  EXPECT_EQ(reads, reads2);
  const auto ids = [](const std::vector<scratchpadEntry>& es) {
    std::vector<std::string> out;
    for (const scratchpadEntry& e : es) out.push_back(e.ID + "|" + e.Words + "|" + (e.aboveFold ? "a" : "-"));
    return out;
  };
  ASSERT_EQ(first.Sections.size(), second.Sections.size());
  for (size_t i = 0; i < first.Sections.size(); ++i) {
    EXPECT_EQ(ids(first.Sections[i].Items), ids(second.Sections[i].Items));
    EXPECT_EQ(ids(first.Sections[i].Waiting), ids(second.Sections[i].Waiting));
    EXPECT_EQ(first.Sections[i].More, second.Sections[i].More);
  }
  EXPECT_EQ(first.Lead, second.Lead);
  EXPECT_EQ(first.Empty, second.Empty);
  EXPECT_EQ(first.Record, second.Record);
  EXPECT_EQ(first.Markable, second.Markable);
  EXPECT_EQ(first.KeptThisWeek, second.KeptThisWeek);
  EXPECT_EQ(first.FirstSeen, second.FirstSeen);
  EXPECT_EQ(first.Fold, second.Fold);
  EXPECT_EQ(first.Totals, second.Totals);
  EXPECT_EQ(first.Notes, second.Notes);
  EXPECT_EQ(first.Actions, second.Actions);
  EXPECT_FALSE(first.Record.empty());
}

}  // namespace
}  // namespace kesh::topics::scratchpad::build_cases
