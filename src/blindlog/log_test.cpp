/*
 * Drives the blind-period log through its public calls with hand-built clock readings, then checks
 * both what the object answers and what lies on disk. Most tests start from a folder that does not
 * exist yet and decode the saved file directly, so a wrong in-memory view cannot hide a wrong
 * file. A second Log on the same folder plays the part of another process: it shares nothing with
 * the first but the files. Later tests put real processes, threads, cut files and symbolic links
 * against the same folder. Expected wording, ids and file layout are spelled out byte for byte, so
 * changing any of them in the log fails here.
 */
#include "blindlog/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/hash.h"
#include "base/strings.h"
#include "base/json_record.h"
#include "testing/temp_dir.h"

namespace kesh::blindlog {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2027-01-15T08:00:00Z, the text the file format test looks for; the two must change together.
const Time kT0 = FromUnix(1'800'000'000);

// A reading `wall` after kT0 with `awake` on the monotonic clock.
Reading At(Duration wall, Duration awake) { return Reading{kT0 + wall, awake}; }
// Both clocks advance in step, with the awake clock an hour ahead at kT0, so two such readings
// never differ by any sleep.
Reading At(Duration both) { return At(both, both + kHour); }

// Decodes the file without going through a Log. A decode failure is reported but does not end the
// test: the caller gets an empty State, so tests assert the period count before indexing where a
// bad file is likely.
State FileState(const std::string& path) {
  auto s = json::Decode<State>(ReadFile(path));
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : State{};
}

class BlindLog : public ::testing::Test {
 protected:
  // Only a path: the folder is not created here, so the first save has to make it, and its mode
  // can be checked.
  std::string state() const { return dir_.Sub("state"); }
  TempDir dir_;
};

TEST_F(BlindLog, FirstStartWritesOneUnboundedPeriodInTheFileFormat) {
  Log log(state());
  log.Start(At(Duration::zero()));
  const std::string text = ReadFile(log.Path());
  // The layout is pinned exactly: one space of indent per level, with version first and periods
  // second.
  EXPECT_TRUE(text.starts_with("{\n \"version\": 1,\n \"periods\": [\n  {\n   \"id\": \"blind_"))
      << text;
  EXPECT_NE(text.back(), '\n');
  // A zero start is written out as year 1 rather than left out, unlike an empty source.
  EXPECT_NE(text.find("\n   \"from\": \"0001-01-01T00:00:00Z\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n \"last_beat\": \"2027-01-15T08:00:00Z\",\n"), std::string::npos) << text;

  State s = FileState(log.Path());
  ASSERT_EQ(s.periods.size(), 1u);
  const Period& p = s.periods[0];
  EXPECT_EQ(p.cause, kDaemonNotRunning);
  EXPECT_TRUE(p.unbounded);
  EXPECT_TRUE(IsZero(p.from));
  EXPECT_EQ(p.to, kT0);
  EXPECT_EQ(p.detail,
            "Kesh has no record of watching this machine before now, so anything earlier was "
            "reconstructed from files rather than seen as it happened");
  EXPECT_EQ(p.id, PeriodId(Time{}, kT0, kDaemonNotRunning, ""));
  EXPECT_EQ(s.first_start, kT0);
  EXPECT_EQ(s.last_beat, kT0);
  EXPECT_EQ(log.WatchingSince(), kT0);

  struct stat st {};
  ASSERT_EQ(::stat(log.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BlindLog, AStartAfterTheGapRecordsTheDaemonsAbsence) {
  // The gap must be exceeded, not just reached: 30s records nothing and 31s does. The 49h case
  // also shows the span being cut to whole days, 2d.
  struct Case {
    Duration after;
    std::string detail;  // empty: nothing recorded
  } cases[] = {
      {20 * kSecond, ""},
      {30 * kSecond, ""},
      {31 * kSecond,
       "the daemon was not running for 31s; anything that happened in that time was not seen as "
       "it happened"},
      {49 * kHour, "the daemon was not running for 2d; anything that happened in that time was "
                   "not seen as it happened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDuration(c.after));
    TempDir dir;
    {
      Log first(dir.path());
      first.Start(At(Duration::zero()));
      first.Stop(kT0);
    }
    // A fresh Log knows the earlier beat only from the file, as a restarted daemon would.
    Log log(dir.path());
    log.Start(At(c.after));
    State s = FileState(log.Path());
    EXPECT_EQ(s.first_start, kT0);
    EXPECT_EQ(s.last_beat, kT0 + c.after);
    if (c.detail.empty()) {
      // The one period is the unbounded one from the very first start; a short restart adds
      // nothing to it.
      EXPECT_EQ(s.periods.size(), 1u);
      continue;
    }
    ASSERT_EQ(s.periods.size(), 2u);
    EXPECT_EQ(s.periods[1].cause, kDaemonNotRunning);
    EXPECT_FALSE(s.periods[1].unbounded);
    EXPECT_EQ(s.periods[1].from, kT0);
    EXPECT_EQ(s.periods[1].to, kT0 + c.after);
    EXPECT_EQ(s.periods[1].detail, c.detail);
  }
}

TEST_F(BlindLog, BeatsFindSleepAndStallsFromTheTwoClocks) {
  struct Case {
    std::string name;
    // Sleep is the wall advance minus the awake advance. In the first case that is 10m - 2s = 9m
    // 58s, cut to 9m in the text; in the second, 70s - 10s = 60s, which only equals the limit.
    // With the awake clock an hour back the difference would be 1h 0m 30s, yet nothing may be
    // recorded, because a backward reading measures nothing.
    Duration wall, awake;
    std::string_view cause;  // empty: nothing recorded
    std::string detail;
  } cases[] = {
      {"asleep", 10 * kMinute, 2 * kSecond, kMachineAsleep,
       "the wall clock advanced 10m between two ticks while the machine was awake for only 2s, "
       "so the machine slept for about 9m somewhere in this interval; Kesh can bound when, not "
       "pinpoint it"},
      {"exactly the sleep limit", 70 * kSecond, 10 * kSecond, "", ""},
      {"not ticking", 6 * kMinute, 6 * kMinute, kDaemonNotTicking,
       "the daemon was running but did not scan for 6m; Kesh can say when it stopped looking, "
       "not why"},
      {"exactly the stall limit", 5 * kMinute, 5 * kMinute, "", ""},
      {"monotonic went back", 30 * kSecond, -kHour, "", ""},
      {"normal scan", 2 * kSecond, 2 * kSecond, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Log log(dir.path());
    // Start supplies the reading the first beat is compared with, so a single beat is enough to
    // find a period.
    log.Start(At(Duration::zero(), kHour));
    log.Beat(At(c.wall, kHour + c.awake));
    State s = FileState(log.Path());
    EXPECT_EQ(s.last_beat, kT0 + c.wall);
    if (c.cause.empty()) {
      EXPECT_EQ(s.periods.size(), 1u);
      continue;
    }
    ASSERT_EQ(s.periods.size(), 2u);
    EXPECT_EQ(s.periods[1].cause, c.cause);
    EXPECT_EQ(s.periods[1].from, kT0);
    EXPECT_EQ(s.periods[1].to, kT0 + c.wall);
    EXPECT_EQ(s.periods[1].detail, c.detail);
  }
}

// Without a Start there is no earlier reading to compare with, so no sleep or stall can be found
// and the first start stays zero. The empty list is stored as null, not as [].
TEST_F(BlindLog, AOneShotBeatOnlyMovesTheLastBeat) {
  Log log(state());
  log.Beat(At(Duration::zero()));
  State s = FileState(log.Path());
  EXPECT_TRUE(s.periods.empty());
  EXPECT_TRUE(IsZero(s.first_start));
  EXPECT_EQ(s.last_beat, kT0);
  EXPECT_NE(ReadFile(log.Path()).find("\"periods\": null"), std::string::npos);
}

TEST_F(BlindLog, ASourceHasOneOpenPeriodUntilItComesBack) {
  Log log(state());
  log.SourceLost(kCodexSource, kT0, "permission denied");
  // Codex already has an open period, so this call changes neither its start nor its reason; the
  // Claude loss below is tracked separately.
  log.SourceLost(kCodexSource, kT0 + kMinute, "");
  log.SourceLost(kClaudeSource, kT0 + kMinute, "");
  State s = FileState(log.Path());
  ASSERT_EQ(s.periods.size(), 2u);
  EXPECT_EQ(s.periods[0].source, kCodexSource);
  EXPECT_EQ(s.periods[0].cause, kSourceUnreadable);
  EXPECT_EQ(s.periods[0].from, kT0);
  EXPECT_TRUE(IsZero(s.periods[0].to));
  EXPECT_EQ(s.periods[0].detail,
            "this source could not be read, so nothing it would have shown was seen "
            "(permission denied)");
  EXPECT_EQ(s.periods[1].detail,
            "this source could not be read, so nothing it would have shown was seen");

  log.SourceBack(kCodexSource, kT0 + 5 * kMinute);
  const std::string after_back = ReadFile(log.Path());
  s = FileState(log.Path());
  EXPECT_EQ(s.periods[0].to, kT0 + 5 * kMinute);
  EXPECT_TRUE(IsZero(s.periods[1].to));
  // No Codex period is open any more, so the later time must not move the recorded end from 5m to
  // 9m. The file has to stay the same to the byte.
  log.SourceBack(kCodexSource, kT0 + 9 * kMinute);
  EXPECT_EQ(ReadFile(log.Path()), after_back);
}

// A replaced file is a new inode: an update that changes nothing must keep
// the old one, for a one-shot verb notes both sources' states every run.
TEST_F(BlindLog, AnUpdateThatChangesNothingLeavesTheFileInPlace) {
  Log log(state());
  log.SourceLost(kCodexSource, kT0, "");
  // Claude was never lost, so this ends nothing.
  log.SourceBack(kClaudeSource, kT0);
  auto inode = [&] {
    struct stat sb {};
    EXPECT_EQ(::stat(log.Path().c_str(), &sb), 0);
    return sb.st_ino;
  };
  const ino_t before = inode();
  const std::string bytes = ReadFile(log.Path());
  Log again(state());  // another process, as the next verb is
  again.SourceLost(kCodexSource, kT0 + kMinute, "");
  again.SourceBack(kClaudeSource, kT0 + kMinute);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(ReadFile(log.Path()), bytes);
  // A change is still written.
  again.SourceBack(kCodexSource, kT0 + 2 * kMinute);
  // A save puts a new file in place of the old one instead of writing into it, which is what makes
  // the inode a usable sign of a write.
  EXPECT_NE(inode(), before);
  EXPECT_EQ(FileState(log.Path()).periods[0].to, kT0 + 2 * kMinute);
}

// A missing file reads as no period and no beat: an update that leaves
// just that makes no file, and one that leaves anything more makes it.
TEST_F(BlindLog, AnUpdateLeavingWhatAMissingFileReadsAsMakesNoFile) {
  struct Case {
    const char* name;
    std::function<void(Log&)> update;
    bool file;
  };
  // A source lost and then back still leaves an ended period behind, so its file must exist; two
  // SourceBack calls alone leave nothing worth storing.
  const Case cases[] = {
      {"both sources back",
       [](Log& l) {
         l.SourceBack(kClaudeSource, kT0);
         l.SourceBack(kCodexSource, kT0);
       },
       false},
      {"a source lost", [](Log& l) { l.SourceLost(kCodexSource, kT0, ""); }, true},
      {"a source lost and back",
       [](Log& l) {
         l.SourceLost(kCodexSource, kT0, "");
         l.SourceBack(kCodexSource, kT0 + kMinute);
       },
       true},
      {"a beat", [](Log& l) { l.Beat(At(Duration::zero())); }, true},
      {"a start", [](Log& l) { l.Start(At(Duration::zero())); }, true},
      {"a stop", [](Log& l) { l.Stop(kT0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Log log(dir.Sub("state"));
    c.update(log);
    EXPECT_EQ(std::filesystem::exists(log.Path()), c.file);
    Log again(dir.Sub("state"));  // another process reads what this one left
    // Ends nothing in any of the cases, so it must neither create a file nor remove the one
    // already there.
    again.SourceBack(kClaudeSource, kT0 + kHour);
    EXPECT_EQ(std::filesystem::exists(log.Path()), c.file);
  }
  // A file there, even an empty one, is written as before.
  Log log(state());
  std::filesystem::create_directories(state());
  // An empty file holds no valid record, so it is not the same as a missing one: even an update
  // that changes no period replaces it with a full record.
  WriteFile(log.Path(), "");
  log.SourceBack(kClaudeSource, kT0);
  EXPECT_TRUE(FileState(log.Path()).periods.empty());
  EXPECT_NE(ReadFile(log.Path()), "");
}

TEST_F(BlindLog, OnlyABeatPrunesPeriodsOlderThanTheRetention) {
  Log log(state());
  log.Start(At(Duration::zero()));
  log.SourceLost(kCodexSource, kT0, "");
  log.SourceBack(kCodexSource, kT0 + kMinute);
  log.SourceLost(kClaudeSource, kT0, "");  // stays open

  const Time later = kT0 + 15 * 24 * kHour;
  // Fifteen days is past the 14-day retention, so the ended Codex period is missing from the
  // listing although it is still in the file. The unbounded period ended even earlier but is
  // listed regardless of age.
  std::vector<Period> listed = log.Periods(later);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].source, kClaudeSource);  // open: ends now
  EXPECT_TRUE(listed[1].unbounded);

  log.SourceLost("other", later, "");
  // Recording a loss does not prune: the unbounded, ended Codex, open Claude and new periods are
  // all stored.
  EXPECT_EQ(FileState(log.Path()).periods.size(), 4u);

  // A fresh Log has no previous reading, so its beat only prunes. The same beat on the first Log
  // would span 15 days of wall time with no awake time and add a sleep period, spoiling the count.
  Log oneshot(state());
  oneshot.Beat(Reading{later, kHour});
  State s = FileState(log.Path());
  ASSERT_EQ(s.periods.size(), 3u);
  EXPECT_TRUE(s.periods[0].unbounded);
  EXPECT_EQ(s.periods[1].source, kClaudeSource);
  EXPECT_EQ(s.periods[2].source, "other");
}

// Units are dropped, never rounded up: 59.999s is 59s and 90s is 1m. Hours keep their minutes up
// to 47h 59m; from 48h only whole days are shown, so 71h is 2d.
TEST(BlindLogSpan, IsWrittenShortAndCut) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {45 * kSecond, "45s"},           {59 * kSecond + 999 * kMillisecond, "59s"},
      {90 * kSecond, "1m"},            {90 * kMinute, "1h 30m"},
      {47 * kHour + 59 * kMinute, "47h 59m"}, {48 * kHour, "2d"},
      {71 * kHour, "2d"},              {Duration::zero(), "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Span(c.d), c.want) << FormatDuration(c.d);
  }
}

TEST(BlindLogCauseWords, EveryStoredCauseIsSaidInWords) {
  for (const std::string_view cause : {kDaemonNotRunning, kMachineAsleep, kDaemonNotTicking, kSourceUnreadable}) {
    SCOPED_TRACE(cause);
    const std::string words = CauseWords(cause);
    EXPECT_FALSE(words.contains('_')) << words;
    // Turning the spaces back must give the stored name, which proves that nothing but the
    // underscores was changed.
    EXPECT_EQ(ReplaceAll(words, " ", "_"), cause);
  }
  EXPECT_EQ(CauseWords(kDaemonNotRunning), "daemon not running");
}

// Year 1 lies 62135596800s before the Unix epoch. In nanoseconds that does not fit in 64 bits;
// adding 2^64 three times gives the wrapped -6795364578871345152 used in the keys. Stored ids
// depend on this number, so it must not be clamped or replaced by 0.
TEST(BlindLogPeriodId, HashesTheWrappedNanosecondsOfBothEnds) {
  const Time t = FromUnix(1'700'000'000, 5);
  auto want = [](std::string key) {
    char hex[17];
    // Padding to 16 digits keeps leading zeros, so the 12 digits kept are the top 48 bits of the
    // hash.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a64(key)));
    return "blind_" + std::string(hex, 12);
  };
  EXPECT_EQ(PeriodId(Time{}, t, "daemon_not_running", ""),
            want("-6795364578871345152|1700000000000000005|daemon_not_running|"));
  EXPECT_EQ(PeriodId(t, Time{}, "source_unreadable", "transcripts:codex"),
            want("1700000000000000005|-6795364578871345152|source_unreadable|transcripts:codex"));
}

TEST_F(BlindLog, CoveringTakesTheMachineAndTheNamedSourceOnly) {
  Log log(state());
  log.Start(At(Duration::zero()));                    // unbounded, to kT0
  log.SourceLost(kClaudeSource, kT0 + kMinute, "");  // open
  log.SourceLost(kCodexSource, kT0 + 2 * kMinute, "");
  log.SourceBack(kCodexSource, kT0 + 3 * kMinute);
  log.Stop(kT0 + 4 * kMinute);
  log.Start(At(10 * kMinute));  // not running from 4m to 10m

  const Time now = kT0 + 20 * kMinute;
  EXPECT_TRUE(log.CoveringSpan(Time{}, now, kCodexSource, now).empty());
  EXPECT_TRUE(log.CoveringSpan(kT0, Time{}, kCodexSource, now).empty());

  auto causes = [](const std::vector<Period>& ps) {
    std::vector<std::string> out;
    for (const Period& p : ps) out.push_back(p.cause + ":" + p.source);
    return out;
  };
  using V = std::vector<std::string>;
  // The unbounded period ends exactly at kT0, where the span begins, and still counts: touching
  // ends overlap. The open Claude period is left out because another source was asked for.
  EXPECT_EQ(causes(log.CoveringSpan(kT0, now, kCodexSource, now)),
            (V{"daemon_not_running:", "source_unreadable:transcripts:codex",
               "daemon_not_running:"}));
  // An empty source selects machine-wide periods only. The Codex period runs from 2m to 3m and
  // overlaps this start of 2m 30s, but it is not returned.
  EXPECT_EQ(causes(log.CoveringSpan(kT0 + 150 * kSecond, now, "", now)),
            (V{"daemon_not_running:"}));
  EXPECT_EQ(causes(log.Covering(kT0 + 5 * kMinute, kClaudeSource, now)),
            (V{"source_unreadable:transcripts:claude_code", "daemon_not_running:"}));
  EXPECT_TRUE(log.Covering(kT0 + 15 * kMinute, kCodexSource, now).empty());

  // Machine-wide, bounded: 4m..10m only; the open Claude period is a source's.
  EXPECT_EQ(log.BlindSeconds(now), 360);

  const std::vector<Period> claude = log.Covering(kT0 + 5 * kMinute, kClaudeSource, now);
  ASSERT_FALSE(claude.empty());
  // An open period reaches up to and including now, and no further. It started at 1m, so kT0 lies
  // before it.
  EXPECT_TRUE(claude[0].Covers(now, now));
  EXPECT_FALSE(claude[0].Covers(now + kSecond, now));
  EXPECT_FALSE(claude[0].Covers(kT0, now));
}

TEST_F(BlindLog, AfterStopABeatNeitherRecordsNorWrites) {
  Log log(state());
  log.Start(At(Duration::zero()));
  log.Stop(kT0 + kSecond);
  // With the file gone, any write by the beat would show up as a new file.
  std::filesystem::remove(log.Path());
  log.Beat(At(kHour, Duration::zero()));
  EXPECT_FALSE(std::filesystem::exists(log.Path()));
  // The next start watches again; the removed file's periods are gone, but
  // this process still knows the last beat.
  log.Start(At(kHour));
  State s = FileState(log.Path());
  ASSERT_EQ(s.periods.size(), 1u);
  EXPECT_EQ(s.periods[0].from, kT0 + kSecond);
  EXPECT_EQ(s.first_start, kT0);
}

TEST_F(BlindLog, TheLastBeatKeptIsTheLaterOfTheFilesAndThisProcesss) {
  Log a(state());
  a.Stop(kT0 + kHour);
  Log b(state());
  // Stop sets the beat to its own time even though the file holds a later one, so the file drops
  // back to kT0. The next update by the first Log compares the reloaded beat with the one it
  // remembers and restores the later, kT0 + 1h.
  b.Stop(kT0);
  EXPECT_EQ(FileState(a.Path()).last_beat, kT0);
  a.SourceLost(kCodexSource, kT0, "");
  EXPECT_EQ(FileState(a.Path()).last_beat, kT0 + kHour);
}

TEST_F(BlindLog, AMalformedOrCutFileReadsAsEmptyAndIsReplaced) {
  Log full(state());
  full.Start(At(Duration::zero()));
  full.SourceLost(kCodexSource, kT0, "gone");
  const std::string good = ReadFile(full.Path());
  // The file ends in its closing brace with no newline after it, so every shorter prefix, from
  // zero bytes up, is broken JSON. Each round uses a new Log, since an older one would still
  // remember its beat.
  for (size_t n = 0; n < good.size(); n += 7) {
    SCOPED_TRACE(n);
    WriteFile(full.Path(), good.substr(0, n));
    Log log(state());
    EXPECT_TRUE(log.Periods(kT0).empty());
    log.Stop(kT0 + kMinute);
    State s = FileState(log.Path());
    EXPECT_TRUE(s.periods.empty());
    EXPECT_EQ(s.last_beat, kT0 + kMinute);
  }
}

TEST_F(BlindLog, TheFingerprintFollowsThePeriodListOnly) {
  Log log(state());
  const uint64_t empty = log.Fingerprint();
  // An empty period list is encoded as null, so the fingerprint is that of those four characters,
  // not of an empty string.
  EXPECT_EQ(empty, Fnv1a64("null"));
  log.Start(At(Duration::zero()));
  const uint64_t started = log.Fingerprint();
  EXPECT_NE(started, empty);
  log.Beat(At(2 * kSecond));
  // A beat moves only the last beat, which is outside the hashed list.
  EXPECT_EQ(log.Fingerprint(), started);
  log.SourceLost(kCodexSource, kT0, "");
  EXPECT_NE(log.Fingerprint(), started);
  Log other(state());
  EXPECT_EQ(other.Fingerprint(), log.Fingerprint());
}

TEST_F(BlindLog, WireAndRefFillTheContractRecords) {
  Log log(state());
  log.Start(At(Duration::zero()));
  log.SourceLost(kCodexSource, kT0 + kSecond, "");
  // The open period started at 1s, so at 91.5s it has lasted 90.5s, reported as 90. Its end stays
  // zero on the wire even though its length is counted up to now, and an unbounded period reports
  // 0 because it has no start to count from.
  const Time now = kT0 + 91 * kSecond + 500 * kMillisecond;
  std::vector<Period> ps = log.Periods(now);
  ASSERT_EQ(ps.size(), 2u);
  wire::BlindPeriod open = Log::Wire(now, ps[0]);
  EXPECT_EQ(open.id, ps[0].id);
  EXPECT_EQ(open.source, kCodexSource);
  EXPECT_TRUE(open.ongoing);
  EXPECT_EQ(open.duration_s, 90);
  EXPECT_TRUE(IsZero(open.to));
  wire::BlindPeriod first = Log::Wire(now, ps[1]);
  EXPECT_TRUE(first.unbounded);
  EXPECT_FALSE(first.ongoing);
  EXPECT_EQ(first.duration_s, 0);
  EXPECT_EQ(first.detail, ps[1].detail);
  EXPECT_EQ(Log::Ref(ps[1]), (wire::BlindRef{.id = ps[1].id, .from = Time{}, .to = kT0,
                                             .cause = "daemon_not_running", .unbounded = true}));
}

TEST_F(BlindLog, TwoProcessesKeepEachOthersPeriods) {
  constexpr int kEach = 25;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      // Each child builds its own Log after the fork, so the two share only the files and the
      // lock. All source names differ, so every call must add a period; a lost update would leave
      // fewer than 50.
      Log log(state());
      for (int i = 0; i < kEach; ++i) {
        const std::string src = "source-" + std::to_string(k) + "-" + std::to_string(i);
        log.SourceLost(src, kT0 + i * kSecond, "");
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(FileState(Log(state()).Path()).periods.size(), 2u * kEach);
}

TEST_F(BlindLog, ThreadsOfOneProcessShareTheLog) {
  Log log(state());
  log.Start(At(Duration::zero()));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        log.SourceLost("source-" + std::to_string(k * kEach + i), kT0, "");
        // Threads interleave, so beat times may jump back and forth, but by less than 10s and
        // equally on both clocks. No sleep or stall is recorded, and the total stays at the 40
        // sources plus the unbounded first period.
        log.Beat(At((i + 1) * kSecond));
        (void)log.Periods(kT0 + kMinute);
        (void)log.Fingerprint();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(log.Periods(kT0 + kMinute).size(), 1u + kThreads * kEach);
  EXPECT_EQ(FileState(log.Path()).periods.size(), 1u + kThreads * kEach);
}

TEST_F(BlindLog, LinkedLockAndStateFilesAreNotFollowed) {
  ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
  const std::string lock_target = dir_.Sub("elsewhere");
  // The link's target does not exist. Opening the lock through the link with creation allowed
  // would make that file, so its absence afterwards shows the link was not followed.
  ASSERT_EQ(::symlink(lock_target.c_str(), (state() + "/watch.lock").c_str()), 0);
  // A state planted elsewhere is neither read nor written through the link.
  Log planted(dir_.Sub("other"));
  planted.SourceLost(kCodexSource, kT0, "");
  const std::string planted_text = ReadFile(planted.Path());
  ASSERT_EQ(::symlink(planted.Path().c_str(), (state() + "/watch.json").c_str()), 0);

  Log log(state());
  EXPECT_TRUE(log.Periods(kT0).empty());
  log.Start(At(Duration::zero()));
  EXPECT_FALSE(std::filesystem::exists(lock_target));
  // The save replaces the link itself with a regular file, leaving the file it pointed to
  // untouched.
  EXPECT_FALSE(std::filesystem::is_symlink(log.Path()));
  EXPECT_EQ(FileState(log.Path()).periods.size(), 1u);
  EXPECT_EQ(ReadFile(planted.Path()), planted_text);
}

TEST(BlindLogClocks, TheSystemPairReadsBothClocks) {
  const Time before = Now();
  const Reading a = SystemClocks().Now();
  const Reading b = SystemClocks().Now();
  // The wall reading must fall between two direct readings of the same clock, while the awake
  // clock is only required to be positive and not to run backwards.
  EXPECT_GE(a.wall, before);
  EXPECT_LE(a.wall, Now());
  EXPECT_GT(a.awake, Duration::zero());
  EXPECT_GE(b.awake, a.awake);
}

}  // namespace
}  // namespace kesh::blindlog
