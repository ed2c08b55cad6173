/*
 * Sums a build's stage times into totals, writes the record as a log line or a table, and reads
 * the line back. The stage table ties these together: its position is the stage number, its keys
 * are what AppendLine writes and ParseBuildLine looks up, and its labels head the table's rows.
 * Finish has to run after the last Add and before the record is written, because the writers print
 * the totals as they are stored.
 */
#include "wire/build_timing.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::wire {

// Entries must stand in the order of BuildStage, since callers index by stage number. A forgotten
// entry at the end still compiles and leaves an empty key and label.
const std::array<BuildStageInfo, kBuildStages>& BuildStages() {
  static const std::array<BuildStageInfo, kBuildStages> stages = {{
      {"total_us", "total"},
      {"prelock_us", "pre-lock"},
      {"journal_us", "  journal tail"},
      {"git_dirs_us", "  git dirs"},
      {"forge_us", "  forge"},
      {"rules_us", "  rules"},
      {"upkeep_us", "  upkeep"},
      {"scratchpad_pass_us", "  scratchpad pass"},
      {"lock_wait_us", "lock wait"},
      {"lock_held_us", "lock held"},
      {"t_runtimes_us", "  runtimes"},
      {"t_spend_us", "  spend"},
      {"t_outputs_us", "  outputs"},
      {"t_messages_us", "  messages"},
      {"t_agents_sessions_us", "  agents + sessions"},
      {"t_agent_spend_us", "  agent spend"},
      {"t_watch_us", "  watch"},
      {"t_health_us", "  health"},
      {"t_definitions_us", "  definitions"},
      {"t_flowcharts_work_runs_us", "  flowcharts + work + runs"},
      {"t_onboard_us", "  onboard"},
      {"t_team_us", "  team"},
      {"t_scopes_us", "  scopes"},
      {"t_workspaces_us", "  workspaces"},
      {"t_arrival_us", "  arrival"},
      {"t_where_us", "  where (none: set by each builder)"},
      {"t_scratchpad_us", "  scratchpad"},
      {"inputs_us", "  inputs (work store)"},
      {"store_read_us", "  store read (holds e.mu)"},
  }};
  return stages;
}

const std::array<BuildStage, kBuildStages>& BuildTableOrder() {
  static const std::array<BuildStage, kBuildStages> order = [] {
    std::array<BuildStage, kBuildStages> o{};
    int n = 0;
    // Rows 0 to 7, then 28 and 27, then 8 to 26: 8 + 2 + 19 fills all 29 places.
    for (int s = 0; s <= 7; ++s) o[n++] = static_cast<BuildStage>(s);
    o[n++] = BuildStage::kStoreRead;
    o[n++] = BuildStage::kInputs;
    for (int s = 8; s <= 26; ++s) o[n++] = static_cast<BuildStage>(s);
    return o;
  }();
  return order;
}

// The sums read only measured stages, never an old total, so a second call with nothing added
// gives the same result. The grand total comes last because it reads the two totals formed before
// it.
void BuildTiming::Finish() {
  auto sum = [&](int from, int to) {
    Duration total{0};
    for (int s = from; s <= to; ++s) total += d[s];
    return total;
  };
  d[static_cast<int>(BuildStage::kPreLock)] =
      sum(2, 7) + Get(BuildStage::kInputs) + Get(BuildStage::kStoreRead);
  d[static_cast<int>(BuildStage::kLockHeld)] = sum(10, 26);
  d[static_cast<int>(BuildStage::kTotal)] = Get(BuildStage::kPreLock) +
                                            Get(BuildStage::kLockWait) +
                                            Get(BuildStage::kLockHeld);
}

namespace {

bool PlainID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kLineStart = "build id=";

}  // namespace

void BuildTiming::AppendLine(std::string& out, std::string_view id) const {
  out.append(kLineStart);
  // An empty id would make total_us the first field, which the parser takes as the id, and a blank
  // inside an id would split it in two.
  out.append(PlainID(id) ? id : std::string_view("-"));
  const auto& stages = BuildStages();
  for (int s = 0; s < kBuildStages; ++s) {
    out.push_back(' ');
    out.append(stages[s].key);
    out.push_back('=');
    // Division drops the fraction towards zero: 1999 ns is written 1, and -1500 ns is written -1.
    AppendInt(out, d[s].count() / 1000);
  }
  out.append(" marks=");
  AppendInt(out, marks);
}

std::string BuildTiming::Line(std::string_view id) const {
  std::string out;
  AppendLine(out, id);
  return out;
}

std::string BuildTiming::Table() const {
  std::string out;
  const auto& stages = BuildStages();
  for (BuildStage s : BuildTableOrder()) {
    int i = static_cast<int>(s);
    // Cut to whole microseconds before the conversion, so the table and the log line start from
    // the same figure.
    double ms = static_cast<double>(d[i].count() / 1000) / 1000.0;
    out.append(fmt::format("{:<30} {:>10.1f} ms\n", stages[i].label, ms));
  }
  return out;
}

namespace {

// The rest of the line after the first "build id=" that starts a word.
std::optional<std::string_view> AfterLineStart(std::string_view line) {
  size_t from = 0;
  for (;;) {
    size_t at = line.find(kLineStart, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
      return line.substr(at + kLineStart.size());
    }
    // Goes on past a match inside another word, so "rebuild id=1 ... build id=2" still finds the
    // second one.
    from = at + kLineStart.size();
  }
}

int StageOfKey(std::string_view key) {
  const auto& stages = BuildStages();
  for (int s = 0; s < kBuildStages; ++s) {
    if (stages[s].key == key) return s;
  }
  return -1;
}

}  // namespace

ParsedBuildLine ParseBuildLine(std::string_view line) {
  ParsedBuildLine none;
  std::optional<std::string_view> rest = AfterLineStart(line);
  if (!rest) return none;
  std::vector<std::string> fields = Fields(*rest);
  if (fields.empty()) return none;

  ParsedBuildLine got;
  got.id = fields[0];
  bool total = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    auto [name, value, has_eq] = Cut(fields[i], "=");
    if (!has_eq) continue;
    if (name == "marks") {
      // A value that does not parse leaves the earlier marks in place; of several good ones the
      // last wins.
      if (Result<int64_t> n = Atoi(value)) got.timing.marks = *n;
      continue;
    }
    int stage = StageOfKey(name);
    if (stage < 0) continue;
    Result<int64_t> us = ParseInt(value, 10, 64);
    int64_t ns = 0;
    // A count of microseconds beyond what nanoseconds can hold does not parse.
    if (!us || __builtin_mul_overflow(*us, int64_t{1000}, &ns)) continue;
    // Assigned, not added, so a repeated key keeps its last readable value.
    got.timing.d[stage] = Duration(ns);
    if (stage == static_cast<int>(BuildStage::kTotal)) total = true;
  }
  // Returns the untouched record, so stages already read from a line without a total do not reach
  // the caller.
  if (!total) return none;
  got.found = true;
  return got;
}

}  // namespace kesh::wire
