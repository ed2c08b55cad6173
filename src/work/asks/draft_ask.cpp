// Questions on drafts: asking the owner with the fixed choices, carrying
// out the chosen answer, and the daemon's own questions on drafts whose
// filing session went quiet, vanished or ended without asking.

#include "work/asks/draft_ask.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/additive.h"
#include "work/asks/draft_decide.h"
#include "work/asks/drafts.h"
#include "work/core/guidance.h"
#include "work/core/internal.h"
#include "work/core/questions.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/asks/asks.h"

namespace kesh::work {
namespace {

constexpr std::string_view kDraftNothingAsked = "Nothing was asked.";
// askAgainText writes this text and later searches for it to find where an old preamble ends, so
// the blank line at its end is part of the marker.
constexpr std::string_view kDraftChooseAgain = " Choose again.\n\n";
// Must stay equal to the opening words of the sentence askAgainText builds; otherwise a preamble
// is not recognised and stays in the next question.
constexpr std::string_view kDraftAskAgainHead = "You chose to add ";
constexpr std::string_view kDraftNotHeld =
    "a question on a draft is carried out by Kesh, so nothing is held";
// Used two ways in settleDrafts: as the quiet time a session must reach, and as the age a draft
// must reach when its session is unseen.
constexpr Duration kDraftSettleAfter = kHour;

Error draftAskRefusal(std::string_view task, std::string sentence) {
  return MakeRefusal(std::move(sentence), std::string(task));
}

// The states in which a task can still take on a draft's words. Both canTakeDraft and
// cannotTakeReason go through this list, so the check and its explanation cannot drift apart.
bool takesDrafts(std::string_view state) {
  static constexpr std::array<std::string_view, 4> kOpen = {"ready", "blocked", "active",
                                                            "waiting_for_human"};
  return std::find(kOpen.begin(), kOpen.end(), state) != kOpen.end();
}

// Names the maker for people to read. The session that drafted it is preferred over the one that
// created the row, and the session id is shown only when no agent is recorded.
std::string draftMaker(const Task& draft) {
  if (!draft.CreatedByAgent.empty()) return draft.CreatedByAgent;
  const std::string& session = draft.DraftedBy.empty() ? draft.CreatedBySession : draft.DraftedBy;
  return "a session with no agent (" + session + ")";
}

// One non-blank field is enough to count as sent. A SatisfiedBy that is present but holds only
// blanks is treated as absent, so it does not cause a refusal.
bool draftSatisfiedBySent(const std::optional<SatisfiedBy>& s) {
  return s && (!TrimSpace(s->URL).empty() || !TrimSpace(s->Repo).empty() ||
               !TrimSpace(s->Number).empty() || !TrimSpace(s->State).empty());
}

json::Raw draftNullRaw() { return json::Raw::Trusted("null"); }

// Owner's drafts (no mirel item) with a drafting session and no unanswered
// question, over the alias t.
constexpr std::string_view kDraftUnasked =
    "t.state = 'draft' AND COALESCE(t.drafted_by, '') <> '' AND NOT (t.drafted_from <> '' AND "
    "EXISTS (SELECT 1 "
    "FROM plans p WHERE p.state = 'in_motion' AND p.id = CASE WHEN instr(t.drafted_from, '/') > 0 "
    "THEN "
    "substr(t.drafted_from, 1, instr(t.drafted_from, '/') - 1) ELSE t.drafted_from END)) AND NOT "
    "EXISTS (SELECT "
    "1 FROM human_requests h WHERE h.task_id = t.id AND h.answer IS NULL)";

}  // namespace

// The scan is tested before the agent because the daemon's questions still carry an ask agent. A
// question asked again for an agent therefore reads "Asked by Kesh" while its ask_agent column
// keeps that agent.
std::string draftAskerOf(std::string_view session, std::string_view ask_agent, const Task& draft) {
  if (session == kDaemonScan) return "Kesh";
  if (!ask_agent.empty()) return std::string(ask_agent);
  return draftMaker(draft);
}

// The option ids are a contract with answerDraft, which branches on them. The last field of
// "add-to" holds the target's id, and answerDraft reads it back as Ref, so the target stays the
// one that was offered even if the close task would be chosen differently later.
std::vector<QuestionOption> DraftOptions(std::string_view close, std::string_view asker,
                                         const Task& draft) {
  const std::string part = fmt::format(" Asked by {}.", asker);
  std::vector<QuestionOption> out;
  out.push_back({"file", "File it for " + draft.Assignment,
                 fmt::format("Kesh files {} for {} at once.{}", draft.ID, draft.Assignment, part),
                 ""});
  if (!close.empty()) {
    out.push_back(
        {"add-to", fmt::format("Add it to {} instead", close),
         fmt::format("{} is not filed; its words are added to {}'s card.{}", draft.ID, close, part),
         std::string(close)});
  }
  out.push_back({"dont-file", "Don't file it",
                 fmt::format("{} ends as declined and is never filed.{}", draft.ID, part), ""});
  return out;
}

// SameAddress is what keeps a draft from being folded into a task of another repository, however
// close the two were judged to be.
bool canTakeDraft(const Task& candidate, const Task& draft) {
  return takesDrafts(candidate.State) && SameAddress(candidate.Repository, draft.Repository);
}

// Tests in the same order as canTakeDraft, after the case of a missing task. The result is empty
// exactly when the target exists and can take the draft, so a new condition in one function needs
// its counterpart in the other.
std::string cannotTakeReason(const std::optional<Task>& target, const Task& draft) {
  if (!target) return "no longer exists";
  if (!takesDrafts(target->State)) return "is " + stateWords(target->State) + " now";
  if (!SameAddress(target->Repository, draft.Repository)) return "is in another repository now";
  return "";
}

// Keeps one preamble at most. If the old question is "You chose to add T-7 to T-3, but T-3 no
// longer exists, so it cannot take it. Choose again.", a blank line and "File this?", then kept
// becomes "File this?" and the new preamble goes in front. A question that merely begins with the
// same words but lacks the marker is kept whole.
std::string askAgainText(std::string_view draft, std::string_view target, std::string_view reason,
                         std::string_view old_question) {
  std::string_view kept = old_question;
  if (kept.starts_with(kDraftAskAgainHead)) {
    if (const size_t at = kept.find(kDraftChooseAgain); at != std::string_view::npos)
      kept = kept.substr(at + kDraftChooseAgain.size());
  }
  return fmt::format("You chose to add {} to {}, but {} {}, so it cannot take it.{}{}", draft,
                     target, target, reason, kDraftChooseAgain, kept);
}

// ---- asking ----

Result<HumanRequest> Asks::askOnDraft(const Context& ctx, const AskReq& req) {
  // Refusals that need nothing but the request come first, before a transaction is opened. Those
  // that depend on the draft's state, maker or open questions wait until it is loaded inside the
  // transaction.
  const std::string id(TrimSpace(req.Task));
  auto refuse = [&](std::string sentence) {
    return ::kesh::Fail(draftAskRefusal(id, std::move(sentence)));
  };
  const std::string kind = ToLower(TrimSpace(req.Kind));
  // An explicit kind of "one_of" is let through because that is the kind insertDraftQuestion
  // stores anyway; every other non-blank kind is refused, as are options of the asker's own.
  if (!req.Options.empty() || (!kind.empty() && kind != "one_of")) {
    return refuse(
        fmt::format("{} is a draft, and the choices on a question about a draft are fixed by Kesh "
                    "— file it, add it to the "
                    "close task Kesh found, or don't file it — because Kesh carries out the answer "
                    "itself. Send only your "
                    "question's words, with no `options` or `kind`. Nothing was asked.",
                    id));
  }
  if (draftSatisfiedBySent(req.SatisfiedBy)) {
    return refuse(
        fmt::format("{} is a draft: a question about it is answered by your owner, never by a pull "
                    "request's merge — send it without `satisfied_by`. Nothing was asked.",
                    id));
  }
  if (!TrimSpace(req.Reading).empty()) {
    return refuse(fmt::format(
        "{} is a draft: a question about it has fixed choices and carries no Mirel reading — "
        "send it without `reading`. Nothing was asked.",
        id));
  }
  if (!TrimSpace(req.Checkpoint).empty()) {
    return refuse(
        "a question on a draft ends no attempt, so it carries no checkpoint — leave `checkpoint` "
        "out and "
        "ask again. Nothing was filed.");
  }
  // Unlike the fields above, a rule key does not stop the question. It is left out of the row, and
  // the asker is told so through RuleKeyDropped once the question is stored.
  const bool dropped = !TrimSpace(req.RuleKey).empty();
  const std::string session(TrimSpace(req.Session));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  const std::string standing(TrimSpace(req.Repository));
  const std::vector<std::string> fence = Fence(standing, req.Fence);

  HumanRequest out;
  // The draft, its open question and its close task are read in the same transaction that inserts
  // the new question, so the checks and the write belong together.
  Status done = core_.withTxOn(ctx, "work.ask", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task draft, loadTask(core_, tx, id));
    if (draft.State != "draft") {
      return refuse(fmt::format("{} is no longer a draft — it is {}. {}", id, draft.State,
                                kDraftNothingAsked));
    }
    // The draft's own agent wins over the agent asking now, so a question sent by the filing
    // session under another name is still recorded for the agent that made the draft. The mirel
    // branch below replaces the value altogether.
    std::string ask_agent = draft.CreatedByAgent.empty() ? agent : draft.CreatedByAgent;
    // An item for mirel has its own gate: the caller must be the sorter, must stand where mirel
    // belongs, and must stand in the repository of the plan the item came from. Having made the
    // draft gives no right to ask here.
    if (draft.ForMirel()) {
      if (!req.Sorter) return refuse(MirelDraftAskRefusal(draft));
      if (!BelongsInFence(fence, req.AgentHomes)) {
        const std::string who = agent.empty() ? std::string("mirel") : agent;
        return refuse(standingRefusal(id, who, "ask about", standing, req.AgentHomes, who,
                                      kDraftNothingAsked));
      }
      KESH_TRY(
          refuseAwayFromPlan(tx, fence, "asks about", id, draft.DraftedFrom, kDraftNothingAsked));
      ask_agent = "mirel";
    } else if (!session.empty() && session == draft.DraftedBy) {
      // The filing session asks from wherever it stands.
    } else if (!agent.empty() && EqualFold(agent, draft.CreatedByAgent)) {
      // The same agent in a different session has to have the draft's repository inside its fence.
      // The branch above skips this test, and its check for an empty session keeps an unbound
      // caller from matching a draft with no drafting session.
      if (!InFence(fence, draft.Repository)) {
        return refuse(fmt::format(
            "{} is a draft in {}, and this session is standing in {} — another session of {} "
            "asks about it only from where it could be claimed. {}",
            id, draft.Repository, standing.empty() ? std::string("no repository") : standing,
            draft.CreatedByAgent, kDraftNothingAsked));
      }
    } else {
      return refuse(fmt::format(
          "{} is a draft made by {} — only the session or the agent that made a draft may ask "
          "your owner about it. {}",
          id, draftMaker(draft), kDraftNothingAsked));
    }
    // Keeps a draft to one open question at a time. Two would let the owner give two answers to
    // the same decision.
    KESH_ASSIGN_OR_RETURN(std::optional<int64_t> waiting, waitingQuestionOn(tx, id));
    if (waiting) {
      return refuse(fmt::format(
          "your owner was already asked about {} (question {}), and it waits on their answer. "
          "Nothing was asked again.",
          id, *waiting));
    }
    // Looked up at asking time, so "add-to" is offered only for a task that can take the draft
    // now. With no such task the question has two choices.
    KESH_ASSIGN_OR_RETURN(std::optional<Task> close, draftCloseTask(ctx, tx, draft));
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(
        out,
        insertDraftQuestion(ctx, tx, req.Question, close ? close->ID : "", {}, draft,
                            req.Recommended, TrimSpace(req.Addressee), session, ask_agent, at));
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  if (dropped) out.RuleKeyDropped = kDraftRuleKeyDropped;
  return out;
}

Result<HumanRequest> Asks::insertDraftQuestion(
    const Context&, store::Db& tx, std::string_view words, std::string_view close,
    const std::map<std::string, json::Raw>& extra, const Task& draft,
    const std::vector<std::string>& recommended, std::string_view addressee,
    std::string_view session, std::string_view ask_agent, Time at) {
  // The asker's name ends up inside each option's consequence text, so it has to be settled before
  // the options are built.
  const std::string asker = draftAskerOf(session, ask_agent, draft);
  KESH_ASSIGN_OR_RETURN(
      normalizedQuestion nq,
      normalizeQuestion(draft.ID, "one_of", DraftOptions(close, asker, draft), recommended));
  KESH_ASSIGN_OR_RETURN(std::string options, encodeOptions(nq.options));
  KESH_ASSIGN_OR_RETURN(std::string ids, encodeIDs(nq.recommended));
  const std::string by = session.empty() ? std::string("an unbound session") : std::string(session);
  // A blank addressee is stored as NULL, while rule_key, prepared and prepared_by are literal
  // empty strings. Because rule_key takes no placeholder, the ninth bound value lands in
  // ask_agent; keep the column list and the bindings in step when adding a column.
  auto ins = tx.Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
      "recommended, "
      "addressee, rule_key, ask_agent, prepared, prepared_by) VALUES (?, ?, ?, ?, ?, ?, ?, "
      "NULLIF(?, ''), '', ?, "
      "'', '')",
      draft.ID, std::string(words), by, stamp(at), nq.kind, options, ids, std::string(addressee),
      std::string(ask_agent));
  if (!ins)
    return ::kesh::Fail(
        Wrap(std::move(ins).error(), fmt::format("work: filing the question on {}", draft.ID)));
  // Read before appendEvent, since a further insert on this connection would change the last row
  // id.
  const int64_t qid = tx.LastInsertRowid();
  // The caller's extra keys go in first, so the fixed keys below win if a name clashes. The
  // callers use it for "asked_again_after" and "kesh_asked".
  EventData data = extra;
  data["request"] = rawOf(qid);
  data["question"] = rawOf(std::string(words));
  data["kind"] = rawOf(nq.kind);
  data["options"] = rawOf(nq.options);
  // An event with no recommendation carries JSON null, not an empty list, so readers of the log
  // must accept both shapes.
  data["recommended"] = nq.recommended.empty() ? draftNullRaw() : rawOf(nq.recommended);
  data["agent"] = rawOf(std::string(ask_agent));
  data["draft"] = rawOf(true);
  KESH_TRY(appendEvent(tx, at, "asked_human", draft.ID, by, data));
  KESH_ASSIGN_OR_RETURN(HumanRequest out, request(tx, qid));
  out.Draft = true;
  return out;
}

