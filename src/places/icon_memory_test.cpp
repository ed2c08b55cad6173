// The icon memory: when an icon was last seen and since when it is gone,
// its note, and icon-seen.json in a real state folder.
#include "places/icon_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "testing/temp_dir.h"

namespace kesh::places {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// A failed load is reported by the expectation, and the UTC fallback lets the test go on without
// reading a value that is not there.
TimeZone Berlin() {
  Result<TimeZone> z = TimeZone::Load("Europe/Berlin");
  EXPECT_TRUE(z) << z.error().text();
  return z.value_or(TimeZone::UTC());
}

// 2026-12-14 10:00:00 UTC.
const Time kTen = FromCivil(2026, 12, 14, 10, 0, 0);

// The steps share one memory, so each is judged against the record left by the one before. The
// second comes 40 seconds later and changes nothing. The third comes after 60.3 seconds, is cut to
// whole seconds and just reaches the step.
TEST(IconMemory, ASeenIconMovesOnlyAfterAMinute) {
  TempDir d;
  IconMemory m = LoadIconMemory(d.path());
  const std::string repo = d.Sub("repo");
  std::filesystem::create_directories(repo);
  struct Step {
    Time at;
    Time want;
    bool dirty;
  } steps[] = {
      {kTen, kTen, true},
      {kTen + 40 * kSecond, kTen, false},
      {kTen + 60 * kSecond + 300 * kMillisecond, kTen + 60 * kSecond, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(FormatRFC3339(s.at));
    // Saving before each look makes the flag below speak for that look alone. On the first pass
    // nothing has changed yet, so Save returns at once.
    m.Save();  // clears dirty
    EXPECT_EQ(m.Witness(repo, "ostra", true, s.at), "");
    EXPECT_EQ(m.dirty(), s.dirty);
    // Records are filed under the canonical path, which can differ from the temporary folder's own
    // spelling when that contains links.
    const IconSeen& rec = m.file().repos.at(m.CanonRepo(repo)).at("ostra");
    EXPECT_EQ(rec.last_seen_at, s.want);
    EXPECT_TRUE(IsZero(rec.gone_since));
  }
}

TEST(IconMemory, AGoneIconKeepsItsFirstMissingMomentAndNamesTheInstallsWrite) {
  TempDir d;
  const std::string repo = d.Sub("repo");
  std::filesystem::create_directories(repo);
  const TimeZone zone = Berlin();
  // Local 18:20 on 14 Dec and 09:05 on 15 Dec (Berlin is UTC+1 in winter).
  const Time seen = FromCivil(2026, 12, 14, 17, 20, 0);
  // Also serves as now for the note, so this time is shown without a day, while the evening before
  // carries its date.
  const Time gone = FromCivil(2026, 12, 15, 8, 5, 0);
  const std::string base =
      "an icon was on disk at 18:20 on 14 Dec and is gone from this checkout since 09:05 — it "
      "may be on a branch";

  // Each pass has its own state folder, so neither records nor install writes carry over; the
  // repository folder is shared.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    TempDir state;
    if (installed) {
      onboard::Selection sel;
      // 16:00 UTC is the 17:00 expected in the note. The path is given in full, yet
      // AgentOfIconPath accepts only the four relative parts, so the note also depends on the
      // selection storing it relative to the repository. The later write by "agent new" would read
      // 18:00 if it counted.
      sel.NoteWrittenFile(repo, repo + "/.kesh/agents/ostra/icon.svg", "install-icons",
                          FromCivil(2026, 12, 14, 16, 0, 0));
      // Another agent's icon and another writer name no install of ostra's.
      sel.NoteWrittenFile(repo, repo + "/.kesh/agents/ostra/icon.svg", "agent new",
                          FromCivil(2026, 12, 14, 17, 0, 0));
      // Has to be on disk before LoadIconMemory, which reads the install times once at load;
      // Witness does not look at the selection again.
      ASSERT_TRUE(onboard::SaveSelection(state.path(), sel));
    }
    IconMemory m = LoadIconMemory(state.path());
    // Set before the first note, since the expected clock words are Berlin times and the default
    // zone is the machine's own.
    m.SetZone(zone);
    EXPECT_EQ(m.Witness(repo, "ostra", true, seen), "");
    EXPECT_EQ(m.Witness(repo, "ostra", false, gone),
              base + (installed ? "; install wrote it at 17:00 on 14 Dec." : "."));
    // Later looks keep the first missing moment.
    const std::string later = m.Witness(repo, "ostra", false, gone + 2 * kHour);
    // This look is at 11:05 local time on the same day, so a moved moment would read "since
    // 11:05".
    EXPECT_NE(later.find("since 09:05"), std::string::npos) << later;
    EXPECT_EQ(m.file().repos.at(m.CanonRepo(repo)).at("ostra").gone_since, gone);
    // Seen again: the gap closes.
    EXPECT_EQ(m.Witness(repo, "ostra", true, gone + 3 * kHour), "");
    // Being seen again clears the moment, so a later loss would start counting anew.
    EXPECT_TRUE(IsZero(m.file().repos.at(m.CanonRepo(repo)).at("ostra").gone_since));
  }
  // A memory built without LoadIconMemory still answers. None of these looks may create a record:
  // the first finds none for a missing icon, and the other two lack a repository or an agent.
  IconMemory m;
  EXPECT_EQ(m.Witness(repo, "never", false, gone), "");
  EXPECT_EQ(m.Witness("", "ostra", true, gone), "");
  EXPECT_EQ(m.Witness(repo, "", true, gone), "");
  EXPECT_FALSE(m.dirty());
}

TEST(IconMemory, ClockWordNamesTheDayOnlyWhenItIsNotToday) {
  const TimeZone zone = Berlin();
  const Time now = FromCivil(2026, 2, 3, 20, 0, 0);  // 21:00 local
  EXPECT_EQ(ClockWord(FromCivil(2026, 2, 3, 8, 5, 0), now, zone), "09:05");
  // 23:30 UTC on 2 Feb is already 00:30 on 3 Feb in Berlin, so it counts as today although the UTC
  // dates differ.
  EXPECT_EQ(ClockWord(FromCivil(2026, 2, 2, 23, 30, 0), now, zone), "00:30");
  // One hour earlier is still 2 Feb in Berlin. It lies less than a day before now, yet the date is
  // shown because the calendar day differs.
  EXPECT_EQ(ClockWord(FromCivil(2026, 2, 2, 22, 30, 0), now, zone), "23:30 on 2 Feb");
  // The zero install time leaves out the clause about the install, and the closing full stop
  // remains.
  EXPECT_EQ(IconGoneNote(FromCivil(2026, 2, 3, 8, 5, 0), FromCivil(2026, 2, 3, 9, 0, 0), Time{},
                         now, zone),
            "an icon was on disk at 09:05 and is gone from this checkout since 10:00 — it may be "
            "on a branch.");
}

// Each rejected row breaks one condition or more: the number of parts, an empty agent name, the
// file name, or the leading dot of the first folder.
TEST(AgentOfIconPath, OnlyFourPartsUnderTheAgentsFolder) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {".kesh/agents/ostra/icon.svg", "ostra"},
      {"icons/icon.svg", ""},
      {".kesh/agents/ostra/old/icon.svg", ""},
      {".kesh/agents//icon.svg", ""},
      {".kesh/agents/ostra/flowchart.json", ""},
      {"kesh/agents/ostra/icon.svg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AgentOfIconPath(c.path), c.want);
  }
}

