/*
 * Collects what a scratchpad build of one repository works from. readScratchpadShared runs first
 * and reads what all repositories have in common, sorted into maps under each repository's key;
 * gatherScratchpadWith then takes one repository's share and adds its marks, items, tasks, release
 * and worktrees. A failed read does not stop the gathering: it is logged, in most cases also kept
 * in an error field for the page, and the last good tasks, release or worktrees from the memo may
 * stand in. The memo's tables are shared by all builds and guarded by its lock.
 */
#include "topics/scratchpad/inputs.h"

#include "topics/scratchpad/memo.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/judge_tick.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "forge/pr_address.h"
#include "forge/pr_sections.h"
#include "outputs/store.h"
#include "platform/words.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "repos/git_queries.h"
#include "topics/outputs/fold.h"
#include "topics/scratchpad/context.h"
#include "wire/questions.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "work/board/board.h"
#include "work/core/repository.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad {

void scratchpadSay(const Error& err) { Log("scratchpad: " + err.text()); }

namespace {

// The record's own words for the two errors that are their own message.
Error ownWords(std::string text) { return Error(Code::kFailedPrecondition, std::move(text)); }

// A read that failed after the repository's budget ended reads as the end
// first, then its own error: the page can then say the board was late.
Error afterEnd(const Context& ctx, Error err) {
  Status ended = ctx.Err();
  if (ended) return err;
  const Error& end = ended.error();
  // The read's error already carries the end's sentinel, so wrapping it would only say the same
  // thing twice.
  if (end.sentinel() != nullptr && Is(err, *end.sentinel())) return err;
  // The text reads as the end with the read's own error in brackets. Only the end is wrapped, so
  // code asking what went wrong finds the end.
  std::string text = end.text() + " (" + err.text() + ")";
  return WrapAll(end.code(), std::move(text), {end});
}

// A release or worktree memo read less than a minute ago, and not in the
// future (a clock that went back reads again).
bool fresh(Time at, Time now) { return at != Time{} && !(at > now) && now - at < kScratchGitReuse; }

}  // namespace

Error scratchpadNoReaderError() { return ownWords("this work store cannot be read for the scratchpad"); }

// The board's reads of one repository's tasks, the real store's or a
// stand-in's; null without either.
kesh::work::ScratchpadReader* boardReads(engine::Engine& e) {
  engine::WorkCapabilities caps = e.Needs().WorkStoreCapabilities();
  return caps.extra.Get<kesh::work::ScratchpadReader>();
}

Error scratchpadNoCheckoutError() {
  return ownWords("no checkout of this repository on " + std::string(platform::kWords.this_machine));
}

// ---- The memo ----

void scratchpadMemo::putTasks(const std::string& repo, std::vector<kesh::work::ScratchpadTask> tasks) {
  std::lock_guard lock(mu_);
  t_.tasks[repo] = std::move(tasks);
}

void scratchpadMemo::putRelease(const std::string& repo, scratchpadReleaseMemo m) {
  std::lock_guard lock(mu_);
  t_.rel[repo] = std::move(m);
}

void scratchpadMemo::putTrees(const std::string& repo, scratchpadTreesMemo m) {
  std::lock_guard lock(mu_);
  t_.trees[repo] = std::move(m);
}

// A build without a key also removes the one kept before it, so a later look finds nothing rather
// than an older page.
void scratchpadMemo::putBuilt(const std::string& repo, scratchpadBuilt b, bool keyed) {
  std::lock_guard lock(mu_);
  if (keyed) {
    t_.built[repo] = std::move(b);
  } else {
    t_.built.erase(repo);
  }
}

