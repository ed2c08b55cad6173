#pragma once
// The shape of a question to the owner and of its answer, the listed rule,
// rule keys, the standing-rule facts the ask verb matches, and the notices
// that tell an asker how its question was answered. Pure logic over values;
// nothing here opens the database.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::work {

struct Answered;

// ---- shape rules ----

// One rule text shown to a person must not break.
struct shapeCheck {
  std::string rule;  // "a backtick", "a section sign", ...
  std::function<bool(std::string_view word)> hits;
};
// Hits a word that contains the mark anywhere.
std::function<bool(std::string_view)> containing(std::string mark);
// A backtick, then a section sign.
const std::vector<shapeCheck>& unreadableAnywhere();
// The first rule the first offending word breaks, and that word; both empty
// when none.
std::pair<std::string, std::string> shapeFault(std::string_view words,
                                               const std::vector<shapeCheck>& rules);
extern const std::string_view kQuestionGuidance;
// A Refusal on the task when the (trimmed) question breaks a shape rule.
[[nodiscard]] Status checkQuestionShape(std::string_view task, std::string_view question);

// ---- kinds, options, answers ----

struct normalizedQuestion {
  std::string kind;
  std::vector<QuestionOption> options;
  std::vector<std::string> recommended;
};
// The kind, options and recommendations as stored, or a Refusal on the task.
[[nodiscard]] Result<normalizedQuestion> normalizeQuestion(std::string_view task, std::string_view kind,
                                                           std::vector<QuestionOption> options,
                                                           const std::vector<std::string>& recommended);
// The chosen ids to store (trimmed, first place kept), or a Refusal on the task.
[[nodiscard]] Result<std::vector<std::string>> checkAnswerOptions(std::string_view task,
                                                                  const std::vector<std::string>& chosen,
                                                                  bool chose_none, std::string_view words,
                                                                  const HumanRequest& q);

// ---- prepared readings ----

// The blanked reading to store, none when nothing is prepared, or a Refusal
// on the subject whose sentence ends with the caller's tail. An empty kind
// is a question not asked yet.
[[nodiscard]] Result<std::optional<QuestionPrepared>> checkPrepared(std::string_view subject, std::string_view kind,
                                                                    const std::vector<std::string>& recommended,
                                                                    const std::optional<QuestionPrepared>& prepared,
                                                                    std::string_view tail);

// ---- rule keys and the listed rule ----

// The accepted key and why a key was dropped; both empty for a blank key.
std::pair<std::string, std::string> checkRuleKey(std::string_view raw);
inline constexpr size_t kRuleKeyMax = 64;
// The SQL condition under which an unanswered question is shown as open,
// over the given task and question aliases.
std::string listedQuestion(std::string_view task_alias, std::string_view question_alias);
extern const std::string listedQuestionTH;
extern const std::string listedQuestionOnTask;

// ---- standing rules ----

// What a standing rule matches a question on.
struct RuleFacts {
  std::string Agent;
  std::string RepositoryKey;
  std::string RuleKey;
  std::string Kind;
  std::vector<std::string> OptionIDs;  // sorted, without repeats
  // Both name the same question: repository keys through SameRepository,
  // the rest byte for byte, option ids in any order.
  bool Same(const RuleFacts& o) const;
  friend bool operator==(const RuleFacts&, const RuleFacts&) = default;
};
KESH_JSON_RECORD(RuleFacts, KESH_F(Agent, "agent"), KESH_F(RepositoryKey, "repository_key"),
                 KESH_F(RuleKey, "rule_key"), KESH_F(Kind, "kind"), KESH_F(OptionIDs, "option_ids"));

// One standing rule of the owner.
struct Rule {
  std::string ID;
  std::string Owner;
  RuleFacts Facts;
  std::string Repository;
  std::vector<std::string> Answer;  // option ids
  std::map<std::string, std::string> Labels;  // option id to label
  Time CreatedAt;
  std::optional<Time> PausedAt;
  std::optional<Time> RemovedAt;

  // Neither paused nor removed.
  bool Active() const { return !PausedAt && !RemovedAt; }
  friend bool operator==(const Rule&, const Rule&) = default;
};
KESH_JSON_RECORD(Rule, KESH_F(ID, "id"), KESH_F(Owner, "owner"), KESH_INLINE(Facts),
                 KESH_F(Repository, "repository", json::kOmitEmpty), KESH_F(Answer, "answer"),
                 KESH_F(Labels, "labels", json::kOmitEmpty), KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(PausedAt, "paused_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(RemovedAt, "removed_at", json::kTimeNano, json::kOmitEmpty));

// Sorted by bytes, repeats dropped.
std::vector<std::string> SortedIDs(std::vector<std::string> ids);
// The same ids, order aside.
bool SameIDs(const std::vector<std::string>& a, const std::vector<std::string>& b);
RuleFacts askFacts(std::string_view agent, std::string_view repository_key, std::string_view rule_key,
                   std::string_view kind, const std::vector<QuestionOption>& options);
// Whether the rule may answer a question with these options, addressee and
// asking time.
bool ruleAnswers(const std::vector<QuestionOption>& options, std::string_view addressee, Time at,
                 const Rule& r, const RuleFacts& facts);

// ---- drafts and repositories ----

// The option whose id or label the words name, or whose label and " — "
// begin them; empty when none.
std::string draftChoiceOfWords(const std::vector<QuestionOption>& options, std::string_view words);
std::string draftOneChoiceRefusal(std::string_view task, const HumanRequest& q);
// Both blank, or the same repository.
bool SameAddress(std::string_view a, std::string_view b);
bool standsInPlanRepository(std::string_view standing, std::string_view plan);

// ---- notices to the asker ----

// Who answered and how: "the merge, seen by Kesh" for the via "event";
// else answered_by (or "your owner") and " in the app", " and relayed by "
// the relaying session (or "another session"), or " in the terminal".
std::string AnsweredByWords(const HumanRequest& q);
// "Your question on %s was answered by %s: %q." with the answer as said.
std::string answeredHead(std::string_view subject, const HumanRequest& q);
// The opening sentence, then the clause with its first byte upper-cased and
// a full stop.
std::string AnsweredWith(std::string_view subject, const HumanRequest& q, std::string_view clause);
// What happens next for the answered subject (step, round or task), with no
// capital and no final full stop.
std::string AnswerContinue(const Answered& a);
// The notice for an asker whose task is held for it.
std::string AnsweredAsk(const HumanRequest& q, const Task& t);
// The notice for an asker whose task the same merge completed; line is the
// completion's.
std::string AnsweredAndCompletedAsk(const HumanRequest& q, std::string_view line, const Task& t);
// The notice about a draft, by the state the draft is in now.
std::string AnsweredDraftAsk(const HumanRequest& q, const Task& t);
// The notice for a session that did not ask: who asked, for which agent, on
// which subject, and the clause when there is one.
std::string AnsweredOtherAsk(std::string_view asker, std::string_view agent, std::string_view subject,
                             const HumanRequest& q, std::string_view clause);
// The trimmed session id; over 8 bytes, its first 8 bytes and "…".
std::string shortSession(std::string_view session);

}  // namespace kesh::work