TEST(InstalledIconTimes, TheLatestInstallWritePerAgent) {
  const Time t1 = FromUnix(1'800'000'000), t2 = t1 + kHour;
  onboard::Selection sel;
  // Filled in directly, with paths already relative to the repository, so only the filtering is
  // tested here and not how the selection records a write.
  sel.written = {
      {.path = "/r/a",
       .files = {{".kesh/agents/one/icon.svg", "install-icons", t1},
                 {".kesh/agents/one/icon.svg", "install-icons", t2},
                 {".kesh/agents/two/icon.svg", "install-icons", t1},
                 {".kesh/agents/two/flowchart.json", "install-icons", t2},
                 {".kesh/agents/two/icon.svg", "agent new", t2}}},
      {.path = "/r/b", .files = {{".kesh/agents/one/icon.svg", "install-charts", t2}}},
  };
  const IconWrites got = InstalledIconTimes(sel);
  // "/r/b" has no write by "install-icons", and a repository gets an entry only once a file passes
  // both filters, so it is absent rather than empty.
  ASSERT_EQ(got.size(), 1u);
  const auto& a = got.at("/r/a");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at("one"), t2);
  // Both t2 entries for this agent are passed over, one for its file name and the other for its
  // writer.
  EXPECT_EQ(a.at("two"), t1);
}