// Only built pages and entry memos are dropped. The tasks, releases and worktrees of other
// repositories stay, ready to stand in after a failed read.
void scratchpadMemo::keepOnly(const std::vector<std::string>& repos) {
  // Built before the lock is taken, so other users of the memo do not wait for it.
  const std::set<std::string> keep(repos.begin(), repos.end());
  std::lock_guard lock(mu_);
  std::erase_if(t_.built, [&](const auto& kv) { return !keep.contains(kv.first); });
  std::erase_if(t_.entries, [&](const auto& kv) { return !keep.contains(kv.first); });
}

// Makes the memo on first request, so the result is never null. The caller shares ownership: if
// keepOnly drops the repository meanwhile, a build can finish with its memo, and the next request
// makes a new one.
std::shared_ptr<scratchEntryMemo> scratchpadMemo::entryMemo(const std::string& repo) {
  std::lock_guard lock(mu_);
  std::shared_ptr<scratchEntryMemo>& m = t_.entries[repo];
  if (!m) m = std::make_shared<scratchEntryMemo>();
  return m;
}

// ---- The outside reads ----

scratchResolveFn defaultScratchResolve() {
  return [](const std::string& folder) -> std::string {
    std::optional<kesh::outputs::RepoRef> ref = kesh::outputs::ResolveWorkingRepository(folder);
    // A folder in no repository gives the empty string, which readRegistryShared takes as a reason
    // to leave the session out.
    return ref ? ref->id : std::string();
  };
}

scratchReleaseFn defaultScratchRelease() {
  return [](const Context& ctx, const std::string& folder) -> Result<kesh::outputs::Release> {
    kesh::outputs::NoReleaseForge tags_only;
    return kesh::outputs::MergedSinceRelease(ctx, folder, &tags_only);
  };
}

scratchWorktreesFn defaultScratchWorktrees() {
  return [](const Context& ctx, const std::string& folder) { return kesh::outputs::WorktreeAges(ctx, folder); };
}

ScratchpadState& scratchpadStateOf(engine::Engine& e) { return e.Needs().StateOf<ScratchpadState>(); }

// ---- The shared read ----

scratchLostRead lostQuestionsRead(engine::Engine& e) {
  scratchLostRead out;
  std::optional<wire::Snapshot> topics = e.Topics().HeldTopics({"agents", "sessions"}, {"work"});
  // Topics that are not held yet are marked unread, because an empty result would look as if no
  // question were lost and no session running.
  if (!topics) {
    out.unread = true;
    return out;
  }
  std::map<std::string, Time> ended;
  if (const wire::Sessions* ses = topics->Get<wire::Sessions>()) {
    for (const wire::Session& s : ses->sessions) {
      // A zero end means the session is running. The end is noted for every session, as the
      // questions below look it up.
      if (s.ended_at == Time{}) out.live.insert(s.id.str());
      ended[s.id.str()] = s.ended_at;
    }
  }
  const wire::Work* work = topics->Get<wire::Work>();
  // Without the work topic there are no questions to place, but the running sessions found above
  // are still good.
  if (work == nullptr) return out;
  for (const wire::Question& q : work->live_questions) {
    // Only questions that were lost and have had no answer are carried on.
    if (!q.lost || q.answer) continue;
    scratchLostPlaced p;
    p.q.ID = q.id;
    p.q.Session = q.session;
    p.q.Agent = q.agent;
    p.q.Question = q.question;
    // A session the topic does not list leaves EndedAt as it was made.
    if (auto it = ended.find(q.session); it != ended.end()) p.q.EndedAt = it->second;
    for (const wire::RowRepository& r : q.repositories) {
      std::string key = kesh::work::RepositoryKey(r.id);
      // Two repository rows can lead to one key; without this test the question would appear twice
      // on that repository's page.
      if (!key.empty() && std::find(p.repos.begin(), p.repos.end(), key) == p.repos.end())
        p.repos.push_back(std::move(key));
    }
    out.placed.push_back(std::move(p));
  }
  // Sorted by session, then by id, so the order does not depend on how the topic listed the
  // questions.
  std::stable_sort(out.placed.begin(), out.placed.end(), [](const scratchLostPlaced& a, const scratchLostPlaced& b) {
    if (a.q.Session != b.q.Session) return a.q.Session < b.q.Session;
    return a.q.ID < b.q.ID;
  });
  return out;
}

