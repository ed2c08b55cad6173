#pragma once
// The upkeep_spent request: a process of this program that ran a headless
// runtime child reports the child's spend so the daemon counts it in its
// upkeep tally. Plain data.

#include <cstdint>
#include <map>
#include <string>

#include "base/json_record.h"

namespace kesh::server {

struct UpkeepUsage {
  int64_t input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t output_tokens = 0;
  friend bool operator==(const UpkeepUsage&, const UpkeepUsage&) = default;
};
KESH_JSON_RECORD(UpkeepUsage,
    KESH_F(input_tokens, "input_tokens"),
    KESH_F(cache_creation_input_tokens, "cache_creation_input_tokens"),
    KESH_F(cache_read_input_tokens, "cache_read_input_tokens"),
    KESH_F(output_tokens, "output_tokens"));

struct UpkeepSpent {
  std::string type;
  std::string session;
  std::map<std::string, UpkeepUsage> spent;  // model name to usage
};
KESH_JSON_RECORD(UpkeepSpent,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(spent, "spent"));

}  // namespace kesh::server