TEST(IconSeenFile, RoundTripsPrivatelyAndABrokenFileReadsEmpty) {
  TempDir d;
  // Only named here, not created, so Save has to make the folder itself.
  const std::string state = d.Sub("state");
  const std::string file = state + "/icon-seen.json";
  std::filesystem::create_directories(d.Sub("b"));
  std::filesystem::create_directories(d.Sub("a"));
  {
    IconMemory m = LoadIconMemory(state);
    EXPECT_TRUE(m.file().repos.empty());
    // Repositories and agents are noted out of alphabetical order, while the expected text below
    // is sorted, as the maps keep their keys.
    m.Witness(d.Sub("b"), "zeta", true, kTen);
    m.Witness(d.Sub("b"), "alpha", true, kTen);
    m.Witness(d.Sub("a"), "mid", true, kTen);
    // Adds the missing moment to the record and keeps its last-seen time, so the file holds one
    // record with both times and two with only the first.
    m.Witness(d.Sub("a"), "mid", false, kTen + kHour);
    m.Save();
    EXPECT_FALSE(m.dirty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh memory resolves the folders the same way, which gives the keys as they appear in the
  // file.
  const std::string a = IconMemory().CanonRepo(d.Sub("a"));
  const std::string b = IconMemory().CanonRepo(d.Sub("b"));
  // Compared as exact text, so indentation, key order, the final newline and the absence of a zero
  // gone_since are all fixed by this test.
  EXPECT_EQ(ReadFile(file), "{\n  \"version\": 1,\n  \"repos\": {\n    \"" + a +
                                "\": {\n      \"mid\": {\n        \"last_seen_at\": "
                                "\"2026-12-14T10:00:00Z\",\n        \"gone_since\": "
                                "\"2026-12-14T11:00:00Z\"\n      }\n    },\n    \"" +
                                b +
                                "\": {\n      \"alpha\": {\n        \"last_seen_at\": "
                                "\"2026-12-14T10:00:00Z\"\n      },\n      \"zeta\": {\n        "
                                "\"last_seen_at\": \"2026-12-14T10:00:00Z\"\n      }\n    }\n  "
                                "}\n}\n");
  IconMemory back = LoadIconMemory(state);
  EXPECT_EQ(back.file().repos.at(a).at("mid").gone_since, kTen + kHour);
  EXPECT_EQ(back.file().repos.at(b).size(), 2u);

  // Broken in several ways: read as empty, never reported, replaced at the next save.
  for (const std::string& broken : {std::string("not json"), ReadFile(file).substr(0, 40),
                                   std::string("{\"repos\": [1]}")}) {
    SCOPED_TRACE(broken);
    // The three texts fail differently: one is not JSON, one is cut off after 40 characters, and
    // one is valid JSON whose repos is a list instead of an object.
    WriteFile(file, broken);
    IconMemory m = LoadIconMemory(state);
    EXPECT_TRUE(m.file().repos.empty());
    m.Witness(d.Sub("a"), "mid", true, kTen);
    m.Save();
    // Loading anew from disk shows that the save replaced the broken file.
    EXPECT_EQ(LoadIconMemory(state).file().repos.at(a).at("mid").last_seen_at, kTen);
  }
  // Without a state folder nothing is written.
  IconMemory none = LoadIconMemory("");
  none.Witness(d.Sub("a"), "x", true, kTen);
  none.Save();
  // Save returns before clearing the flag when there is no folder, so the change still counts as
  // unsaved.
  EXPECT_TRUE(none.dirty());
}

}  // namespace
}  // namespace kesh::places
