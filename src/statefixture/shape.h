#pragma once
// The shape of a fixture: the volume of each thing a synthetic state folder
// holds, read from JSON, with the built-in default "owner-mac" and the rules
// a shape must keep. Values only; safe for concurrent use.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_record.h"

namespace kesh::statefixture {

// A pair of integers written as a two-element JSON array.
struct Range {
  int64_t lo = 0;
  int64_t hi = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
// "[lo hi]", as a pair prints in the rules' messages.
std::string FormatRange(const Range& r);

struct Shape {
  std::string Name;
  std::string About;
  int64_t Seed = 0;
  int64_t SpanDays = 0;
  int64_t Repositories = 0;
  int64_t Agents = 0;
  std::vector<int64_t> AgentsPerRepository;
  int64_t MCPHelpers = 0;
  int64_t Sessions = 0;
  int64_t LiveSessions = 0;
  int64_t WaitingSessions = 0;
  double CodexShare = 0;
  double BoundShare = 0;
  Range SessionMinutes;
  int64_t Files = 0;
  int64_t UsageRecords = 0;
  int64_t Outputs = 0;
  double OutputsReviewedShare = 0;
  int64_t OutputsRecentUnreviewed = 0;
  double PullRequestShare = 0;
  int64_t Tasks = 0;
  std::map<std::string, int64_t> TaskStates;
  int64_t MaxAttempts = 0;
  int64_t ScratchpadItemsPerRepository = 0;
  int64_t OwnerStatements = 0;
  std::map<std::string, Range> Text;

  // The first rule the shape breaks, as its one sentence; none when all hold.
  // The bounds come first: a negative count, or one past its most below.
  [[nodiscard]] Status Check() const;
};

// The most of each count a shape may ask for: a hundred times the owner's
// machine, so a mistyped figure is refused in one sentence instead of
// exhausting memory.
inline constexpr int64_t kMaxSpanDays = 13;
inline constexpr int64_t kMaxRepositories = 400;
inline constexpr int64_t kMaxAgents = 2700;
inline constexpr int64_t kMaxSessions = 500'000;
inline constexpr int64_t kMaxLiveSessions = 1200;
inline constexpr int64_t kMaxFiles = 1'200'000;
inline constexpr int64_t kMaxUsageRecords = 6'000'000;
inline constexpr int64_t kMaxOutputs = 130'000;
inline constexpr int64_t kMaxTasks = 40'000;
inline constexpr int64_t kMaxAttemptsBound = 100;
inline constexpr int64_t kMaxScratchpadItems = 4000;
inline constexpr int64_t kMaxOwnerStatements = 60'000;
inline constexpr int64_t kMaxTextLength = 20'000;  // characters

// The kinds of text a shape sizes, in the order Check tests them.
inline constexpr std::array<std::string_view, 9> kTextKinds = {
    "task_title",     "task_summary",  "question",
    "session_brief",  "session_goal",  "output_title",
    "output_summary", "statement",     "scratchpad_headline"};

// The task states a shape may name.
inline constexpr std::array<std::string_view, 7> kKnownTaskStates = {
    "completed", "failed", "ready", "blocked", "waiting_for_human", "handed_off", "active"};
bool KnownTaskState(std::string_view state);

// The built-in document of the default shape.
std::string_view OwnerMacJSON();
// The default shape, decoded from OwnerMacJSON (unknown keys ignored, not
// checked). A build whose document does not decode stops at the first call.
const Shape& OwnerMac();

// The shape in the file at path; the owner-mac shape for an empty path.
// A read error comes back unchanged; a decode error (unknown keys refused)
// as "statefixture: <path>: <error>". A shape that decodes comes back with
// Check's result: the shape is in .first even when .second is an error.
std::pair<Shape, Status> LoadShape(const std::string& path);

}  // namespace kesh::statefixture

namespace kesh::json {
template <>
struct Codec<statefixture::Range> {
  static void Encode(Writer& w, const statefixture::Range& r);
  static Status Decode(DecodeState& st, const Value& v, statefixture::Range& out);
  static constexpr std::string_view kTypeName = "[2]int";
};
}  // namespace kesh::json

namespace kesh::statefixture {
KESH_JSON_RECORD(Shape,
    KESH_F(Name, "name"),
    KESH_F(About, "about", json::kOmitEmpty),
    KESH_F(Seed, "seed"),
    KESH_F(SpanDays, "span_days"),
    KESH_F(Repositories, "repositories"),
    KESH_F(Agents, "agents"),
    KESH_F(AgentsPerRepository, "agents_per_repository"),
    KESH_F(MCPHelpers, "mcp_helpers"),
    KESH_F(Sessions, "sessions"),
    KESH_F(LiveSessions, "live_sessions"),
    KESH_F(WaitingSessions, "waiting_sessions"),
    KESH_F(CodexShare, "codex_share"),
    KESH_F(BoundShare, "bound_share"),
    KESH_F(SessionMinutes, "session_minutes"),
    KESH_F(Files, "files"),
    KESH_F(UsageRecords, "usage_records"),
    KESH_F(Outputs, "outputs"),
    KESH_F(OutputsReviewedShare, "outputs_reviewed_share"),
    KESH_F(OutputsRecentUnreviewed, "outputs_recent_unreviewed"),
    KESH_F(PullRequestShare, "pull_request_share"),
    KESH_F(Tasks, "tasks"),
    KESH_F(TaskStates, "task_states"),
    KESH_F(MaxAttempts, "max_attempts"),
    KESH_F(ScratchpadItemsPerRepository, "scratchpad_items_per_repository"),
    KESH_F(OwnerStatements, "owner_statements"),
    KESH_F(Text, "text"));
}  // namespace kesh::statefixture
