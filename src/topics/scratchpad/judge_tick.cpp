/*
 * Runs one tick of model checks: it orders the asks held in shared state, reserves a few rows in
 * the registry, runs a check for each reserved row and writes the outcome back. The parity of
 * recent rows picks the order, and the allowances settled earlier in the tick decide which budget
 * pays for an ask. A row is reserved before its model call, so checkOne must finish or release it.
 * The threads borrow the tick's locals and are joined before it returns. The ask list and the
 * absence text have separate mutexes, and the tick holds neither while a model runs.
 */
#include "topics/scratchpad/judge_tick.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "platform/words.h"
#include "registry/store.h"
#include "relatedwork/prompt.h"
#include "relatedwork/scratchpad_judge.h"
#include "supervise/errors.h"
#include "topics/runtimes/limits.h"
#include "work/core/repository.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad {
namespace {

constexpr size_t kReasonRunes = 200;

// One check: the verdict or failure stored in the reserved row, or the row
// released when the runner never started.
void checkOne(registry::Registry& reg, const Context& ctx, const kesh::runtimes::Choice& c,
              const relatedwork::Config& cfg, const scratchJudgeAsk& ask, Time at) {
  Result<relatedwork::ScratchpadVerdict> got =
      relatedwork::JudgeScratchpad(ctx, c, ask.Input, ask.Candidate, ask.Near, cfg);
  if (!got && (Is(got.error(), supervise::kErrNotStarted) || Is(got.error(), supervise::kErrShutdown))) {
    // Releasing frees the hash, so a later tick can reserve the same ask again; finishing it as
    // failed would hold it back for the rest of the local day.
    if (Status s = ScratchpadTables(reg).ReleaseScratchpadJudgement(ask.SHA, at); !s) scratchpadSay(s.error());
    return;
  }
  ScratchpadJudgement row{.InputSHA = ask.SHA,
                                    .At = at,
                                    .Instructions = relatedwork::scratchpadInstructionsVersion()};
  if (got) {
    row.Model = got->Model;
    row.Kind = got->Kind;
    row.Task = got->Task;
    row.KeptBy = got->KeptBy;
    row.Confidence = got->Confidence;
    row.NotWorth = !got->Worth;
    row.Acts = got->Acts;
    row.Sentence = got->Sentence;
    // Reason has two uses: on success it carries the verdict's Repaired text, on failure the
    // error. Readers must look at Failed to tell them apart.
    row.Reason = got->Repaired;
  } else {
    row.Failed = true;
    row.Reason = scratchJudgeReason(got.error());
  }
  if (Status s = ScratchpadTables(reg).FinishScratchpadJudgement(row); !s) scratchpadSay(s.error());
}

}  // namespace

scratchJudgeChoiceFn defaultScratchJudgeChoice() {
  return [](engine::Engine& e, Time now) { return topics::runtimes::ResolveRuntime(e, "claude", now); };
}

int scratchAskGroup(const scratchJudgeAsk& a) {
  // The first match wins, so an ask with both Recheck and Rejudge goes first (0), while a typed
  // ask with Rejudge goes last (4).
  if (a.Recheck) return scratchAskRecheck;
  if (a.Rejudge) return scratchAskAgain;
  // Typed text counts only if something is left after trimming: From "picked" with Typed " \t"
  // stays in the picked group.
  if (a.Candidate.From == "typed" || !TrimSpace(a.Candidate.Typed).empty()) return scratchAskTyped;
  if (a.Candidate.From == "pr_item") return scratchAskPR;
  return scratchAskPicked;
}

std::string scratchJudgeNoClaude() {
  return "no Claude Code was found on " + std::string(platform::kWords.this_machine) +
         ", and this check runs only in Claude Code.";
}

std::string judgeAbsent(engine::Engine& e) {
  scratchJudgeState& j = scratchpadStateOf(e).judge;
  std::lock_guard lock(j.mu);
  return j.absent;
}

bool scratchJudgeTurn(engine::Engine& e, Time now) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return false;
  Result<std::vector<ScratchpadJudgement>> rows =
      ScratchpadTables(*reg).ScratchpadJudgementsSince(now - ScratchJudgeWindow);
  if (!rows) {
    scratchpadSay(rows.error());
    return false;
  }
  // A tick that adds one row flips the order for the next tick, while one that adds two leaves it
  // as it was, as long as no row ages out of the window.
  return rows->size() % 2 == 1;
}

