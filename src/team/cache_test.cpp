/*
 * Runs the team cache through real temporary folders, saving with saveCache, reading back with
 * loadCache, and comparing both the bytes on disk and what arrives in the sender and the keeper.
 * Two hand-made boards feed the tests, one with withheld root tasks and one with a summary that
 * does not decode. A recording keeper stands in for the board keeper on both sides: its held
 * entries are what a save reads, and its restored entries are what a load delivers. Loads after a
 * save go into a fresh sender and keeper, so whatever is found there came from the file.
 */
#include "team/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json_record.h"
#include "base/path.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps what the cache restores and hands back what it is given.
class recordingKeeper : public boardKeeper {
 public:
  // Stored by team, so a team missing from the map means loadCache never called restore for it.
  // The tests read that absence as a result.
  void restore(const std::string& team, const withheldLists& withheld, boardEntry entry) override {
    restored[team] = {withheld, std::move(entry)};
  }
  // Returns a copy. saveCache moves the board and strings out of what it gets, and the held entry
  // stays whole, so one keeper can be saved several times.
  std::optional<boardEntry> Entry(const std::string& team) const override {
    auto it = held.find(team);
    if (it == held.end()) return std::nullopt;
    return it->second;
  }
  // The two maps are not linked: restore fills this one and Entry reads only held.
  std::map<std::string, std::pair<withheldLists, boardEntry>> restored;
  std::map<std::string, boardEntry> held;
};

// The quarter second checks that fractions survive the file: it is written as 09:00:00.25Z and
// must read back equal.
const Time kCacheNow = FromCivil(2026, 5, 1, 9, 0, 0, 250'000'000);

// A board of three people: Ana's summary does not decode, Bo has none.
std::string unreadableBoardText() {
  return
      R"({"team_id":"t1","team":"Core","repos":[{"remote":"github.com/acme/app","visibility":"private"}],)"
      R"("people":[{"person_id":"p1","login":"ana","name":"Ana","role":"owner","presence":"online",)"
      R"("access":"write","access_note":"","received_at":"2026-05-01T09:00:00Z",)"
      R"("joined_at":"2026-04-01T09:00:00Z","machines":[{"id":"m1","name":"laptop","presence":"online",)"
      R"("received_at":"2026-05-01T09:00:00Z","summary":{"team":"Core"}}],"summary":"not a summary"},)"
      R"({"person_id":"p2","login":"bo","name":"Bo","role":"member","presence":"away","access":"",)"
      R"("access_note":"","received_at":"2026-05-01T09:00:00Z","joined_at":"2026-04-01T09:00:00Z",)"
      R"("machines":[],"summary":null},)"
      R"({"person_id":"p3","login":"cy","name":"Cy","role":"member","presence":"away","access":"",)"
      R"("access_note":"","received_at":"2026-05-01T09:00:00Z","joined_at":"2026-04-01T09:00:00Z",)"
      R"("machines":[],"summary":{"team":"Core","plans":7}}],)"
      R"("at":"2026-05-01T09:00:01Z","status":"fine","age_s":3})";
}

