#include "engine/scan/scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <tuple>

#include "base/clock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/thread.h"
#include "blindlog/log.h"
#include "claudetx/scanner.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/scan/poll_ahead.h"
#include "engine/scan/scan_left.h"
#include "engine/testing/tree_home.h"
#include "engine/family_needs.h"
#include "hooks/spool.h"
#include "procs/watcher.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "upkeep/upkeep.h"
#include "store/db.h"
#include "store/rows.h"
#include "testing/refused_threads.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"
#include "txpoll/tree.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

constexpr const char* kTestdata = KESH_ENGINE_TESTDATA;

// An engine over the trees of a temp HOME.
class ScanTest : public TreeHomeTest {
 protected:
  Engine& Make(int workers = 1, std::optional<config::Config> c = std::nullopt) {
    EngineOptions o;
    o.notice = [this](std::string_view l) { notices_.emplace_back(l); };
    e_ = Engine::New(c ? *c : Cfg(), std::move(o));
    e_->Seams().SetScanWorkers(workers);
    ScanSeams s;
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
    return *e_;
  }
  // Writes a file and gives the index an up-to-date state for it, so the
  // walk skips it and discovery sees exactly these facts.
  void Seed(const std::string& p, txindex::FileState st, const std::string& body = "{}\n") {
    WriteFile(p, body);
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    st.Path = p;
    st.Inode = sb.st_ino;
    st.Size = sb.st_size;
    st.Offset = sb.st_size;
    st.ModTime = FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    if (st.MetaVersion == 0) st.MetaVersion = txindex::kMetaVersion;
    e_->Index().Put(p, std::move(st));
  }
  std::shared_ptr<const registry::State> Registry() {
    e_->Reg()->Model().Invalidate();
    return e_->Reg()->Model().Snapshot();
  }
  const registry::Session* Find(const registry::State& st, const std::string& runtime,
                                const std::string& native) {
    return st.FindSession(registry::SessionID(st.MachineID, runtime, native));
  }

  // The sess-2 transcript with its session renamed id, written at file.
  // A fixture's text with its records dated a few minutes from now, so its
  // files' write times (set by the tests) stand for the records' times:
  // a record never counts as written after its file.
  static std::string Fresh(std::string text) {
    const std::string stamp = FormatLayout(SystemClock().Now() + 2 * kMinute, "2006-01-02T15:04", 0);
    for (size_t at = text.find("2026-03-01T09:00"); at != std::string::npos; at = text.find("2026-03-01T09:00", at))
      text.replace(at, stamp.size(), stamp);
    return text;
  }
  static void CopyFresh(const std::string& from, const std::string& to) {
    WriteFile(to, Fresh(kesh::testing::ReadFile(from)));
  }
  static void WriteSession(const std::string& file, const std::string& id) {
    std::ifstream in(std::string(kTestdata) + "/scan/sess-2.jsonl");
    std::string mine = Fresh(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    for (size_t at = mine.find("sess-2"); at != std::string::npos; at = mine.find("sess-2", at))
      mine.replace(at, 6, id);
    WriteFile(file, mine);
  }
  // Each indexed file's offset, sample count and session; then the engine
  // is closed.
  std::map<std::string, std::string> IndexAndClose() {
    std::map<std::string, std::string> index;
    e_->Index().Each([&](const std::string& p, const txindex::StatePtr& st) {
      index[p] = std::to_string(st->Offset) + "/" + std::to_string(st->Samples.size()) + "/" +
                 st->SessionID;
    });
    EXPECT_TRUE(e_->Close());
    e_.reset();
    return index;
  }

  std::vector<std::string> notices_;
};

TEST(ThreadIDFromPath, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/s/subagents/agent-a1b2.jsonl", "a1b2"},
      {"/p/rollout.jsonl", "rollout"},
      {"/p/agent-.jsonl", ""},
      {"/p/x.jsonl", "x"},
      {"/p/agent", "agent"},
      {"agent-x", "x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ThreadIDFromPath(in), want);
  }
}

TEST_F(ScanTest, OneScanWritesSessionsThreadsBriefsAndSources) {
  Engine& e = Make();
  // A Claude Code session with a sub-agent, read from its real lines.
  const std::string proj = claude_ + "/-w-app";
  std::filesystem::create_directories(proj + "/sess-2/subagents");
  CopyFresh(std::string(kTestdata) + "/scan/sess-2.jsonl", proj + "/sess-2.jsonl");
  CopyFresh(std::string(kTestdata) + "/scan/agent-x.jsonl", proj + "/sess-2/subagents/agent-x.jsonl");
  // Two Codex rollouts of one session: the later-modified one's limit hit,
  // the earliest start; a name in the thread-name index.
  const std::string day = codex_ + "/2026/03/01";
  const Time now = SystemClock().Now();
  txindex::FileState a;
  a.SessionID = "cx-1";
  a.Title = "from the transcript";
  a.FirstAt = now - 3 * kHour;
  a.LimitHitAt = now - 2 * kHour;
  Seed(day + "/rollout-a-cx-1.jsonl", a);
  txindex::FileState b;
  b.SessionID = "cx-1";
  b.FirstAt = now - kHour;
  b.LimitHitAt = now - 30 * kMinute;
  Seed(day + "/rollout-b-cx-1.jsonl", b);
  SetMod(day + "/rollout-a-cx-1.jsonl", now - 2 * kHour);
  SetMod(day + "/rollout-b-cx-1.jsonl", now - kMinute);
  {
    // The states follow the files' new times, so the walk still skips them.
    for (const char* n : {"rollout-a-cx-1.jsonl", "rollout-b-cx-1.jsonl"}) {
      txindex::FileState st = *e.Index().Get(day + "/" + n);
      struct stat sb {};
      ASSERT_EQ(::stat((day + "/" + n).c_str(), &sb), 0);
      st.ModTime = FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
      e.Index().Put(st.Path, st);
    }
  }
  WriteFile(tmp_.Sub("codex/session_index.jsonl"),
            R"({"id":"cx-1","thread_name":"  Named   by the owner ","updated_at":"2026-03-01T10:00:00Z"})"
            "\n");

  EXPECT_GT(e.ScanAt(now), 0);
  auto st = Registry();
  const registry::Session* cs = Find(*st, "claude_code", "sess-2");
  ASSERT_NE(cs, nullptr);
  bool thread_x = false;
  for (const auto& [id, t] : cs->Threads) thread_x = thread_x || t.ID == "x";
  EXPECT_TRUE(thread_x);
  struct stat sb {};
  ASSERT_EQ(::stat((proj + "/sess-2/subagents/agent-x.jsonl").c_str(), &sb), 0);
  EXPECT_GE(cs->LastEventAt, FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec));

  const registry::Session* xs = Find(*st, "codex", "cx-1");
  ASSERT_NE(xs, nullptr);
  EXPECT_EQ(xs->Brief, "Named by the owner");
  EXPECT_EQ(xs->BriefSource, "title");
  EXPECT_EQ(xs->StartedAt, a.FirstAt);
  EXPECT_EQ(xs->Rare->LimitHitAt, b.LimitHitAt);

  const auto& sources = e.Needs().ScanLeftLocked().sources;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources.at("transcripts:claude_code").State, "ok");
  EXPECT_EQ(sources.at("transcripts:codex").State, "ok");

  // Nothing changed: the second scan writes no journal row.
  Result<int64_t> seq = e.Reg()->LastJournalSeq();
  ASSERT_TRUE(seq);
  e.ScanAt(now + kSecond);
  Result<int64_t> again = e.Reg()->LastJournalSeq();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seq);
}

TEST_F(ScanTest, UnreadableRootKeepsItsSessionsAndComesBackOnce) {
  Engine& e = Make();
  const Time now = SystemClock().Now();
  txindex::FileState s;
  s.SessionID = "c-1";
  s.FirstAt = now - kHour;
  const std::string file = claude_ + "/-w/c-1.jsonl";
  Seed(file, s);
  e.ScanAt(now);
  ASSERT_NE(Find(*Registry(), "claude_code", "c-1"), nullptr);

  // A file where the folder was: the root is there but cannot be read.
  std::filesystem::rename(claude_, claude_ + ".away");
  WriteFile(claude_, "");
  e.ScanAt(now + kMinute);
  EXPECT_EQ(e.Needs().ScanLeftLocked().trees_watched, 1);
  ASSERT_TRUE(e.Needs().ScanLeftLocked().claude_root_err);
  EXPECT_FALSE(HasCode(*e.Needs().ScanLeftLocked().claude_root_err, Code::kNotFound));
  const registry::Source lost = e.Needs().ScanLeftLocked().sources.at("transcripts:claude_code");
  EXPECT_EQ(lost.State, "unreadable");
  EXPECT_EQ(lost.Detail, "I cannot see Claude sessions right now: " + claude_ + " cannot be read");
  EXPECT_NE(e.Index().Get(file), nullptr);
  EXPECT_NE(Find(*Registry(), "claude_code", "c-1"), nullptr);

  std::filesystem::remove(claude_);
  std::filesystem::rename(claude_ + ".away", claude_);
  e.ScanAt(now + 2 * kMinute);
  const registry::Source back = e.Needs().ScanLeftLocked().sources.at("transcripts:claude_code");
  EXPECT_EQ(back.State, "ok");
  EXPECT_EQ(back.Since, now + 2 * kMinute);
  e.ScanAt(now + 3 * kMinute);
  EXPECT_EQ(e.Needs().ScanLeftLocked().sources.at("transcripts:claude_code").Since, now + 2 * kMinute);
}

