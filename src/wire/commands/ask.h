#pragma once
// The ask: the owner's message to an agent's live session, and its result.
// Plain data.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::wire {

// A file that goes with a message: kind "attachment" for a copy to attach,
// any other kind for a file referred to in place.
struct AskRef {
  std::string kind;
  std::string path;
  std::string origin;
  friend bool operator==(const AskRef&, const AskRef&) = default;
};
KESH_JSON_RECORD(AskRef,
    KESH_F(kind, "kind"),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(origin, "origin", json::kOmitEmpty));

// The owner's message to an agent's live session.
struct Ask {
  std::string type = "ask";
  std::string agent;
  std::string agent_id;
  std::string mission;  // retired: a request naming only a mission is refused
  std::string text;
  std::string mode;  // "send" interrupts; any other word asks
  std::string session;
  std::vector<AskRef> refs;
  Correlated correlated;
};
KESH_JSON_RECORD(Ask,
    KESH_F(type, "type"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(text, "text"),
    KESH_F(mode, "mode"),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(refs, "refs", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct AskResult {
  std::string type = "ask_result";
  Time at;
  bool ok = false;
  std::string mission;
  std::string agent;
  std::string session;
  std::string agent_id;
  bool delivered = false;
  std::string receipt;
  std::string channel;
  std::string thread;
  std::string error;
  Correlated correlated;
};
KESH_JSON_RECORD(AskResult,
    KESH_F(type, "type"),
    KESH_F(at, "at", kTime),
    KESH_F(ok, "ok"),
    KESH_F(mission, "mission"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(delivered, "delivered"),
    KESH_F(receipt, "receipt", json::kOmitEmpty),
    KESH_F(channel, "channel", json::kOmitEmpty),
    KESH_F(thread, "thread", json::kOmitEmpty),
    KESH_F(error, "error", json::kOmitEmpty),
    KESH_INLINE(correlated));

}  // namespace kesh::wire