Result<std::optional<Task>> Asks::draftCloseTask(const Context&, store::Db& tx,
                                                   const Task& draft) {
  const std::string what = fmt::format("work: reading the tasks close to {}", draft.ID);
  // A relation may hold the draft on either side, and the CASE picks the other one. Judged
  // "related" pairs come before pairs declared "separate" at filing, then the older first. For T-9
  // with rows (T-9, T-5, related) and (T-2, T-9, separate), the result is T-5, then T-2.
  auto ids = queryIDs(
      tx,
      "SELECT CASE WHEN a = ?1 THEN b ELSE a END FROM task_relations WHERE (a = ?1 OR b = ?1) AND "
      "((verdict = 'related' AND source = 'judged') OR (verdict = 'separate' AND source = "
      "'filing')) ORDER BY CASE WHEN verdict = 'related' THEN 0 ELSE 1 END, at, a, b",
      draft.ID);
  if (!ids) {
    // A store without the relations table simply has no close task, so asking still works and
    // offers two choices.
    if (noSuchTable(ids.error())) return std::optional<Task>();
    return ::kesh::Fail(Wrap(std::move(ids).error(), what));
  }
  for (const std::string& candidate : *ids) {
    auto t = loadTask(core_, tx, candidate);
    if (!t) {
      // A relation can outlive its task. A missing one is passed over, while any other read error
      // ends the search so that it is not mistaken for "nothing close".
      if (Is(t.error(), kErrNotFound)) continue;
      return ::kesh::Fail(std::move(t).error());
    }
    // The first candidate that can take the draft wins, so a related task that has ended gives way
    // to a "separate" one that is still open.
    if (canTakeDraft(*t, draft)) return std::optional<Task>(std::move(*t));
  }
  return std::optional<Task>();
}

