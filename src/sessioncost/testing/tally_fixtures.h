/*
 * Builds fixed test inputs from plain text: a price table parsed from inline TOML, and segments
 * whose instants are parsed from RFC 3339 strings.
 */
#pragma once
// The price table, instants and segments the tests of the session tally and
// of the agents' spend share.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "prices/prices.h"
#include "wire/topics_sessions.h"

namespace kesh::sessioncost {

inline Time AsAt(std::string_view s) { return ParseRFC3339(s).value(); }

// Only the gpt-6 row is unverified, which gives tests one model of that kind beside two verified
// ones.
inline prices::Table AsTable() {
  return prices::Parse(R"(effective = "2026-06-01"
[[model]]
runtime = "claude"
model = "claude-opus-5"
input = 5
output = 25
verified = true
[[model]]
runtime = "claude"
model = "claude-haiku-4-5"
input = 1
output = 5
verified = true
[[model]]
runtime = "codex"
model = "gpt-6"
input = 1
output = 10
verified = false
)",
                       "/p/prices.toml")
      .value();
}

// The default runtime is claude_code, whereas the table's rows spell theirs claude.
inline wire::Segment AsSegment(std::string model, std::string_view from, std::string_view to,
                        std::vector<std::string> ids, std::string runtime = "claude_code") {
  wire::Segment s;
  s.runtime = std::move(runtime);
  s.model = std::move(model);
  s.from = AsAt(from);
  // An empty end is kept as the default Time{} and never reaches the parser.
  s.to = to.empty() ? Time{} : AsAt(to);
  s.session_ids = std::move(ids);
  return s;
}

}  // namespace kesh::sessioncost
