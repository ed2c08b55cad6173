#pragma once
// The publisher's per-topic state and planned sends. Internal to the server;
// TopicState is guarded by the server's client-table lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/outbox.h"
#include "server/patch.h"
#include "wire/snapshot.h"

namespace kesh::server {

struct Client;

// What was last published of one topic.
struct TopicState {
  // The digest of the change key of the last sent reading: whether the
  // topic moved is all that is asked of it, and the text is megabytes.
  std::optional<Sha256Digest> key;
  Bytes raw;        // the kept bytes: the topic's JSON as last kept
  Time raw_at{};    // the reading time of raw
  Time at{};        // the newest reading seen, sent or not
  Time sent_at{};   // the reading time of the last send; zero: never sent
  std::optional<Error> err;  // a failed rendering at the newest reading
  bool steady = false;       // the value gives its own key (no generation)
  std::set<Client*> owed;    // served the kept bytes of a steady topic; owed a fresh rendering
  int64_t rev = 0;           // how many times the key moved
  int64_t raw_rev = 0;
  std::vector<std::string> pending;  // causes waiting for the newest reading's rendering
  int64_t epoch = 0;  // raised each time a full publication forgets the topic
  std::shared_ptr<const RecordSet> recs;  // records of the last key (patch topics)
  int64_t recs_rev = 0;
};

struct KeptBytes {
  Bytes raw;
  Time at{};
  int64_t rev = 0;
};

// One planned send: made by Decide, filled by Render and KeepLocked,
// carried out by Send.
struct TopicSend {
  std::string topic;
  Time now{};
  wire::TopicValue value;
  Bytes key;
  TopicState* state = nullptr;
  std::optional<std::set<Client*>> only;  // none: every subscriber
  Bytes raw;
  std::vector<std::shared_ptr<Client>> recipients;
  Bytes line;  // the update line's head: raw and the closing "}\n" follow it
  int64_t rev = 0;
  std::vector<std::string> causes;
  bool answered = false;  // an older reading that only answers causes
  std::optional<KeptBytes> from;  // kept bytes that answer the causes instead
  int64_t epoch = 0;
  std::vector<std::string> lost;
  std::optional<PatchPlan> plan;
  int64_t base = 0;
  Bytes patch_head, patch_tail;
  bool refresh = false;  // a heartbeat or an owed rendering
};

}  // namespace kesh::server
