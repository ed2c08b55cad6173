#pragma once
// The explorations topic: the explorations (E-n) the product-explorer agent
// works in rounds, each with its running document, poster, research, the
// question its last round left to the owner and where it was handed; one
// header per scope; and the explorer's sessions tied to none.
//
// The change key is its JSON; no heartbeats, never patched. A record that
// holds no exploration list writes its note alone, headers or not.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/questions.h"
#include "wire/record_codec.h"

namespace kesh::wire {

// The running document or the poster of an exploration.
struct ExplorationDocument {
  std::string ref;
  int64_t round = 0;
  std::string version;
  bool merged = false;
  std::optional<Time> merged_at;
  std::string line;
  friend bool operator==(const ExplorationDocument&, const ExplorationDocument&) = default;
};

struct ExplorationHanded {
  std::string ref;
  std::string plan;
  std::string plan_title;
  std::string plan_state;
  std::string line;
  friend bool operator==(const ExplorationHanded&, const ExplorationHanded&) = default;
};

struct ExplorationHeaderCounts {
  int64_t open = 0;
  int64_t handed = 0;
  int64_t planned = 0;
  int64_t shelved = 0;
  friend bool operator==(const ExplorationHeaderCounts&, const ExplorationHeaderCounts&) = default;
};

struct ExplorationHeader {
  std::string scope;
  std::string lead;
  ExplorationHeaderCounts counts;
  std::string line;
  friend bool operator==(const ExplorationHeader&, const ExplorationHeader&) = default;
};

struct ExplorationLive {
  std::string session;
  int64_t round = 0;
  Time since;
  friend bool operator==(const ExplorationLive&, const ExplorationLive&) = default;
};

struct ExplorationPR {
  std::string url;
  friend bool operator==(const ExplorationPR&, const ExplorationPR&) = default;
};

struct ExplorationSession {
  std::string session;
  int64_t round = 0;
  friend bool operator==(const ExplorationSession&, const ExplorationSession&) = default;
};

// The round question an exploration waits on the owner for.
struct ExplorationWaiting {
  std::string step;  // E-n/round-k
  int64_t round = 0;
  Time since;
  std::string asked_by;
  std::optional<Question> question;
  friend bool operator==(const ExplorationWaiting&, const ExplorationWaiting&) = default;
};

struct ExplorationRow {
  std::string id;  // E-n
  std::string title;
  std::string question;
  std::string repository;
  std::string state;  // "open", "shelved" or "handed"
  std::string state_line;
  std::string trail;
  std::string trail_short;
  std::string lead;
  std::string idle;
  int64_t rounds = 0;
  int64_t research = 0;
  std::optional<Time> opened_at;
  std::optional<Time> last_round_at;
  std::optional<Time> shelved_at;
  std::optional<Time> handed_at;
  std::string shelve_words;
  std::string hand_words;
  std::optional<ExplorationLive> live;
  std::optional<ExplorationDocument> document;
  std::optional<ExplorationDocument> poster;
  std::optional<ExplorationPR> pull_request;
  std::optional<ExplorationWaiting> waiting_on;
  std::optional<ExplorationHanded> handed;
  std::vector<ExplorationSession> sessions;
  std::string hash;  // moves only when the row does
  friend bool operator==(const ExplorationRow&, const ExplorationRow&) = default;
};

// A session of the explorer tied to no exploration.
struct UntiedSession {
  std::string session;
  std::string repository;
  Time started_at;
  friend bool operator==(const UntiedSession&, const UntiedSession&) = default;
};

// The record of topic "explorations". With no list (nullopt) and a note it
// is written as {"note":...} alone; otherwise note, explorations and headers
// (never null), then the untied sessions when there are any.
struct Explorations {
  static constexpr std::string_view kTopic = "explorations";

  std::string note;
  std::optional<std::vector<ExplorationRow>> explorations;
  std::vector<ExplorationHeader> headers;
  std::vector<UntiedSession> untied_sessions;
  friend bool operator==(const Explorations&, const Explorations&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(ExplorationDocument);
KESH_WIRE_CODEC(ExplorationHanded);
KESH_WIRE_CODEC(ExplorationHeaderCounts);
KESH_WIRE_CODEC(ExplorationHeader);
KESH_WIRE_CODEC(ExplorationLive);
KESH_WIRE_CODEC(ExplorationPR);
KESH_WIRE_CODEC(ExplorationSession);
KESH_WIRE_CODEC(ExplorationWaiting);
KESH_WIRE_CODEC(ExplorationRow);
KESH_WIRE_CODEC(UntiedSession);
KESH_WIRE_CODEC(Explorations);
