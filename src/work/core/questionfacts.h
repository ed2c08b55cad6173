#pragma once
// The facts the board adds to an open question so the owner can judge how
// urgent it is: the blocked tasks its task frees, whether answering lets the
// asker go straight back to work, and who prepared it; and the read of the
// blocked tasks an ended task or step frees, which every ending makes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

struct QuestionTaskRef {
  std::string ID;
  std::string Title;
  std::string State;
  friend bool operator==(const QuestionTaskRef&, const QuestionTaskRef&) = default;
};
KESH_JSON_RECORD(QuestionTaskRef, KESH_F(ID, "id"), KESH_F(Title, "title", json::kOmitEmpty),
                 KESH_F(State, "state", json::kOmitEmpty));

struct QuestionResumes {
  std::string Agent;  // the board's agent, as the reader passes it
  std::string Task;
  friend bool operator==(const QuestionResumes&, const QuestionResumes&) = default;
};
KESH_JSON_RECORD(QuestionResumes, KESH_F(Agent, "agent"), KESH_F(Task, "task", json::kOmitEmpty));

struct QuestionUnblocks {
  std::vector<QuestionTaskRef> Tasks;  // at most kUnblocksShown, by id
  int64_t Count = 0;                   // all of them
  std::optional<QuestionResumes> Resumes;
  friend bool operator==(const QuestionUnblocks&, const QuestionUnblocks&) = default;
};
KESH_JSON_RECORD(QuestionUnblocks, KESH_F(Tasks, "tasks", json::kOmitEmpty), KESH_F(Count, "count", json::kOmitEmpty),
                 KESH_F(Resumes, "resumes", json::kOmitEmpty));

inline constexpr size_t kUnblocksShown = 20;

// One pull request a question names or declares.
struct QuestionPR {
  std::string URL;
  int64_t Number = 0;
  std::string State;
  std::optional<Time> StateAt;
  std::string SHA;
  bool Declared = false;
  std::string PRMergeable;
  friend bool operator==(const QuestionPR&, const QuestionPR&) = default;
};
KESH_JSON_RECORD(QuestionPR, KESH_F(URL, "url"), KESH_F(Number, "number"), KESH_F(State, "state", json::kOmitEmpty),
                 KESH_F(StateAt, "state_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(SHA, "sha", json::kOmitEmpty), KESH_F(Declared, "declared", json::kOmitEmpty),
                 KESH_F(PRMergeable, "pr_mergeable", json::kOmitEmpty));

// An answer as the board shows it. AgentTurnSince stays false there: an
// answer the agent has acted on is not listed.
struct QuestionAnswer {
  std::string By;
  Time At;
  std::string Via;
  std::string RelayedBy;
  std::vector<std::string> Options;
  std::string Words;
  std::optional<AnswerEvent> Event;
  std::optional<AnswerRule> Rule;
  bool AgentTurnSince = false;
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};
KESH_JSON_RECORD(QuestionAnswer, KESH_F(By, "by", json::kOmitEmpty), KESH_F(At, "at", json::kTimeNano),
                 KESH_F(Via, "via", json::kOmitEmpty), KESH_F(RelayedBy, "relayed_by", json::kOmitEmpty),
                 KESH_F(Options, "options", json::kOmitEmpty), KESH_F(Words, "words", json::kOmitEmpty),
                 KESH_F(Event, "event", json::kOmitEmpty), KESH_F(Rule, "rule", json::kOmitEmpty),
                 KESH_F(AgentTurnSince, "agent_has_taken_a_turn_since", json::kOmitEmpty));

// One question as a board line shows it. AskedBy is set only for a
// question on a draft; AskAgent is never written.
struct OpenQuestion {
  int64_t ID = 0;
  std::string Task;
  std::string Question;
  Time AskedAt;
  std::string Session;
  std::string Addressee;
  std::string Kind;
  std::vector<QuestionOption> Options;
  std::vector<std::string> Recommended;
  std::string RuleKey;
  std::string AskAgent;
  std::string AskedBy;
  std::optional<QuestionAnswer> Answer;
  std::vector<QuestionPR> PRs;
  std::optional<QuestionUnblocks> Unblocks;
  std::optional<QuestionPrepared> Prepared;
  std::string PreparedLine;
  friend bool operator==(const OpenQuestion&, const OpenQuestion&) = default;
};
KESH_JSON_RECORD(OpenQuestion, KESH_F(ID, "id"), KESH_F(Task, "task"), KESH_F(Question, "question"),
                 KESH_F(AskedAt, "asked_at", json::kTimeNano), KESH_F(Session, "session"),
                 KESH_F(Addressee, "addressee", json::kOmitEmpty), KESH_F(Kind, "kind", json::kOmitEmpty),
                 KESH_F(Options, "options", json::kOmitEmpty), KESH_F(Recommended, "recommended", json::kOmitEmpty),
                 KESH_F(RuleKey, "rule_key", json::kOmitEmpty), KESH_F(AskedBy, "asked_by", json::kOmitEmpty),
                 KESH_F(Answer, "answer", json::kOmitEmpty), KESH_F(PRs, "prs", json::kOmitEmpty),
                 KESH_F(Unblocks, "unblocks", json::kOmitEmpty), KESH_F(Prepared, "prepared", json::kOmitEmpty),
                 KESH_F(PreparedLine, "prepared_line", json::kOmitEmpty));

// Blocked tasks whose only open blocker is (kind, id), kind "task" or
// "step", by id number. A blocker that has ended, is done or no longer
// exists holds nothing back. Error: "work: finding the tasks %s blocks: %w".
[[nodiscard]] Result<std::vector<QuestionTaskRef>> blockedDependents(const Context& ctx, store::Db& q,
                                                                     std::string_view kind, std::string_view id);

}  // namespace kesh::work
