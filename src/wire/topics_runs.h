#pragma once
// The runs and messages topics: the runs the system saw with the tally of
// how each run's agent, mission and step became known, and the
// conversations between the owner and agents (one thread per agent) with
// each message's delivery receipts and answers.
//
// Both are compared by their JSON and take no heartbeats. Runs is patched
// from protocol 2: the list under "runs", each row keyed by its `id`.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/run_records.h"

namespace kesh::wire {

// The record of topic "runs".
struct Runs {
  static constexpr std::string_view kTopic = "runs";
  static constexpr bool kEncodesInPieces = true;
  static constexpr int kPatchLevel = 2;

  std::vector<Run> runs;
  std::optional<Authority> authority;
  int64_t total = 0;
  int64_t rows = 0;
  int64_t window = 0;  // 0 or less keeps all
  std::string rule;

  // Held in memory and never written: every run, for the child runs of the
  // agent pages (the flowcharts topic). Null when it would equal runs (every
  // run was sent), so that a build of thousands of rows holds them once.
  std::shared_ptr<const std::vector<Run>> tree;

  // Every run: the tree when it is held apart, else the runs sent.
  const std::vector<Run>& All() const { return tree ? *tree : runs; }
  // All() as a pointer sharing ownership of the topic when no tree is held
  // apart; null for a null topic.
  static std::shared_ptr<const std::vector<Run>> AllOf(const std::shared_ptr<const Runs>& r) {
    if (!r) return nullptr;
    if (r->tree) return r->tree;
    return std::shared_ptr<const std::vector<Run>>(r, &r->runs);
  }

  // Sets authority to the tally of the runs' provenance words.
  void Tally();
  friend bool operator==(const Runs& a, const Runs& b) {
    return a.runs == b.runs && a.authority == b.authority && a.total == b.total &&
           a.rows == b.rows && a.window == b.window && a.rule == b.rule;
  }
};

struct MessageParty {
  std::string agent;
  std::string session;
  std::string native_session_id;
  std::string agent_name;
  int64_t pid = 0;
  friend bool operator==(const MessageParty&, const MessageParty&) = default;
};

struct MessageAnswer {
  Time at;
  MessageParty by;
  std::string text;
  bool truncated = false;
  int64_t full_bytes = 0;
  int64_t seq = 0;
  std::string evidence;
  friend bool operator==(const MessageAnswer&, const MessageAnswer&) = default;
};

struct MessageReceipt {
  Time at;
  std::string source;  // "runtime" or "transcript"
  std::string state;   // "delivered", "refused", ...
  std::string sentence;
  std::string drop_reason;
  bool understood = false;
  std::string raw;
  friend bool operator==(const MessageReceipt&, const MessageReceipt&) = default;
};

struct MessageRef {
  std::string kind;  // "path", ...
  std::string path;
  std::string origin;
  friend bool operator==(const MessageRef&, const MessageRef&) = default;
};

struct Message {
  std::string mission;
  std::string id;
  Time at;
  std::string from;
  std::string mode;  // "ask" or "send"
  std::string text;
  std::vector<MessageRef> refs;
  MessageParty to;
  std::string channel;  // "socket" or "queue"
  std::string from_mode;
  std::string state;  // "asked", "delivered", "answered", "unanswered", ...
  std::string state_because;
  std::string evidence;
  std::vector<MessageReceipt> receipts;
  std::optional<MessageAnswer> answer;
  std::vector<MessageAnswer> follow_ups;
  bool read = false;
  friend bool operator==(const Message&, const Message&) = default;
};

// The thread file was read only in part.
struct MessagePartial {
  int64_t bytes = 0;
  std::string detail;
  friend bool operator==(const MessagePartial&, const MessagePartial&) = default;
};

struct MessageThread {
  std::string agent_id;
  std::string agent;
  std::string mission;
  std::string title;
  bool archived = false;
  std::string archived_because;
  int64_t omitted_messages = 0;
  int64_t unread = 0;
  int64_t unanswered = 0;
  std::optional<Time> oldest_unanswered_at;
  Time last_activity_at;
  std::vector<Message> messages;  // oldest first
  std::optional<MessagePartial> partial;
  friend bool operator==(const MessageThread&, const MessageThread&) = default;
};

// A thread that could not be read.
struct MessageThreadError {
  std::string agent_id;
  std::string agent;
  std::string mission;
  std::string because;
  friend bool operator==(const MessageThreadError&, const MessageThreadError&) = default;
};

struct MessageCounts {
  int64_t threads = 0;
  int64_t messages = 0;
  int64_t unread = 0;
  int64_t unanswered = 0;
  friend bool operator==(const MessageCounts&, const MessageCounts&) = default;
};

// The record of topic "messages".
struct Messages {
  static constexpr std::string_view kTopic = "messages";

  std::vector<MessageThread> threads;
  MessageCounts counts;
  std::string rule;
  std::vector<MessageThreadError> unreadable;
  friend bool operator==(const Messages&, const Messages&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(Runs);
KESH_WIRE_CODEC(MessageParty);
KESH_WIRE_CODEC(MessageAnswer);
KESH_WIRE_CODEC(MessageReceipt);
KESH_WIRE_CODEC(MessageRef);
KESH_WIRE_CODEC(Message);
KESH_WIRE_CODEC(MessagePartial);
KESH_WIRE_CODEC(MessageThread);
KESH_WIRE_CODEC(MessageThreadError);
KESH_WIRE_CODEC(MessageCounts);
KESH_WIRE_CODEC(Messages);
