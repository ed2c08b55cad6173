#pragma once
// The envelope: every line the daemon writes on its own account (snapshot,
// update, error, pong), and the builders that splice kept topic bytes into
// such lines without decoding them again.
//
// Layout. Keys in this order: type, protocol, at, topic, rev, behind, read_at,
// cause, id, data, error. `data` is written last whenever `error` is empty, which is
// what every line carrying topic bytes relies on: EnvelopeHead() is the
// envelope's JSON without its closing brace, made with no `data`, and a line
// is head + `,"data":` + bytes + `}` + line feed. Error lines carry no data.
//
// Replies to requests are not envelopes: they are reply records written whole
// with their own `type` first (Correlated in wire/records.h carries the id),
// and patch lines are Patch records.
//
// Everything here is a pure function of its arguments, safe for concurrent
// use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/scalars.h"

namespace kesh::wire {

// Line types the daemon writes.
inline constexpr std::string_view kTypeSnapshot = "snapshot";
inline constexpr std::string_view kTypeUpdate = "update";
inline constexpr std::string_view kTypePatch = "patch";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypePong = "pong";

struct Envelope {
  std::string type;
  // On snapshot lines, the client's protocol level when it is 2 or more.
  int protocol = 0;
  Time at;
  // The topic of a one-topic line; on an error line, the request type the
  // error answers (empty when the line could not be tied to one).
  std::string topic;
  // `one` on update lines, `many` on snapshot lines.
  std::optional<Rev> rev;
  // On a snapshot that answers a request for the current state: true when
  // the daemon could not catch up with the stores within its bound, so the
  // data is its last publication and may trail writes already made.
  bool behind = false;
  // When the line's data was read (resync lines).
  std::optional<Time> read_at;
  // Why the topic was sent again (the click it answers).
  std::string cause;
  RequestID id;
  json::Raw data;
  std::string error;
};

KESH_JSON_RECORD(Envelope,
    KESH_F(type, "type"),
    KESH_F(protocol, "protocol", json::kOmitEmpty),
    KESH_F(at, "at", kTime),
    KESH_F(topic, "topic", json::kOmitEmpty),
    KESH_F(rev, "rev", json::kOmitEmpty),
    KESH_F(behind, "behind", json::kOmitEmpty),
    KESH_F(read_at, "read_at", kTime, json::kOmitEmpty),
    KESH_F(cause, "cause", json::kOmitEmpty),
    KESH_F(id, "id", json::kOmitEmpty),
    KESH_F(data, "data", json::kOmitEmpty),
    KESH_F(error, "error", json::kOmitEmpty));

// The envelope's JSON without its closing brace, with `data` left out
// whatever the envelope holds (error must be empty for data to follow).
std::string EnvelopeHead(const Envelope& env);

// head + `,"data":` + data + `}` + line feed. `data` is trusted: bytes this
// encoder rendered earlier, spliced as they stand.
std::string LineOf(std::string_view data, const Envelope& env);

// An update line for one topic: type, at, topic, rev (a number), cause when
// not empty, then data last.
std::string UpdateLine(Time at, std::string_view topic, int64_t rev, std::string_view cause,
                       std::string_view data);
// The same line up to and including the colon after "data"; a cause line is
// this head followed by a shared tail (data + "}" + line feed).
std::string UpdateHead(Time at, std::string_view topic, int64_t rev, std::string_view cause);

// One topic's kept bytes, for a snapshot line.
struct TopicBytes {
  std::string_view topic;
  std::string_view bytes;
};

// A snapshot line: type "snapshot", protocol when 2 or more (pass 0
// otherwise), at, rev as an object of topic to revision when `revs` has an
// entry, `"behind":true` when behind, then data: an object of each topic's
// bytes, keys in ascending byte order (the order of `topics` does not
// matter; names must be distinct).
std::string SnapshotLine(Time at, const Revs& revs, std::span<const TopicBytes> topics,
                         int protocol, bool behind = false);

// The same line in pieces, so that a writer can send the kept bytes where
// they lie instead of a copy: the line is glue[0], topics[order[0]].bytes,
// glue[1], … topics[order[n-1]].bytes, glue[n].
struct SnapshotPieces {
  std::vector<std::string> glue;
  std::vector<size_t> order;
};
SnapshotPieces SnapshotLinePieces(Time at, const Revs& revs, std::span<const TopicBytes> topics,
                                  int protocol, bool behind = false);

// An error line: type "error", at, topic (the request type, may be empty),
// the request id when given, and one sentence.
std::string ErrorLine(Time at, std::string_view topic, std::string_view error,
                      const RequestID& id = {});

// The answer to ping: type "pong" and at, nothing else.
std::string PongLine(Time at);

}  // namespace kesh::wire