// ---- answering ----

Result<Answered> Asks::answerDraft(const Context& ctx, store::Db& tx, std::string_view chosen,
                                     std::string_view words, const Task& draft,
                                     const HumanRequest& q, std::string_view by,
                                     std::string_view via, Time at) {
  // The choice is looked up among the options stored with this question, so "add-to" is rejected
  // when the question never offered it. The test on the three ids then guards the final else
  // below, which treats whatever is left as "add-to".
  auto choice = std::find_if(q.Options.begin(), q.Options.end(),
                             [&](const QuestionOption& o) { return o.ID == chosen; });
  const std::string id(chosen);
  if (choice == q.Options.end() || (id != "file" && id != "add-to" && id != "dont-file")) {
    return ::kesh::Fail(
        Code::kInvalidArgument,
        fmt::format("work: {} is not a choice a draft's question offers", Quote(chosen)));
  }
  // An answer given by picking an option without words still needs an instruction, so the label
  // stands in, such as "Don't file it". The "answered" event keeps the words as given, even when
  // empty.
  const std::string instruction = words.empty() ? choice->Label : std::string(words);
  EventData answered;
  answered["request"] = rawOf(q.ID);
  answered["answer"] = rawOf(std::string(words));
  answered["options"] = rawOf(std::vector<std::string>{id});
  answered["via"] = rawOf(std::string(via));
  answered["answered_by"] = rawOf(std::string(by));
  answered["draft"] = rawOf(true);
  answered["held_for"] = rawOf(std::string());
  answered["not_held_because"] = rawOf(std::string(kDraftNotHeld));
  // Written before the choice is carried out, so the log shows the answer ahead of the event it
  // leads to.
  KESH_TRY(appendEvent(tx, at, "answered", draft.ID, via, answered));

  // Goes into the records of filing and declining, tying the outcome to the question and the
  // person who answered. A fold gets only the instruction and the door.
  EventData decision;
  decision["instruction"] = rawOf(instruction);
  decision["via"] = rawOf(std::string(via));
  decision["request"] = rawOf(q.ID);
  decision["answered_by"] = rawOf(std::string(by));
  if (id == "file") {
    KESH_TRY(fileDraftTx(core_, tx, draft.ID, at, via, decision));
  } else if (id == "dont-file") {
    KESH_TRY(declineDraftTx(core_, tx, via, decision, "your owner said not to file it", draft, at));
  } else {
    std::optional<Task> target;
    // The target is loaded again because it may have ended, moved or gone since the question was
    // asked. A missing task leaves target empty, which cannotTakeReason words as "no longer
    // exists"; other errors fail the answer.
    if (auto t = loadTask(core_, tx, choice->Ref); t) {
      target = std::move(*t);
    } else if (!Is(t.error(), kErrNotFound)) {
      return ::kesh::Fail(std::move(t).error());
    }
    if (target && canTakeDraft(*target, draft)) {
      // Only "cli" is passed on as it is; every other value of via is given to the fold as "app".
      const std::string door = via == "cli" ? "cli" : "app";
      KESH_TRY(core_.hooks().foldDraft(ctx, tx, target->ID, draft, door, instruction));
    } else {
      // The draft stays a draft and the owner is asked again. The close task is searched afresh,
      // so the new question may offer another target, or no "add-to" at all when nothing fits.
      KESH_ASSIGN_OR_RETURN(std::optional<Task> close, draftCloseTask(ctx, tx, draft));
      EventData again;
      again["asked_again_after"] = rawOf(q.ID);
      const std::string words_again =
          askAgainText(draft.ID, choice->Ref, cannotTakeReason(target, draft), q.Question);
      // Passing kDaemonScan makes the new question Kesh's own, while the addressee and ask agent
      // are carried over from the old one. The old recommendation is dropped, since it was made
      // for a different set of choices.
      KESH_TRY(insertDraftQuestion(ctx, tx, words_again, close ? close->ID : "", again, draft, {},
                                   q.Addressee, kDaemonScan, q.AskAgent, at));
    }
  }
  Answered out;
  KESH_ASSIGN_OR_RETURN(out.Task, loadTask(core_, tx, draft.ID));
  // Returns the question that was answered, even when a new one was just inserted.
  KESH_ASSIGN_OR_RETURN(out.Question, request(tx, q.ID));
  return out;
}