// Folds the detections into one row for each pull request: its openers, each once and sorted, and
// the earliest time. If s2 is detected at 10:00 and s1 at 09:00 for one address, the row holds s1,
// s2 and 09:00.
std::map<std::string, scratchOpened> scratchOpenedPRs(
    const std::map<std::string, std::shared_ptr<const kesh::outputs::Detected>, std::less<>>& detected) {
  std::map<std::string, scratchOpened> opened;
  for (const auto& [id, d] : detected) {
    // A detection without an address, session or time cannot say who opened what and when. A zero
    // time let through would also upset the search for the earliest, where zero means none yet.
    if (!d || d->Kind != "pull_request" || d->Ref.empty() || d->Session.empty() || d->At == Time{}) continue;
    scratchOpened& o = opened[d->Ref];
    if (std::find(o.by.begin(), o.by.end(), d->Session) == o.by.end()) o.by.push_back(d->Session);
    if (o.at == Time{} || d->At < o.at) o.at = d->At;
  }
  for (auto& [url, o] : opened) std::sort(o.by.begin(), o.by.end());
  return opened;
}

namespace {

// questionsUnread and topicLive must be filled before this runs, since they decide which sessions
// count as live. Each read stands alone, so one failure does not keep the others from being made.
void readRegistryShared(registry::Registry& reg, engine::Engine& e, Time now, scratchpadShared& sh) {
  ScratchpadState& st = scratchpadStateOf(e);
  // Each failure of the words or the settings is logged and the last one
  // kept: the page then says it could not read them.
  auto failed = [&](Error err) {
    scratchpadSay(err);
    sh.registryErr = std::move(err);
  };
  if (Result<std::vector<registry::OwnerAnswerRow>> got = reg.OwnerWords().OwnerAnswers(now - kScratchAnswersWindow); got) {
    for (registry::OwnerAnswerRow& a : *got) {
      // Words whose repository is not known have no page to go to.
      if (!a.RepoKnown) continue;
      // Filed under the normalised key, the same form gatherScratchpadWith looks up.
      sh.answers[kesh::work::RepositoryKey(a.RepoKey)].push_back(std::move(a));
    }
  } else {
    failed(std::move(got).error());
  }
  if (Result<std::vector<registry::OwnerStatementRow>> got = reg.OwnerWords().OwnerStatements(now - kScratchStatementsWindow);
      got) {
    for (registry::OwnerStatementRow& s : *got) {
      if (!s.RepoKnown) continue;
      sh.statements[kesh::work::RepositoryKey(s.RepoKey)].push_back(std::move(s));
    }
  } else {
    failed(std::move(got).error());
  }
  if (std::shared_ptr<const registry::State> state = reg.Model().Snapshot()) {
    sh.regSessions = state->Sessions;
    sh.agentPurposes = scratchAgentPurposes(state->Agents);
    const Time since = now - kScratchSessionsWindow;
    for (const auto& [id, s] : state->Sessions) {
      // Without a folder a session cannot be tied to a repository. This test also spares the
      // folder lookup below for sessions that have been silent since before the window.
      if (!s || s->Cwd.empty() || s->LastEventAt < since) continue;
      const std::string repo = st.resolveScratchpadSessionRepo(s->Cwd);
      if (repo.empty()) continue;
      scratchSession row;
      row.ID = s->ID;
      row.NativeID = s->NativeID;
      row.Runtime = s->Runtime;
      row.LastEventAt = s->LastEventAt;
      // The topic's list of running sessions decides when it was read; otherwise the registry's
      // own end time has to do.
      row.Live = sh.questionsUnread ? s->EndedAt == Time{} : sh.topicLive.contains(s->ID);
      sh.sessions[kesh::work::RepositoryKey(repo)].push_back(std::move(row));
    }
  }
  if (Result<std::vector<ScratchpadJudgement>> got =
          ScratchpadTables(reg).ScratchpadJudgementsSince(now - kScratchJudgementsWindow);
      got) {
    sh.judgements = std::move(*got);
  } else {
    // Logged only: unlike the words and settings, missing judgements do not set registryErr.
    scratchpadSay(got.error());
  }
  if (Result<std::map<std::string, std::string>> got = ScratchpadTables(reg).ScratchpadSettings("pr_headings"); got) {
    sh.headings = topics::outputs::headingLists(*got, [](std::string_view line) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      Log(l);
    });
  } else {
    failed(std::move(got).error());
  }
}