TEST(BoardRecords, APersonWhoseSummaryDoesNotDecodeIsStillRead) {
  const std::string text = unreadableBoardText();
  Result<Board> b = json::Decode<Board>(text);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  ASSERT_EQ(b->people.size(), 3u);
  const BoardPerson& ana = b->people[0];
  EXPECT_FALSE(ana.summary.decoded.has_value());
  // The text is kept as JSON, quotes included, so it can be written out again as it came.
  EXPECT_EQ(ana.summary.unreadable, "\"not a summary\"");
  EXPECT_EQ(ana.summary.raw, textMark::Of("\"not a summary\""));
  EXPECT_EQ(ana.machines[0].summary.bytes(), R"({"team":"Core"})");
  const BoardPerson& bo = b->people[1];
  EXPECT_FALSE(bo.summary.decoded.has_value());
  EXPECT_TRUE(bo.summary.raw.empty());
  EXPECT_EQ(bo.summary.unreadable, "");
  ASSERT_TRUE(b->people[2].summary.decoded.has_value());
  // Cy's "plans" is the number 7, not a list. The summary still decodes, and the bad value is
  // marked on a plan entry instead of failing the person.
  EXPECT_TRUE(b->people[2].summary.decoded->plans[0].unreadable);

  // An unreadable summary goes back out under its own key, while Bo's null one is left out
  // altogether.
  const std::string back = json::Encode(ana).value();
  EXPECT_NE(back.find(R"("summary":"not a summary")"), std::string::npos) << back;
  EXPECT_EQ(json::Encode(bo).value().find("\"summary\""), std::string::npos);
  EXPECT_EQ(b->Role("ana"), "owner");
  // Logins match by exact case, and an unknown one gives an empty role.
  EXPECT_EQ(b->Role("ANA"), "");
  EXPECT_EQ(b->MembersTotal(), 3);
  const Membership m = b->Record("bo").Membership();
  EXPECT_EQ(m, (Membership{"t1", "Core", "member", {"github.com/acme/app"}}));
}

// T-1 and T-3 are withheld and T-2 is not, so a correct list has a gap in it. The person has no
// person_id, so the list is keyed by the login "bo".
Board withheldBoard() {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = kCacheNow;
  BoardPerson p;
  p.login = "bo";
  Summary s;
  s.team = "Core";
  s.root_tasks = {SummaryTask{.id = "T-1"}, SummaryTask{.id = "T-2"}, SummaryTask{.id = "T-3"}};
  s.root_tasks[0].summary_withheld = true;
  s.root_tasks[2].summary_withheld = true;
  p.summary.decoded = s;
  b.people = {p};
  return b;
}

TEST(BoardCache, SavesAndRestoresPerMembership) {
  TempDir dir;
  Sender sender;
  Summary sent;
  sent.team = "Core";
  // saveCache writes the local part under its own key, sent_local, and loadCache puts it back into
  // the summary before the sender gets it.
  sent.local.withheld = 2;
  sender.Sent("t1", sent, "", kCacheNow);
  recordingKeeper keeper;
  keeper.held["t1"] =
      boardEntry{std::make_shared<const Board>(withheldBoard()), kCacheNow, true, "", "my own refusal"};
  // Held by the keeper but named by no membership, so it must not reach the file.
  keeper.held["gone"] = boardEntry{nullptr, kCacheNow, false, "x", ""};
  const std::vector<Membership> teams = {{"t1", "Core", "member", {}}, {"t2", "Ops", "member", {}}};
  ASSERT_TRUE(saveCache(dir.Sub("state"), teams, sender, keeper).has_value());
  const std::string file = dir.Sub("state/team-cache.json");
  // The mode matters to the next start: loadCache refuses a file that group or others may read, so
  // a looser one would restore nothing.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(file);
  // A find from the end limited to position 0 matches only at the start, so this checks the
  // opening bytes and the one-space indent.
  EXPECT_EQ(text.rfind("{\n \"version\": 2,\n \"teams\": {\n  \"t1\": {\n   \"sent\": {", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\n  \"t2\": {}\n }\n}")) << text;
  EXPECT_EQ(text.find("gone"), std::string::npos);
  EXPECT_NE(text.find("\"board_withheld\": {\n    \"bo\": [\n     \"T-1\",\n     \"T-3\"\n    ]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"sent_local\": {\n    \"withheld\": 2\n   }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sent_at\": \"2026-05-01T09:00:00.25Z\""), std::string::npos);

  Sender again;
  recordingKeeper back;
  loadCache(dir.Sub("state"), again, back);
  const Sender::lastSend last = again.LastSent("t1");
  ASSERT_TRUE(last.found);
  EXPECT_EQ(last.at, kCacheNow);
  EXPECT_EQ(last.summary.local.withheld, 2);
  ASSERT_EQ(back.restored.count("t1"), 1u);
  // The empty object for t2 has no board, time, sentence or local refusal, so restore is not
  // called for it.
  EXPECT_EQ(back.restored.count("t2"), 0u);
  // The count is checked first because operator[] would itself create a missing entry.
  const auto& [withheld, entry] = back.restored["t1"];
  EXPECT_EQ(withheld, (withheldLists{{"bo", {"T-1", "T-3"}}}));
  EXPECT_TRUE(entry.frozen);
  EXPECT_EQ(entry.local, "my own refusal");
  ASSERT_NE(entry.board, nullptr);
  EXPECT_EQ(entry.board->team, "Core");

  // The same bytes again: saving is deterministic.
  ASSERT_TRUE(saveCache(dir.Sub("state"), teams, sender, keeper).has_value());
  EXPECT_EQ(ReadFile(file), text);
}

