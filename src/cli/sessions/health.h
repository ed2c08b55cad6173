#pragma once
// `kesh health`: the health topic for a person — which build this is, the
// findings (what is wrong, what Kesh does meanwhile, what the owner can run)
// and the cards one by one — built by a one-time engine in the verb's own
// process, never asked of the running daemon.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/time.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli {

// The flags of kesh health: its parser's definitions, which the
// verb table lists.
struct HealthFlags {
  bool* json;
  bool* no_refresh;
  bool* utc;
};
HealthFlags DefineHealthFlags(FlagSet& flags);

// Exit codes: 0; 2 for a bad flag (0 for -h); 1 when JSON cannot be written.
int RunHealth(const std::vector<std::string>& args);

// The report's pieces, each ending in a line feed.
// The findings and a card, laid out for width. said, when given, gathers
// what the findings say, and a card leaves out a line said already.
std::string PrintFindings(const std::vector<wire::Finding>& findings, size_t width = 80,
                          std::set<std::string>* said = nullptr);
std::string PrintCard(const wire::Card& c, Time now, size_t width = 80, std::set<std::string>* said = nullptr);
// "read … (…) · expires … (…)"; empty when no time is set.
std::string HealthWhen(Time now, const std::optional<Time>& read, const std::optional<Time>& last_event,
                       const std::optional<Time>& last_blind, const std::optional<Time>& last_tried,
                       const std::optional<Time>& expires);
// " · next try …", or empty.
std::string NextAttemptClause(const std::optional<Time>& t);

}  // namespace kesh::cli