// A runtime that was never run has no transcript folder: nothing there is
// unseen, so no blind period opens, and the folder is watched once made.
TEST_F(ScanTest, AMissingRootOpensNoBlindPeriodAndIsWatchedOnceItExists) {
  std::filesystem::remove_all(claude_);
  std::filesystem::remove_all(codex_);
  Engine& e = Make();
  ASSERT_NE(e.BlindPeriods().Blind(), nullptr);
  const Time now = SystemClock().Now();
  e.BlindPeriods().StartWatching(now);
  e.ScanAt(now);
  ASSERT_TRUE(e.Needs().ScanLeftLocked().claude_root_err);
  EXPECT_TRUE(HasCode(*e.Needs().ScanLeftLocked().claude_root_err, Code::kNotFound));
  for (const char* id : {"transcripts:claude_code", "transcripts:codex"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(e.Needs().ScanLeftLocked().sources.at(id).State, "ok");
  }
  auto sourced = [&](Time at) {
    std::vector<std::string> out;
    for (const blindlog::Period& p : e.BlindPeriods().Blind()->Periods(at))
      if (!p.source.empty()) out.push_back(p.source + " " + p.cause);
    return out;
  };
  EXPECT_EQ(sourced(now), std::vector<std::string>{});

  // Claude Code's folder appears later, with a session in it.
  const std::string file = claude_ + "/-w/late-1.jsonl";
  WriteSession(file, "late-1");
  e.ScanAt(now + kMinute);
  EXPECT_FALSE(e.Needs().ScanLeftLocked().claude_root_err);
  EXPECT_EQ(e.Needs().ScanLeftLocked().trees_watched, 1);
  EXPECT_NE(e.Index().Get(file), nullptr);
  EXPECT_NE(Find(*Registry(), "claude_code", "late-1"), nullptr);
  EXPECT_EQ(sourced(now + kMinute), std::vector<std::string>{});
}

TEST_F(ScanTest, HookPathMakesAColdFileDueAndOutsidePathsAreIgnored) {
  config::Config c = Cfg();
  c.TailHotAge = kMinute;
  c.TailColdEvery = kHour;
  Engine& e = Make(1, c);
  const std::string file = claude_ + "/-w/h-1.jsonl";
  const std::string outside = tmp_.Sub("other/o.jsonl");
  WriteFile(file, "{}\n");
  WriteFile(outside, "{}\n");
  // Just after the file's cold look: the next one is an hour away.
  const Time t0 = txpoll::NextColdLook(file, c.TailColdEvery, SystemClock().Now()) + kSecond;
  SetMod(file, t0 - 2 * kHour);
  e.ScanAt(t0);
  ASSERT_NE(e.Index().Get(file), nullptr);
  EXPECT_EQ(e.Index().Get(file)->Offset, 3);

  // Appended while cold: not looked at before its cold period comes round.
  {
    std::ofstream f(file, std::ios::app);
    f << "{}\n";
  }
  SetMod(file, t0 - 2 * kHour);
  e.ScanAt(t0 + 10 * kSecond);
  EXPECT_EQ(e.Index().Get(file)->Offset, 3);

  // A hook names it (by a path that only its cleaned form shows to be under
  // the Claude Code root), and names the outside file directly and by
  // climbing out of either root.
  hooks::Spool spool(c.StateDir + "/hooks.spool");
  const std::vector<std::string> named = {
      codex_ + "/../../claude/projects/-w/h-1.jsonl",
      outside,
      claude_ + "/../../other/o.jsonl",
      claude_ + "/-w/../../../other/o.jsonl",
      codex_ + "/../../other/o.jsonl",
  };
  for (size_t i = 0; i < named.size(); ++i) {
    hooks::Event ev;
    ev.event = "PostToolUse";
    ev.runtime = "claude_code";
    ev.at = t0;
    ev.session_id = "h-1";
    ev.tool_use_id = "tu-" + std::to_string(i);
    ev.tool_name = "Bash";
    ev.transcript_path = named[i];
    ASSERT_TRUE(spool.Append(ev));
  }
  EXPECT_EQ(e.FastPath().ApplyHooks(t0 + 15 * kSecond), static_cast<int64_t>(named.size()));
  e.ScanAt(t0 + 20 * kSecond);
  EXPECT_EQ(e.Index().Get(file)->Offset, 6);
  for (size_t i = 1; i < named.size(); ++i) {
    SCOPED_TRACE(named[i]);
    EXPECT_EQ(e.Index().Get(named[i]), nullptr);
    EXPECT_EQ(e.Index().Get(path::Clean(named[i])), nullptr);
  }
}

TEST(RootErr, FileAndMissingAndReadable) {
  TempDir tmp;
  WriteFile(tmp.Sub("file"), "x");
  std::optional<Error> f = RootErr(tmp.Sub("file"), std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), tmp.Sub("file") + " is not a directory");
  std::optional<Error> m = RootErr(tmp.Sub("none"), std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_TRUE(HasCode(*m, Code::kNotFound));
  EXPECT_FALSE(RootErr(tmp.path(), std::nullopt));
  std::optional<Error> walk = Error(Code::kIoError, "1 subtree(s) could not be read");
  ASSERT_TRUE(RootErr(tmp.path(), walk));
  EXPECT_EQ(RootErr(tmp.path(), walk)->text(), "1 subtree(s) could not be read");
}

TEST(CodexNames, BadLinesAreSkippedAndFailuresReportedOnce) {
  TempDir tmp;
  const std::string file = tmp.Sub("session_index.jsonl");
  std::string body;
  body += R"({"id":"a","thread_name":"first","updated_at":"2026-03-01T10:00:00Z"})" "\n";
  body += std::string(kCodexIndexLineMax + 10, 'x') + "\n";
  body += "not json\n";
  body += R"({"id":"b","thread_name":"bee","updated_at":"2026-03-01T10:00:00Z"})" "\n";
  body += R"({"id":"a","thread_name":"older","updated_at":"2026-03-01T09:00:00Z"})" "\n";
  body += R"({"id":"b","thread_name":"same time wins","updated_at":"2026-03-01T10:00:00Z"})" "\n";
  body += R"({"id":"c","thread_name":"   ","updated_at":"2026-03-01T10:00:00Z"})" "\n";
  body += R"({"id":"d","thread_name":")" + std::string(60, 'a') + " " + std::string(39, 'b') +
          R"("})";
  WriteFile(file, body);
  std::vector<std::string> lines;
  CodexNames names([&](std::string_view l) { lines.emplace_back(l); });
  const auto& got = names.NamesFor(file);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("a"), "first");
  EXPECT_EQ(got.at("b"), "same time wins");
  EXPECT_EQ(got.at("d"), std::string(60, 'a') + "…");

  // A missing file is never reported; the same failure once, another again.
  EXPECT_TRUE(names.NamesFor(tmp.Sub("none")).empty());
  EXPECT_TRUE(lines.empty());
  std::filesystem::create_directories(tmp.Sub("dir"));
  EXPECT_TRUE(names.NamesFor(tmp.Sub("dir")).empty());
  EXPECT_TRUE(names.NamesFor(tmp.Sub("dir")).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kesh: Codex thread names are not being read: " + tmp.Sub("dir")),
            std::string::npos);
  std::filesystem::create_directories(tmp.Sub("dir2"));
  EXPECT_TRUE(names.NamesFor(tmp.Sub("dir2")).empty());
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(ScanTest, FullBackfillsAreCappedPerScan) {
  Engine& e = Make();
  const Time now = SystemClock().Now();
  const std::string day = codex_ + "/2026/03/02";
  for (int i = 0; i < 500; ++i) {
    txindex::FileState st;
    st.SessionID = "full-" + std::to_string(i);
    st.MetaVersion = 1;  // needs the full re-read
    Seed(day + "/rollout-f-" + std::to_string(i) + ".jsonl", st);
  }
  for (int i = 0; i < 20; ++i) {
    txindex::FileState st;
    st.SessionID = "cheap-" + std::to_string(i);
    st.MetaVersion = 11;  // only a stamp
    Seed(day + "/rollout-c-" + std::to_string(i) + ".jsonl", st);
  }
  auto current = [&] {
    int n = 0;
    e.Index().Each([&](const std::string&, const txindex::StatePtr& s) {
      if (s->MetaVersion >= txindex::kMetaVersion) ++n;
    });
    return n;
  };
  e.ScanAt(now);
  EXPECT_EQ(current(), 400 + 20);
  e.ScanAt(now + kSecond);
  EXPECT_EQ(current(), 520);
}

