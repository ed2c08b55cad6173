#pragma once
// The asks room as one object over the core: questions to the owner and
// their answers (by the owner, by a standing rule, by a merge), mirel's
// readings, the answer streaks the standing rules are offered from, and
// drafts with the owner's decisions on them. It implements RuleStreaker,
// EventAnswerer, DraftDecider, MirelCarrier, RuleFirer and DeclaredPRLister.
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns it, and the core and the rooms below it outlive it; several threads
// may call it at once, as they may the core.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/asks/drafts.h"
#include "work/asks/rules.h"
#include "work/core/core.h"

namespace kesh::work {

// Answers a question declared on a pull request when the daemon saw it
// merge.
class EventAnswerer {
 public:
  virtual ~EventAnswerer() = default;
  // The subject is a task id, P-n/key or E-n/round-k-pr; none when nothing
  // was answered (no error). Errors: the task loader's; "work: reading the
  // open question on %s: %w"; "work: storing the merge's answer on %s: %w".
  [[nodiscard]] virtual Result<std::optional<Answered>> AnswerByEvent(const Context& ctx,
                                                                      std::string_view subject,
                                                                      const RefStateChange& c) = 0;
};

// The decisions on a draft, offered by a store that makes drafts.
class DraftDecider {
 public:
  virtual ~DraftDecider() = default;
  // Files or withdraws a draft on the owner's relayed words, or on mirel's
  // own reason for an item it sorts; refusals name the draft and write
  // nothing.
  [[nodiscard]] virtual Result<DraftDecided> FileDraft(const Context& ctx, DraftDecision d) = 0;
  [[nodiscard]] virtual Result<DraftDecided> WithdrawDraft(const Context& ctx, DraftDecision d) = 0;
};

// The words that let mirel's filer carry on after a draft it made; empty
// for any other task.
class MirelCarrier {
 public:
  virtual ~MirelCarrier() = default;
  virtual std::string MirelCarryOn(const Context& ctx, const Task& t) = 0;
};

// Whether the store answers keyed questions by the owner's standing rules.
class RuleFirer {
 public:
  virtual ~RuleFirer() = default;
  // True when the store was opened with a rule lookup.
  virtual bool FiresRules() const = 0;
};

// The pull requests and questions the daemon's poll watches for merges.
class DeclaredPRLister {
 public:
  virtual ~DeclaredPRLister() = default;
  // The distinct links that open declarations and handed-off work wait on.
  [[nodiscard]] virtual Result<std::vector<std::string>> OpenDeclaredPRs(const Context& ctx) = 0;
  // Every open declared question, by question id.
  [[nodiscard]] virtual Result<std::vector<DeclaredQuestion>> OpenDeclaredQuestions(const Context& ctx) = 0;
};

class Asks : public RuleStreaker,
             public EventAnswerer,
             public DraftDecider,
             public MirelCarrier,
             public RuleFirer,
             public DeclaredPRLister {
 public:
  explicit Asks(Core& core);

  // ---- merges (EventAnswerer, DeclaredPRLister, MergeCompleter) ----
  [[nodiscard]] Result<std::optional<Answered>> AnswerByEvent(const Context& ctx, std::string_view subject,
                                                              const RefStateChange& c) override;
  [[nodiscard]] Result<std::vector<std::string>> OpenDeclaredPRs(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<DeclaredQuestion>> OpenDeclaredQuestions(const Context& ctx) override;
  // The canonical links of the pull requests handed-off tasks wait on.
  [[nodiscard]] Result<std::vector<std::string>> handedOffPRs(const Context& ctx);
  // A step's or a round's answer by a merge, through the table of question
  // subjects by kind ("step", "round").
  [[nodiscard]] Result<std::optional<Answered>> answerSubjectByEvent(const Context& ctx, std::string_view kind,
                                                                     std::string_view subject,
                                                                     const RefStateChange& c);
  // ---- asking the owner ----
  [[nodiscard]] Result<HumanRequest> AskHuman(const Context& ctx, AskReq req);
  [[nodiscard]] Result<::kesh::work::Reading> PrepareReading(const Context& ctx, PrepareReq req);
  [[nodiscard]] Result<::kesh::work::Answered> Answer(const Context& ctx, AnswerReq req);
  [[nodiscard]] Status RecordAnswerTold(const Context& ctx, int64_t question, AnswerTold told);
  [[nodiscard]] Result<std::vector<MirelItem>> MirelQueue(const Context& ctx);
  [[nodiscard]] Result<DraftDecided> FileDraft(const Context& ctx, DraftDecision d) override;
  [[nodiscard]] Result<DraftDecided> WithdrawDraft(const Context& ctx, DraftDecision d) override;
  // The same read ordered by order_by, one of the fixed clauses of drafts.h
  // (never outside text).
  [[nodiscard]] Result<std::vector<MirelItem>> mirelQueue(const Context& ctx, std::string_view order_by);
  // The task the filer of a mirel item was working on (its step's task);
  // empty for any other task and on any failure.
  std::string MirelCarryOn(const Context& ctx, const Task& t) override;
  // Whether the store answers questions by standing rule.
  bool FiresRules() const override { return static_cast<bool>(core_.options().RuleFor); }
  // ---- answer streaks and rule uses (RuleStreaker) ----
  [[nodiscard]] Result<std::vector<KeyedAnswer>> KeyedAnswerGroups(const Context& ctx) override;
  [[nodiscard]] Result<std::string> LatestKeyedAnswer(const Context& ctx) override;
  [[nodiscard]] Result<Streak> RuleStreak(const Context& ctx, const StreakReq& req) override;
  [[nodiscard]] Result<std::map<std::string, RuleUse>> RuleUses(const Context& ctx) override;
  // The ended-worker standing: the task's state word and the last attempt;
  // an empty word means none.
  [[nodiscard]] Result<std::pair<std::string, Attempt>> endedWorkerAttempt(store::Db& tx, std::string_view task,
                                                                           std::string_view session);
  [[nodiscard]] Result<bool> endedByItsOwnSession(store::Db& tx, std::string_view task, const Attempt& a);
  // The coordinator's standing on a step task of an in-motion plan.
  [[nodiscard]] Result<std::pair<std::string, Attempt>> coordinatorStep(store::Db& tx, const AskReq& req);
  // The asker's liveness when a standing rule would answer; none otherwise.
  std::optional<askerLiveness> ruleLiveness(std::string_view key, std::string_view kind,
                                            const AskReq& req, const std::vector<QuestionOption>& options);
  // Stores the rule's answer and releases the task.
  [[nodiscard]] Result<HumanRequest> answerByRule(store::Db& tx, Time at,
                                                  const std::optional<askerLiveness>& lv,
                                                  const HumanRequest& q, const Rule& r);
  // The release of a task whose question was answered: the reply and the
  // session it is held for.
  [[nodiscard]] Result<std::pair<::kesh::work::Answered, std::string>> settleAnswered(
      store::Db& tx, std::string_view prior, Time at, const HumanRequest& q, std::string_view actor,
      const std::optional<askerLiveness>& lv, const std::map<std::string, json::Raw>& extra);
  struct holding {
    std::string session, because;
    bool moved = false;
  };
  [[nodiscard]] Result<holding> holdFor(store::Db& q, std::string_view task,
                                        const std::optional<askerLiveness>& lv, const HumanRequest& hq);
  [[nodiscard]] Result<std::string> reroutedSince(store::Db& q, std::string_view task, Time since);
  [[nodiscard]] Result<bool> listedOnFailed(store::Db& q, std::string_view task, const HumanRequest& hq);
  // Whether the task is a draft, read outside any transaction.
  [[nodiscard]] Result<bool> isDraft(std::string_view task);
  // ---- questions on drafts ----
  // The owner's question on a draft, with the fixed choices; every reason
  // not to ask is a Refusal naming the draft, and nothing is written then.
  [[nodiscard]] Result<HumanRequest> askOnDraft(const Context& ctx, const AskReq& req);
  // Writes the question (kind "one_of", no rule key) and its "asked_human"
  // event with the extra keys, and reads it back. Refusals: the question
  // normaliser's; error: "work: filing the question on %s: %w".
  [[nodiscard]] Result<HumanRequest> insertDraftQuestion(const Context& ctx, store::Db& tx, std::string_view words,
                                                         std::string_view close,
                                                         const std::map<std::string, json::Raw>& extra,
                                                         const Task& draft, const std::vector<std::string>& recommended,
                                                         std::string_view addressee, std::string_view session,
                                                         std::string_view ask_agent, Time at);
  // The first related or separated task that can take the draft; none on a
  // file without relations. Error: "work: reading the tasks close to %s: %w".
  [[nodiscard]] Result<std::optional<Task>> draftCloseTask(const Context& ctx, store::Db& tx, const Task& draft);
  // Carries out the chosen answer inside the answer's transaction, after the
  // question row got its answer: files, folds, declines or asks again.
  // Error: "work: %q is not a choice a draft's question offers"; the fold's
  // refusal comes back unchanged.
  [[nodiscard]] Result<::kesh::work::Answered> answerDraft(const Context& ctx, store::Db& tx, std::string_view chosen,
                                                           std::string_view words, const Task& draft,
                                                           const HumanRequest& q, std::string_view by,
                                                           std::string_view via, Time at);
  // Asks the owner about the drafts whose filing session went quiet, is
  // unknown to the registry or ended without asking; one transaction per
  // session, and the first failing session's error (the later ones wait for
  // the next pass). Nothing without a live test. Error: "work: reading the
  // sessions holding drafts nobody asked about: %w".
  [[nodiscard]] Status settleDrafts(const Context& ctx, Time now);
  // One session's share, inside its transaction; a cut-off that is not the
  // zero time keeps only drafts made at or before it. Error: "work: reading
  // %s's drafts nobody asked about: %w".
  [[nodiscard]] Status askAboutDrafts(const Context& ctx, store::Db& tx, std::string_view session,
                                      std::string_view reason, Time cutoff, Time now);
  // The trimmed why_separate of the task's first "task_created" event; empty
  // without one. Error: "work: reading %s's why_separate: %w".
  [[nodiscard]] Result<std::string> whySeparateOf(const Context& ctx, store::Db& tx, std::string_view task);

 private:
  Core& core_;  // outlives this
};

}  // namespace kesh::work