// Directory order is unspecified, so compare the result only where a single name is expected. A
// temporary file left behind would show as a second name.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Three teams: one with a sent summary and a board with withheld rows, one
// whose board holds a summary that does not decode and a long refusal, one
// with nothing; and the same file built by hand.
struct cacheFixture {
  std::vector<Membership> teams = {
      {"t1", "Core", "member", {}}, {"t2", "Ops", "member", {}}, {"t3", "Lab", "member", {}}};
  Sender sender;
  recordingKeeper keeper;
  // The expected file, filled in without saveCache or withheldOf, so a mistake in either shows as
  // a difference.
  cacheFile want;

  cacheFixture() {
    Summary sent;
    sent.team = "Core";
    sent.local.withheld = 2;
    sender.Sent("t1", sent, "", kCacheNow);
    auto withheld = std::make_shared<const Board>(withheldBoard());
    auto unreadable = std::make_shared<const Board>(json::Decode<Board>(unreadableBoardText()).value());
    // Longer than the 1, 13 and 1000 byte pieces used below, so this one string has to cross piece
    // borders.
    const std::string refusal(3000, 'r');
    keeper.held["t1"] = boardEntry{withheld, kCacheNow, true, "", "my own refusal"};
    keeper.held["t2"] = boardEntry{unreadable, kCacheNow, false, refusal, ""};

    want.version = kCacheVersion;
    cacheTeam& t1 = want.teams["t1"];
    t1.sent = sender.LastSent("t1").summary;
    t1.sent_local = t1.sent->local;
    t1.sent_at = kCacheNow;
    t1.board = withheld;
    t1.board_at = kCacheNow;
    t1.frozen = true;
    t1.board_withheld = {{"bo", {"T-1", "T-3"}}};
    t1.local = "my own refusal";
    // No board_withheld here: Ana and Bo have no decoded summary and Cy's has no root tasks, so
    // withheldOf returns an empty map and the key is omitted.
    cacheTeam& t2 = want.teams["t2"];
    t2.board = unreadable;
    t2.board_at = kCacheNow;
    t2.sentence = refusal;
    // Naming the key is enough to create an empty record, just as saveCache does for a team with
    // nothing.
    want.teams["t3"];
  }
};

// Written a piece at a time as it is encoded, the file is the one-string
// encoding's bytes, whatever the piece size: a byte a piece, pieces that
// end inside the compact board, pieces smaller than the long refusal.
TEST(BoardCache, TheStreamedFileIsTheWholeEncoding) {
  cacheFixture f;
  std::string want;
  ASSERT_TRUE(json::EncodeTo(want, f.want, json::Options::Indented("", " ")).has_value());
  // No space after the colon shows that the board is compact inside the indented text.
  ASSERT_NE(want.find("\"summary\":\"not a summary\""), std::string::npos) << want;
  TempDir dir;
  const std::string file = dir.Sub("state/team-cache.json");
  for (size_t chunk : {size_t{1}, size_t{13}, size_t{1000}, json::kSinkChunk}) {
    SCOPED_TRACE(chunk);
    ASSERT_TRUE(saveCache(dir.Sub("state"), f.teams, f.sender, f.keeper, {.chunk = chunk}));
    EXPECT_EQ(ReadFile(file), want);
    EXPECT_EQ(names(dir.Sub("state")), std::vector<std::string>{"team-cache.json"});
  }
}

