#pragma once
// The question an agent, a plan gate or an exploration round asks the owner,
// with its options, its answer (by a person, a pull request's merge or a
// standing rule), what it unblocks and the project manager's reading; and the
// fold suggestion that several open tasks become one. Carried by the work
// topic, plan rows, explorations, the flowcharts inbox and the team page.
//
// Plain data; copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

struct QuestionOption {
  std::string id;  // given by the asker, else "o1", "o2", ...
  std::string label;
  std::string consequence;
  std::string ref;
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

// A pull request's merge or close that answered a question.
struct AnswerEvent {
  std::string url;
  std::string state;  // "merged" or "closed"
  Time at;
  std::string sha;
  friend bool operator==(const AnswerEvent&, const AnswerEvent&) = default;
};

// The standing rule that answered a question.
struct AnswerRule {
  std::string id;  // "R" + number
  std::string label;
  friend bool operator==(const AnswerRule&, const AnswerRule&) = default;
};

struct QuestionAnswer {
  std::string by;
  Time at;
  std::string via;
  std::string relayed_by;
  std::vector<std::string> options;
  std::string words;
  std::optional<AnswerEvent> event;
  std::optional<AnswerRule> rule;
  bool agent_has_taken_a_turn_since = false;
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};

struct QuestionPR {
  std::string url;
  int64_t number = 0;
  std::string state;
  std::optional<Time> state_at;
  std::string sha;
  bool declared = false;
  friend bool operator==(const QuestionPR&, const QuestionPR&) = default;
};

struct QuestionTaskRef {
  std::string id;
  std::string title;
  std::string state;
  friend bool operator==(const QuestionTaskRef&, const QuestionTaskRef&) = default;
};

struct QuestionResumes {
  std::string agent;
  std::string agent_id;
  std::string task;
  friend bool operator==(const QuestionResumes&, const QuestionResumes&) = default;
};

struct QuestionUnblocks {
  std::vector<QuestionTaskRef> tasks;
  int64_t count = 0;
  std::optional<QuestionResumes> resumes;
  friend bool operator==(const QuestionUnblocks&, const QuestionUnblocks&) = default;
};

// The project manager's prepared reading of a question.
struct QuestionPrepared {
  std::string decision;
  std::string context;
  std::string reason;
  std::string suggested;
  friend bool operator==(const QuestionPrepared&, const QuestionPrepared&) = default;
};

// A standing rule offered because the owner gave the same answer repeatedly.
struct QuestionRuleOffer {
  std::string id;  // "O" + number
  std::string key;
  int64_t times = 0;
  std::vector<std::string> answer;
  Time offered_at;
  friend bool operator==(const QuestionRuleOffer&, const QuestionRuleOffer&) = default;
};

struct Question {
  std::string agent_id;
  std::string id;  // "q-" + request number for owner questions on tasks
  std::string task;
  std::string step;
  std::string question;
  Time asked_at;
  std::string session;
  std::string agent;
  std::string asked_by;
  std::string addressee;
  std::string kind;  // "words" (also when empty), "one_of", "any_of"
  std::string durability;
  std::vector<QuestionOption> options;
  std::vector<std::string> recommended;
  int64_t age_s = 0;  // moves with the clock: see Steady
  std::optional<QuestionAnswer> answer;
  bool lost = false;
  std::vector<RowRepository> repositories;
  std::optional<RowWhere> where;
  std::vector<QuestionPR> prs;
  std::optional<QuestionUnblocks> unblocks;
  std::optional<QuestionPrepared> prepared;
  std::string prepared_line;
  std::string rule_key;
  std::optional<QuestionRuleOffer> rule_offer;
  friend bool operator==(const Question&, const Question&) = default;
};

// The copy a change key holds: age_s at 0, so a question that only grows
// older is no change. The record sent keeps its age.
Question Steady(Question q);
// Steadies every question of the list in place (it is already a copy).
void SteadyAll(std::vector<Question>& qs);

struct FoldMember {
  std::string id;
  std::string label;
  std::string sentence;
  friend bool operator==(const FoldMember&, const FoldMember&) = default;
};

// A task that keeps a fold from being made now.
struct FoldWait {
  std::string task;
  std::string reason;
  std::string sentence;
  friend bool operator==(const FoldWait&, const FoldWait&) = default;
};

// A proposal to fold open tasks into one survivor.
struct FoldSuggestion {
  int64_t id = 0;
  std::string repository;
  std::string survivor;
  std::vector<FoldMember> members;
  bool across_agents = false;
  std::vector<FoldWait> waits_on;
  friend bool operator==(const FoldSuggestion&, const FoldSuggestion&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(QuestionOption);
KESH_WIRE_CODEC(AnswerEvent);
KESH_WIRE_CODEC(AnswerRule);
KESH_WIRE_CODEC(QuestionAnswer);
KESH_WIRE_CODEC(QuestionPR);
KESH_WIRE_CODEC(QuestionTaskRef);
KESH_WIRE_CODEC(QuestionResumes);
KESH_WIRE_CODEC(QuestionUnblocks);
KESH_WIRE_CODEC(QuestionPrepared);
KESH_WIRE_CODEC(QuestionRuleOffer);
KESH_WIRE_CODEC(Question);
KESH_WIRE_CODEC(FoldMember);
KESH_WIRE_CODEC(FoldWait);
KESH_WIRE_CODEC(FoldSuggestion);
