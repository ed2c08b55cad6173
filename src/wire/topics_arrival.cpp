/*
 * Turns the arrival records into JSON and words the sentences they carry. The record tables name
 * each struct's keys in the order they are written, and the codec macros near the end build on
 * those tables. Arrival alone has a hand-written encoder, because its output depends on whether
 * there is a mark. The wording functions share Plural for a count with its noun and leave out zero
 * counts before joining the parts.
 */
#include "wire/topics_arrival.h"

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::wire {

KESH_JSON_RECORD(ArrivalRow,
    KESH_F(id, "id", json::kOmitEmpty),
    KESH_F(url, "url", json::kOmitEmpty),
    KESH_F(title, "title"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(at, "at", kTime),
    KESH_F(how, "how"));

KESH_JSON_RECORD(ArrivalList,
    KESH_F(count, "count"),
    KESH_F(items, "items", json::kAlwaysArray));

// An empty line is dropped here, whereas ArrivalNew has no omit flag on its line and writes it
// even when empty.
KESH_JSON_RECORD(ArrivalFinished,
    KESH_F(total, "total"),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(tasks, "tasks"),
    KESH_F(pull_requests, "pull_requests"),
    KESH_F(deliverables, "deliverables"));

KESH_JSON_RECORD(ArrivalNew,
    KESH_F(questions, "questions"),
    KESH_F(reviews, "reviews"),
    KESH_F(line, "line"));

KESH_JSON_RECORD(ArrivalHandledRow,
    KESH_F(what, "what"),
    KESH_F(by, "by"),
    KESH_F(via, "via"),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(url, "url", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(at, "at", kTime),
    KESH_F(sentence, "sentence"));

KESH_JSON_RECORD(ArrivalHandled,
    KESH_F(count, "count"),
    KESH_F(items, "items", json::kAlwaysArray),
    KESH_F(caveat, "caveat"));

// mark has no omit flag, so a missing mark is written as null, while read_failed appears only when
// true. The member is new_ because new is a C++ keyword.
KESH_JSON_RECORD(Arrival,
    KESH_F(mark, "mark", kTime),
    KESH_F(show, "show"),
    KESH_F(lead, "lead"),
    KESH_F(read_failed, "read_failed", json::kOmitEmpty),
    KESH_F(finished, "finished"),
    KESH_F(new_, "new"),
    KESH_F(handled_without_you, "handled_without_you"));

std::string Plural(int64_t n, std::string_view singular, std::string_view plural) {
  std::string out;
  AppendInt(out, n);
  out += ' ';
  out += n == 1 ? singular : plural;
  return out;
}

std::string ArrivalAgentWord(std::string_view name) {
  DecodedRune first = DecodeRune(name);
  if (first.size == 0) return "";
  // A first byte that is not valid UTF-8 decodes as kRuneError with size 1. Going on would replace
  // that byte with the encoded error rune, so the name is returned untouched.
  if (first.rune == kRuneError && first.size == 1) return std::string(name);
  std::string out;
  AppendRune(out, ToUpperRune(first.rune));
  out.append(name.substr(first.size));
  return out;
}

namespace {

constexpr std::string_view kAway = "While you were away, ";
constexpr std::string_view kDot = " · ";

std::string AgentNames(const ArrivalCounts& c) {
  if (c.Agents.empty()) return "agents";
  std::vector<std::string> words;
  for (size_t i = 0; i < c.Agents.size() && i < 3; ++i) {
    words.push_back(ArrivalAgentWord(c.Agents[i]));
  }
  // At most three names are spoken. A cut list has no known total, so it ends in a bare "others";
  // otherwise the rest is counted, and five names end in "2 others".
  if (c.AgentsCut) {
    words.emplace_back("others");
  } else if (c.Agents.size() > 3) {
    words.push_back(Plural(static_cast<int64_t>(c.Agents.size() - 3), "other", "others"));
  }
  return JoinAnd(words);
}

// "1 question was answered by a merge", "2 verdicts were relayed by an agent".
void AddHandled(std::vector<std::string>& parts, int64_t n, std::string_view singular,
                std::string_view plural, std::string_view how) {
  if (n <= 0) return;
  std::string part = Plural(n, singular, plural);
  part += n == 1 ? " was" : " were";
  part += how;
  parts.push_back(std::move(part));
}

}  // namespace

std::string ArrivalLead(const ArrivalCounts& c) {
  std::vector<std::string> finished;
  if (c.Tasks > 0) finished.push_back("finished " + Plural(c.Tasks, "task", "tasks"));
  if (c.PullRequests > 0) {
    finished.push_back("merged " + Plural(c.PullRequests, "pull request", "pull requests"));
  }
  if (c.Deliverables > 0) {
    finished.push_back("announced " + Plural(c.Deliverables, "deliverable", "deliverables"));
  }
  std::string out(kAway);
  // With nothing finished the agent names are not used, even if some were given.
  if (finished.empty()) {
    out += "nothing finished";
  } else {
    out += AgentNames(c);
    out += ' ';
    out += JoinAnd(finished);
  }

  std::vector<std::string> handled;
  // The order of these calls is the order in the sentence, and it differs from the field order of
  // ArrivalCounts. Zero counts add no part.
  AddHandled(handled, c.ByMerge, "question", "questions", " answered by a merge");
  AddHandled(handled, c.ByRule, "question", "questions", " answered by your standing rules");
  AddHandled(handled, c.ByTeammate, "question", "questions", " answered by a teammate");
  AddHandled(handled, c.Answered, "question", "questions", " answered without you");
  AddHandled(handled, c.Relayed, "verdict", "verdicts", " relayed by an agent");
  if (!handled.empty()) {
    out += kDot;
    out += JoinAnd(handled);
  }
  // Carries its own dot, because this clause may follow either the finished part or the handled
  // list.
  if (c.TasksElsewhere) {
    out += " · tasks and answered questions are on the team service and were not read";
  }
  out += '.';
  return out;
}

std::string ArrivalNewLine(int64_t questions, int64_t reviews) {
  std::vector<std::string> parts;
  if (questions > 0) parts.push_back(Plural(questions, "question", "questions"));
  if (reviews > 0) parts.push_back(Plural(reviews, "review", "reviews"));
  // Without this check the prefix would go out with nothing after it.
  if (parts.empty()) return "";
  return "New since you looked: " + Join(parts, kDot) + ".";
}

std::string ArrivalFinishedLine(int64_t tasks, int64_t pull_requests, int64_t deliverables) {
  std::vector<std::string> parts;
  if (tasks > 0) parts.push_back(Plural(tasks, "task", "tasks"));
  if (pull_requests > 0) parts.push_back(Plural(pull_requests, "pull request", "pull requests"));
  if (deliverables > 0) parts.push_back(Plural(deliverables, "deliverable", "deliverables"));
  // With all counts at zero this joins to an empty string, which the ArrivalFinished table then
  // leaves out of the JSON.
  return Join(parts, kDot);
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(ArrivalRow);
KESH_WIRE_CODEC_BY_TABLE(ArrivalList);
KESH_WIRE_CODEC_BY_TABLE(ArrivalFinished);
KESH_WIRE_CODEC_BY_TABLE(ArrivalNew);
KESH_WIRE_CODEC_BY_TABLE(ArrivalHandledRow);
KESH_WIRE_CODEC_BY_TABLE(ArrivalHandled);
// Only reading comes from the table. Writing by table would send every field of an unmarked value,
// so Encode below does that half.
KESH_WIRE_CODEC_READ_BY_TABLE(Arrival);

// Without a mark there is nothing to measure against: only the caveat and
// empty lists go out, whatever else the value holds.
void kesh::json::Codec<::kesh::wire::Arrival>::Encode(Writer& w,
                                                      const ::kesh::wire::Arrival& v) {
  if (v.mark) {
    internal::EncodeRecord(w, v);
    return;
  }
  ::kesh::wire::Arrival unmarked;
  unmarked.lead = v.lead;
  unmarked.read_failed = v.read_failed;
  unmarked.handled_without_you.caveat = ::kesh::wire::kArrivalCaveat;
  // Uses the table writer directly. Going back through this Encode would recurse without end,
  // since unmarked has no mark either.
  internal::EncodeRecord(w, unmarked);
}