// ---- settling drafts nobody asked about ----

Status Asks::settleDrafts(const Context& ctx, Time now) {
  // Without a way to tell whether a session lives, nothing is settled, since no session could be
  // shown to have ended.
  if (!core_.options().SessionLive) return Ok();
  // The sessions are gathered in an inner scope so that the connection handle is gone before the
  // loop opens its transactions.
  std::vector<std::string> sessions;
  {
    const std::string what = "work: reading the sessions holding drafts nobody asked about";
    auto c = core_.conn();
    if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
    // The filter skips drafts that came from a plan in motion. It takes the text before the first
    // slash as the plan id, so a drafted_from of "P-2/build" and one of "P-2" both look up P-2.
    auto read = queryIDs(**c, "SELECT DISTINCT t.drafted_by FROM tasks t WHERE " +
                                  std::string(kDraftUnasked) + " ORDER BY t.drafted_by");
    if (!read) return ::kesh::Fail(Wrap(std::move(read).error(), what));
    sessions = std::move(*read);
  }
  // Each session is handled in a transaction of its own, and the first failure ends the pass.
  // Sessions not reached still match the query on the next call.
  for (const std::string& session : sessions) {
    std::string reason;
    Time cutoff{};
    // A known quiet time decides alone, and the two later tests are not consulted. At 59 minutes
    // the session is skipped; at exactly 60 it counts as quiet.
    if (std::optional<Duration> quiet = core_.options().SessionQuiet ? core_.options().SessionQuiet(session) : std::nullopt; quiet) {
      if (*quiet < kDraftSettleAfter) continue;
      reason = "quiet";
    } else if (core_.options().SessionSeen && !core_.options().SessionSeen(session)) {
      // Nothing is known of when an unseen session stopped, so the draft's own age is used
      // instead. At 14:00 the cutoff is 13:00: a draft made at 13:00 is asked about and one made
      // at 13:01 waits.
      reason = "unseen";
      cutoff = now - kDraftSettleAfter;
    } else if (!core_.options().SessionLive(session)) {
      // An ended session will not come back to ask, so the cutoff stays zero and its drafts are
      // asked about whatever their age.
      reason = "ended";
    } else {
      continue;
    }
    KESH_TRY(core_.withTxOn(ctx, "work.drafts_ask", "", [&](store::Db& tx) {
      return askAboutDrafts(ctx, tx, session, reason, cutoff, now);
    }));
  }
  return Ok();
}