TEST_F(ScanTest, SweepRemovesOnlyChildrenTranscriptsThatRanInTheChildrenFolder) {
  config::Config c = Cfg();
  c.SweepChildTranscripts = true;
  Engine& e = Make(1, c);
  const std::string children = tmp_.Sub("state/children/run-1");
  std::filesystem::create_directories(children);
  txindex::FileState ours;
  ours.SessionID = "kid-1";
  ours.Cwd = children;
  Seed(claude_ + "/-kids/kid-1.jsonl", ours, std::string(2048, 'x') + "\n");
  txindex::FileState elsewhere;
  elsewhere.SessionID = "kid-2";
  elsewhere.Cwd = tmp_.Sub("work");
  Seed(claude_ + "/-work/kid-2.jsonl", elsewhere);
  ASSERT_TRUE(e.Reg()->Model().Update([](registry::State& st) {
    st.MarkOurs("kid-1");
    st.MarkOurs("kid-2");
  }));
  std::vector<std::string> folded;
  ScanSeams s;
  s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
  s.fold_swept = [&](const std::string& p, Time) {
    return std::function<void()>([&folded, p] { folded.push_back(p); });
  };
  e.Seams().SetScanSeams(std::move(s));
  std::vector<std::string> logged;
  {
    LogCapture cap;
    e.Needs().SweepChildTranscripts(SystemClock().Now());
    logged = cap.Messages();
  }
  EXPECT_FALSE(std::filesystem::exists(claude_ + "/-kids/kid-1.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(claude_ + "/-work/kid-2.jsonl"));
  EXPECT_EQ(folded, std::vector<std::string>{claude_ + "/-kids/kid-1.jsonl"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("housekeeping: removed 1 transcript(s) of Kesh's own children (0.0 MB)"),
            std::string::npos);
}

// Without a stand-in, a swept child transcript's samples that no report
// covered join the upkeep tally and its index entry goes.
TEST_F(ScanTest, ASweptChildTranscriptsSpendJoinsTheUpkeepTally) {
  config::Config c = Cfg();
  c.SweepChildTranscripts = true;
  Engine& e = Make(1, c);
  const std::string children = tmp_.Sub("state/children/run-1");
  std::filesystem::create_directories(children);
  const Time at = registry::UpkeepSlot(SystemClock().Now() - kHour);
  txindex::FileState kid;
  kid.SessionID = "kid-1";
  kid.Cwd = children;
  kid.Samples = {{.Runtime = "claude", .Model = "claude-haiku", .Session = "kid-1", .At = at, .Input = 10,
                  .Output = 20, .CacheRead = 30, .CacheWrite = 40},
                 {.Runtime = "claude", .Model = "claude-haiku", .Session = "kid-1", .At = at + kMinute, .Input = 1}};
  const std::string file = claude_ + "/-kids/kid-1.jsonl";
  Seed(file, kid);
  ASSERT_TRUE(e.Reg()->Model().Update([](registry::State& st) { st.MarkOurs("kid-1"); }));
  ScanSeams s;
  s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
  e.Seams().SetScanSeams(std::move(s));
  e.Needs().SweepChildTranscripts(SystemClock().Now());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(e.Index().Get(file), nullptr);
  std::shared_ptr<const upkeep::UpkeepView> view = e.Upkeep().View();
  ASSERT_TRUE(view);
  const auto it = view->find(upkeep::UpkeepKey{at, "claude-haiku"});
  ASSERT_NE(it, view->end());
  EXPECT_EQ(it->second, (wire::Tokens{11, 20, 30, 40}));
}

TEST(SweepOnce, RefusedFolderIsLoggedOnceAndEmptyOursKeepsDenied) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("root/locked"));
  WriteFile(tmp.Sub("root/locked/k.jsonl"), "x\n");
  const std::map<std::string, bool> ours = {{"k", true}};
  struct Refusing : fs::FileSystem {
    std::string locked;
    Result<fs::FileInfo> Stat(const std::string& p) override { return fs::Real().Stat(p); }
    Result<std::vector<fs::DirEntry>> List(const std::string& d) override {
      if (d == locked) return Fail(Code::kPermissionDenied, "open " + d + ": permission denied");
      return fs::Real().List(d);
    }
    Result<std::string> Read(const std::string& p, size_t n) override { return fs::Real().Read(p, n); }
    Status Write(const std::string& p, std::string_view d, mode_t m) override {
      return fs::Real().Write(p, d, m);
    }
    Status Rename(const std::string& a, const std::string& b) override {
      return fs::Real().Rename(a, b);
    }
  } refusing;
  refusing.locked = tmp.Sub("root/locked");
  std::vector<std::string> logged;
  SweepResult first, second, none;
  {
    LogCapture cap;
    first = SweepOnce(tmp.Sub("root"), ours, {}, {}, {}, refusing);
    second = SweepOnce(tmp.Sub("root"), ours, first.denied, {}, {}, refusing);
    none = SweepOnce(tmp.Sub("root"), {}, second.denied, {}, {}, refusing);
    logged = cap.Messages();
  }
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_EQ(second.denied, std::set<std::string>{tmp.Sub("root/locked")});
  EXPECT_EQ(none.denied, second.denied);
  EXPECT_EQ(none.removed, 0);
  EXPECT_TRUE(std::filesystem::exists(tmp.Sub("root/locked/k.jsonl")));
}

TEST_F(ScanTest, ParallelScanLeavesWhatASequentialOneDoes) {
  // Many small Claude Code sessions, read for real: of one size, and of
  // sizes from one copy of the session to seven (the workers take the
  // largest first, the results still merge in path order).
  std::ifstream in(std::string(kTestdata) + "/scan/sess-2.jsonl");
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const bool skewed : {false, true}) {
    SCOPED_TRACE(skewed ? "skewed" : "even");
    for (int i = 0; i < 40; ++i) {
      std::string mine;
      for (int copy = 0; copy <= (skewed ? (i * 5) % 7 : 0); ++copy) mine += body;
      const std::string id = "s" + std::to_string(i);
      for (size_t at = mine.find("sess-2"); at != std::string::npos; at = mine.find("sess-2", at))
        mine.replace(at, 6, id);
      WriteFile(claude_ + "/-p" + std::to_string(i % 5) + "/" + id + ".jsonl", mine);
    }
    const Time now = SystemClock().Now();
    auto run = [&](int workers, const std::string& state) {
      config::Config c = Cfg();
      c.StateDir = tmp_.Sub(state);
      c.Index = tmp_.Sub(state + "/index.gob");
      std::filesystem::create_directories(c.StateDir);
      Engine& e = Make(workers, c);
      const int64_t added = e.ScanAt(now);
      std::map<std::string, std::string> index;
      e.Index().Each([&](const std::string& p, const txindex::StatePtr& s) {
        index[p] = std::to_string(s->Offset) + "/" + std::to_string(s->Samples.size()) + "/" +
                   MetaJSON(*s).value_or("?");
      });
      std::vector<std::string> rows;
      for (const auto& [id, s] : Registry()->Sessions)
        rows.push_back(id + " " + s->Brief + " " + std::to_string(s->Threads.size()));
      EXPECT_TRUE(e_->Close());
      e_.reset();
      return std::make_tuple(added, index, rows);
    };
    const std::string tag = skewed ? "-skewed" : "";
    auto seq = run(1, "seq" + tag);
    auto par = run(6, "par" + tag);
    EXPECT_EQ(std::get<0>(seq), std::get<0>(par));
    EXPECT_EQ(std::get<1>(seq), std::get<1>(par));
    EXPECT_EQ(std::get<2>(seq), std::get<2>(par));
    EXPECT_EQ(std::get<1>(seq).size(), 40u);
  }
}