void readOutputsShared(engine::Engine& e, scratchpadShared& sh) {
  auto* out = engine::OutputsDb(e.Outputs());
  if (out == nullptr) return;
  std::shared_ptr<const kesh::outputs::State> state = out->Snapshot();
  if (!state) return;
  std::map<std::string, scratchOpened> opened;
  // Without detections the pull requests are still listed, just with no openers and no opening
  // time.
  if (state->Detected) opened = scratchOpenedPRs(*state->Detected);
  if (!state->PRs) return;
  for (const auto& [url, pr] : *state->PRs) {
    if (!pr) continue;
    scratchPR row;
    row.URL = url;
    row.Number = kesh::outputs::PRNumberOfURL(url);
    row.Title = pr->Title;
    row.State = pr->State;
    row.ChangedAt = pr->ChangedAt;
    row.CheckedAt = pr->At;
    row.Sections = pr->Sections;
    if (auto it = opened.find(url); it != opened.end()) {
      row.OpenedBy = it->second.by;
      row.OpenedAt = it->second.at;
    }
    sh.prs[kesh::work::RepositoryKey(kesh::outputs::RepositoryOfPRAddress(url))].push_back(std::move(row));
  }
  for (auto& [key, list] : sh.prs) {
    std::stable_sort(list.begin(), list.end(), [](const scratchPR& a, const scratchPR& b) { return a.URL < b.URL; });
  }
}

}  // namespace

// The order of the steps matters: the lost questions come first because the registry read uses
// their list of live sessions, and the judgements are read before the allowances and the index
// that are worked out from them.
scratchpadShared readScratchpadShared(engine::Engine& e, Time now) {
  scratchpadShared sh;
  scratchLostRead lost = lostQuestionsRead(e);
  sh.questionsUnread = lost.unread;
  sh.topicLive = std::move(lost.live);
  for (const scratchLostPlaced& p : lost.placed) {
    // A question that belongs to several repositories is copied to each of them.
    for (const std::string& key : p.repos) sh.lost[key].push_back(p.q);
  }
  // Without a registry the judgements stay empty, and the index below is still made, over nothing.
  if (registry::Registry* reg = e.Reg()) {
    readRegistryShared(*reg, e, now, sh);
    if (Result<std::map<std::string, scratchAllowance>> got = readScratchAllowances(e, sh.judgements); got) {
      // Held as a shared constant, so the builds can use one allowance without copying it.
      for (auto& [key, a] : *got) sh.allowances[key] = std::make_shared<const scratchAllowance>(std::move(a));
    } else {
      scratchpadSay(got.error());
      sh.allowancesErr = std::move(got).error();
    }
  }
  // One index for every build of the pass, at the pass's instant.
  sh.judgeIndex = std::make_shared<const scratchJudgeIndex>(newScratchJudgeIndex(sh.judgements, now, TimeZone::Local()));
  readOutputsShared(e, sh);
  return sh;
}