Status Asks::askAboutDrafts(const Context& ctx, store::Db& tx, std::string_view session,
                              std::string_view reason, Time cutoff, Time now) {
  // The unasked filter runs again here because a question may have been filed since settleDrafts
  // listed the sessions. Ages are compared as stamp text, so stamps must sort in time order.
  // Sorting by length before id puts T-9 ahead of T-10.
  static const std::string kSQL =
      "SELECT t.id FROM tasks t WHERE t.drafted_by = ?1 AND " + std::string(kDraftUnasked) +
      " AND (?2 = '' OR t.created_at <= ?2) ORDER BY t.created_at, length(t.id), t.id";
  // A zero cutoff becomes an empty string, which the query reads as "no age limit".
  auto ids =
      queryIDs(tx, kSQL, std::string(session), IsZero(cutoff) ? std::string() : stamp(cutoff));
  if (!ids) {
    return ::kesh::Fail(Wrap(std::move(ids).error(),
                             fmt::format("work: reading {}'s drafts nobody asked about", session)));
  }
  for (const std::string& id : *ids) {
    KESH_ASSIGN_OR_RETURN(Task draft, loadTask(core_, tx, id));
    KESH_ASSIGN_OR_RETURN(std::optional<Task> close, draftCloseTask(ctx, tx, draft));
    KESH_ASSIGN_OR_RETURN(std::string why, whySeparateOf(ctx, tx, id));
    EventData extra;
    // Records in the event why Kesh asked: "quiet", "unseen" or "ended".
    extra["kesh_asked"] = rawOf(std::string(reason));
    KESH_TRY(insertDraftQuestion(ctx, tx, KeshDraftQuestion(why, reason, close, draft),
                                 close ? close->ID : "", extra, draft, {}, "", kDaemonScan,
                                 draft.CreatedByAgent, now));
  }
  return Ok();
}

Result<std::string> Asks::whySeparateOf(const Context&, store::Db& tx, std::string_view task) {
  // Takes the reason from the earliest creation event. json_valid is tested first because
  // json_type raises an error on malformed JSON, and a value that is not a string yields an empty
  // result.
  auto got = queryIDs(
      tx,
      "SELECT COALESCE(CASE WHEN json_valid(data) AND json_type(data, '$.why_separate') = 'text' "
      "THEN json_extract(data, '$.why_separate') END, '') FROM events WHERE task_id = ? AND kind = "
      "'task_created' ORDER BY id LIMIT 1",
      std::string(task));
  if (!got)
    return ::kesh::Fail(
        Wrap(std::move(got).error(), fmt::format("work: reading {}'s why_separate", task)));
  // No creation event and an event without a reason look the same to the caller: an empty string.
  if (got->empty()) return std::string();
  return std::string(TrimSpace(got->front()));
}

}  // namespace kesh::work
