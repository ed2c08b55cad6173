#pragma once
// The plan limits the runtimes publish: Claude Code's usage cache inside its
// settings file (read by ReadClaude, brought up to date by Refresh through a
// headless `claude -p "/usage"` child) and the newest rate limits Codex
// wrote into its rollouts. Plain values and functions that keep nothing;
// safe for concurrent use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "codextx/limits.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "runtimes/claude.h"

namespace kesh::limits {

struct ScopeModel {
  std::string DisplayName;
};
KESH_JSON_RECORD(ScopeModel, KESH_F(DisplayName, "display_name"));

struct LimitScope {
  std::optional<ScopeModel> Model;
};
KESH_JSON_RECORD(LimitScope, KESH_F(Model, "model"));

// One entry of Claude Code's list of limits.
struct ClaudeLimit {
  std::string Kind;  // "session", "weekly_all", "weekly_scoped"; others are not shown
  std::string Group;
  double Percent = 0;
  std::string Severity;  // Claude Code's word; may be empty
  std::string ResetsAt;  // RFC 3339
  bool IsActive = false;
  std::optional<LimitScope> Scope;

  // The scope's model display name, or empty.
  std::string ModelName() const;
  // ResetsAt read; none when empty or unparseable.
  std::optional<Time> Resets() const;
};
KESH_JSON_RECORD(ClaudeLimit,
    KESH_F(Kind, "kind"),
    KESH_F(Group, "group"),
    KESH_F(Percent, "percent"),
    KESH_F(Severity, "severity"),
    KESH_F(ResetsAt, "resets_at"),
    KESH_F(IsActive, "is_active"),
    KESH_F(Scope, "scope"));

// One of the two fixed windows. The dollar figures tell null or missing
// from 0.
struct ClaudeWindow {
  double Utilization = 0;
  std::string ResetsAt;
  std::optional<double> LimitDollars;
  std::optional<double> UsedDollars;
};
KESH_JSON_RECORD(ClaudeWindow,
    KESH_F(Utilization, "utilization"),
    KESH_F(ResetsAt, "resets_at"),
    KESH_F(LimitDollars, "limit_dollars"),
    KESH_F(UsedDollars, "used_dollars"));

// A reading of Claude Code's usage cache.
struct Claude {
  Time ObservedAt{};  // when Claude Code wrote the cache
  std::vector<ClaudeLimit> Limits;
  std::optional<ClaudeWindow> FiveHour;
  std::optional<ClaudeWindow> SevenDay;
};

// A reading of the Codex rollouts.
struct Codex {
  std::optional<codextx::Observation> Obs;
  int64_t Rollouts = 0;  // rollout files that exist

  // The primary limit when its window is that long, else the secondary when
  // it is; null otherwise.
  const codextx::Limit* Window(int64_t minutes) const;
};

// Either fixed window carries a dollar limit or a dollar use; false for no
// reading (null) or no observation.
bool PublishesDollarLimits(const Claude* c);
bool PublishesDollarLimits(const Codex* c);

// RFC 3339 with optional fractional seconds; none for empty or bad text.
std::optional<Time> ParseReset(std::string_view text);

// Where Claude Code's settings file is.
struct Cache {
  std::string Path;
};

// The outcome of one refresh.
struct RefreshResult {
  bool Attempted = false;  // false in the empty result of a read-only pass
  bool OK = false;         // the child printed a usage report
  bool BinaryFound = false;
  Duration Took{};
  int64_t NumTurns = 0;
  double CostUSD = 0;
  std::optional<Error> Err;  // none on success
  runtimes::Choice Ran;
  std::string SessionID;  // the child's own session id
  std::string Note;       // a successful refresh whose cache cannot be trusted

  // The error's text ("unknown error" when none), after the chosen
  // executable's description and ": " when one was chosen.
  std::string Failure() const;
};

// The outside calls of Refresh; an empty member takes the runtime layer's
// default (resolving "claude"; running it headless with the prompt
// "/usage" for the purpose "usage" with the given children).
struct Calls {
  std::function<runtimes::Choice(const runtimes::SeenSessions* sessions, Time now)> resolve_claude;
  std::function<runtimes::ClaudeCall(const Context& ctx, runtimes::Children* children,
                                     const runtimes::Choice& choice)>
      run_claude;
};

inline constexpr std::string_view kNoCache =
    "no cachedUsageUtilization (has a Claude Code session ever run?)";
inline constexpr std::string_view kPrintedNoUsage = "printed no usage — not signed in";

// Reads the usage cache from the settings file. Only the
// "cachedUsageUtilization" member is decoded; the file is read only when
// it is a regular file of bounded size. Errors: the read's error
// unchanged; "unparseable <path>: <error>"; kNoCache when the cache's
// fetchedAtMs is 0 or absent.
[[nodiscard]] Result<Claude> ReadClaude(const std::string& path);

// One `claude -p "/usage"` run under timeout; sessions may be null.
RefreshResult Refresh(const Context& ctx, Duration timeout, const runtimes::SeenSessions* sessions,
                      const Cache& cache, runtimes::Children* children, const Calls& calls = {});

}  // namespace kesh::limits