// A new engine on a kept state folder takes the folder listings the last
// one kept; after sessions came, grew and went, its index is the one an
// engine on a fresh state folder reads.
TEST_F(ScanTest, KeptFolderListingsGiveTheIndexOfAFreshState) {
  std::ifstream in(std::string(kTestdata) + "/scan/sess-2.jsonl");
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto session = [&](const std::string& file, const std::string& id) {
    WriteSession(claude_ + "/" + file, id);
  };
  for (int i = 0; i < 6; ++i) {
    const std::string id = "s" + std::to_string(i);
    session("-p" + std::to_string(i % 3) + "/" + id + ".jsonl", id);
  }
  session("-p0/s0/subagents/agent-a.jsonl", "s0");
  constexpr Duration kTick = 50 * kMillisecond;
  ::usleep(static_cast<useconds_t>(2 * kTick.count() / 1000));
  const Time now = SystemClock().Now();
  auto index_of = [&](const std::string& state) {
    config::Config c = Cfg();
    c.StateDir = tmp_.Sub(state);
    c.Index = tmp_.Sub(state + "/index.gob");
    std::filesystem::create_directories(c.StateDir);
    Engine& e = Make(1, c);
    ScanSeams s;
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    s.listing_margin = kTick;
    e.Seams().SetScanSeams(std::move(s));
    e.ScanAt(now);
    return IndexAndClose();
  };
  const auto first = index_of("kept");
  EXPECT_EQ(first.size(), 7u);
  EXPECT_TRUE(std::filesystem::exists(tmp_.Sub("kept/transcript-folders.claude")));

  // A new session file, one gone, a new sub-agent, a line appended, a
  // project gone and a new one.
  session("-p1/s9.jsonl", "s9");
  std::filesystem::remove(claude_ + "/-p2/s2.jsonl");
  session("-p0/s0/subagents/agent-b.jsonl", "s0");
  {
    std::ofstream grow(claude_ + "/-p0/s3.jsonl", std::ios::app);
    grow << body.substr(0, body.find('\n') + 1);
  }
  std::filesystem::remove_all(claude_ + "/-p2");
  session("-p3/s10.jsonl", "s10");
  const auto kept = index_of("kept");
  const auto fresh = index_of("fresh");
  EXPECT_EQ(kept, fresh);
  EXPECT_TRUE(kept.contains(claude_ + "/-p3/s10.jsonl"));
  EXPECT_FALSE(kept.contains(claude_ + "/-p2/s2.jsonl"));
  EXPECT_NE(kept.at(claude_ + "/-p0/s3.jsonl"), first.at(claude_ + "/-p0/s3.jsonl"));
}

// A one-shot verb polls the trees on a thread of its own while the engine
// opens; the walk that takes that poll leaves the index and the kept
// listings a walk polling for itself does, and one whose trees are at other
// roots, or whose poll could not start, polls for itself.
TEST_F(ScanTest, APollBegunBeforeTheOpenGivesTheWalksOwnIndex) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    WriteSession(claude_ + "/-p" + std::to_string(i % 2) + "/" + id + ".jsonl", id);
  }
  WriteSession(claude_ + "/-p0/s0/subagents/agent-a.jsonl", "s0");
  // kTakenFirst: the state folder is made by the engine after the poll began.
  // kWalkRefused: no thread starts during the walk either, so the listings
  // are kept on the walk's own thread.
  enum class Ahead { kNone, kTaken, kTakenFirst, kOtherRoot, kRefused, kWalkRefused };
  auto index_of = [&](const std::string& state, Ahead how) {
    config::Config c = Cfg();
    c.StateDir = tmp_.Sub(state);
    c.Index = tmp_.Sub(state + "/index.gob");
    if (how != Ahead::kTakenFirst) std::filesystem::create_directories(c.StateDir);
    const Time now = SystemClock().Now();
    std::unique_ptr<PollAhead> ahead;
    if (how == Ahead::kTaken || how == Ahead::kTakenFirst) ahead = PollAhead::Start(c, now);
    if (how == Ahead::kOtherRoot) {
      config::Config other = c;
      other.ClaudeProjects = tmp_.Sub("codex");
      ahead = PollAhead::Start(other, now);
    }
    if (how == Ahead::kRefused || how == Ahead::kWalkRefused) {
      ScopedThreadStarter refuse(kesh::testing::RefusingStarter());
      ahead = PollAhead::Start(c, now);
      EXPECT_EQ(ahead, nullptr);
    }
    if (how == Ahead::kTaken || how == Ahead::kTakenFirst || how == Ahead::kOtherRoot) {
      EXPECT_NE(ahead, nullptr);
    }
    Engine& e = Make(1, c);
    if (ahead) e.Needs().AdoptPollAhead(std::move(ahead));
    {
      std::optional<ScopedThreadStarter> refuse;
      if (how == Ahead::kWalkRefused) refuse.emplace(kesh::testing::RefusingStarter());
      e.ScanAt(now);
    }
    auto index = IndexAndClose();
    EXPECT_TRUE(std::filesystem::exists(c.StateDir + "/transcript-folders.claude"));
    return index;
  };
  const std::vector<std::pair<std::string, Ahead>> modes = {
      {"none", Ahead::kNone},
      {"taken", Ahead::kTaken},
      {"first", Ahead::kTakenFirst},
      {"other", Ahead::kOtherRoot},
      {"refused", Ahead::kRefused},
      {"walk refused", Ahead::kWalkRefused}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // Kept listings to seed from, and the trees moved since.
      WriteSession(claude_ + "/-p1/s9.jsonl", "s9");
      std::filesystem::remove(claude_ + "/-p0/s2.jsonl");
    }
    const auto want = index_of("none", Ahead::kNone);
    EXPECT_EQ(want.size(), 6u);
    EXPECT_EQ(want.contains(claude_ + "/-p1/s9.jsonl"), round == 1);
    for (const auto& [state, how] : modes) {
      SCOPED_TRACE(state);
      EXPECT_EQ(index_of(state, how), want);
    }
  }
}

// A first walk on an empty index forgets nothing it did not make itself,
// so it skips the look for files gone; an entry something else made
// meanwhile, for a file no tree holds, is still forgotten.
TEST_F(ScanTest, AFirstWalkStillForgetsAnEntryMadeBesideItForAFileGone) {
  WriteSession(claude_ + "/-p0/s0.jsonl", "s0");
  WriteSession(claude_ + "/-p1/s1.jsonl", "s1");
  Engine& e = Make(1);
  const std::string stray = claude_ + "/-p0/gone.jsonl";
  ScanSeams s;
  s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
  bool once = false;
  s.walk_pause = [&](const std::string&) {
    if (std::exchange(once, true)) return;
    ASSERT_EQ(e.Index().Len(), 0u);
    (void)e.Index().Update(stray, [](txindex::FileState& st) { st.SessionID = "stray"; });
  };
  e.Seams().SetScanSeams(std::move(s));
  e.ScanAt(SystemClock().Now());
  EXPECT_TRUE(once);
  EXPECT_EQ(e.Index().Get(stray), nullptr);
  EXPECT_NE(e.Index().Get(claude_ + "/-p0/s0.jsonl"), nullptr);
  EXPECT_NE(e.Index().Get(claude_ + "/-p1/s1.jsonl"), nullptr);
  EXPECT_EQ(e.Index().Len(), 2u);
}

// A first walk whose reads made every entry leaves the prune nothing to
// drop; an entry another writer changed beside it is still pruned.
TEST_F(ScanTest, AFirstWalkStillPrunesASampleAddedBesideIt) {
  const std::string f0 = claude_ + "/-p0/s0.jsonl";
  const std::string f1 = claude_ + "/-p1/s1.jsonl";
  WriteSession(f0, "s0");
  WriteSession(f1, "s1");
  const Time now = SystemClock().Now();
  const Time horizon = now - Cfg().Retention;
  const auto old_samples = [this, horizon] {
    int n = 0;
    e_->Index().Each([&](const std::string&, const txindex::StatePtr& st) {
      for (const txindex::Sample& s : st->Samples) n += s.At <= horizon ? 1 : 0;
    });
    return n;
  };
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "a sample added beside the walk" : "the walk alone");
    Engine& e = Make(1);
    ScanSeams s;
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    bool once = false;
    s.walk_pause = [&](const std::string& p) {
      if (!beside || std::exchange(once, true)) return;
      ASSERT_EQ(e.Index().Len(), 0u);
      // The file read after this one: its entry is made here, not by the read.
      (void)e.Index().Update(p == f0 ? f1 : f0, [&](txindex::FileState& st) {
        st.Samples.push_back({"claude", "claude-opus", "x", horizon - kHour, 1, 1, 0, 0});
      });
    };
    e.Seams().SetScanSeams(std::move(s));
    e.ScanAt(now);
    EXPECT_EQ(once, beside);
    EXPECT_EQ(e.Index().Len(), 2u);
    EXPECT_EQ(old_samples(), 0);
    ASSERT_TRUE(e.Close());
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// The discovery step backfills at most kMaxBackfills files a scan; a file
// the scan has just read must not wait for one of them, or a tree larger
// than the cap is read again over the scans after.
TEST_F(ScanTest, AFileJustReadNeedsNoLaterBackfill) {
  std::ifstream in(std::string(kTestdata) + "/scan/sess-2.jsonl");
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int n = kMaxBackfills + 10;
  for (int i = 0; i < n; ++i) {
    std::string mine = body;
    const std::string id = "b" + std::to_string(i);
    for (size_t at = mine.find("sess-2"); at != std::string::npos; at = mine.find("sess-2", at))
      mine.replace(at, 6, id);
    WriteFile(claude_ + "/-p" + std::to_string(i % 7) + "/" + id + ".jsonl", mine);
  }
  Engine& e = Make(4);
  e.ScanAt(SystemClock().Now());
  int lacking = 0, files = 0;
  e.Index().Each([&](const std::string&, const txindex::StatePtr& st) {
    ++files;
    if (st->MetaVersion < claudetx::kMetaOwesWords) ++lacking;
  });
  EXPECT_EQ(files, n);
  EXPECT_EQ(lacking, 0);
}

