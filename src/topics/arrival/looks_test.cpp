/*
 * Checks the last-look marks on temporary folders: how a look moves, keeps or refuses a mark, when
 * it opens a window, and what reaches the disk. Tests that fill s.looks beforehand skip the load,
 * while the others let marksLocked read the folder. The failure tests damage the file or block the
 * rename or the folder, then check that the old content survives or that the mark still moves in
 * memory.
 */
#include "topics/arrival/looks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace kesh::topics::arrival {
namespace {

Time LookAt(const char* s) { return *ParseRFC3339(s); }
constexpr Duration kThreshold = 30 * kMinute;

TEST(Looks, FirstLookSetsTheMarkAndWritesASortedPrivateFile) {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  Looks s;
  // Filling the marks here stops the load. The key zed is present so that the saved file can show
  // amy sorted before it.
  s.looks = lastLooks{{"zed", LookAt("2026-12-01T10:00:00Z")}};
  // The fraction .7 is cut, not rounded, so the mark is 10:00:00. A first look has no earlier mark
  // to start a window from, so none opens.
  auto out = Looked(s, state, "amy", LookAt("2026-12-14T10:00:00.7Z"), LookAt("2026-12-14T11:00:00Z"), false, kThreshold);
  EXPECT_TRUE(out.result.ok);
  EXPECT_EQ(out.result.mark, LookAt("2026-12-14T10:00:00Z"));
  EXPECT_FALSE(out.opened);
  EXPECT_EQ(out.result.detail, "");
  std::string path = state + "/lastlook.json";
  EXPECT_EQ(testing::ReadFile(path),
            "[\n  {\n    \"key\": \"amy\",\n    \"looked_at\": \"2026-12-14T10:00:00Z\"\n  },\n"
            "  {\n    \"key\": \"zed\",\n    \"looked_at\": \"2026-12-01T10:00:00Z\"\n  }\n]\n");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto back = loadLastLooks(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s.looks);
}

TEST(Looks, MovesOpenWindowsAndRefusals) {
  Time now = LookAt("2026-12-14T12:00:00Z");
  Time mark = LookAt("2026-12-14T10:00:00Z");
  // One look per row. want_mark is the mark in the reply, which for a look that moves nothing is
  // the old one and for a refusal is zero.
  struct Case {
    const char* name;
    bool has_mark;
    std::optional<Time> at;
    bool shown;
    bool ok;
    Time want_mark;
    const char* detail;
    bool dismissed;
    bool opened;
  } cases[] = {
      {"ten minutes later", true, mark + 10 * kMinute, false, true, mark + 10 * kMinute, "", false, false},
      {"threshold later", true, mark + 30 * kMinute, false, true, mark + 30 * kMinute, "", false, true},
      {"future uses the clock", true, now + kHour, false, true, now, "", false, true},
      {"sub-second truncates to the mark", true, mark + 400 * kMillisecond, false, true, mark,
       "the mark is already later", false, false},
      {"same second while shown dismisses", true, mark + 400 * kMillisecond, true, true, mark, "", true, false},
      {"earlier while shown", true, mark - kMinute, true, true, mark, "the mark is already later", false, false},
      {"a move while shown dismisses", true, mark + kMinute, true, true, mark + kMinute, "", true, false},
      {"first mark 31 days back", false, now - 31 * 24 * kHour, false, false, Time{},
       "a first mark more than 30 days before the daemon's clock is refused", false, false},
      {"first mark 29 days back", false, now - 29 * 24 * kHour, false, true, now - 29 * 24 * kHour, "", false, false},
  };
  for (const auto& c : cases) {
    Looks s;
    // Makes the marks count as loaded, so that has_mark alone decides whether there is an earlier
    // one.
    s.looks.emplace();
    if (c.has_mark) (*s.looks)["amy"] = mark;
    // The empty folder keeps the cases off the disk. The zero threshold stands for 30 minutes,
    // which is why the move of exactly 30 minutes opens a window and the one of 10 does not.
    auto out = Looked(s, "", "amy", c.at, now, c.shown, Duration{});
    EXPECT_EQ(out.result.ok, c.ok) << c.name;
    EXPECT_EQ(out.result.mark, c.want_mark) << c.name;
    EXPECT_EQ(out.result.detail, c.detail) << c.name;
    EXPECT_EQ(out.dismissed, c.dismissed) << c.name;
    EXPECT_EQ(out.opened, c.opened) << c.name;
    // The window starts at the mark as it was before the move, not at the new one.
    EXPECT_EQ(lookWindowLocked(s, "amy"), c.opened ? mark : Time{}) << c.name;
  }
}

TEST(Looks, NoKeyKeepsNoMark) {
  Looks s;
  // With both login and name empty the key is empty, and the look is refused before any mark is
  // touched.
  auto out = Looked(s, "", MarkKey("", ""), std::nullopt, LookAt("2026-12-14T12:00:00Z"), false, kThreshold);
  EXPECT_FALSE(out.result.ok);
  EXPECT_EQ(out.result.detail, "this machine has no identity to keep a mark for");
  EXPECT_EQ(MarkKey("amy", "Amy Z"), "amy");
  EXPECT_EQ(MarkKey("", "Amy Z"), "Amy Z");
}

TEST(Looks, WithoutAStateFolderNothingIsWritten) {
  testing::TempDir dir;
  Looks s;
  Time now = LookAt("2026-12-14T12:00:00Z");
  EXPECT_TRUE(Looked(s, "", "amy", now - kHour, now, false, kThreshold).result.ok);
  // The mark set by the look above is an hour old, past the 30 minute threshold, so this move
  // opens a window from it.
  auto out = Looked(s, "", "amy", now, now, false, kThreshold);
  EXPECT_TRUE(out.opened);
  EXPECT_EQ(lookWindowLocked(s, "amy"), now - kHour);
  EXPECT_EQ(lookWindowLocked(s, "bob"), Time{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Looks, AnUnparsableFileIsMovedAsideBeforeTheFirstSave) {
  testing::TempDir dir;
  std::string path = dir.Sub("lastlook.json");
  // This is valid JSON of the wrong shape, an object where an array is expected, so it is the
  // decoding that fails and not the read.
  testing::WriteFile(path, "{\"not\": \"an array\"}");
  LogCapture logs;
  Looks s;
  EXPECT_TRUE(marksLocked(s, dir.path()).empty());
  EXPECT_TRUE(s.looksUnread);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("arrival: lastlook.json will not parse, so there is no mark: "), std::string::npos);
  // Loading alone must leave the bad file in place. It is renamed only when a look is about to
  // save.
  EXPECT_EQ(testing::ReadFile(path), "{\"not\": \"an array\"}");

  // The half second is cut both from the mark and from the stamp in the aside name, which reads
  // 233720.
  Time now = LookAt("2026-12-14T23:37:20.5Z");
  auto out = Looked(s, dir.path(), "amy", now, now, false, kThreshold);
  EXPECT_TRUE(out.result.ok);
  EXPECT_EQ(out.result.detail, "");
  // Cleared once the file is aside, so later looks save straight away.
  EXPECT_FALSE(s.looksUnread);
  EXPECT_EQ(testing::ReadFile(dir.Sub("lastlook.json.bad-20261214T233720Z")), "{\"not\": \"an array\"}");
  auto back = loadLastLooks(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (lastLooks{{"amy", LookAt("2026-12-14T23:37:20Z")}}));
}

TEST(Looks, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  testing::WriteFile(state + "/lastlook.json", "garbage");
  // The aside name is taken by a folder, so the rename fails.
  testing::WriteFile(state + "/lastlook.json.bad-20261214T120000Z/keep", "x");
  Looks s;
  LogCapture logs;
  marksLocked(s, state);
  // Must be the same second as the stamp in the folder name above, or the rename would find a free
  // name and succeed.
  Time now = LookAt("2026-12-14T12:00:00Z");
  auto out = Looked(s, state, "amy", now, now, false, kThreshold);
  EXPECT_TRUE(out.result.ok);
  EXPECT_EQ(out.result.mark, now);
  EXPECT_EQ(out.result.detail, "the mark moved but was not saved: lastlook.json could not be read or moved aside");
  EXPECT_EQ(testing::ReadFile(state + "/lastlook.json"), "garbage");
  // Still set, so the garbage file stays protected on later looks too, while the mark itself has
  // moved in memory.
  EXPECT_TRUE(s.looksUnread);
  EXPECT_EQ((*s.looks)["amy"], now);
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    logged = logged || l.find("arrival: lastlook.json could not be read or moved aside, so it is not overwritten: ") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(Looks, AFailedSaveKeepsTheMarkInMemory) {
  testing::TempDir dir;
  // A plain file stands where a parent folder is needed, so making the state folder fails.
  testing::WriteFile(dir.Sub("file"), "x");
  Looks s;
  s.looks.emplace();  // loaded already
  LogCapture logs;
  Time now = LookAt("2026-12-14T12:00:00Z");
  auto out = Looked(s, dir.Sub("file/state"), "amy", now, now, false, kThreshold);
  // The look itself counts as done. Only the detail tells the caller that the mark will not
  // outlast the process.
  EXPECT_TRUE(out.result.ok);
  EXPECT_TRUE(out.result.detail.starts_with("the mark moved but could not be saved: ")) << out.result.detail;
  EXPECT_EQ((*s.looks)["amy"], now);
}

TEST(Looks, LoadReadsRecordsAndErrors) {
  testing::TempDir dir;
  auto none = loadLastLooks(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The key a appears twice and the later record wins. Its first time, 10:00 at +02:00, is 08:00
  // UTC. The record with an empty key is dropped without an error.
  testing::WriteFile(dir.Sub("lastlook.json"),
                     R"([{"key":"a","looked_at":"2026-12-14T10:00:00+02:00"},{"key":"","looked_at":"2026-12-14T10:00:00Z"},)"
                     R"({"key":"a","looked_at":"2026-12-14T11:00:00Z"},{"key":"b","looked_at":"2026-12-13T10:00:00Z"}])");
  auto got = loadLastLooks(dir.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (lastLooks{{"a", LookAt("2026-12-14T11:00:00Z")}, {"b", LookAt("2026-12-13T10:00:00Z")}}));
  std::filesystem::remove(dir.Sub("lastlook.json"));
  // A folder under the file's name exists but cannot be read as a file, which gives an error other
  // than not found.
  std::filesystem::create_directory(dir.Sub("lastlook.json"));
  auto bad = loadLastLooks(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("reading lastlook.json: ")) << bad.error().text();
  // Nothing to move is a success with an empty path, even when the folder itself is absent.
  auto moved = moveAsideLastLooks(dir.Sub("missing"), LookAt("2026-12-14T10:00:00Z"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "");
}

TEST(Looks, ThresholdOfZeroOrLessIsThirtyMinutes) {
  EXPECT_EQ(LookThreshold(Duration{}), 30 * kMinute);
  // A negative value falls back in the same way as zero, while a small positive one is kept as
  // given.
  EXPECT_EQ(LookThreshold(-kMinute), 30 * kMinute);
  EXPECT_EQ(LookThreshold(5 * kMinute), 5 * kMinute);
}

}  // namespace
}  // namespace kesh::topics::arrival
