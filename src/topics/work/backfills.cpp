/*
 * Fills two gaps in tasks, a missing repository and a missing card summary, each through a timer
 * pass, with an on-demand run for repositories. The repository pass first claims its time slot,
 * then compares the waiting tasks and the agent declarations with what the last run remembered,
 * and only on a difference builds the index, decides and writes. The summary pass claims its slot,
 * reads a small batch, records the attempt, asks the model on parallel threads, joins them and
 * stores the results on its own thread. Both share one BackfillState per engine, and its times,
 * set and fingerprint are touched only inside WithLock.
 */
#include "topics/work/backfills.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/hash.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "registry/runtimes_seen.h"
#include "registry/store.h"
#include "runtimes/children.h"
#include "work/core/repository.h"

namespace kesh::topics::work {

namespace {

// Kept under the engine's main lock; the seams are set before any pass.
struct BackfillState {
  std::optional<Time> repository_ran;
  std::optional<std::set<std::string>> unresolved;  // none until a run is remembered
  // Describes the declarations that the unresolved set was decided against, so the two are always
  // replaced together.
  std::string fingerprint;
  std::optional<Time> summary_ran;
  BackfillSeams seams;
  // Guards only the creation of children, apart from the engine's main lock.
  std::mutex children_mu;
  std::unique_ptr<runtimes::Children> children;
};

BackfillState& StateOfBackfills(engine::Engine& e) { return e.Needs().StateOf<BackfillState>(); }

void LogLine(engine::Engine& e, const std::string& line) {
  const BackfillSeams& s = StateOfBackfills(e).seams;
  if (s.log) {
    s.log(line);
    return;
  }
  kesh::Log(line);
}

// Null without a registry. The shared pointer keeps one state alive for a whole run, even if the
// registry moves on meanwhile.
std::shared_ptr<const registry::State> RegistryNow(engine::Engine& e) {
  registry::Registry* reg = e.Reg();
  return reg ? reg->Model().Snapshot() : nullptr;
}

// Made at the first call and kept in the state, which owns it, so the returned pointer stays good
// after the mutex is released. Dir is set only at creation: a later change of StateDir does not
// reach an existing object.
runtimes::Children* BackfillChildren(engine::Engine& e) {
  BackfillState& s = StateOfBackfills(e);
  std::lock_guard lock(s.children_mu);
  if (!s.children) {
    s.children = std::make_unique<runtimes::Children>();
    const std::string state = e.Config().StateDir;
    if (!state.empty()) s.children->Dir = state + "/children";
  }
  return s.children.get();
}

// Folds one decision into its agent's row. A task without a repository never makes the row Mixed,
// but its differing rule does turn Rule into "mixed". Decisions of none, A, B leave Repository at
// A with Mixed set, and placeRepositories blanks the repository at the end.
void UpdateAgentRow(std::map<std::string, RepositoryBackfillAgent>& rows, const std::string& agent,
                    const RepositoryDecision& d) {
  auto [it, fresh] = rows.try_emplace(agent);
  RepositoryBackfillAgent& row = it->second;
  if (fresh) {
    row.Agent = agent;
    row.Repository = d.repository;
    row.Rule = d.rule;
  }
  ++row.Tasks;
  // The first task has just supplied the row's repository and rule, so there is nothing to compare
  // yet.
  if (fresh) return;
  if (!d.repository.empty()) {
    if (row.Repository.empty()) {
      row.Repository = d.repository;
    } else if (!kesh::work::SameRepository(d.repository, row.Repository)) {
      row.Mixed = true;
    }
  }
  if (d.rule != row.Rule) row.Rule = std::string(kRuleMixed);
}

}  // namespace

BackfillSeams& BackfillSeamsOf(engine::Engine& e) { return StateOfBackfills(e).seams; }

// A single candidate wins without asking about the session. Several need the filing session to
// pick one: with candidates A and B, a session in B gives B, and a session in C gives unresolved.
// With no candidate the session's repository is not used at all, since nothing ties the assignment
// to it.
RepositoryDecision decideRepository(const kesh::work::RepositorySeed& task, const workbridge::RepositoryIndex& index,
                                    const SessionRepositoryFn& session_repository) {
  auto it = index.Declaring.find(ToLower(task.Assignment));
  // A named empty vector lets the choice below bind a reference to either list without copying it.
  const std::vector<std::string> none;
  const std::vector<std::string>& candidates = it != index.Declaring.end() ? it->second : none;
  if (candidates.size() == 1) return {candidates.front(), std::string(kRuleDeclaredInOne)};
  if (candidates.size() > 1 && session_repository) {
    const std::string filed_in = session_repository(task.CreatedBySession);
    if (!filed_in.empty()) {
      for (const std::string& c : candidates) {
        // The session's own spelling of the repository is returned, not the candidate's, as
        // SameRepository may accept two that differ as text.
        if (kesh::work::SameRepository(c, filed_in)) return {filed_in, std::string(kRuleFilingSession)};
      }
    }
  }
  return {"", std::string(kRuleUnresolved)};
}

// Decides every task, and writes the placed ones unless it is a dry run. ByRule counts decisions
// and so adds up to Considered, while Written counts only writes the filler confirmed.
RepositoryBackfill placeRepositories(engine::Engine& e, const Context& ctx, kesh::work::RepositoryFiller& filler,
                                     const std::vector<kesh::work::RepositorySeed>& tasks, bool dry_run, Time now) {
  RepositoryBackfill out;
  out.Considered = static_cast<int>(tasks.size());
  // Leaves before the index is built, so on_index is not called for an empty list.
  if (tasks.empty()) return out;
  if (const auto& on_index = StateOfBackfills(e).seams.on_index) on_index();
  std::shared_ptr<const registry::State> st = RegistryNow(e);
  const workbridge::RepositoryIndex index = workbridge::DeclaringRepositories(st.get());
  std::map<std::string, std::string> filed_in;  // once per session per run
  SessionRepositoryFn session_repository = [&](const std::string& id) -> std::string {
    if (TrimSpace(id).empty() || !st) return {};
    // The empty entry goes in before the lookup, so a session without a record or working folder
    // is also remembered and not looked up again.
    auto [it, fresh] = filed_in.try_emplace(id);
    if (fresh) {
      if (const registry::Session* s = st->FindSession(id); s && !s->Cwd.empty())
        it->second = workbridge::RepositoryIDOf(s->Cwd);
    }
    return it->second;
  };
  std::map<std::string, RepositoryBackfillAgent> rows;
  for (const kesh::work::RepositorySeed& t : tasks) {
    RepositoryDecision d = decideRepository(t, index, session_repository);
    ++out.ByRule[d.rule];
    if (d.rule == kRuleUnresolved) out.Unresolved.push_back(t.ID);
    UpdateAgentRow(rows, ToLower(t.Assignment), d);
    // Placed after the counting, so a dry run reports the same decisions as a real one.
    if (dry_run || d.repository.empty()) continue;
    Result<bool> wrote = filler.FillRepository(ctx, t.ID, d.repository, d.rule, now);
    // One failed write does not end the run. The task is not in Unresolved either, so while it
    // still waits, the remembered set cannot match and the next due pass tries it again.
    if (!wrote) {
      LogLine(e, fmt::format("kesh: {} could not be placed in {} ({}); it keeps saying nobody recorded a repository",
                             t.ID, d.repository, wrote.error().text()));
      continue;
    }
    if (*wrote) ++out.Written;
  }
  for (auto& [name, row] : rows) {
    // Cleared only here because UpdateAgentRow takes an empty repository as not yet known: cleared
    // at the first conflict, the tasks A, B, A would end with A filled in again.
    if (row.Mixed) row.Repository.clear();
    out.ByAgent.push_back(std::move(row));
  }
  return out;
}

// Skips both the time slot and the settled check, and remembers nothing, so it neither delays nor
// silences the timer pass. Without a filler the result is empty, not an error.
Result<RepositoryBackfill> BackfillRepositories(engine::Engine& e, const Context& ctx, Time now, bool dry_run) {
  kesh::work::RepositoryFiller* filler = e.Needs().RepositoryFiller();
  if (filler == nullptr) return RepositoryBackfill{};
  Result<std::vector<kesh::work::RepositorySeed>> tasks = filler->AwaitingRepository(ctx);
  if (!tasks) return Fail(tasks.error());
  return placeRepositories(e, ctx, *filler, *tasks, dry_run, now);
}

// Test and stamp share one lock, so two callers cannot both get the slot. After a run at second 0,
// a call at 59 is refused and leaves the stamp alone, and one at 60 is due. The stamp comes before
// the work, so a failed read also waits out the interval.
bool repositoryPassDue(engine::Engine& e, Time now) {
  BackfillState& s = StateOfBackfills(e);
  return e.WithLock([&] {
    if (s.repository_ran && now - *s.repository_ran < kRepositoryPassEvery) return false;
    s.repository_ran = now;
    return true;
  });
}

// True when a new run would meet the same tasks and the same declarations as the last one. The
// size test catches a task that left, the lookup one that came: with T-1 and T-2 remembered, T-1
// alone fails on size and T-1 with T-3 fails on T-3.
bool repositorySetSettled(engine::Engine& e, const std::vector<kesh::work::RepositorySeed>& tasks,
                          const std::string& fingerprint) {
  BackfillState& s = StateOfBackfills(e);
  return e.WithLock([&] {
    if (!s.unresolved || s.fingerprint != fingerprint || s.unresolved->size() != tasks.size()) return false;
    return std::all_of(tasks.begin(), tasks.end(),
                       [&](const kesh::work::RepositorySeed& t) { return s.unresolved->contains(t.ID); });
  });
}

void rememberUnresolved(engine::Engine& e, const std::vector<std::string>& unresolved,
                        const std::string& fingerprint) {
  BackfillState& s = StateOfBackfills(e);
  // Built before the lock is taken, so the lock covers only a move and a string copy.
  std::set<std::string> ids(unresolved.begin(), unresolved.end());
  e.WithLock([&] {
    s.unresolved = std::move(ids);
    s.fingerprint = fingerprint;
  });
}

// Changes when a declared agent is added, removed, renamed or declared elsewhere. Undeclared
// agents are left out, so their coming and going does not wake the pass.
std::string declarationFingerprint(engine::Engine& e) {
  std::shared_ptr<const registry::State> st = RegistryNow(e);
  if (!st) return {};
  std::vector<std::string> lines;
  for (const auto& [id, a] : st->Agents) {
    if (!a || a->DeclaredIn.empty()) continue;
    std::string line = a->ID;
    // The zero byte keeps the fields apart: without it, "ab" with "c" and "a" with "bc" would give
    // the same line.
    line += '\0';
    line += a->Name;
    line += '\0';
    line += a->DeclaredIn;
    lines.push_back(std::move(line));
  }
  // Sorted so that the result does not depend on the order in which the agents are walked.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return Sha256Hex(joined).substr(0, 16);
}

bool BackfillRepositoriesPass(engine::Engine& e, const Context& ctx, Time now) {
  kesh::work::RepositoryFiller* filler = e.Needs().RepositoryFiller();
  // The filler is tested first, so an engine without one does not use up the slot.
  if (filler == nullptr || !repositoryPassDue(e, now)) return false;
  Result<std::vector<kesh::work::RepositorySeed>> tasks = filler->AwaitingRepository(ctx);
  if (!tasks) {
    LogLine(e, fmt::format("kesh: the repository backfill could not read the tasks without one ({}); nothing "
                           "is written, and it is tried again on the next pass",
                           tasks.error().text()));
    return false;
  }
  if (tasks->empty()) return false;
  // Taken before the placing run reads the registry. If a declaration changes in between, the
  // older fingerprint is remembered and the next due pass runs again instead of counting the set
  // as settled.
  const std::string fingerprint = declarationFingerprint(e);
  if (repositorySetSettled(e, *tasks, fingerprint)) return false;
  RepositoryBackfill r = placeRepositories(e, ctx, *filler, *tasks, false, now);
  // Remembered even when nothing was written, which is the very case the settled check later
  // skips.
  rememberUnresolved(e, r.Unresolved, fingerprint);
  if (r.Written == 0) return false;
  LogLine(e, fmt::format("kesh: work: {} tasks had no repository; {} placed, {} left alone (`kesh work backfill "
                         "--dry-run` explains)",
                         r.Considered, r.Written, r.Unresolved.size()));
  return true;
}

bool summaryPassDue(engine::Engine& e, Time now, Duration interval) {
  BackfillState& s = StateOfBackfills(e);
  // A zero or negative interval falls back to five minutes, as does the period in BackfillPasses.
  const Duration every = interval > Duration::zero() ? interval : 5 * kMinute;
  return e.WithLock([&] {
    if (s.summary_ran && now - *s.summary_ran < every) return false;
    s.summary_ran = now;
    return true;
  });
}

// The registry is read only when a name has to be resolved without the seam, and a snapshot once
// taken serves both names. Without a registry, Resolve gets a null pointer for the seen sessions.
runtimes::Choice overviewChoice(engine::Engine& e, Time now) {
  const auto& resolve = StateOfBackfills(e).seams.resolve;
  std::shared_ptr<const registry::State> st;
  std::optional<runtimes::SeenSessions> seen;
  auto one = [&](std::string_view name) {
    if (resolve) return resolve(name, now);
    if (!st) {
      st = RegistryNow(e);
      if (st) seen = registry::SeenRuntimes(*st);
    }
    runtimes::Options o;
    // Both names are judged at the pass's instant, not at the moment of each call.
    o.Now = [now] { return now; };
    return runtimes::Resolve(name, seen ? &*seen : nullptr, o);
  };
  runtimes::Choice claude = one("claude");
  if (runtimes::Found(claude)) return claude;
  return one("codex");
}

// The view points at static text, so it stays valid for the life of the program.
std::string_view SummaryGuidance() {
  static constexpr std::string_view kText =
      "You are reading one task from a work tracker. Write the one or two sentences its owner should see on "
      "the task's card.\n"
      "\n"
      "The rules are the ones every summary on the board follows:\n"
      "- One or two sentences, written for the owner, shown on the card before anything else.\n"
      "- Plain English for a reader whose first language is not English and who does not know the codebase.\n"
      "- Begin with what will be different when the task is done and why it matters. Never begin with the "
      "words 'this task'.\n"
      "- Short, common words.\n"
      "- No file paths, ids, code or section numbers.\n"
      "- Do not repeat the title.\n"
      "\n"
      "A good summary: \"Agents will pick up new work on their own as soon as it is ready, so nobody has to "
      "tell them to look.\"\n"
      "A bad summary: \"Implements 4.2 and 4.3 in src/work/store.cpp, adds 3 tables and 12 tests.\"\n"
      "\n"
      "Say only what the task's own words say. Invent no reason, benefit or consequence. When the text does "
      "not say what will change, say plainly what the task asks for and stop.\n"
      "\n"
      "Answer with the sentence and nothing else.";
  return kText;
}

bool BackfillSummaries(engine::Engine& e, const Context& ctx, Time now) {
  kesh::work::SummaryFiller* filler = e.Needs().SummaryFiller();
  const config::Config cfg = e.Config();
  // The slot is claimed last: while goals are off no time is stamped, so the first pass after they
  // are turned on is not held back by it.
  if (filler == nullptr || !cfg.Goals || !summaryPassDue(e, now, cfg.GoalInterval)) return false;
  Result<std::vector<kesh::work::SummarySeed>> tasks = filler->AwaitingSummary(ctx, kSummariesPerPass);
  if (!tasks) {
    LogLine(e, fmt::format("kesh: the summary backfill could not read the tasks without one ({}); nothing is "
                           "written and it is tried again on the next pass",
                           tasks.error().text()));
    return false;
  }
  if (tasks->empty()) return false;
  std::vector<std::string> ids;
  for (const kesh::work::SummarySeed& t : *tasks) ids.push_back(t.ID);
  // Recorded before any model call. If the record fails the pass stops here, so no call is spent
  // on a task whose attempt is not noted.
  if (Status st = filler->NoteSummaryTried(ctx, ids, now); !st) {
    LogLine(e, fmt::format("kesh: the summary backfill could not record which tasks it is asking about ({}); "
                           "nothing is spent and it is tried again on the next pass",
                           st.error().text()));
    return false;
  }
  const runtimes::Choice choice = overviewChoice(e, now);
  const BackfillSeams& seams = StateOfBackfills(e).seams;
  goals::Config gc;
  gc.On = true;
  gc.Model = cfg.GoalModel;
  gc.Timeout = seams.call_limit;
  gc.Unclipped = true;
  gc.Children = BackfillChildren(e);
  // One slot per task, sized before the threads start. Each thread writes only its own slot, so no
  // lock is needed, and a slot left empty marks a task whose prompt could not be built.
  std::vector<std::optional<goals::Summarized>> results(tasks->size());
  {
    std::vector<std::thread> calls;
    for (size_t i = 0; i < tasks->size(); ++i) {
      const kesh::work::SummarySeed& t = (*tasks)[i];
      Result<std::string> prompt = goals::SummaryInput(t.Title, t.Description, SummaryGuidance());
      if (!prompt) continue;
      // The index and the prompt are captured by value because both change or end with the
      // iteration. The rest is by reference, which holds because every thread is joined before
      // those locals go away.
      calls.emplace_back([&, i, p = std::move(*prompt)] {
        results[i] = goals::Summarize(ctx, choice, p, gc, seams.runner);
      });
    }
    for (std::thread& c : calls) c.join();
  }
  bool stored = false;
  std::vector<std::string> ours;
  for (size_t i = 0; i < tasks->size(); ++i) {
    if (!results[i]) continue;
    const goals::Summarized& r = *results[i];
    const std::string& id = (*tasks)[i].ID;
    // Collected before the error test, so a session opened by a failed call is still passed to
    // MarkOurs.
    if (!r.goal.SessionID.empty()) ours.push_back(r.goal.SessionID);
    // Here err converts to false on failure, like a Status, so the negation selects the failed
    // calls.
    if (!r.err) {
      LogLine(e, fmt::format("kesh: no summary could be derived for {} ({}); it keeps saying nobody wrote one "
                             "and is tried again on a later pass",
                             id, r.err.error().text()));
      continue;
    }
    Result<bool> kept = filler->FillDerivedSummary(ctx, id, r.goal.Text);
    if (!kept) {
      LogLine(e, fmt::format("kesh: the sentence derived for {} was not kept ({}); it keeps saying nobody wrote "
                             "one and is tried again on a later pass",
                             id, kept.error().text()));
      continue;
    }
    if (*kept) stored = true;
  }
  (void)e.Needs().MarkOurs(ours);
  return stored || !ours.empty();
}

// The periods are fixed from the configuration at this call, while BackfillSummaries reads it
// afresh on each run. The bodies hold the engine by reference, so it must outlive the list.
passes::PassList BackfillPasses(engine::Engine& e) {
  const config::Config cfg = e.Config();
  passes::PassList out;
  passes::Pass repos;
  repos.name = "repository backfill";
  // The timer may tick more often than repositoryPassDue lets through: with ticks at 0, 20, 40 and
  // 60 seconds, only those at 0 and 60 go on to read tasks.
  repos.period = cfg.ReposInterval > Duration::zero() ? cfg.ReposInterval : 20 * kSecond;
  repos.body = [&e](const passes::Run& run) {
    return passes::Outcome{.changed = BackfillRepositoriesPass(e, run.ctx, run.now)};
  };
  out.push_back(std::move(repos));
  passes::Pass summaries;
  summaries.name = "summary backfill";
  summaries.period = cfg.GoalInterval > Duration::zero() ? cfg.GoalInterval : 5 * kMinute;
  summaries.body = [&e](const passes::Run& run) {
    return passes::Outcome{.changed = BackfillSummaries(e, run.ctx, run.now)};
  };
  out.push_back(std::move(summaries));
  return out;
}

}  // namespace kesh::topics::work