// A file is read once; the samples past the retention that it held leave
// it at the first scan whose prune is due, whether the read or the prune
// after it drops them, and the stored rows keep what the index keeps.
TEST_F(ScanTest, SamplesPastTheRetentionLeaveANewFileAtTheScanWhosePruneIsDue) {
  const Time now = *ParseRFC3339("2026-03-20T00:00:00Z");
  const auto body = [](const std::string& id) {
    std::string out;
    int n = 0;
    for (const char* at : {"2026-03-01T09:00:05Z", "2026-03-19T09:00:05Z"}) {
      ++n;
      out += fmt::format(
          R"({{"type":"assistant","uuid":"{0}-u{1}","sessionId":"{0}","cwd":"/w/app",)"
          R"("timestamp":"{2}","message":{{"id":"{0}-m{1}","type":"message","role":"assistant",)"
          R"("model":"claude-opus","content":[{{"type":"text","text":"Working."}}],)"
          R"("usage":{{"input_tokens":{1},"output_tokens":5}}}}}})"
          "\n",
          id, n, at);
    }
    return out;
  };
  const std::string a = claude_ + "/-w-app/s-a.jsonl";
  const std::string b = claude_ + "/-w-other/s-b.jsonl";
  const auto samples = [this](const std::string& p) {
    txindex::StatePtr st = e_->Index().Get(p);
    return st ? static_cast<int>(st->Samples.size()) : -1;
  };
  WriteFile(a, body("s-a"));
  Engine& e = Make(2);
  e.ScanAt(now);
  EXPECT_EQ(samples(a), 1);
  // Within the hour of the last prune none is due: a file new now keeps
  // its old sample until the next.
  WriteFile(b, body("s-b"));
  e.ScanAt(now + 10 * kMinute);
  EXPECT_EQ(samples(b), 2);
  e.ScanAt(now + 2 * kHour);
  EXPECT_EQ(samples(b), 1);
  ASSERT_TRUE(e.Close());
  e_.reset();

  // The rows written say the same.
  Make();
  EXPECT_EQ(samples(a), 1);
  EXPECT_EQ(samples(b), 1);
  ASSERT_TRUE(e_->Index().Get(a));
  EXPECT_EQ(e_->Index().Get(a)->Samples[0].Input, 2);
}

// A runtime process holding a transcript open is found at the first scan,
// whose process table is read beside the walk, and only with watching on.
TEST_F(ScanTest, TheFirstScanFindsTheRuntimeProcessHoldingATranscript) {
  const std::string file = claude_ + "/-p/sess-2.jsonl";
  std::filesystem::create_directories(claude_ + "/-p");
  CopyFresh(std::string(kTestdata) + "/scan/sess-2.jsonl", file);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "claude");
    const int fd = ::open(file.c_str(), O_RDONLY);
    const char c = fd >= 0 ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(c, 1);

  for (const Duration interval : {Duration::zero(), 30 * kSecond}) {
    SCOPED_TRACE(FormatDuration(interval));
    config::Config cfg = Cfg();
    cfg.PIDRecoveryInterval = interval;
    Engine& e = Make(1, cfg);
    (void)e.Scan();
    const std::shared_ptr<const registry::State> st = Registry();
    const registry::Inputs in =
        e.WithLock([&] { return e.StatusInputsUnownedLocked(SystemClock().Now(), *st); });
    const std::string id = registry::SessionID(st->MachineID, "claude_code", "sess-2");
    if (interval == Duration::zero()) {
      EXPECT_FALSE(in.RecoveredPID.contains(id));
    } else {
      ASSERT_TRUE(in.RecoveredPID.contains(id));
      EXPECT_EQ(in.RecoveredPID.at(id), child);
    }
    ASSERT_TRUE(e.Close());
    e_.reset();
  }
}

// A process's first scan loads the registry beside the walk, or after it
// when no thread starts: either way it builds on the sessions on file.
TEST_F(ScanTest, TheFirstScanBuildsOnTheRegistryOnFileWithOrWithoutALoader) {
  const std::string proj = claude_ + "/-w-app";
  std::filesystem::create_directories(proj + "/sess-2/subagents");
  CopyFresh(std::string(kTestdata) + "/scan/sess-2.jsonl", proj + "/sess-2.jsonl");
  Engine& first = Make();
  ASSERT_GT(first.ScanAt(SystemClock().Now()), 0);
  const std::string id = registry::SessionID(Registry()->MachineID, "claude_code", "sess-2");
  ASSERT_NE(Registry()->FindSession(id), nullptr);
  ASSERT_TRUE(first.Close());
  e_.reset();
  // The sub-agent's file is new to the second process.
  CopyFresh(std::string(kTestdata) + "/scan/agent-x.jsonl", proj + "/sess-2/subagents/agent-x.jsonl");
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread" : "a thread");
    std::optional<ScopedThreadStarter> seam;
    if (refused) seam.emplace(kesh::testing::RefusingStarter());
    Engine& e = Make();
    (void)e.ScanAt(SystemClock().Now());
    seam.reset();
    const std::shared_ptr<const registry::State> st = Registry();
    const registry::Session* s = st->FindSession(id);
    ASSERT_NE(s, nullptr);
    bool thread_x = false;
    for (const auto& [tid, t] : s->Threads) thread_x = thread_x || t.ID == "x";
    EXPECT_TRUE(thread_x);
    EXPECT_EQ(st->Sessions.size(), 1u);
    ASSERT_TRUE(e.Close());
    e_.reset();
  }
}

// Asked, the first scan keeps the registry as its reader found it before
// the scan's own writes, handed over once; not asked, or with no thread to
// read it on, nothing is kept.
TEST_F(ScanTest, TheFirstScanKeepsTheRegistryItBuiltOnWhenAsked) {
  const std::string proj = claude_ + "/-w-app";
  std::filesystem::create_directories(proj);
  CopyFresh(std::string(kTestdata) + "/scan/sess-2.jsonl", proj + "/sess-2.jsonl");
  Engine& first = Make();
  EXPECT_EQ(first.Needs().TakeRegistryBeforeFirstScan(), nullptr);
  first.Needs().KeepRegistryBeforeFirstScan();
  ASSERT_GT(first.ScanAt(SystemClock().Now()), 0);
  std::shared_ptr<const registry::State> kept = first.Needs().TakeRegistryBeforeFirstScan();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Sessions.empty());
  EXPECT_EQ(Registry()->Sessions.size(), 1u);
  EXPECT_EQ(first.Needs().TakeRegistryBeforeFirstScan(), nullptr);
  // A later scan of the same engine keeps nothing more.
  (void)first.ScanAt(SystemClock().Now());
  EXPECT_EQ(first.Needs().TakeRegistryBeforeFirstScan(), nullptr);
  ASSERT_TRUE(first.Close());
  e_.reset();

  WriteSession(proj + "/sess-3.jsonl", "sess-3");
  Engine& next = Make();
  next.Needs().KeepRegistryBeforeFirstScan();
  (void)next.ScanAt(SystemClock().Now());
  kept = next.Needs().TakeRegistryBeforeFirstScan();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Sessions.size(), 1u);
  EXPECT_NE(Find(*kept, "claude_code", "sess-2"), nullptr);
  EXPECT_EQ(Registry()->Sessions.size(), 2u);
  ASSERT_TRUE(next.Close());
  e_.reset();

  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked, no thread" : "not asked");
    std::optional<ScopedThreadStarter> seam;
    if (asked) seam.emplace(kesh::testing::RefusingStarter());
    Engine& e = Make();
    if (asked) e.Needs().KeepRegistryBeforeFirstScan();
    (void)e.ScanAt(SystemClock().Now());
    seam.reset();
    EXPECT_EQ(e.Needs().TakeRegistryBeforeFirstScan(), nullptr);
    ASSERT_TRUE(e.Close());
    e_.reset();
  }
}