std::vector<scratchJudgeAsk> scratchAlternate(std::vector<scratchJudgeAsk> run, bool oldestFirst) {
  std::vector<scratchJudgeAsk> out;
  out.reserve(run.size());
  // Without this return, run.size() - 1 would wrap around to the largest size_t.
  if (run.empty()) return out;
  size_t i = 0;
  size_t j = run.size() - 1;
  // With four asks sorted newest first, said at 12, 11, 10 and 9, this gives 12, 9, 11, 10, or 9,
  // 12, 10, 11 when oldestFirst.
  for (; i < j; ++i, --j) {
    if (oldestFirst) {
      out.push_back(std::move(run[j]));
      out.push_back(std::move(run[i]));
    } else {
      out.push_back(std::move(run[i]));
      out.push_back(std::move(run[j]));
    }
  }
  if (i == j) out.push_back(std::move(run[i]));
  return out;
}

std::vector<scratchJudgeAsk> judgeAsksTurn(ScratchpadState& st, bool oldestFirst) {
  std::vector<scratchJudgeAsk> all;
  {
    std::lock_guard lock(st.mu);
    for (const auto& [repo, asks] : st.scratchpadLast.asks) all.insert(all.end(), asks.begin(), asks.end());
  }
  // Newest first within a group; RepoID and then Fingerprint break ties, so asks with equal times
  // keep the same order from tick to tick.
  std::ranges::stable_sort(all, [](const scratchJudgeAsk& a, const scratchJudgeAsk& b) {
    const int ga = scratchAskGroup(a);
    const int gb = scratchAskGroup(b);
    if (ga != gb) return ga < gb;
    if (a.At != b.At) return a.At > b.At;
    if (a.RepoID != b.RepoID) return a.RepoID < b.RepoID;
    return a.Fingerprint < b.Fingerprint;
  });
  std::vector<scratchJudgeAsk> out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size();) {
    const int g = scratchAskGroup(all[i]);
    size_t j = i;
    while (j < all.size() && scratchAskGroup(all[j]) == g) ++j;
    // The asks are moved out, so this stretch of all is not to be read again; setting i to j below
    // steps over it.
    std::vector<scratchJudgeAsk> run(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(i)),
                                     std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(j)));
    for (scratchJudgeAsk& a : scratchAlternate(std::move(run), oldestFirst)) out.push_back(std::move(a));
    i = j;
  }
  return out;
}

std::set<std::string> settledRepos(ScratchpadState& st) {
  std::set<std::string> out;
  std::lock_guard lock(st.mu);
  for (const auto& [repo, settled] : st.scratchpadLast.settled) {
    // RepositoryKey brings different spellings to one key, which is the form the allowance map is
    // looked up by.
    if (settled) out.insert(kesh::work::RepositoryKey(repo));
  }
  return out;
}

std::optional<std::map<std::string, scratchAllowance>> settleScratchAllowances(engine::Engine& e, Time now) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return std::nullopt;
  Result<std::vector<ScratchpadJudgement>> rows = ScratchpadTables(*reg).ScratchpadJudgementsSince(now - scratchJudgeRead);
  if (!rows) {
    scratchpadSay(rows.error());
    return std::nullopt;
  }
  Result<std::map<std::string, scratchAllowance>> allow = readScratchAllowances(e, *rows);
  if (!allow) {
    scratchpadSay(allow.error());
    return std::nullopt;
  }
  const std::set<std::string> settled = settledRepos(scratchpadStateOf(e));
  for (auto& [key, a] : *allow) {
    // Skips repositories never granted a first look and those already closed, so the stored
    // closing time is not overwritten on later ticks.
    if (IsZero(a.Granted) || !IsZero(a.Closed)) continue;
    if (a.open(now) && !settled.contains(key)) continue;
    closeScratchAllowance(e, a, now);
    // JudgeScratchpad decides from this map in the same tick, so the closing has to show here as
    // well as in storage.
    a.Closed = now;
  }
  return std::move(*allow);
}

std::string scratchJudgeReason(const Error& err) {
  if (As<relatedwork::LateError>(err) != nullptr) return "timeout";
  // Invalid UTF-8 is repaired before the cut, so the code points are counted on well-formed text.
  const std::string text = ToValidUTF8(TrimSpace(err.text()));
  return std::string(relatedwork::firstRunes(text, kReasonRunes));
}

std::string scratchDay(Time t, const TimeZone& loc) { return FormatDate(t, loc.OffsetAt(t)); }

