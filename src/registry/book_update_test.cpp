#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "registry/book.h"
#include "registry/status.h"
#include "registry/testing/book_fixture.h"

namespace kesh::registry {
namespace {

using namespace bookfix;

const wire::Session* RowOf(const wire::Sessions& t, const std::string& id) {
  for (const auto& s : t.sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const wire::Agent* AgentOf(const wire::Agents& t, const std::string& id) {
  for (const auto& a : t.agents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  return s ? *s : "<" + s.error().text() + ">";
}

// Where a book differs from one built anew; empty when it does not.
std::string Differs(const Book& got, const Book& fresh) {
  auto [ga, gs] = got.Topics();
  auto [fa, fs] = fresh.Topics();
  std::string out;
  if (!(ga == fa)) {
    for (size_t i = 0; i < std::max(ga.agents.size(), fa.agents.size()); ++i) {
      if (i >= ga.agents.size() || i >= fa.agents.size() || !(ga.agents[i] == fa.agents[i])) {
        out += "agent " + std::to_string(i) + ":\n  updated " +
               (i < ga.agents.size() ? JSON(ga.agents[i]) : "-") + "\n  fresh   " +
               (i < fa.agents.size() ? JSON(fa.agents[i]) : "-") + "\n";
        break;
      }
    }
    if (out.empty()) out += "agents differ\n";
  }
  if (!(gs == fs)) {
    wire::Sessions gh = gs, fh = fs;
    gh.sessions.clear();
    fh.sessions.clear();
    if (!(gh == fh)) out += "counts:\n  updated " + JSON(gh) + "\n  fresh   " + JSON(fh) + "\n";
    for (size_t i = 0; i < std::max(gs.sessions.size(), fs.sessions.size()); ++i) {
      if (i >= gs.sessions.size() || i >= fs.sessions.size() ||
          !(gs.sessions[i] == fs.sessions[i])) {
        out += "session row " + std::to_string(i) + ":\n  updated " +
               (i < gs.sessions.size() ? JSON(gs.sessions[i]) : "-") + "\n  fresh   " +
               (i < fs.sessions.size() ? JSON(fs.sessions[i]) : "-") + "\n";
        break;
      }
    }
  }
  if (!(got.Deadlines() == fresh.Deadlines())) out += "deadlines differ\n";
  if (got.PIDProbes().first != fresh.PIDProbes().first) out += "pid probes differ\n";
  return out;
}

// Holds the book to a new one over the same state and inputs, to the byte;
// gives the book's two topics as JSON.
void SameAsNewBook(const Book& book, const std::shared_ptr<const State>& st, const BuildInputs& in,
                   const std::string& at, std::string& agents, std::string& sessions) {
  Book fresh = NewBook(st, in);
  ASSERT_EQ(Differs(book, fresh), "") << at;
  auto [ga, gs] = book.Topics();
  auto [fa, fs] = fresh.Topics();
  agents = JSON(ga);
  sessions = JSON(gs);
  ASSERT_EQ(agents, JSON(fa)) << at;
  ASSERT_EQ(sessions, JSON(fs)) << at;
}

// ---- The cases the update must get right ----

struct Fixture {
  Agent scout = MakeAgent("scout");
  Session a = Live("a", 20 * kSecond, 0);
  Session b = Live("b", kMinute, 0);
  std::vector<Session> sessions() const { return {a, b}; }
  Fixture() {
    a.AgentID = scout.ID;
    b.AgentID = scout.ID;
    b.StartedAt = a.StartedAt - kHour;  // a is the live row
  }
};

TEST(BookUpdateTest, NothingNamedDecidesNothing) {
  Fixture f;
  auto st = Publish(f.sessions(), {f.scout});
  BuildInputs in = In();
  in.Inputs.PendingWork[f.a.ID] = {.items = 1, .source = "work"};
  in.Inputs.RecoveredPID[f.b.ID] = 77;
  Book book = NewBook(st, in);
  auto [ch, ok] = book.Update(st, in, {});
  EXPECT_TRUE(ok);
  EXPECT_EQ(ch.Decided, 0);
  EXPECT_EQ(ch.Folded, 0);
  EXPECT_TRUE(ch.Sessions.empty());
  EXPECT_FALSE(ch.Membership);
}

TEST(BookUpdateTest, NewAndRemovedSessions) {
  Fixture f;
  Book book = NewBook(Publish({f.a}, {f.scout}), In());

  auto two = Publish(f.sessions(), {f.scout});
  auto [added, ok] = book.Update(two, In(), {.Sessions = {f.b.ID}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(added.Membership);
  EXPECT_EQ(added.Decided, 1);
  EXPECT_EQ(added.Agents, (std::map<std::string, Time>{{f.scout.ID, Time{}}}));
  EXPECT_NE(RowOf(book.Topics().second, f.b.ID), nullptr);
  EXPECT_EQ(Differs(book, NewBook(two, In())), "");

  auto one = Publish({f.b}, {f.scout});
  auto [removed, ok2] = book.Update(one, In(), {.Sessions = {f.a.ID}});
  ASSERT_TRUE(ok2);
  EXPECT_TRUE(removed.Membership);
  EXPECT_EQ(removed.Folded, 1);
  EXPECT_EQ(RowOf(book.Topics().second, f.a.ID), nullptr);
  EXPECT_EQ(book.Topics().first.agents.at(0).current_session, f.b.ID);
  EXPECT_EQ(Differs(book, NewBook(one, In())), "");

  // A session that goes unnamed leaves the book unusable.
  auto none = Publish({}, {f.scout});
  auto [failed, ok3] = book.Update(none, In(), {});
  EXPECT_FALSE(ok3);
  auto [refused, ok4] = book.Update(none, In(), {.Sessions = {f.b.ID}});
  EXPECT_FALSE(ok4) << "a failed book refuses every later update";
  EXPECT_EQ(refused.Decided, 0);
}

TEST(BookUpdateTest, PendingWorkAndRecoveredPidsNeedNoName) {
  Fixture f;
  auto st = Publish(f.sessions(), {f.scout});
  Book book = NewBook(st, In());
  BuildInputs in = In();
  in.Inputs.PendingWork[f.b.ID] = {.items = 2, .source = "work"};
  in.Inputs.RecoveredPID[f.a.ID] = 4242;
  in.Inputs.RecoveredPID["ses_gone"] = 5;  // no record: nothing to decide
  auto [ch, ok] = book.Update(st, in, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Decided, 2);
  EXPECT_EQ(ch.Recovered, 1);
  EXPECT_TRUE(ch.Sessions.contains(f.a.ID) && ch.Sessions.contains(f.b.ID));
  EXPECT_EQ(RowOf(book.Topics().second, f.a.ID)->pid, 4242);
  EXPECT_EQ(Differs(book, NewBook(st, in)), "");

  // A session with its own pid is not moved by a recovered one.
  Session owned = f.a;
  owned.PID = 99;
  auto st2 = Publish({owned, f.b}, {f.scout});
  Book b2 = NewBook(st2, In());
  auto [ch2, ok2] = b2.Update(st2, in, {});
  ASSERT_TRUE(ok2);
  EXPECT_EQ(ch2.Recovered, 0);
  EXPECT_EQ(ch2.Decided, 1) << "only the pending work moved";
}

TEST(BookUpdateTest, NativeIDsReachBothRuntimes) {
  Session claude = Live("shared");
  Session codex = Live("shared");
  codex.Runtime = "codex";
  codex.ID = SessionID(kMachine, "codex", "shared");
  Book book = NewBook(Publish({claude}), In());

  // The codex session is new: only its runtime's own id is known.
  codex.TurnOpen = false;
  Session claude2 = claude;
  claude2.Model = "claude-sonnet-4-5";
  auto st = Publish({claude2, codex});
  auto [ch, ok] = book.Update(st, In(), {.Natives = {"shared", "unknown"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Decided, 2);
  EXPECT_TRUE(ch.Membership);
  EXPECT_EQ(RowOf(book.Topics().second, claude.ID)->model, "claude-sonnet-4-5");
  EXPECT_EQ(Differs(book, NewBook(st, In())), "");
}

TEST(BookUpdateTest, TakingOverAProcessDecidesItsOwner) {
  Session older = Live("older", kMinute, 4242);
  Session newer = Live("newer", 2 * kMinute, 4242);
  older.LastEventAt = kNow - 3 * kMinute;  // newer owns the process
  Book book = NewBook(Publish({older, newer}), In());
  ASSERT_EQ(RowOf(book.Topics().second, older.ID)->status.evidence.ended_by_rule, "superseded");

  older.LastEventAt = kNow - 10 * kSecond;  // a hook event: older is the newer claimant now
  auto st = Publish({older, newer});
  auto [ch, ok] = book.Update(st, In(), {.Sessions = {older.ID}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Superseded, 1);
  EXPECT_EQ(ch.Decided, 2);
  auto t = book.Topics().second;
  EXPECT_EQ(RowOf(t, newer.ID)->status.evidence.ended_by_rule, "superseded");
  EXPECT_EQ(RowOf(t, older.ID)->status.state, "working");
  EXPECT_EQ(Differs(book, NewBook(st, In())), "");
}

TEST(BookUpdateTest, DeadProcessDecidesEveryClaimant) {
  auto dead = std::make_shared<std::set<int64_t>>();
  Session one = Live("one", kMinute, 4242);
  Session two = Live("two", 2 * kMinute, 4242);
  Session other = Live("other", kMinute, 7);
  auto st = Publish({one, two, other});
  Book book = NewBook(st, In(dead));
  dead->insert(4242);
  auto [ch, ok] = book.Update(st, In(dead), {.Sessions = {one.ID}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Decided, 2);
  EXPECT_TRUE(ch.Sessions.contains(two.ID)) << "the other claimant of the dead process";
  EXPECT_EQ(RowOf(book.Topics().second, two.ID)->status.evidence.ended_by_rule, "pid_gone");
  EXPECT_EQ(Differs(book, NewBook(st, In(dead))), "");
}

TEST(BookUpdateTest, StatusFoldsTheAgentOnlyOnItsLiveRow) {
  Fixture f;
  Book book = NewBook(Publish(f.sessions(), {f.scout}), In());
  ASSERT_EQ(book.Topics().first.agents.at(0).current_session, f.a.ID);

  Session b = f.b;
  b.TurnOpen = false;  // working -> quiet on a row that is not live
  auto st = Publish({f.a, b}, {f.scout});
  auto [ch, ok] = book.Update(st, In(), {.Sessions = {b.ID}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Folded, 0);
  EXPECT_EQ(Differs(book, NewBook(st, In())), "");

  Session a = f.a;
  a.TurnOpen = false;
  st = Publish({a, b}, {f.scout});
  auto [ch2, ok2] = book.Update(st, In(), {.Sessions = {a.ID}});
  ASSERT_TRUE(ok2);
  EXPECT_EQ(ch2.Folded, 1);
  EXPECT_EQ(ch2.FoldsUnmoved, 0);
  EXPECT_EQ(book.Topics().first.agents.at(0).status.state, "quiet");
  EXPECT_EQ(Differs(book, NewBook(st, In())), "");

  // Work without a source leaves the status quiet, but the agent row shows
  // it pending: the live row's pending work folds the agent too.
  BuildInputs pending = In();
  pending.Inputs.PendingWork[a.ID] = {.items = 1};
  auto [ch3, ok3] = book.Update(st, pending, {});
  ASSERT_TRUE(ok3);
  EXPECT_EQ(ch3.Folded, 1);
  EXPECT_EQ(book.Topics().first.agents.at(0).visibility.shown_because,
            "quiet, but it has work pending");
  EXPECT_EQ(Differs(book, NewBook(st, pending)), "");
}

TEST(BookUpdateTest, FoldsUnmovedByTheClockAlone) {
  Fixture f;
  f.a.InFlight["c"] = ToolCall{.ID = "c", .Tool = "Bash", .StartedAt = kNow - kMinute};
  auto st = Publish(f.sessions(), {f.scout});
  Book book = NewBook(st, In());
  BuildInputs later = In();
  later.Inputs.Now = kNow + 30 * kSecond;
  auto [ch, ok] = book.Update(st, later, {.Sessions = {f.a.ID}, .Agents = {f.scout.ID}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Folded, 1);
  EXPECT_EQ(ch.FoldsUnmoved, 1) << "only the call's running time moved";
  EXPECT_EQ(book.Topics().first.agents.at(0).status.evidence.in_flight->for_s, 90);

  Session a = f.a;
  a.Model = "gpt-5";
  st = Publish({a, f.b}, {f.scout});
  auto [ch2, ok2] = book.Update(st, later, {.Sessions = {a.ID}});
  ASSERT_TRUE(ok2);
  EXPECT_EQ(ch2.Folded, 1);
  EXPECT_EQ(ch2.FoldsUnmoved, 0) << "the model history moved";
}

TEST(BookUpdateTest, AgentsAddedRemovedAndAll) {
  Fixture f;
  Agent other = MakeAgent("other");
  Book book = NewBook(Publish(f.sessions(), {f.scout}), In());
  auto st = Publish(f.sessions(), {f.scout, other});
  auto [ch, ok] = book.Update(st, In(), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Folded, 2) << "a new agent found by count folds every agent";
  EXPECT_EQ(Differs(book, NewBook(st, In())), "");

  st = Publish(f.sessions(), {other});
  auto [ch2, ok2] = book.Update(st, In(), {.Agents = {f.scout.ID}});
  ASSERT_TRUE(ok2);
  EXPECT_EQ(AgentOf(book.Topics().first, f.scout.ID), nullptr);
  EXPECT_EQ(Differs(book, NewBook(st, In())), "");

  auto [ch3, ok3] = book.Update(st, In(), {.AllAgents = true});
  ASSERT_TRUE(ok3);
  EXPECT_EQ(ch3.Folded, 1);
  EXPECT_EQ(ch3.FoldsUnmoved, 1);
}

TEST(BookUpdateTest, RefusesChangedSharedInputs) {
  Fixture f;
  auto st = Publish(f.sessions(), {f.scout});
  struct Case {
    std::string name;
    std::function<void(BuildInputs&)> change;
  };
  Case cases[] = {
      {"session window", [](BuildInputs& in) { in.SessionWindow = 9; }},
      {"thread window", [](BuildInputs& in) { in.ThreadWindow = 2; }},
      {"machine id", [](BuildInputs& in) { in.MachineID = "mac_other"; }},
      {"blind key", [](BuildInputs& in) { in.BlindKey = 1; }},
      {"blind periods appear",
       [](BuildInputs& in) { in.Blind = [](Time, std::string_view) { return std::vector<wire::BlindRef>{}; }; }},
      {"capped runtimes", [](BuildInputs& in) { in.Inputs.Capped["codex"] = RuntimeCap{"capped"}; }},
      {"stall threshold", [](BuildInputs& in) { in.Inputs.StallAfterS = 900; }},
      {"sources", [](BuildInputs& in) { in.Inputs.Sources["transcripts:codex"] = {"transcripts:codex", "unreadable"}; }},
      {"own process owners", [](BuildInputs& in) { in.Inputs.PIDOwner[{"codex", 1}] = "ses_x"; }},
      {"no Alive", [](BuildInputs& in) { in.Inputs.Alive = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book = NewBook(st, In());
    BuildInputs in = In();
    c.change(in);
    auto [ch, ok] = book.Update(st, in, {.Sessions = {f.a.ID}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(ch.Decided, 0);
    auto [ch2, ok2] = book.Update(st, In(), {.Sessions = {f.a.ID}});
    EXPECT_TRUE(ok2) << "a refusal leaves the book usable";

    // A full build's refresh refuses the same inputs and leaves them whole.
    BuildInputs given = In();
    c.change(given);
    const size_t owners = given.Inputs.PIDOwner.size();
    EXPECT_FALSE(book.Refresh(st, std::move(given)));
    EXPECT_EQ(given.MachineID, in.MachineID);
    EXPECT_EQ(given.Inputs.PIDOwner.size(), owners);
    EXPECT_EQ(Differs(book, NewBook(st, In())), "");
    EXPECT_TRUE(book.Refresh(st, In()));
  }
}

// ---- The differential test: an updated book equals one built anew ----

class World {
 public:
  explicit World(uint64_t seed) : rng_(seed), dead_(std::make_shared<std::set<int64_t>>()) {
    in_ = In(dead_);
    in_.SessionWindow = 5;
    in_.ThreadWindow = 2;
    in_.Inputs.Sources["transcripts:codex"] =
        Source{"transcripts:codex", "unreadable", kNow - 2 * kHour, "cannot read rollouts"};
    in_.Inputs.Capped["claude_code"] =
        RuntimeCap{"", {ModelCap{"Claude Sonnet", "weekly window at 100%"}}, kNow - 3 * kHour};
    in_.Blind = [](Time at, std::string_view source) {
      std::vector<wire::BlindRef> out;
      if (at < kNow - kHour) out.push_back({"b1", kNow - 2 * kHour, kNow - kHour, "asleep"});
      if (source == "transcripts:codex") out.push_back({"b2", kNow - kHour, Time{}, "unreadable"});
      return out;
    };
    in_.BlindKey = 1;
    for (int i = 0; i < 8; ++i) pids_.push_back(next_pid_++);
    for (int i = 0; i < 12; ++i) AddSession();
    for (int i = 0; i < 4; ++i) PutAgent();
  }

  std::shared_ptr<const registry::State> Snapshot() const {
    auto st = std::make_shared<registry::State>();
    st->MachineID = kMachine;
    st->Sessions = sessions_;
    st->Agents = agents_;
    st->Ours = ours_;
    return st;
  }
  BuildInputs Given() const {
    BuildInputs in = in_;
    in.Tokens = Shared(tokens_);
    in.ThreadTokens = Shared(thread_tokens_);
    in.Activity = Shared(activity_);
    in.Repositories = Shared(repos_);
    return in;
  }
  Time Now() const { return in_.Inputs.Now; }
  void Advance(Duration d) { in_.Inputs.Now += d; }

  // A process dies with nothing else moving.
  std::string KillOne() {
    int64_t pid = AnyPid();
    dead_->insert(pid);
    pids_.push_back(next_pid_++);
    return "kill " + std::to_string(pid);
  }
  // A hook event off the whole second of the clock, now and then ahead of
  // it, at times with a call running since.
  std::string TouchOffTheSecond() {
    if (sessions_.empty()) return "none";
    std::string id = AnySession();
    Session s = *sessions_.at(id);
    s.LastEventAt = Now() - Pick(3000) * kMillisecond + (Chance(20) ? 1500 * kMillisecond : Duration{0});
    s.EndedAt = Time{};
    if (Chance(40)) {
      s.InFlight["bash"] = ToolCall{.ID = "bash", .Tool = "Bash",
                                    .StartedAt = s.LastEventAt - Pick(2000) * kMillisecond};
    }
    sessions_[id] = std::make_shared<const Session>(s);
    return "touch off the second " + id;
  }
  void KeepRow() { in_.Keep[AnySession()] = Pick(3); }
  // A setting every row reads moves.
  std::string ShiftSetting() {
    switch (Pick(3)) {
      case 0:
        in_.SessionWindow = in_.SessionWindow == 5 ? 3 : 5;
        return "session window";
      case 1:
        in_.ThreadWindow = in_.ThreadWindow == 2 ? 1 : 2;
        return "thread window";
      default:
        in_.Inputs.StallAfterS += Chance(50) ? 60 : -60;
        return "stall after";
    }
  }
  // One of the inputs beside the State moves, alone.
  std::string OneInput() {
    if (sessions_.empty()) return "none";
    std::string id = AnySession();
    switch (Pick(6)) {
      case 0:
        tokens_[id] = {Pick(100) + 1, Pick(100), 0, 0};
        return "tokens " + id;
      case 1:
        in_.Inputs.PendingWork[id] = {.items = Pick(3) + 1, .source = "work"};
        return "pending work " + id;
      case 2:
        in_.Inputs.RecoveredPID[id] = AnyPid();
        return "recovered pid " + id;
      case 3:
        activity_[id] = {"Edit", "g" + std::to_string(Pick(50)), Now()};
        return "activity " + id;
      case 4:
        repos_[id] = {{"remote:q" + std::to_string(Pick(50)), "q", "worked_in", {}}};
        return "repositories " + id;
      default:
        for (const auto& [tid, t] : sessions_.at(id)->Threads) thread_tokens_[id][tid] = {Pick(90) + 1, 2, 0, 0};
        return "thread tokens " + id;
    }
  }
  // Something turns within the next few seconds by the clock alone: an
  // agent's wake time, or the end of an ended row's hold on its own question.
  std::string TurnsSoon() {
    if (Chance(50) && !agents_.empty()) {
      auto it = std::next(agents_.begin(), Pick(agents_.size()));
      Agent a = *it->second;
      a.WrapperNextWakeAt = Now() + Pick(3000) * kMillisecond;
      it->second = std::make_shared<const Agent>(a);
      return "wakes soon " + a.ID;
    }
    if (sessions_.empty()) return "none";
    std::string id = AnySession();
    Session s = *sessions_.at(id);
    s.LastEventAt = Now() - kLostQuestionHold - Pick(5) * kSecond + Pick(3000) * kMillisecond;
    s.EndedAt = s.LastEventAt;
    s.EndReason = "completed";
    s.InFlight.clear();
    s.InFlight["ask"] = ToolCall{.ID = "ask", .Tool = "AskUserQuestion",
                                 .StartedAt = s.LastEventAt - kMinute, .Question = "which?"};
    sessions_[id] = std::make_shared<const Session>(s);
    return "question hold ends soon " + id;
  }

  // One random change; what the daemon's marks would name goes into up.
  std::string Step(const Book& book, BookUpdate& up) {
    switch (Pick(14)) {
      case 0:
      case 1:
        return "add " + Name(up, AddSession());
      case 2:
      case 3:
      case 4: {
        if (sessions_.empty()) return "none";
        std::string id = AnySession();
        Session s = *sessions_.at(id);
        Mutate(s);
        sessions_[id] = std::make_shared<const Session>(s);
        return "change " + Name(up, id);
      }
      case 12: {
        // A hook event: only the times move.
        if (sessions_.empty()) return "none";
        std::string id = AnySession();
        Session s = *sessions_.at(id);
        s.LastEventAt = s.LastActivity() + Pick(5) * kMinute;
        if (!IsZero(s.EndedAt) && Chance(50)) s.EndedAt = s.LastEventAt;
        sessions_[id] = std::make_shared<const Session>(s);
        return "touch " + Name(up, id);
      }
      case 5: {
        if (sessions_.empty()) return "none";
        std::string id = AnySession();
        Name(up, id);
        sessions_.erase(id);
        return "remove " + id;
      }
      case 6: {
        std::string id = PutAgent();
        if (Chance(30)) {
          up.AllAgents = true;
        } else {
          up.Agents.push_back(id);
        }
        return "agent " + id;
      }
      case 7: {
        if (agents_.empty()) return "none";
        auto it = std::next(agents_.begin(), Pick(agents_.size()));
        std::string id = it->first;
        agents_.erase(it);
        up.Agents.push_back(id);
        return "drop agent " + id;
      }
      case 8: {
        std::string id = sessions_.empty() || Chance(10) ? "ses_nobody" : AnySession();
        if (Chance(40)) {
          in_.Inputs.PendingWork.erase(id);
        } else {
          static const char* kSources[] = {"work", "plan", ""};  // no source: never idle
          in_.Inputs.PendingWork[id] = {.items = Pick(3), .source = kSources[Pick(3)]};
        }
        if (Chance(30)) in_.Keep[AnySession()] = Pick(3) - 1;
        return "pending " + id;
      }
      case 9: {
        std::string id = sessions_.empty() ? "ses_nobody" : AnySession();
        if (Chance(40)) {
          in_.Inputs.RecoveredPID.erase(id);
        } else {
          in_.Inputs.RecoveredPID[id] = AnyPid();
        }
        return "recovered " + id;
      }
      case 10: {
        // A process dies; the daemon's probe finds its sessions.
        int64_t pid = AnyPid();
        dead_->insert(pid);
        pids_.push_back(next_pid_++);
        auto [probes, probe] = book.PIDProbes();
        for (const PIDProbe& p : probes) {
          if (!probe(p.PID, p.Anchor)) up.Sessions.push_back(p.Session);
        }
        return "kill " + std::to_string(pid);
      }
      default: {
        if (sessions_.empty()) return "none";
        std::string id = AnySession();
        const Session& s = *sessions_.at(id);
        if (Chance(30)) {
          if (ours_.contains(s.NativeID)) {
            ours_.erase(s.NativeID);
          } else {
            ours_[s.NativeID] = true;
          }
          up.Natives.push_back(s.NativeID);
          return "ours " + s.NativeID;
        }
        tokens_[id] = {Pick(100), Pick(100), 0, 0};
        if (Chance(50)) activity_[id] = {"Edit", "f" + std::to_string(Pick(5)), Now()};
        if (Chance(30)) repos_[id] = {{"remote:r" + std::to_string(Pick(3)), "r", "worked_in", {}}};
        for (const auto& [tid, t] : s.Threads) thread_tokens_[id][tid] = {Pick(9), 1, 0, 0};
        up.Sessions.push_back(id);
        return "inputs " + id;
      }
    }
  }

 private:
  int64_t Pick(size_t n) { return n == 0 ? 0 : static_cast<int64_t>(rng_() % n); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string AnySession() { return std::next(sessions_.begin(), Pick(sessions_.size()))->first; }
  int64_t AnyPid() { return pids_[Pick(pids_.size())]; }
  // A time on a coarse grid, so that ties happen.
  Time Grid(int steps) { return Now() - Pick(steps) * 10 * kMinute; }

  std::string Name(BookUpdate& up, const std::string& id) {
    const Session* s = sessions_.contains(id) ? sessions_.at(id).get() : nullptr;
    if (s != nullptr && Chance(30)) {
      up.Natives.push_back(s->NativeID);
    } else {
      up.Sessions.push_back(id);
    }
    return id;
  }

  std::string AddSession() {
    Session s;
    std::string native = "n" + std::to_string(next_native_++);
    if (!sessions_.empty() && Chance(15)) native = sessions_.at(AnySession())->NativeID;
    s.Runtime = Chance(70) ? "claude_code" : "codex";
    s.NativeID = native;
    s.ID = SessionID(kMachine, s.Runtime, native);
    s.Provenance = "observed";
    s.BoundBy = "adhoc";
    s.StartedAt = Grid(30);
    Mutate(s);
    sessions_[s.ID] = std::make_shared<const Session>(s);
    return s.ID;
  }

  void Mutate(Session& s) {
    static const char* kModels[] = {"", "claude-opus-4-1", "claude-sonnet-4-5", "gpt-5"};
    static const char* kAgents[] = {"agt_a", "agt_b", "agt_c", "agt_d", "agt_e"};
    s.AgentID = Chance(25) ? "" : kAgents[Pick(5)];
    s.Model = kModels[Pick(4)];
    s.Discovery = Chance(75) ? "hook" : "transcript";
    if (Chance(20)) s.StartedAt = Grid(30);
    s.LastEventAt = Chance(10) ? Time{} : s.StartedAt + Pick(14) * 5 * kMinute;
    s.EndedAt = Time{};
    s.EndReason.clear();
    if (Chance(30)) {
      Time last = s.LastActivity();
      static const Duration kBefore[] = {0 * kMinute, 4 * kMinute, 6 * kMinute};
      s.EndedAt = last - kBefore[Pick(3)];
      s.EndReason = Chance(50) ? "completed" : "";
    }
    s.PID = Chance(40) ? 0 : AnyPid();
    s.TurnOpen = Chance(50);
    s.AtTurnBoundary = !s.TurnOpen && Chance(50);
    s.Rare.Edit().BackgroundTasks.clear();
    if (s.AtTurnBoundary && Chance(30)) s.Rare.Edit().BackgroundTasks = {"bg1"};
    s.InFlight.clear();
    if (Chance(20)) {
      s.InFlight["ask"] = ToolCall{.ID = "ask", .Tool = "AskUserQuestion",
                                   .StartedAt = s.LastActivity(), .Question = "which?"};
    }
    if (Chance(15)) s.InFlight["bash"] = ToolCall{.ID = "bash", .Tool = "Bash", .StartedAt = s.LastActivity()};
    s.Threads.clear();
    for (int i = 0, n = static_cast<int>(Pick(5)); i < n; ++i) {
      Thread t;
      t.ID = "t" + std::to_string(Pick(9));
      t.Brief = "sub-agent";
      t.StartedAt = s.StartedAt + Pick(6) * 5 * kMinute;
      if (Chance(60)) t.EndedAt = t.StartedAt + 5 * kMinute;
      s.Threads[t.ID] = t;
    }
    s.Goal.reset();
    if (Chance(20)) s.Goal = registry::Goal{.Text = Chance(80) ? "ship" : " ", .At = s.StartedAt};
    s.Rare.Edit().Question.clear();
    if (Chance(10)) {
      s.Rare.Edit().Question = "Claude needs your permission to use Bash";
      s.Rare.Edit().QuestionSince = s.LastActivity();
    }
  }

  std::string PutAgent() {
    static const char* kNames[] = {"a", "b", "c", "d", "e", "f"};
    Agent a = MakeAgent(kNames[Pick(6)]);
    a.ID = "agt_" + a.Name;
    a.Declared = Chance(40);
    a.SessionCount = Pick(3);
    if (Chance(30)) a.WrapperSchedule = "hourly";
    if (Chance(40)) a.WrapperNextWakeAt = Now() + (Pick(5) - 2) * kHour;
    if (Chance(20)) a.OwnerID = "u1";
    agents_[a.ID] = std::make_shared<const Agent>(a);
    return a.ID;
  }

  std::mt19937_64 rng_;
  std::shared_ptr<std::set<int64_t>> dead_;
  BuildInputs in_;
  SessionTable sessions_;
  AgentTable agents_;
  std::map<std::string, bool> ours_;
  std::map<std::string, wire::Tokens> tokens_;
  std::map<std::string, std::map<std::string, wire::Tokens>> thread_tokens_;
  std::map<std::string, wire::Activity> activity_;
  std::map<std::string, std::vector<wire::RowRepository>> repos_;
  std::vector<int64_t> pids_;
  int64_t next_pid_ = 100;
  int next_native_ = 0;
};

TEST(BookUpdateTest, MatchesANewBookAfterEveryRandomChange) {
  int64_t decided = 0, folded = 0, superseded = 0, recovered = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    World w(seed);
    Book book = NewBook(w.Snapshot(), w.Given());
    for (int step = 0; step < 60; ++step) {
      BookUpdate up;
      std::string what;
      for (int k = 0, n = 1 + static_cast<int>(seed % 3); k < n; ++k) what += w.Step(book, up) + "; ";
      auto st = w.Snapshot();
      auto [ch, ok] = book.Update(st, w.Given(), up);
      ASSERT_TRUE(ok) << "seed " << seed << " step " << step << ": " << what;
      decided += ch.Decided;
      folded += ch.Folded;
      superseded += ch.Superseded;
      recovered += ch.Recovered;
      Book fresh = NewBook(st, w.Given());
      ASSERT_EQ(Differs(book, fresh), "") << "seed " << seed << " step " << step << ": " << what;
    }
  }
  // The walk reached the paths that matter.
  EXPECT_GT(decided, 0);
  EXPECT_GT(folded, 0);
  EXPECT_GT(superseded, 0);
  EXPECT_GT(recovered, 0);
}

// Rows leave and come back under the same ids, all bound to one agent and
// claiming one process, so that every index (by agent, by process, by
// runtime id) drops a row and takes it again many times while the freed
// rows' memory is handed to new ones. A key left behind by a row that
// left, or a lookup that misses a row still there, shows as a book that
// no longer reads as a new one, or as a claimant the dead process missed.
TEST(BookUpdateTest, RowsThatLeaveAndComeBackKeepEveryIndexTrue) {
  const Agent scout = MakeAgent("scout");
  constexpr int kRows = 12;
  auto row = [&](int i, int round) {
    Session s = Live("churn-" + std::to_string(i), (1 + (i * 7 + round * 5) % 23) * kSecond, 4242);
    s.AgentID = scout.ID;
    s.Model = round % 2 == 0 ? "claude-opus-4-1" : "claude-sonnet-4-5";
    return s;
  };
  auto all = [](int from, int to, int by = 1) {
    std::vector<int> v;
    for (int i = from; i < to; i += by) v.push_back(i);
    return v;
  };
  struct Step {
    std::vector<int> present;
    bool refresh;  // else an update naming every row that came, went or stayed
  };
  const std::vector<Step> steps = {
      {all(0, 6), false},         {all(0, kRows), false},    {all(6, kRows), true},
      {all(0, kRows), true},      {all(0, kRows, 2), false}, {all(1, kRows, 2), false},
      {all(0, kRows), false},     {all(3, 9), true},         {all(0, kRows, 3), false},
      {all(0, kRows), true},      {{}, false},               {all(0, kRows), false},
  };
  auto dead = std::make_shared<std::set<int64_t>>();
  std::vector<int> had = all(0, kRows);
  std::vector<Session> sessions;
  for (int i : had) sessions.push_back(row(i, 0));
  Book book = NewBook(Publish(sessions, {scout}), In(dead));
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    const int round = static_cast<int>(k) + 1;
    sessions.clear();
    for (int i : step.present) sessions.push_back(row(i, round));
    auto st = Publish(sessions, {scout});
    const std::string at = "step " + std::to_string(k);
    if (step.refresh) {
      ASSERT_TRUE(book.Refresh(st, In(dead))) << at;
    } else {
      BookUpdate up;
      std::set<int> named(had.begin(), had.end());
      named.insert(step.present.begin(), step.present.end());
      for (int i : named) up.Sessions.push_back(row(i, round).ID);
      ASSERT_TRUE(book.Update(st, In(dead), up).second) << at;
    }
    ASSERT_EQ(Differs(book, NewBook(st, In(dead))), "") << at;
    // Named by their runtime's own ids: each present row is found again.
    BookUpdate by_native;
    for (int i : step.present) by_native.Natives.push_back("churn-" + std::to_string(i));
    auto [natives, ok] = book.Update(st, In(dead), by_native);
    ASSERT_TRUE(ok) << at;
    EXPECT_EQ(natives.Decided, static_cast<int64_t>(step.present.size())) << at;
    ASSERT_EQ(Differs(book, NewBook(st, In(dead))), "") << at;
    had = step.present;
  }
  // The process goes: naming one claimant decides every other one too.
  ASSERT_FALSE(had.empty());
  auto st = Publish(sessions, {scout});
  dead->insert(4242);
  auto [gone, ok] = book.Update(st, In(dead), {.Sessions = {row(had.front(), 0).ID}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(gone.Decided, static_cast<int64_t>(had.size()));
  EXPECT_EQ(Differs(book, NewBook(st, In(dead))), "");
}

// With the clock moving, a book kept up by its deadlines reads the same as a
// new one (rows compared by their steady keys, which ignore running ages).
TEST(BookUpdateTest, DeadlinesKeepTheBookCurrentAsTimePasses) {
  for (uint64_t seed = 100; seed < 120; ++seed) {
    World w(seed);
    Book book = NewBook(w.Snapshot(), w.Given());
    for (int step = 0; step < 60; ++step) {
      BookUpdate up;
      std::string what = w.Step(book, up);
      static const Duration kJumps[] = {0 * kSecond, 30 * kSecond, 3 * kMinute, 45 * kMinute,
                                        5 * kHour, 50 * kHour};
      w.Advance(kJumps[(seed + step) % 6]);
      Deadlines due = book.Deadlines();
      for (const auto& [id, at] : due.Sessions) {
        if (at <= w.Now()) up.Sessions.push_back(id.str());
      }
      for (const auto& [id, at] : due.Agents) {
        if (at <= w.Now()) up.Agents.push_back(id.str());
      }
      auto st = w.Snapshot();
      auto [ch, ok] = book.Update(st, w.Given(), up);
      ASSERT_TRUE(ok) << "seed " << seed << " step " << step << ": " << what;
      Book fresh = NewBook(st, w.Given());
      auto [ga, gs] = book.Topics();
      auto [fa, fs] = fresh.Topics();
      ASSERT_EQ(ga.SteadyKey().value(), fa.SteadyKey().value())
          << "seed " << seed << " step " << step << ": " << what;
      ASSERT_EQ(gs.SteadyKey().value(), fs.SteadyKey().value())
          << "seed " << seed << " step " << step << ": " << what << "\n" << Differs(book, fresh);
      ASSERT_EQ(book.Deadlines(), fresh.Deadlines())
          << "seed " << seed << " step " << step << ": " << what;
    }
  }
}

// A full build brings the last book forward: after any mix of changes and
// any passing of time it must give what a new book gives, to the byte. A
// refusal is met, as the engine meets it, by building anew. Between full
// builds, passes update the same book by the names their marks give.
TEST(BookRefreshTest, MatchesANewBookByteForByteAsStateInputsAndClockMove) {
  int64_t refreshed = 0, refused = 0, updated = 0;
  for (uint64_t seed = 200; seed < 240; ++seed) {
    World w(seed);
    Book book = NewBook(w.Snapshot(), w.Given());
    for (int step = 0; step < 40; ++step) {
      BookUpdate up;  // what a pass would name; a full build names nothing
      std::string what;
      for (int k = 0, n = 1 + static_cast<int>(seed % 4); k < n; ++k) {
        what += w.Step(book, up) + "; ";
      }
      const bool pass = step % 4 == 3;  // at the same instant, by name
      static const Duration kJumps[] = {0 * kSecond, 1 * kSecond, 30 * kSecond,
                                        3 * kMinute, 45 * kMinute, 5 * kHour};
      if (!pass) w.Advance(kJumps[(seed + step) % 6]);
      auto given = [&] {
        BuildInputs in = w.Given();
        if (step % 9 == 8) in.SessionWindow = 3;  // a shared input moves
        return in;
      };
      auto st = w.Snapshot();
      if (pass && book.Update(st, given(), up).second) {
        ++updated;
      } else if (!pass && book.Refresh(st, given())) {
        ++refreshed;
      } else {
        ++refused;
        book = NewBook(st, given());
      }
      Book fresh = NewBook(st, given());
      auto [ga, gs] = book.Topics();
      auto [fa, fs] = fresh.Topics();
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                             ": " + what;
      ASSERT_EQ(Differs(book, fresh), "") << at;
      ASSERT_EQ(JSON(ga), JSON(fa)) << at;
      ASSERT_EQ(JSON(gs), JSON(fs)) << at;
    }
  }
  EXPECT_GT(refreshed, 800);
  EXPECT_GT(updated, 200);
  EXPECT_GT(refused, 0);
}

// Most full builds come less than a second apart, with little changed: the
// rows only the clock moved are kept whole, and must still give what a new
// book gives, to the byte, when the clock crosses a whole second, a
// threshold, or the last activity of a row ahead of it.
TEST(BookRefreshTest, RowsOnlyTheClockMovedAreKeptAndMatchANewBook) {
  int64_t kept = 0, remade = 0;
  for (uint64_t seed = 300; seed < 330; ++seed) {
    World w(seed);
    Book book = NewBook(w.Snapshot(), w.Given());
    for (int step = 0; step < 60; ++step) {
      BookUpdate up;
      std::string what;
      if (step % 5 == 4) what = w.Step(book, up);
      static const Duration kJumps[] = {0 * kSecond,       250 * kMillisecond, 400 * kMillisecond,
                                        999 * kMillisecond, 1 * kSecond,        1500 * kMillisecond,
                                        20 * kSecond,       4 * kMinute};
      w.Advance(kJumps[(seed * 7 + step) % 8]);
      auto st = w.Snapshot();
      const int64_t before = book.Unmoved();
      if (book.Refresh(st, w.Given())) {
        kept += book.Unmoved() - before;
        remade += static_cast<int64_t>(st->Sessions.size()) - (book.Unmoved() - before);
      } else {
        book = NewBook(st, w.Given());
      }
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                             ": " + what;
      std::string agents, sessions;
      ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, st, w.Given(), at, agents, sessions));
    }
  }
  // Both ways were walked, many times.
  EXPECT_GT(kept, 2000);
  EXPECT_GT(remade, 2000);
}

// A build assigns its session rows over the rows of an earlier topic,
// whatever they held and however many there are: the topic must read, to
// the byte, as one made into an empty list.
TEST(BookRefreshTest, RowsAssignedOverAnEarlierTopicsMatchNewOnes) {
  for (uint64_t seed = 400; seed < 420; ++seed) {
    World w(seed);
    World other(seed + 1000);
    Book book = NewBook(w.Snapshot(), w.Given());
    // Another world's rows first, to be written over.
    std::vector<wire::Session> spare = NewBook(other.Snapshot(), other.Given()).Topics().second.sessions;
    for (int step = 0; step < 40; ++step) {
      BookUpdate up;
      std::string what;
      for (int k = 0, n = 1 + static_cast<int>(seed % 3); k < n; ++k) what += w.Step(book, up) + "; ";
      static const Duration kJumps[] = {0 * kSecond, 400 * kMillisecond, 30 * kSecond, 45 * kMinute};
      w.Advance(kJumps[(seed + step) % 4]);
      auto st = w.Snapshot();
      if (!book.Refresh(st, w.Given())) book = NewBook(st, w.Given());
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                             ": " + what;
      const size_t had = spare.size();
      auto [ga, gs] = book.Topics(std::move(spare));
      auto [fa, fs] = book.Topics();
      ASSERT_EQ(JSON(gs), JSON(fs)) << at << " over " << had << " rows";
      ASSERT_TRUE(gs == fs) << at;
      ASSERT_EQ(JSON(ga), JSON(fa)) << at;
      // The next topic goes over these, at times with rows to spare or short.
      spare = std::move(gs.sessions);
      if (step % 3 == 1) spare.insert(spare.end(), fs.sessions.begin(), fs.sessions.end());
      if (step % 3 == 2 && !spare.empty()) spare.resize(spare.size() / 2);
      if (step % 4 == 0) std::reverse(spare.begin(), spare.end());
    }
  }
}

// The topic as its caller finishes it: every row priced and placed, which
// the book's own rows never are.
std::shared_ptr<const wire::Sessions> Finished(wire::Sessions t, int step) {
  for (wire::Session& s : t.sessions) {
    s.cost = wire::Cost{.amount = 1.25 + step, .currency = "USD", .basis = "computed"};
    s.cost_unavailable_reason = step % 2 == 0 ? "" : "no spend records";
    s.where = wire::RowWhere{.text = "kesh · step " + std::to_string(step), .keys = {"repo:kesh"}};
  }
  return std::make_shared<const wire::Sessions>(std::move(t));
}

// A book whose sent rows read from the finished topic instead of copies of
// their own must still give, to the byte, what a new book gives: rows that
// leave the window or are decided again take their own copy, the priced and
// placed fields never come back into a topic, a topic the book changed
// since is not lent from, and the topic a book lets go of is freed.
TEST(BookRefreshTest, RowsLentFromTheFinishedTopicReadAsTheBooksOwn) {
  int64_t lent_over = 0;
  for (uint64_t seed = 500; seed < 530; ++seed) {
    World w(seed);
    Book book = NewBook(w.Snapshot(), w.Given());
    std::shared_ptr<const wire::Sessions> stale;
    std::weak_ptr<const wire::Sessions> last;
    for (int step = 0; step < 40; ++step) {
      BookUpdate up;
      std::string what;
      for (int k = 0, n = 1 + static_cast<int>(seed % 3); k < n; ++k) what += w.Step(book, up) + "; ";
      const bool pass = step % 3 == 2;  // at the same instant, by name
      static const Duration kJumps[] = {0 * kSecond, 400 * kMillisecond, 30 * kSecond, 45 * kMinute};
      if (!pass) w.Advance(kJumps[(seed + step) % 4]);
      auto st = w.Snapshot();
      if (pass ? !book.Update(st, w.Given(), up).second : !book.Refresh(st, w.Given())) {
        book = NewBook(st, w.Given());
      }
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                             ": " + what;
      // A topic made before the book moved is refused.
      if (stale != nullptr && step % 4 == 1) book.Lend(stale);
      stale.reset();
      std::string agents, sessions;
      ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, st, w.Given(), at, agents, sessions));
      std::shared_ptr<const wire::Sessions> t = Finished(book.Topics().second, step);
      book.Lend(t);
      if (!t->sessions.empty()) {
        // Only the book holds it now, and it let the one before go.
        EXPECT_TRUE(last.expired()) << at;
        last = t;
        ++lent_over;
      }
      if (step % 5 == 0) stale = t;
      t.reset();
      ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, st, w.Given(), at + " (lent)", agents, sessions));
    }
  }
  EXPECT_GT(lent_over, 1000);
}

// A new book makes its open rows a few hundred to a block, freed with the
// last row lent or made again: past a few blocks, with some rows sent and
// the rest not, rows lent, decided again and dropped must read as a new
// book's, and a book let go with rows still in its blocks frees them.
TEST(BookRefreshTest, RowsMadeInBlocksLiveAndGoLikeRowsMadeAlone) {
  std::vector<Session> sessions;
  for (int i = 0; i < 700; ++i) {
    sessions.push_back(i % 5 == 4 ? Ended("e" + std::to_string(i), kHour)
                                   : Live("n" + std::to_string(i), (1 + i % 90) * kSecond));
  }
  for (int64_t window : {int64_t{0}, int64_t{300}}) {
    BuildInputs in = In();
    in.SessionWindow = window;
    auto st = Publish(sessions);
    {
      Book dropped = NewBook(st, in);  // let go with every row in its blocks
    }
    Book book = NewBook(st, in);
    std::string agents, topic;
    ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, st, in, "new", agents, topic));
    book.Lend(Finished(book.Topics().second, 1));
    ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, st, in, "lent", agents, topic));
    // Some rows change, one goes: decided again, out of the lent topic.
    std::vector<Session> next(sessions.begin() + 1, sessions.end());
    BookUpdate up;
    for (int i = 0; i < 60; ++i) {
      next[i * 11].LastEventAt += kSecond;
      up.Sessions.push_back(next[i * 11].ID);
    }
    up.Sessions.push_back(sessions[0].ID);
    auto moved = Publish(next);
    ASSERT_TRUE(book.Update(moved, in, up).second) << "window " << window;
    ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, moved, in, "updated", agents, topic));
    book.Lend(Finished(book.Topics().second, 2));
    ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, moved, in, "lent again", agents, topic));
  }
}

// What a kept row must still restate on its own clock, not its silence's:
// a running call's age, started off the whole second of the last activity,
// and an open blind period, which covers a last activity ahead of the clock
// only once the clock reaches it.
TEST(BookRefreshTest, KeptRowsFollowTheirOwnSecondsAndTheBlindClock) {
  Session call = Live("call", 20 * kSecond, 0);
  call.InFlight["bash"] =
      ToolCall{.ID = "bash", .Tool = "Bash", .StartedAt = call.LastEventAt + 600 * kMillisecond};
  Session ahead = Live("ahead", -700 * kMillisecond, 0);
  auto st = Publish({call, ahead});
  auto now = std::make_shared<Time>(kNow);
  BuildInputs in = In();
  in.Blind = [now](Time at, std::string_view) {
    std::vector<wire::BlindRef> out;
    if (!(at > *now)) out.push_back({"b1", kNow - kHour, Time{}, "unreadable"});
    return out;
  };
  in.BlindKey = 1;
  Book book = NewBook(st, in);
  for (int step = 1; step <= 12; ++step) {
    in.Inputs.Now += 150 * kMillisecond;
    *now = in.Inputs.Now;
    ASSERT_TRUE(book.Refresh(st, BuildInputs(in))) << step;
    ASSERT_EQ(Differs(book, NewBook(st, in)), "") << "step " << step;
  }
  EXPECT_GT(book.Unmoved(), 0);
}

// Most full builds find nothing moved: the same State, inputs equal to the
// last, the clock a few milliseconds on. A refresh then keeps the book's
// generation and touches no row, and it must still give what a new book
// gives, to the byte, whenever the clock crosses a whole second of a row's
// silence or a running call, a deadline or a last activity ahead of it, a
// known process dies, or a state or input moves; a kept generation must
// give the very topics it gave before.
TEST(BookRefreshTest, NothingMovedKeepsTheGenerationAndMatchesANewBook) {
  int64_t steady = 0, moved = 0, killed_steady = 0;
  for (uint64_t seed = 500; seed < 540; ++seed) {
    World w(seed);
    std::shared_ptr<const State> st = w.Snapshot();
    Book book = NewBook(st, w.Given());
    std::string last_agents = JSON(book.Topics().first);
    std::string last_sessions = JSON(book.Topics().second);
    for (int step = 0; step < 80; ++step) {
      std::string what;
      BookUpdate up;
      const uint64_t r = (seed * 31 + static_cast<uint64_t>(step) * 17) % 23;
      if (r == 0 || r == 5) {
        // Steps that only move inputs leave the State as it is.
        what = w.Step(book, up);
        static const char* kInputsOnly[] = {"pending", "recovered", "kill", "inputs", "none"};
        if (std::none_of(std::begin(kInputsOnly), std::end(kInputsOnly),
                         [&](const char* p) { return what.starts_with(p); })) {
          st = w.Snapshot();
        }
      } else if (r == 1 || r == 2) {
        what = w.TouchOffTheSecond();
        st = w.Snapshot();
      } else if (r == 3) {
        what = w.KillOne();
      } else if (r == 4) {
        w.KeepRow();
        what = "keep";
      } else if (r == 6 || r == 7) {
        what = w.OneInput();
      } else if (r == 8) {
        what = w.TurnsSoon();
        st = w.Snapshot();
      } else if (r == 9) {
        what = w.ShiftSetting();
      }
      static const Duration kJumps[] = {0 * kSecond,        1 * kMillisecond,   13 * kMillisecond,
                                        90 * kMillisecond,  250 * kMillisecond, 400 * kMillisecond,
                                        999 * kMillisecond, 1 * kSecond,        1500 * kMillisecond,
                                        7 * kMillisecond,   20 * kSecond,       3 * kMillisecond};
      w.Advance(kJumps[(seed * 7 + static_cast<uint64_t>(step) * 5) % 12]);
      const uint64_t gen = book.Generation();
      const int64_t was_steady = book.Steady();
      if (!book.Refresh(st, w.Given())) book = NewBook(st, w.Given());
      const bool kept = book.Generation() == gen;
      ASSERT_EQ(kept, book.Steady() == was_steady + 1);
      (kept ? steady : moved) += 1;
      if (kept && what.starts_with("kill")) ++killed_steady;
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                             ": " + what;
      std::string agents, sessions;
      ASSERT_NO_FATAL_FAILURE(SameAsNewBook(book, st, w.Given(), at, agents, sessions));
      if (kept) {
        ASSERT_EQ(agents, last_agents) << at;
        ASSERT_EQ(sessions, last_sessions) << at;
      }
      last_agents = std::move(agents);
      last_sessions = std::move(sessions);
    }
  }
  // Both ways were walked, many times, and a death the rows do not show
  // leaves the book kept.
  EXPECT_GT(steady, 600);
  EXPECT_GT(moved, 600);
  EXPECT_GT(killed_steady, 0);
}

// What turns by the clock alone, off every whole second of a row's silence,
// ends a kept book: a refresh short of it keeps the generation, one past it
// gives what a new book gives.
TEST(BookRefreshTest, AnInstantOffTheWholeSecondEndsAKeptBook) {
  const Time turn = kNow + 500 * kMillisecond;
  Agent sleeper = MakeAgent("sleeper");
  sleeper.WrapperSchedule = "hourly";
  sleeper.WrapperNextWakeAt = turn;
  Session held = Ended("held", 97 * kHour);
  held.EndedAt = turn - kLostQuestionHold;
  held.InFlight["ask"] = ToolCall{.ID = "ask", .Tool = "AskUserQuestion",
                                  .StartedAt = held.LastEventAt, .Question = "which?"};
  struct Case {
    const char* name;
    std::shared_ptr<const State> st;
  };
  const Case cases[] = {
      {"an agent's wake time", Publish({}, {sleeper})},
      {"an ended row's hold on its question", Publish({held})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInputs in = In();
    Book book = NewBook(c.st, in);
    const std::string before = JSON(book.Topics().first) + JSON(book.Topics().second);
    const uint64_t gen = book.Generation();
    in.Inputs.Now = kNow + 100 * kMillisecond;
    ASSERT_TRUE(book.Refresh(c.st, BuildInputs(in)));
    EXPECT_EQ(book.Generation(), gen);
    in.Inputs.Now = kNow + 600 * kMillisecond;
    ASSERT_TRUE(book.Refresh(c.st, BuildInputs(in)));
    EXPECT_NE(book.Generation(), gen);
    Book fresh = NewBook(c.st, in);
    EXPECT_EQ(Differs(book, fresh), "");
    // The case does turn there: the topics or the deadlines read otherwise.
    EXPECT_TRUE(JSON(fresh.Topics().first) + JSON(fresh.Topics().second) != before ||
                !(fresh.Deadlines() == NewBook(c.st, In()).Deadlines()));
  }
}

// A book an update left unusable is never brought forward.
TEST(BookRefreshTest, RefusesABookAFailedUpdateLeft) {
  Fixture f;
  Book book = NewBook(Publish(f.sessions(), {f.scout}), In());
  // b leaves the state unnamed: the update fails and the book is spent.
  auto st = Publish({f.a}, {f.scout});
  auto [ch, ok] = book.Update(st, In(), {});
  ASSERT_FALSE(ok);
  EXPECT_FALSE(book.Refresh(st, In()));
}

}  // namespace
}  // namespace kesh::registry
