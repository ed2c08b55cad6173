#pragma once
// The arrival topic: what finished and what is new since the owner last
// looked, and what was handled without them; with the wording functions of
// its sentences (ArrivalLead over the in-memory ArrivalCounts,
// ArrivalNewLine, ArrivalFinishedLine, ArrivalAgentWord) and the plural rule
// they share.
//
// Without a mark the topic is written in its unmarked form: the caveat and
// empty lists (with the lead and read_failed as given). Every list of rows is
// written [] when empty. Compared by its JSON; no heartbeats, never patched.
//
// Plain data and pure functions; a topic handed to the publisher is
// immutable and may be shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

inline constexpr size_t kArrivalItemsSent = 20;
inline constexpr std::string_view kArrivalCaveat =
    "This reports what finished. It does not mean Kesh approved anything for you.";
inline constexpr std::string_view kArrivalReadFailed =
    "Kesh could not read what changed since you last looked.";

struct ArrivalRow {
  std::string id;
  std::string url;
  std::string title;
  std::string agent;
  std::vector<RowRepository> repositories;
  Time at;
  std::string how;
  friend bool operator==(const ArrivalRow&, const ArrivalRow&) = default;
};

// At most kArrivalItemsSent rows, newest first; `count` is all of them.
struct ArrivalList {
  int64_t count = 0;
  std::vector<ArrivalRow> items;
  friend bool operator==(const ArrivalList&, const ArrivalList&) = default;
};

struct ArrivalFinished {
  int64_t total = 0;  // the three counts summed
  std::string line;   // ArrivalFinishedLine
  ArrivalList tasks;
  ArrivalList pull_requests;
  ArrivalList deliverables;
  friend bool operator==(const ArrivalFinished&, const ArrivalFinished&) = default;
};

struct ArrivalNew {
  int64_t questions = 0;
  int64_t reviews = 0;
  std::string line;  // ArrivalNewLine
  friend bool operator==(const ArrivalNew&, const ArrivalNew&) = default;
};

struct ArrivalHandledRow {
  std::string what;
  std::string by;
  std::string via;  // "event", "rule", or a teammate's word
  std::string task;
  std::string url;
  std::vector<RowRepository> repositories;
  Time at;
  std::string sentence;
  friend bool operator==(const ArrivalHandledRow&, const ArrivalHandledRow&) = default;
};

// Answers given and verdicts relayed without the owner.
struct ArrivalHandled {
  int64_t count = 0;
  std::vector<ArrivalHandledRow> items;
  std::string caveat;  // kArrivalCaveat
  friend bool operator==(const ArrivalHandled&, const ArrivalHandled&) = default;
};

// The record of topic "arrival".
struct Arrival {
  static constexpr std::string_view kTopic = "arrival";

  std::optional<Time> mark;  // the owner's last-looked mark
  bool show = false;
  std::string lead;
  bool read_failed = false;
  ArrivalFinished finished;
  ArrivalNew new_;  // JSON "new"
  ArrivalHandled handled_without_you;
  friend bool operator==(const Arrival&, const Arrival&) = default;
};

// What the arrival builder hands ArrivalLead; never sent.
struct ArrivalCounts {
  std::vector<std::string> Agents;  // whose work finished, in the builder's order
  bool AgentsCut = false;           // the name list was cut short
  int64_t Tasks = 0;
  int64_t PullRequests = 0;
  int64_t Deliverables = 0;
  bool TasksElsewhere = false;  // tasks and answers live on the team service
  int64_t ByMerge = 0;
  int64_t ByTeammate = 0;
  int64_t Relayed = 0;
  int64_t ByRule = 0;
  int64_t Answered = 0;  // answered without the owner, no finer split known
};

// "1 task", "0 tasks", "3 tasks".
std::string Plural(int64_t n, std::string_view singular, std::string_view plural);

// The name with its first code point upper-cased; the rest as it is.
std::string ArrivalAgentWord(std::string_view name);

// "While you were away, Builder and Reviewer finished 1 task and merged 1
// pull request · 1 question was answered by a merge."
std::string ArrivalLead(const ArrivalCounts& c);

// "New since you looked: 1 question · 2 reviews."; empty when both are 0.
std::string ArrivalNewLine(int64_t questions, int64_t reviews);

// "2 tasks · 1 pull request"; empty when all are 0.
std::string ArrivalFinishedLine(int64_t tasks, int64_t pull_requests, int64_t deliverables);

}  // namespace kesh::wire

KESH_WIRE_CODEC(ArrivalRow);
KESH_WIRE_CODEC(ArrivalList);
KESH_WIRE_CODEC(ArrivalFinished);
KESH_WIRE_CODEC(ArrivalNew);
KESH_WIRE_CODEC(ArrivalHandledRow);
KESH_WIRE_CODEC(ArrivalHandled);
KESH_WIRE_CODEC(Arrival);