// Says for each remembered lost line how its session stands now: "live", "ended" or "gone".
std::optional<scratchLostSessions> lostSessionsOf(const std::vector<ScratchpadItem>& items,
                                                  const scratchpadShared& shared, Time now) {
  // While the running sessions are unread, live and ended cannot be told apart, so there is no
  // answer at all rather than an empty one.
  if (shared.questionsUnread) return std::nullopt;
  scratchLostSessions out;
  constexpr std::string_view kLost = "lost:";
  for (const ScratchpadItem& it : items) {
    std::string_view fp = it.Fingerprint;
    if (!fp.starts_with(kLost)) continue;
    // Lines that left the page longer ago than the keep are passed over; a zero LeftAt means the
    // line has not left.
    if (it.LeftAt != Time{} && now - it.LeftAt > kScratchLostLeftKeep) continue;
    std::string_view rest = fp.substr(kLost.size());
    // The id runs from the prefix to the first slash: "lost:ses_a/q1" gives "ses_a". Without a
    // slash the whole rest is taken.
    const std::string id(rest.substr(0, rest.find('/')));
    // Live is tested first because the registry can know a running session too, and the next
    // branch would call it ended.
    if (shared.topicLive.contains(id)) {
      out[id] = "live";
    } else if (shared.regSessions.contains(id)) {
      out[id] = "ended";
    } else {
      out[id] = "gone";
    }
  }
  return out;
}

namespace {

template <class V>
V valueOr(const std::map<std::string, V>& m, const std::string& key) {
  // Hands out a copy, or an empty value when the repository has no share, and leaves the shared
  // maps unchanged for the other builds.
  auto it = m.find(key);
  return it == m.end() ? V{} : it->second;
}

}  // namespace