bool JudgeScratchpad(engine::Engine& e, const Context& ctx, Time now) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return false;
  ScratchpadState& st = scratchpadStateOf(e);
  // Read before anything is reserved, because this tick's own rows would change the parity.
  const bool oldestFirst = scratchJudgeTurn(e, now);
  const std::vector<scratchJudgeAsk> asks = judgeAsksTurn(st, oldestFirst);
  // Must stay above the empty check: first looks also have to close on ticks that have no asks.
  const std::optional<std::map<std::string, scratchAllowance>> allow = settleScratchAllowances(e, now);
  if (asks.empty()) return false;

  const kesh::runtimes::Choice c = st.scratchpadJudgeChoice(e, now);
  const bool found = kesh::runtimes::Found(c);
  {
    std::lock_guard lock(st.judge.mu);
    // Finding the runtime again clears the text. A tick without asks returns earlier and leaves
    // the old text standing.
    st.judge.absent = found ? std::string() : scratchJudgeNoClaude();
  }
  // Leaves before the reservation loop, so a machine without the runtime uses up no budget.
  if (!found) return false;

  const std::string day = scratchDay(now, TimeZone::Local());
  relatedwork::Config cfg = relatedwork::ConfigFromEnv();
  cfg.Run = st.scratchpadJudgeRun;
  cfg.Children = topics::runtimes::ModelChildren(e);

  std::vector<scratchJudgeAsk> taken;
  int daily = 0;
  bool dailySpent = false;
  std::set<std::string> firstSpent;
  for (const scratchJudgeAsk& ask : asks) {
    if (static_cast<int>(taken.size()) >= scratchJudgeFirstConcurrent) break;
    const std::string rk = kesh::work::RepositoryKey(ask.RepoID);
    const scratchAllowance* a = nullptr;
    // When the allowances could not be read, a stays null and the ask has no grant to draw on.
    if (allow) {
      if (auto it = allow->find(rk); it != allow->end()) a = &it->second;
    }
    const bool first = scratchAllowanceOpen(a, now) && !firstSpent.contains(rk);
    // Skips rather than stops, since a later ask may still be paid for by its repository's first
    // look.
    if (!first && (dailySpent || daily >= scratchJudgeDailyPerTick)) continue;
    const ScratchpadJudgement row{
        .InputSHA = ask.SHA, .RepoKey = ask.RepoID, .Fingerprint = ask.Fingerprint, .Day = day, .At = now};
    const RepoBound bound =
        first ? RepoBound{.Since = a->Granted, .Cap = scratchJudgeFirstCap} : RepoBound{};
    Result<JudgeTake> took = ScratchpadTables(*reg).BeginScratchpadJudgementWithin(row, scratchJudgeCap, bound);
    if (!took) {
      scratchpadSay(took.error());
      // Stops reserving but does not return: rows already taken still need their checks, or they
      // would stay unfinished.
      break;
    }
    switch (*took) {
      // The hash already has a row that rules it out for now, so the walk moves on without using
      // either budget.
      case JudgeTake::JudgeKnown:
        break;
      case JudgeTake::JudgeCapped:
        if (first) {
          // The capped ask is not tried again in this tick, but the repository's later asks fall
          // through to the daily budget.
          firstSpent.insert(rk);
        } else {
          dailySpent = true;
        }
        break;
      case JudgeTake::JudgeTaken:
        taken.push_back(ask);
        if (!first) ++daily;
        break;
    }
  }
  if (taken.empty()) return false;

  // Every check at once; each thread writes only its own row.
  std::vector<std::thread> threads;
  threads.reserve(taken.size());
  for (const scratchJudgeAsk& ask : taken) {
    // ask points into taken, so taken must not grow or shrink until the joins below are done.
    auto task = [reg, &ctx, &c, &cfg, &ask, now] { checkOne(*reg, ctx, c, cfg, ask, now); };
    Result<std::thread> t = StartThread("scratchpad model check", task);
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      scratchpadSay(t.error());
      // The row is already reserved, so if no thread can be started the check runs here, and the
      // tick waits for it.
      task();
    }
  }
  for (std::thread& t : threads) t.join();
  // True means that checks were attempted, even if each of them failed or was released.
  return true;
}

passes::Pass scratchJudgePass(engine::Engine& e) {
  passes::Pass p;
  p.name = std::string(scratchJudgePassName);
  p.period = kScratchJudgeEvery;
  p.flight = passes::Flight::kSingle;
  p.body = [&e](const passes::Run& r) { return passes::Outcome{.changed = JudgeScratchpad(e, r.ctx, r.now)}; };
  return p;
}

}  // namespace kesh::topics::scratchpad