// Every table of a state folder's registry, each row as its text, sorted;
// times masked, since the journal stamps its rows with the wall clock, and
// the folder's own path too.
std::vector<std::string> RegistryRows(const std::string& state_dir) {
  std::vector<std::string> out;
  auto db = store::Db::Open(state_dir + "/registry.db");
  EXPECT_TRUE(db) << state_dir;
  if (!db) return out;
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d))");
  std::vector<std::string> tables;
  {
    auto q = (*db)->Prepare("SELECT name, sql FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(q);
    while (q && q->Step().value_or(false)) {
      out.push_back("schema " + q->Text(0) + " " + q->Text(1));
      if (q->Text(1).starts_with("CREATE TABLE")) tables.push_back(q->Text(0));
    }
  }
  for (const std::string& t : tables) {
    std::vector<std::string> rows;
    auto q = (*db)->Prepare("SELECT * FROM \"" + t + "\"");
    EXPECT_TRUE(q) << t;
    while (q && q->Step().value_or(false)) {
      std::string row = t;
      for (int c = 0; c < q->ColumnCount(); ++c)
        row += " | " + (q->IsNull(c) ? std::string("NULL") : std::string(q->TextView(c)));
      row = std::regex_replace(row, stamp, "T");
      for (size_t at = row.find(state_dir); at != std::string::npos; at = row.find(state_dir, at))
        row.replace(at, state_dir.size(), "STATE");
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// A one-shot on a state folder with nothing in it makes its registry beside
// the first walk. The walk's index, the registry the first scan built on
// and every stored row are those of a registry made before the walk, with
// or without a thread to make it on, and again on the next run, when the
// registry is there and made before the walk as always, and its stored
// words' pasted text is cleaned before, beside or with no thread for it.
TEST_F(ScanTest, AFreshRegistryMadeBesideTheFirstWalkStoresWhatOneMadeBeforeIt) {
  const std::string proj = claude_ + "/-w-app";
  for (int i = 0; i < 4; ++i)
    WriteSession(claude_ + "/-p" + std::to_string(i % 2) + "/s" + std::to_string(i) + ".jsonl",
                 "s" + std::to_string(i));
  WriteSession(claude_ + "/-p0/s0/subagents/agent-a.jsonl", "s0");
  const Time now = SystemClock().Now();
  struct Run {
    std::map<std::string, std::string> index;
    size_t before_first = 99;
    std::vector<std::string> rows;
  };
  // A feature that keeps the owner's statements' cleaning: the statement
  // cleaner over every stored statement holding the mark, one journalled
  // transaction.
  Feature words;
  words.name = "words";
  words.clean_words = [](registry::Registry& reg, std::string_view mark, const WordsCleaner& statement,
                         const WordsCleaner&) -> Result<int64_t> {
    int64_t changed = 0;
    journal::Change ch;
    ch.kind = "registry.pasted_text_cleaned";
    KESH_TRY(reg.TableTx(ch, "cleaning pasted text", [&](store::Db& db) -> Status {
      changed = 0;
      std::vector<std::pair<std::string, std::string>> rows;
      KESH_TRY(store::EachRow(db, {"SELECT uuid, words FROM owner_statements WHERE instr(words, ?) > 0"},
                              [&](const store::Stmt& q) { rows.emplace_back(q.Text(0), q.Text(1)); },
                              std::string(mark)));
      for (const auto& [uuid, was] : rows) {
        const std::string now = statement(was);
        if (now.empty()) {
          KESH_TRY(db.Run("DELETE FROM owner_statements WHERE uuid = ?", uuid));
        } else {
          KESH_TRY(db.Run("UPDATE owner_statements SET words = ? WHERE uuid = ?", now, uuid));
        }
        ++changed;
      }
      return Ok();
    }));
    return changed;
  };
  Result<std::shared_ptr<const Catalog>> made = Catalog::Make({words});
  ASSERT_TRUE(made) << made.error().text();
  const std::shared_ptr<const Catalog> cleaning = *made;
  auto run = [&](const std::string& state, bool beside, bool refused) {
    config::Config c = Cfg();
    c.StateDir = tmp_.Sub(state);
    c.Index = tmp_.Sub(state + "/index.gob");
    std::optional<ScopedThreadStarter> seam;
    if (refused) seam.emplace(kesh::testing::RefusingStarter());
    EngineOptions o;
    o.notice = [this](std::string_view l) { notices_.emplace_back(l); };
    o.fresh_registry_beside = beside;
    o.catalog = cleaning;
    e_ = Engine::New(c, std::move(o));
    e_->Seams().SetScanWorkers(3);
    ScanSeams s;
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
    e_->Needs().KeepRegistryBeforeFirstScan();
    (void)e_->ScanAt(now);
    Run r;
    if (auto kept = e_->Needs().TakeRegistryBeforeFirstScan()) r.before_first = kept->Sessions.size();
    (void)e_->ScanAt(now);
    seam.reset();
    EXPECT_TRUE(e_->Index().Attached());
    r.index = IndexAndClose();
    r.rows = RegistryRows(c.StateDir);
    return r;
  };
  const std::vector<std::tuple<std::string, bool, bool>> modes = {
      {"before", false, false}, {"beside", true, false}, {"beside-unthreaded", true, true}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The next run finds the registry the first made, and a new session.
    if (round == 1) WriteSession(claude_ + "/-p1/s9.jsonl", "s9");
    std::optional<Run> want;
    for (const auto& [state, beside, refused] : modes) {
      SCOPED_TRACE(state);
      if (round == 1) {
        auto db = store::Db::Open(tmp_.Sub(state + "/registry.db"));
        ASSERT_TRUE(db) << db.error().text();
        ASSERT_TRUE((*db)->Exec(
            "INSERT INTO owner_statements (session_id, uuid, cwd, at, words) VALUES "
            "('s0', 'around', '/w', '2999-01-01T00:00:00Z', "
            "'look at <pasted_content id=\"2\">x</pasted_content> please'), "
            "('s0', 'only', '/w', '2999-01-01T00:00:00Z', "
            "'<pasted_content id=\"1\">lots</pasted_content>')"));
      }
      Run got = run(state, beside, refused);
      if (!want) {
        want = got;
        EXPECT_EQ(want->index.size(), round == 0 ? 5u : 6u);
        EXPECT_EQ(want->before_first, round == 0 ? 0u : 4u);
        EXPECT_GT(want->rows.size(), 20u);
        if (round == 1) {
          std::string rows;
          for (const std::string& row : want->rows) rows += row + "\n";
          EXPECT_NE(rows.find("look at [pasted text] please"), std::string::npos) << rows;
          EXPECT_EQ(rows.find("pasted_content"), std::string::npos) << rows;
          EXPECT_NE(rows.find("registry.pasted_text_cleaned"), std::string::npos) << rows;
        }
        continue;
      }
      EXPECT_EQ(got.index, want->index);
      // Without a thread no reader ran beside the walk to keep it.
      EXPECT_EQ(got.before_first, refused ? 99u : want->before_first);
      EXPECT_EQ(got.rows, want->rows);
    }
  }
  EXPECT_TRUE(notices_.empty()) << notices_.front();
}

// Every field of every indexed file, as text.
std::map<std::string, std::string> WholeIndex(const txindex::Store& index) {
  std::map<std::string, std::string> out;
  index.Each([&](const std::string& p, const txindex::StatePtr& st) {
    std::string& t = out[p];
    t = fmt::format("{} {} {} {} {}", st->Path, st->Inode, st->Size, st->Offset,
                    UnixNano(st->ModTime));
    for (const txindex::Sample& s : st->Samples)
      t += fmt::format(" [{} {} {} {} {} {} {} {}]", s.Runtime, s.Model, s.Session, UnixNano(s.At),
                       s.Input, s.Output, s.CacheRead, s.CacheWrite);
    for (uint64_t id : st->SeenIDs) t += " " + std::to_string(id);
    Result<std::string> meta = txindex::MetaJSON(*st);
    t += " " + (meta ? *meta : std::string("no meta"));
  });
  return out;
}

// The first walk reads the files the first poll hands on as that poll
// finds them, on its pool of readers. What it leaves (every indexed file's
// every field, every stored row, the count it adds, and a second scan's
// count) is what reading them after the poll leaves, with one reader or
// several, and with no thread to read on.
TEST_F(ScanTest, FilesReadAsTheFirstPollFindsThemLeaveWhatAReadAfterItDoes) {
  std::ifstream in(std::string(kTestdata) + "/scan/sess-2.jsonl");
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(body.substr(at, nl + 1 - at));
  // Files of many sizes (so that the largest first differs from path
  // order), some with a line repeated, and sub-agents.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "r" + std::to_string(i);
    std::string mine;
    for (size_t k = 0; k < lines.size() && k <= static_cast<size_t>(i) % lines.size(); ++k)
      mine += lines[k];
    if (i % 7 == 0) mine += lines[i % lines.size()];
    for (size_t at = mine.find("sess-2"); at != std::string::npos; at = mine.find("sess-2", at))
      mine.replace(at, 6, id);
    WriteFile(claude_ + "/-p" + std::to_string(i % 6) + "/" + id + ".jsonl", mine);
  }
  WriteSession(claude_ + "/-p0/r0/subagents/agent-a.jsonl", "r0");
  WriteSession(claude_ + "/-p1/r1/subagents/agent-b.jsonl", "r1");
  WriteFile(claude_ + "/-p2/notes.txt", "not a transcript\n");
  const Time now = SystemClock().Now();
  struct Run {
    std::map<std::string, std::string> index;
    std::vector<std::string> rows;
    int64_t added = -1;
    int64_t again = -1;
    bool operator==(const Run&) const = default;
  };
  enum class How { kAfter, kAsFound, kOneReader, kUnthreaded };
  auto run = [&](const std::string& state, How how) {
    config::Config c = Cfg();
    c.StateDir = tmp_.Sub(state);
    c.Index = tmp_.Sub(state + "/index.gob");
    std::filesystem::create_directories(c.StateDir);
    std::unique_ptr<PollAhead> ahead;
    if (how != How::kAfter) {
      ahead = PollAhead::Start(c, now);
      EXPECT_NE(ahead, nullptr);
    }
    Engine& e = Make(how == How::kOneReader ? 1 : 4, c);
    if (ahead) e.Needs().AdoptPollAhead(std::move(ahead));
    Run r;
    {
      std::optional<ScopedThreadStarter> refuse;
      if (how == How::kUnthreaded) refuse.emplace(kesh::testing::RefusingStarter());
      r.added = e.ScanAt(now);
    }
    r.again = e.ScanAt(now + kSecond);
    r.index = WholeIndex(*e.Index().Store());
    EXPECT_TRUE(e.Close());
    e_.reset();
    r.rows = RegistryRows(c.StateDir);
    return r;
  };
  const Run want = run("after", How::kAfter);
  EXPECT_EQ(want.index.size(), 42u);
  EXPECT_GT(want.added, 0);
  EXPECT_EQ(want.again, 0);
  EXPECT_GT(want.rows.size(), 40u);
  const std::vector<std::pair<std::string, How>> modes = {{"as found", How::kAsFound},
                                                          {"one reader", How::kOneReader},
                                                          {"unthreaded", How::kUnthreaded}};
  for (const auto& [state, how] : modes) {
    SCOPED_TRACE(state);
    const Run got = run(state, how);
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.added, want.added);
    EXPECT_EQ(got.again, want.again);
  }
}


// A scan asked to keep its discovery lets the next scan take it when that
// scan runs at the same time over an index nothing moved: the stored rows,
// the index and the counts are then what finding again leaves. A session
// that arrives between the scans, or a later time, makes the next scan
// find again.
TEST_F(ScanTest, AKeptDiscoveryIsTakenOnlyWhenWhatItReadHasNotMoved) {
  for (int i = 0; i < 9; ++i)
    WriteSession(claude_ + "/-p" + std::to_string(i % 3) + "/k" + std::to_string(i) + ".jsonl",
                 "k" + std::to_string(i));
  WriteSession(claude_ + "/-p0/k0/subagents/agent-a.jsonl", "k0");
  const Time now = SystemClock().Now();
  const std::string arrival = tmp_.Sub("elsewhere") + "/arrived.jsonl";
  WriteSession(arrival, "arrived");
  enum class Between { kNothing, kSessionArrives, kLaterTime };
  struct Run {
    std::map<std::string, std::string> index;
    std::vector<std::string> rows;
    int64_t added = -1;
    int64_t again = -1;
    int taken = -1;
    bool operator==(const Run&) const = default;
  };
  auto run = [&](const std::string& state, bool keep, Between between) {
    config::Config c = Cfg();
    c.StateDir = tmp_.Sub(state);
    c.Index = tmp_.Sub(state + "/index.gob");
    std::filesystem::create_directories(c.StateDir);
    Engine& e = Make(4, c);
    if (keep) e.Needs().KeepDiscoveryForNextScan();
    Run r;
    r.added = e.ScanAt(now);
    if (between == Between::kSessionArrives) {
      // A link keeps the inode and times alike in every run.
      std::filesystem::create_directories(claude_ + "/-q");
      EXPECT_EQ(::link(arrival.c_str(), (claude_ + "/-q/arrived.jsonl").c_str()), 0);
    }
    r.again = e.ScanAt(between == Between::kLaterTime ? now + kSecond : now);
    r.taken = e.Seams().DiscoveriesTaken();
    r.index = WholeIndex(*e.Index().Store());
    EXPECT_TRUE(e.Close());
    e_.reset();
    std::filesystem::remove_all(claude_ + "/-q");
    r.rows = RegistryRows(c.StateDir);
    return r;
  };
  const std::vector<std::tuple<std::string, Between, int>> cases = {
      {"nothing", Between::kNothing, 1},
      {"arrives", Between::kSessionArrives, 0},
      {"later", Between::kLaterTime, 0},
  };
  for (const auto& [name, between, taken] : cases) {
    SCOPED_TRACE(name);
    const Run want = run("f-" + name, false, between);
    EXPECT_EQ(want.taken, 0);
    EXPECT_EQ(want.index.size(), between == Between::kSessionArrives ? 11u : 10u);
    EXPECT_GT(want.rows.size(), 9u);
    const Run got = run("k-" + name, true, between);
    EXPECT_EQ(got.taken, taken);
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.added, want.added);
    EXPECT_EQ(got.again, want.again);
  }
}