scratchpadInputs gatherScratchpadWith(engine::Engine& e, const Context& ctx, const scratchpadRepo& repo,
                                      std::string_view person, Time now, const scratchpadShared& shared) {
  ScratchpadState& st = scratchpadStateOf(e);
  scratchpadInputs in;
  in.RepoID = repo.ID;
  in.ShortName = repo.ShortName;
  in.Now = now;
  in.Loc = TimeZone::Local();
  // The shared maps go by this normalised key, while the memo and the registry tables below are
  // asked with the repository's id as it is.
  const std::string key = kesh::work::RepositoryKey(repo.ID);
  in.Answers = valueOr(shared.answers, key);
  in.Statements = valueOr(shared.statements, key);
  in.Sessions = valueOr(shared.sessions, key);
  in.PRs = valueOr(shared.prs, key);
  in.Headings = valueOr(shared.headings, key);
  in.Allowance = valueOr(shared.allowances, key);
  in.LostQuestions = valueOr(shared.lost, key);
  in.RegistryErr = shared.registryErr;
  in.Judgements = shared.judgements;
  in.JudgeIndex = shared.judgeIndex;
  in.AgentPurposes = shared.agentPurposes;
  in.QuestionsUnread = shared.questionsUnread;
  in.JudgeAbsent = judgeAbsent(e);

  if (registry::Registry* reg = e.Reg()) {
    if (Result<std::vector<ScratchpadMark>> got = ScratchpadTables(*reg).ScratchpadMarks(repo.ID); got) {
      in.Marks = std::move(*got);
    } else {
      scratchpadSay(got.error());
      in.MemoryErr = std::move(got).error();
    }
    if (Result<std::vector<ScratchpadItem>> got = ScratchpadTables(*reg).ScratchpadItems(repo.ID); got) {
      in.Items = std::move(*got);
    } else {
      scratchpadSay(got.error());
      // Marks and items share one error field, so if both reads fail the page gets the items'
      // error and the log has both.
      in.MemoryErr = std::move(got).error();
    }
    in.LostSessions = lostSessionsOf(in.Items, shared, now);
    if (!person.empty()) {
      if (Result<Time> got = ScratchpadTables(*reg).ScratchpadSeen(repo.ID, person); got) {
        // Set only for a named person. A failed read is logged and leaves the field untouched,
        // without an error for the page.
        in.SeenThrough = *got;
      } else {
        scratchpadSay(got.error());
      }
    }
  }
  // A repository without headings of its own falls back to the default list.
  if (in.Headings.empty()) in.Headings = kesh::outputs::DefaultPRSectionHeadings();

  std::vector<kesh::work::ScratchpadTask> last_tasks;
  scratchpadReleaseMemo rel;
  scratchpadTreesMemo trees;
  // Everything remembered is copied out in one step, so the slow board and git reads below do not
  // run inside it.
  st.scratchMemo.with([&](scratchpadMemoTables& t) {
    if (auto it = t.tasks.find(repo.ID); it != t.tasks.end()) {
      last_tasks = it->second;
      in.BoardReadBefore = true;
    }
    if (auto it = t.rel.find(repo.ID); it != t.rel.end()) rel = it->second;
    if (auto it = t.trees.find(repo.ID); it != t.trees.end()) trees = it->second;
    if (auto it = t.firstSeen.find(repo.ID); it != t.firstSeen.end()) in.FirstSeen = it->second;
  });

  if (kesh::work::ScratchpadReader* board = boardReads(e)) {
    Result<std::vector<kesh::work::ScratchpadTask>> got = board->ScratchpadTasks(ctx, repo.ID, now - kScratchTasksWindow);
    if (got) {
      in.Tasks = *got;
      // in.Tasks has its copy by now, so the list itself can be moved into the memo.
      st.scratchMemo.putTasks(repo.ID, std::move(*got));
    } else {
      // When the time allowed has run out, the error should name that first, not just the read it
      // broke off.
      Error err = ctx.IsDone() ? afterEnd(ctx, std::move(got).error()) : std::move(got).error();
      scratchpadSay(err);
      in.BoardErr = std::move(err);
      // The last good tasks stand in beside the error. The memo is not touched, so they are there
      // for the next failure as well.
      in.Tasks = std::move(last_tasks);
    }
  } else {
    in.BoardErr = scratchpadNoReaderError();
  }

  // Release and worktrees need a checkout. Without one the gathering ends here, with the board's
  // part already done and the worktrees left empty.
  if (repo.Dir.empty()) {
    in.ReleaseErr = scratchpadNoCheckoutError();
    return in;
  }
  // A memo that was never filled has a zero time, which does not count as fresh, so the first pass
  // reads.
  if (fresh(rel.at, now)) {
    in.Release = rel.release;
    in.ReleaseCheckedAt = rel.at;
  } else if (Result<kesh::outputs::Release> got = st.scratchpadRelease(ctx, repo.Dir); got) {
    in.Release = *got;
    in.ReleaseCheckedAt = now;
    st.scratchMemo.putRelease(repo.ID, {.release = std::move(*got), .at = now});
  } else {
    scratchpadSay(got.error());
    in.ReleaseErr = std::move(got).error();
    // An older release keeps the time it was read at, so its age stays visible. The memo's time is
    // not renewed, so the next pass tries again.
    in.Release = std::move(rel.release);
    in.ReleaseCheckedAt = rel.at;
  }
  // The worktrees have their own time and error, so they can be read afresh while the release is
  // reused, or the other way round.
  if (fresh(trees.at, now)) {
    in.Worktrees = trees.trees;
    in.WorktreesCheckedAt = trees.at;
  } else if (Result<std::vector<kesh::outputs::WorktreeAge>> got = st.scratchpadWorktrees(ctx, repo.Dir); got) {
    in.Worktrees = *got;
    in.WorktreesCheckedAt = now;
    st.scratchMemo.putTrees(repo.ID, {.trees = std::move(*got), .at = now});
  } else {
    scratchpadSay(got.error());
    in.WorktreesErr = std::move(got).error();
    in.Worktrees = std::move(trees.trees);
    in.WorktreesCheckedAt = trees.at;
  }
  return in;
}

}  // namespace kesh::topics::scratchpad
