#pragma once
// The subscription and resync requests, which the server reads itself, and
// the bound of a client's name. Internal to the server.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "server/patch.h"
#include "wire/records.h"

namespace kesh::server {

// A subscription; also the head every line is first read into (only its
// type matters there, but topics and client must have their kinds).
struct Subscribe {
  std::string type;
  std::vector<std::string> topics;
  std::string client;
  Protocol protocol;
  // The answer shows every store write committed before the line was sent
  // (a verb that prints what was just written); else the last publication.
  bool current = false;
};
KESH_JSON_RECORD(Subscribe,
    KESH_F(type, "type"),
    KESH_F(topics, "topics"),
    KESH_F(client, "client", json::kOmitEmpty),
    KESH_F(protocol, "protocol", json::kOmitEmpty),
    KESH_F(current, "current", json::kOmitEmpty));

// A client that lost track of some topics asks for them whole again.
struct ResyncRequest {
  std::string type;
  std::vector<std::string> topics;
  wire::Correlated correlated;
};
KESH_JSON_RECORD(ResyncRequest,
    KESH_F(type, "type"),
    KESH_F(topics, "topics"),
    KESH_INLINE(correlated));

// A client's name: at most this many bytes of what it sent.
inline constexpr size_t kMaxClientName = 128;

}  // namespace kesh::server