// The readers that take files as the first poll finds them serve a walk
// whose index knows no file yet. A first walk over an index that knows them
// (a warm start) reads after its poll, with no pool of readers started: it
// starts as many threads with four readers as with one.
TEST_F(ScanTest, AFirstWalkOverAKnownIndexStartsNoReadersAhead) {
  for (int i = 0; i < 12; ++i)
    WriteSession(claude_ + "/-p" + std::to_string(i % 3) + "/w" + std::to_string(i) + ".jsonl",
                 "w" + std::to_string(i));
  const Time now = SystemClock().Now();
  config::Config c = Cfg();
  c.StateDir = tmp_.Sub("state");
  c.Index = tmp_.Sub("state/index.gob");
  std::filesystem::create_directories(c.StateDir);
  auto starts = [&](int workers) {
    std::unique_ptr<PollAhead> ahead = PollAhead::Start(c, now);
    EXPECT_NE(ahead, nullptr);
    Engine& e = Make(workers, c);
    e.Needs().AdoptPollAhead(std::move(ahead));
    std::atomic<int> started{0};
    int64_t added = 0;
    {
      ScopedThreadStarter counting([&started](std::function<void()> fn) {
        ++started;
        return std::thread(std::move(fn));
      });
      added = e.ScanAt(now);
    }
    EXPECT_TRUE(e.Close());
    e_.reset();
    return std::pair<int, int64_t>(started.load(), added);
  };
  // The first run finds every file new.
  const auto [cold, cold_added] = starts(4);
  EXPECT_EQ(cold_added, 12);
  const auto [warm_four, added_four] = starts(4);
  const auto [warm_one, added_one] = starts(1);
  EXPECT_EQ(added_four, 0);
  EXPECT_EQ(added_one, 0);
  EXPECT_EQ(warm_four, warm_one);
  EXPECT_GE(cold, warm_four + 4) << "the cold walk's readers";
}


