/*
 * Maps questions, their answers and the fold suggestions to JSON and back, and makes the ageless
 * copies of questions that change keys compare. The tables nest: a question carries its options,
 * answer, pull requests and what it unblocks, each written by its own table. Line order is key
 * order, and kOmitEmpty drops empty strings and lists, zeros, false and unset optionals. The codec
 * lines stand after the namespace because the specialisations they define belong to kesh::json.
 */
#include "wire/questions.h"

#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(QuestionOption,
    KESH_F(id, "id"),
    KESH_F(label, "label"),
    KESH_F(consequence, "consequence", json::kOmitEmpty),
    KESH_F(ref, "ref", json::kOmitEmpty));

KESH_JSON_RECORD(AnswerEvent,
    KESH_F(url, "url"),
    KESH_F(state, "state"),
    KESH_F(at, "at", kTime),
    KESH_F(sha, "sha", json::kOmitEmpty));

KESH_JSON_RECORD(AnswerRule,
    KESH_F(id, "id"),
    KESH_F(label, "label"));

// Only the time is written whatever it holds. An answer given by a rule at At(60) with option "o1"
// comes out as at, options and rule, with no by, via or words.
KESH_JSON_RECORD(QuestionAnswer,
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(at, "at", kTime),
    KESH_F(via, "via", json::kOmitEmpty),
    KESH_F(relayed_by, "relayed_by", json::kOmitEmpty),
    KESH_F(options, "options", json::kOmitEmpty),
    KESH_F(words, "words", json::kOmitEmpty),
    KESH_F(event, "event", json::kOmitEmpty),
    KESH_F(rule, "rule", json::kOmitEmpty),
    KESH_F(agent_has_taken_a_turn_since, "agent_has_taken_a_turn_since", json::kOmitEmpty));

// A missing "declared" means false, and an open pull request with no state_at or sha is just url,
// number and state.
KESH_JSON_RECORD(QuestionPR,
    KESH_F(url, "url"),
    KESH_F(number, "number"),
    KESH_F(state, "state"),
    KESH_F(state_at, "state_at", kTime, json::kOmitEmpty),
    KESH_F(sha, "sha", json::kOmitEmpty),
    KESH_F(declared, "declared", json::kOmitEmpty));

KESH_JSON_RECORD(QuestionTaskRef,
    KESH_F(id, "id"),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(state, "state", json::kOmitEmpty));

KESH_JSON_RECORD(QuestionResumes,
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty));

// count is a field of its own, not worked out from tasks here, so whoever fills the record must
// set both.
KESH_JSON_RECORD(QuestionUnblocks,
    KESH_F(tasks, "tasks", json::kOmitEmpty),
    KESH_F(count, "count", json::kOmitEmpty),
    KESH_F(resumes, "resumes", json::kOmitEmpty));

KESH_JSON_RECORD(QuestionPrepared,
    KESH_F(decision, "decision", json::kOmitEmpty),
    KESH_F(context, "context", json::kOmitEmpty),
    KESH_F(reason, "reason", json::kOmitEmpty),
    KESH_F(suggested, "suggested", json::kOmitEmpty));

KESH_JSON_RECORD(QuestionRuleOffer,
    KESH_F(id, "id"),
    KESH_F(key, "key"),
    KESH_F(times, "times"),
    KESH_F(answer, "answer"),
    KESH_F(offered_at, "offered_at", kTime));

// task, question, asked_at and session are written even when empty; a reader can count on these
// keys and must take the others as optional. An age_s of 0 is dropped, so a question put through
// Steady has no age key at all in its JSON.
KESH_JSON_RECORD(Question,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(id, "id", json::kOmitEmpty),
    KESH_F(task, "task"),
    KESH_F(step, "step", json::kOmitEmpty),
    KESH_F(question, "question"),
    KESH_F(asked_at, "asked_at", kTime),
    KESH_F(session, "session"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(asked_by, "asked_by", json::kOmitEmpty),
    KESH_F(addressee, "addressee", json::kOmitEmpty),
    KESH_F(kind, "kind", json::kOmitEmpty),
    KESH_F(durability, "durability", json::kOmitEmpty),
    KESH_F(options, "options", json::kOmitEmpty),
    KESH_F(recommended, "recommended", json::kOmitEmpty),
    KESH_F(age_s, "age_s", json::kOmitEmpty),
    KESH_F(answer, "answer", json::kOmitEmpty),
    KESH_F(lost, "lost", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty),
    KESH_F(prs, "prs", json::kOmitEmpty),
    KESH_F(unblocks, "unblocks", json::kOmitEmpty),
    KESH_F(prepared, "prepared", json::kOmitEmpty),
    KESH_F(prepared_line, "prepared_line", json::kOmitEmpty),
    KESH_F(rule_key, "rule_key", json::kOmitEmpty),
    KESH_F(rule_offer, "rule_offer", json::kOmitEmpty));

KESH_JSON_RECORD(FoldMember,
    KESH_F(id, "id"),
    KESH_F(label, "label"),
    KESH_F(sentence, "sentence", json::kOmitEmpty));

KESH_JSON_RECORD(FoldWait,
    KESH_F(task, "task"),
    KESH_F(reason, "reason"),
    KESH_F(sentence, "sentence"));

// members is [] when empty and across_agents is written even when false, but waits_on appears only
// when some task holds the fold back.
KESH_JSON_RECORD(FoldSuggestion,
    KESH_F(id, "id"),
    KESH_F(repository, "repository"),
    KESH_F(survivor, "survivor"),
    KESH_F(members, "members", json::kAlwaysArray),
    KESH_F(across_agents, "across_agents"),
    KESH_F(waits_on, "waits_on", json::kOmitEmpty));

// Works on its by-value parameter, so the caller's question keeps its age. Copies taken at ages 90
// and 400 compare equal if nothing else differs.
Question Steady(Question q) {
  q.age_s = 0;
  return q;
}

void SteadyAll(std::vector<Question>& qs) {
  // The loop variable must be a reference; by value it would zero temporary copies and leave the
  // list as it was.
  for (Question& q : qs) q.age_s = 0;
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(QuestionOption);
KESH_WIRE_CODEC_BY_TABLE(AnswerEvent);
KESH_WIRE_CODEC_BY_TABLE(AnswerRule);
KESH_WIRE_CODEC_BY_TABLE(QuestionAnswer);
KESH_WIRE_CODEC_BY_TABLE(QuestionPR);
KESH_WIRE_CODEC_BY_TABLE(QuestionTaskRef);
KESH_WIRE_CODEC_BY_TABLE(QuestionResumes);
KESH_WIRE_CODEC_BY_TABLE(QuestionUnblocks);
KESH_WIRE_CODEC_BY_TABLE(QuestionPrepared);
KESH_WIRE_CODEC_BY_TABLE(QuestionRuleOffer);
KESH_WIRE_CODEC_BY_TABLE(Question);
KESH_WIRE_CODEC_BY_TABLE(FoldMember);
KESH_WIRE_CODEC_BY_TABLE(FoldWait);
KESH_WIRE_CODEC_BY_TABLE(FoldSuggestion);