// An encoding that fails after pieces of the file went to disk leaves the
// old file as it was and no temporary file.
TEST(BoardCache, AFailureMidwayKeepsTheOldFile) {
  cacheFixture f;
  TempDir dir;
  const std::string state = dir.Sub("state");
  ASSERT_TRUE(saveCache(state, f.teams, f.sender, f.keeper));
  const std::string file = path::Join(state, "team-cache.json");
  const std::string old = ReadFile(file);

  // The last team's board carries a machine report that is not JSON.
  Board bad = json::Decode<Board>(unreadableBoardText()).value();
  // Teams are encoded in id order, so t3 comes last. By then t2's refusal alone has filled more
  // than 40 pieces of 64 bytes.
  bad.people[0].machines[0].summary = json::Raw{"{oops"};
  f.keeper.held["t3"] = boardEntry{std::make_shared<const Board>(bad), kCacheNow, false, "", ""};
  Status st = saveCache(state, f.teams, f.sender, f.keeper, {.chunk = 64});
  ASSERT_FALSE(st.has_value());
  // The message shows that the encoder failed, not the size bound. Only the bound makes saveCache
  // remove the old file.
  EXPECT_NE(st.error().text().find("json.RawMessage"), std::string::npos) << st.error().text();
  EXPECT_EQ(ReadFile(file), old);
  EXPECT_EQ(names(state), std::vector<std::string>{"team-cache.json"});
}

// A text over the largest file that is read back is not written, and the old
// file goes too: after a restart nothing is restored, as when the file over
// the bound was written and then refused.
TEST(BoardCache, ATextOverTheBoundIsNotWritten) {
  cacheFixture f;
  std::string want;
  ASSERT_TRUE(json::EncodeTo(want, f.want, json::Options::Indented("", " ")).has_value());
  TempDir dir;
  const std::string state = dir.Sub("state");
  const std::string file = path::Join(state, "team-cache.json");
  // The bound is inclusive: a text of exactly max_bytes is written.
  ASSERT_TRUE(saveCache(state, f.teams, f.sender, f.keeper, {.chunk = 64, .max_bytes = want.size()}));
  EXPECT_EQ(ReadFile(file), want);

  // One byte less, and the last piece takes the count past the bound. The write fails and
  // saveCache then calls forgetCache, which leaves the folder empty.
  Status st =
      saveCache(state, f.teams, f.sender, f.keeper, {.chunk = 64, .max_bytes = want.size() - 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("larger than"), std::string::npos) << st.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(state));
  Sender sender;
  recordingKeeper back;
  loadCache(state, sender, back);
  EXPECT_TRUE(back.restored.empty());
}