// A warm walk over a tree its index already holds whole, nothing read and
// nothing moved, has no entry to forget and skips the look; any walk that
// could hold one (a file gone, a file read, an entry no tree knows, a walk
// whose reads it cannot count) still forgets it.
TEST_F(ScanTest, AWarmWalkLooksForFilesGoneOnlyWhenTheIndexCouldHoldOne) {
  const Time now = SystemClock().Now();
  config::Config c = Cfg();
  c.StateDir = tmp_.Sub("state");
  c.Index = tmp_.Sub("state/index.gob");
  const std::string f0 = claude_ + "/-p0/s0.jsonl";
  const std::string f1 = claude_ + "/-p1/s1.jsonl";
  const std::string x0 = codex_ + "/2026/01/01/rollout-x0.jsonl";
  const std::string stray = claude_ + "/-p0/stray.jsonl";
  struct Case {
    const char* name;
    std::function<void()> before;             // on disk, before the warm engine opens
    std::function<void(Engine&)> beside;      // on the warm engine, before its scan
    int looks;
    std::vector<std::string> kept, gone;
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, nullptr, 0, {f0, f1, x0}, {}},
      {"a file removed", [&] { std::filesystem::remove(f1); }, nullptr, 1, {f0, x0}, {f1}},
      {"a file grown",
       [&] {
         std::ofstream(f0, std::ios::app) << "{}\n";
       },
       nullptr, 1, {f0, f1, x0}, {}},
      {"an entry no tree knows", nullptr,
       [&](Engine& e) {
         (void)e.Index().Update(stray, [](txindex::FileState& st) { st.SessionID = "stray"; });
       },
       1, {f0, f1, x0}, {stray}},
      {"a paused walk", nullptr,
       [&](Engine& e) {
         ScanSeams s;
         s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
         s.walk_pause = [](const std::string&) {};
         e.Seams().SetScanSeams(std::move(s));
       },
       1, {f0, f1, x0}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(c.StateDir);
    std::filesystem::create_directories(c.StateDir);
    WriteSession(f0, "s0");
    WriteSession(f1, "s1");
    WriteFile(x0, "{}\n");
    {
      Engine& e = Make(1, c);
      e.ScanAt(now);
      ASSERT_EQ(e.Index().Len(), 3u);
      ASSERT_TRUE(e.Close());
      e_.reset();
    }
    if (tc.before) tc.before();
    Engine& e = Make(1, c);
    ASSERT_EQ(e.Index().Len(), 3u) << "the index as the first engine left it";
    if (tc.beside) tc.beside(e);
    EXPECT_EQ(e.ScanAt(now), 0);
    EXPECT_EQ(e.Seams().ForgetLooks(), tc.looks);
    for (const std::string& p : tc.kept) EXPECT_NE(e.Index().Get(p), nullptr) << p;
    for (const std::string& p : tc.gone) EXPECT_EQ(e.Index().Get(p), nullptr) << p;
    EXPECT_EQ(e.Index().Len(), tc.kept.size());
    ASSERT_TRUE(e.Close());
    e_.reset();
  }
}


// A warm engine's first scan finds its sessions while the registry reader
// runs, and its registry write takes that finding only when nothing it read
// has moved since: a session put in the index between (here by the process
// probe) is found again and stored. A discovery kept for a second scan at
// the same time is the one the first scan took, not an empty one: a session
// dropped from the registry between the scans is stored again from it.
TEST_F(ScanTest, ADiscoveryAheadOfTheRegistryReaderIsTakenOnlyWhenWhatItReadHasNotMoved) {
  const Time now = SystemClock().Now();
  config::Config c = Cfg();
  c.StateDir = tmp_.Sub("state");
  c.Index = tmp_.Sub("state/index.gob");
  // The probe's process listing is where the test moves the index.
  c.PIDRecoveryInterval = 30 * kSecond;
  const std::string late = claude_ + "/-p2/late.jsonl";
  enum class Then { kNothing, kPutBetween, kSecondScan };
  struct Case {
    const char* name;
    Then then;
    int ahead_taken, kept_taken;
    std::vector<std::string> natives;
  };
  const std::vector<Case> cases = {
      {"nothing between", Then::kNothing, 1, 0, {"s0", "s1"}},
      {"a state put between", Then::kPutBetween, 0, 0, {"late", "s0", "s1"}},
      {"a second scan at the same time", Then::kSecondScan, 1, 1, {"s0", "s1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(c.StateDir);
    std::filesystem::remove_all(claude_ + "/-p2");
    std::filesystem::create_directories(c.StateDir);
    WriteSession(claude_ + "/-p0/s0.jsonl", "s0");
    WriteSession(claude_ + "/-p1/s1.jsonl", "s1");
    {
      Engine& e = Make(1, c);
      e.ScanAt(now);
      ASSERT_TRUE(e.Close());
      e_.reset();
    }
    Engine& e = Make(1, c);
    if (tc.then == Then::kPutBetween) {
      ScanSeams s;
      s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
      s.watcher = [&](procs::Watcher& w) {
        w.List = [&]() -> Result<std::vector<procs::Proc>> {
          txindex::FileState st;
          st.SessionID = "late";
          st.Cwd = "/work/late";
          st.FirstAt = st.LastConvAt = now;
          Seed(late, std::move(st));
          return std::vector<procs::Proc>{};
        };
      };
      e.Seams().SetScanSeams(std::move(s));
    }
    if (tc.then == Then::kSecondScan) e.Needs().KeepDiscoveryForNextScan();
    e.ScanAt(now);
    if (tc.then == Then::kSecondScan) {
      ASSERT_TRUE(e.Reg()->Model().Update([](registry::State& st) {
        for (const auto& [id, s] : st.Sessions) {
          if (s->NativeID == "s1") {
            st.RemoveSession(id);
            break;
          }
        }
      }));
      e.ScanAt(now);
    }
    EXPECT_EQ(e.Seams().AheadDiscoveriesTaken(), tc.ahead_taken);
    EXPECT_EQ(e.Seams().DiscoveriesTaken(), tc.kept_taken);
    std::vector<std::string> natives;
    for (const auto& [id, s] : e.Reg()->Model().Snapshot()->Sessions)
      natives.push_back(s->NativeID);
    std::sort(natives.begin(), natives.end());
    EXPECT_EQ(natives, tc.natives);
    ASSERT_TRUE(e.Close());
    e_.reset();
  }
}


// The owner's words a file owes are read by the scan whether the file is
// older than the retention horizon or not; only the newer one's session is
// found.
TEST_F(ScanTest, AFileOwingTheOwnersWordsIsReadOnEitherSideOfTheHorizon) {
  const Time now = SystemClock().Now();
  config::Config c = Cfg();
  c.Retention = kHour;
  std::filesystem::create_directories(c.StateDir);
  const std::vector<std::tuple<std::string, Duration, bool>> cases = {
      {"older than the horizon", 2 * kHour, false},
      {"inside it", 10 * kMinute, true},
  };
  for (const auto& [name, age, found] : cases) {
    SCOPED_TRACE(name);
    Engine& e = Make(1, c);
    const std::string p = claude_ + "/-p0/owed.jsonl";
    WriteSession(p, "owed");
    txindex::FileState st;
    st.SessionID = "owed";
    st.MetaVersion = claudetx::kMetaOwesWords;
    Seed(p, std::move(st), kesh::testing::ReadFile(p));
    // Aged after the seed's write, the state told the same time.
    SetMod(p, now - age);
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    const Time aged = FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    (void)e.Index().Update(p, [&](txindex::FileState& f) { f.ModTime = aged; });
    e.ScanAt(now);
    txindex::StatePtr got = e.Index().Get(p);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->MetaVersion, claudetx::kMetaCurrent);
    bool session = false;
    for (const auto& [id, s] : e.Reg()->Model().Snapshot()->Sessions)
      session = session || s->NativeID == "owed";
    EXPECT_EQ(session, found);
    ASSERT_TRUE(e.Close());
    e_.reset();
    std::filesystem::remove_all(c.StateDir);
    std::filesystem::create_directories(c.StateDir);
  }
}


// A session's last write is the latest of its own file's and its
// sub-agent's file's, each session's own, whatever order the files are met.
TEST_F(ScanTest, ASessionsLastWriteTakesItsSubAgentsLaterWrites) {
  const Time now = SystemClock().Now();
  const Time t0 = now - 3 * kHour;
  struct Case {
    const char* name;
    Duration thread_after;  // each sub-agent's write after its session's
  };
  const std::vector<Case> cases = {{"a later sub-agent", kHour}, {"an earlier one", -kHour}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(claude_);
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::map<std::string, Time> want;
    for (int i = 0; i < 6; ++i) {
      const std::string id = "m" + std::to_string(i);
      const std::string dir = claude_ + "/-p" + std::to_string(i) + "/";
      const std::string main = dir + id + ".jsonl";
      const std::string thread = dir + id + "/subagents/agent-a.jsonl";
      WriteSession(main, id);
      WriteSession(thread, id);
      const Time at = t0 + i * kMinute;
      SetMod(main, at);
      SetMod(thread, at + tc.thread_after + i * kSecond);
      want[id] = std::max(at, at + tc.thread_after + i * kSecond);
    }
    Engine& e = Make();
    e.ScanAt(now);
    std::map<std::string, std::string> last;
    for (const auto& [id, s] : e.Reg()->Model().Snapshot()->Sessions)
      last[s->NativeID] = FormatRFC3339Nano(s->LastEventAt);
    for (const auto& [id, t] : want) EXPECT_EQ(last[id], FormatRFC3339Nano(t)) << id;
    ASSERT_TRUE(e.Close());
    e_.reset();
  }
}

}  // namespace
}  // namespace kesh::engine
