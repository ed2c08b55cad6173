#pragma once
// The transcript records of the socket contract: the one request that serves
// pages, fetches and follows, the page and fetch replies, the events they
// carry (filled by the transcript reader's views), the lines a live follow
// pushes, and the Tail one look of a follow gives. Plain data; copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"
#include "wire/topics_outputs.h"

namespace kesh::wire {

// "transcript", "fetch", "transcript_follow" and "transcript_unfollow".
struct TranscriptRequest {
  std::string type;
  std::string session;
  std::optional<int64_t> from_seq;  // absent and 0 differ: absent follows from the end
  int64_t limit = 0;                // 0 or less: the engine's default
  std::string ref;                  // a fetch's reference
  int64_t offset = 0;               // a fetch's first byte
  friend bool operator==(const TranscriptRequest&, const TranscriptRequest&) = default;

  // from_seq (0 when absent) and whether it was given.
  std::pair<int64_t, bool> From() const { return {from_seq.value_or(0), from_seq.has_value()}; }
};

struct TxText {
  std::string value;
  bool truncated = false;
  int64_t full_bytes = 0;
  std::string full_ref;
  friend bool operator==(const TxText&, const TxText&) = default;
};

struct TxTool {
  std::string name;
  json::Raw input;  // the call's input JSON, or a JSON string of its cut text
  bool truncated = false;
  int64_t full_bytes = 0;
  std::string full_ref;
  std::string tool_use_id;
  friend bool operator==(const TxTool&, const TxTool&) = default;
};

// A pull request the runtime said it made, as its result noted it. Held in
// memory for output detection; never written.
struct TxRuntimePR {
  int64_t number = 0;
  std::string url;
  std::string action;
  std::string persisted_path;
  int64_t persisted_size = 0;
  std::string persisted_root;  // the folder persisted_path must lie in to be trusted
  friend bool operator==(const TxRuntimePR&, const TxRuntimePR&) = default;
};

struct TxResult {
  bool ok = false;
  bool error_stated = false;
  std::string output;
  bool truncated = false;
  int64_t full_bytes = 0;
  std::string full_ref;
  std::string tool_use_id;
  int64_t duration_ms = 0;
  std::optional<TxRuntimePR> runtime_pr;  // never written
  friend bool operator==(const TxResult&, const TxResult&) = default;
};

struct TxEvent {
  std::string working_directory;
  int64_t seq = 0;
  Time at{};
  std::optional<std::string> thread;  // null for the main thread
  std::string kind;
  std::optional<TxText> text;
  std::optional<TxTool> tool;
  std::optional<TxResult> result;
  std::optional<Tokens> usage;
  std::string model;
  std::string role;
  std::optional<BlindRef> not_seen;  // set by the engine
  friend bool operator==(const TxEvent&, const TxEvent&) = default;
};

struct TxThread {
  std::string id;
  std::string brief;
  int64_t events = 0;
  Time from{};
  Time to{};
  std::string file;
  friend bool operator==(const TxThread&, const TxThread&) = default;
};

struct TxFile {
  std::string path;
  std::string thread;
  int64_t bytes = 0;
  int64_t events = 0;
  bool readable = false;
  std::string reason;
  friend bool operator==(const TxFile&, const TxFile&) = default;
};

struct TranscriptPage {
  std::string type = "transcript_page";
  Time at{};
  std::string session;
  int64_t from_seq = 0;
  int64_t next_seq = 0;
  int64_t total = 0;
  std::vector<TxEvent> events;
  std::vector<TxThread> threads;
  std::vector<TxFile> files;
  bool complete = false;
  std::string note;
  std::vector<BlindPeriod> blind;
  friend bool operator==(const TranscriptPage&, const TranscriptPage&) = default;
};

struct FetchResult {
  std::string type = "fetch_result";
  std::string ref;
  int64_t bytes = 0;
  std::string content;
  bool truncated = false;
  Time at{};
  int64_t offset = 0;
  int64_t total_bytes = 0;
  friend bool operator==(const FetchResult&, const FetchResult&) = default;
};

// One event a follow pushes.
struct TranscriptEvent {
  std::string type = "transcript_event";
  std::string session;
  TxEvent event;
  Time at{};
  std::string state;
  int64_t behind_s = 0;
  friend bool operator==(const TranscriptEvent&, const TranscriptEvent&) = default;
};

struct TranscriptFollowStatus {
  std::string type = "transcript_follow_status";
  std::string session;
  Time at{};
  std::string state;
  int64_t behind_s = 0;
  double poll_s = 0;
  std::string detail;
  int64_t next_seq = 0;
  int64_t total = 0;
  friend bool operator==(const TranscriptFollowStatus&, const TranscriptFollowStatus&) = default;
};

struct TranscriptFollowEnded {
  std::string type = "transcript_follow_ended";
  std::string session;
  std::string reason;  // "session_ended", "error" or "unsubscribed"
  std::string detail;
  Time at{};
  int64_t next_seq = 0;
  int64_t total = 0;
  friend bool operator==(const TranscriptFollowEnded&, const TranscriptFollowEnded&) = default;
};

// One look of a follow at its session: the events from the asked sequence
// number on and where the follow stands. Never written.
struct Tail {
  std::vector<TxEvent> events;
  int64_t next_seq = 0;
  int64_t total = 0;
  std::string state;  // "live", "behind" or "stopped"
  int64_t behind_s = 0;
  std::string detail;
  bool ended = false;  // the session has ended; nothing more will come
  std::string end_reason;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(TranscriptRequest);
KESH_WIRE_CODEC(TxText);
KESH_WIRE_CODEC(TxTool);
KESH_WIRE_CODEC(TxResult);
KESH_WIRE_CODEC(TxEvent);
KESH_WIRE_CODEC(TxThread);
KESH_WIRE_CODEC(TxFile);
KESH_WIRE_CODEC(TranscriptPage);
KESH_WIRE_CODEC(FetchResult);
KESH_WIRE_CODEC(TranscriptEvent);
KESH_WIRE_CODEC(TranscriptFollowStatus);
KESH_WIRE_CODEC(TranscriptFollowEnded);