TEST(BoardCache, AFileItCannotTrustRestoresNothing) {
  TempDir dir;
  const std::string file = dir.Sub("team-cache.json");
  // Each team tests one condition of loadCache: t1 has a summary and its time and goes to the
  // sender, t2 lacks the time and is skipped, t3 has only a sentence and goes to the keeper.
  const std::string good =
      R"({"version":2,"teams":{"t1":{"sent":{"team":"Core"},"sent_at":"2026-05-01T09:00:00Z"},)"
      R"("t2":{"sent":{"team":"Ops"}},"t3":{"sentence":"refused"}}})";
  struct fileCase {
    std::string name, text;
    mode_t mode;
    bool restores;
  };
  const fileCase cases[] = {
      {"private", good, 0600, true},
      {"readable by others", good, 0644, false},
      {"version 1", R"({"version":1,"teams":{"t1":{"sentence":"x"}}})", 0600, false},
      {"not JSON", "{", 0600, false},
  };
  for (const fileCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file, c.text);
    // Set explicitly, so the mode does not depend on the umask or on the case before.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    Sender sender;
    recordingKeeper keeper;
    loadCache(dir.path(), sender, keeper);
    EXPECT_EQ(sender.LastSent("t1").found, c.restores);
    if (!c.restores) {
      EXPECT_TRUE(keeper.restored.empty());
      continue;
    }
    EXPECT_FALSE(sender.LastSent("t2").found);  // no sent_at
    // Only t3: a team with nothing but a sent summary never reaches the keeper.
    ASSERT_EQ(keeper.restored.size(), 1u);
    EXPECT_EQ(keeper.restored["t3"].second.sentence, "refused");
    EXPECT_EQ(keeper.restored["t3"].second.board, nullptr);
  }
  ASSERT_TRUE(forgetCache(dir.path()).has_value());
  EXPECT_TRUE(forgetCache(dir.path()).has_value());  // already gone
}

TEST(BoardCache, WithheldListsKeyByPersonIdElseLogin) {
  Board b = withheldBoard();
  EXPECT_EQ(withheldOf(b), (withheldLists{{"bo", {"T-1", "T-3"}}}));
  // Once set, the person id wins over the login.
  b.people[0].person_id = "p9";
  EXPECT_EQ(withheldOf(b), (withheldLists{{"p9", {"T-1", "T-3"}}}));
  b.people[0].summary.decoded.Edit().root_tasks[0].summary_withheld = false;
  b.people[0].summary.decoded.Edit().root_tasks[2].summary_withheld = false;
  // A person with nothing withheld gets no key at all, not an empty list.
  EXPECT_TRUE(withheldOf(b).empty());
}

// A board taken in before boards were charged, kept in the file, is not
// restored after a restart (it would not pass intake now); its entry is,
// and an honest board beside it is restored whole.
TEST(BoardCache, ABoardPastTheIntakeBudgetIsNotRestored) {
  TempDir dir;
  Sender sender;
  recordingKeeper keeper;
  Board heavy;
  heavy.team_id = "t1";
  BoardPerson p;
  p.login = "mona";
  // Enough machines to pass the budget that grows with the board's text, yet the whole file must
  // stay within kMaxCacheBytes or the save below fails. A new count has to meet both.
  p.machines.resize(350000);
  heavy.people.push_back(std::move(p));
  keeper.held["t1"] = boardEntry{std::make_shared<const Board>(std::move(heavy)), kCacheNow, false, "", ""};
  keeper.held["t2"] = boardEntry{std::make_shared<const Board>(withheldBoard()), kCacheNow, false, "", ""};
  const std::vector<Membership> teams = {{"t1", "Core", "member", {}}, {"t2", "Ops", "member", {}}};
  ASSERT_TRUE(saveCache(dir.Sub("state"), teams, sender, keeper).has_value());
  keeper.held.clear();

  Sender again;
  recordingKeeper back;
  loadCache(dir.Sub("state"), again, back);
  ASSERT_EQ(back.restored.count("t1"), 1u);
  EXPECT_EQ(back.restored["t1"].second.board, nullptr);
  // The saved time alone is enough for loadCache to call restore, so the entry arrives with a null
  // board.
  EXPECT_EQ(back.restored["t1"].second.at, kCacheNow);
  ASSERT_EQ(back.restored.count("t2"), 1u);
  ASSERT_TRUE(back.restored["t2"].second.board);
  // Each board is decoded under a budget of its own, so the heavy one uses up nothing of t2's.
  EXPECT_EQ(back.restored["t2"].second.board->people.size(), withheldBoard().people.size());
}

}  // namespace
}  // namespace kesh::team
