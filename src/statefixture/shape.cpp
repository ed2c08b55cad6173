#include "statefixture/shape.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::json {

void Codec<statefixture::Range>::Encode(Writer& w, const statefixture::Range& r) {
  w.BeginArray();
  w.Int(r.lo);
  w.Int(r.hi);
  w.EndArray();
}

// A pair of integers: extra elements are dropped, missing ones stay zero.
Status Codec<statefixture::Range>::Decode(DecodeState& st, const Value& v,
                                          statefixture::Range& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsArray()) return Fail(st.TypeError(v, kTypeName));
  statefixture::Range r;
  for (size_t i = 0; i < v.size() && i < 2; ++i) {
    Value e = v.At(i);
    std::optional<int64_t> n = e.Int();
    if (!n) {
      if (e.IsNumber()) return Fail(st.TypeError("number " + std::string(e.RawText()), "int"));
      return Fail(st.TypeError(e, "int"));
    }
    (i == 0 ? r.lo : r.hi) = *n;
  }
  out = r;
  return Ok();
}

}  // namespace kesh::json

namespace kesh::statefixture {
namespace {

// Grouped as the table of fields; the length is reported, not relied on.
constexpr std::string_view kOwnerMac = R"({
  "name": "owner-mac",
  "about": "The owner's machine as of 2026-10-02, in counts only: no real text. Read by `kesh bench fixture` and by `kesh bench` when no state directory is given.",
  "seed": 20261002,
  "span_days": 13,

  "repositories": 4,
  "agents": 27,
  "agents_per_repository": [9, 7, 6, 5],
  "mcp_helpers": 8,

  "sessions": 5000,
  "live_sessions": 12,
  "waiting_sessions": 3,
  "codex_share": 0.15,
  "bound_share": 0.7,
  "session_minutes": [4, 150],

  "files": 12000,
  "usage_records": 60000,

  "outputs": 1300,
  "outputs_reviewed_share": 0.65,
  "outputs_recent_unreviewed": 180,
  "pull_request_share": 0.25,

  "tasks": 400,
  "task_states": {"completed": 250, "failed": 18, "ready": 70, "blocked": 30, "waiting_for_human": 8, "handed_off": 16, "active": 8},
  "max_attempts": 3,

  "scratchpad_items_per_repository": 40,
  "owner_statements": 600,

  "text": {
    "task_title": [18, 58],
    "task_summary": [90, 290],
    "question": [60, 420],
    "session_brief": [30, 200],
    "session_goal": [20, 120],
    "output_title": [20, 90],
    "output_summary": [80, 280],
    "statement": [20, 400],
    "scratchpad_headline": [20, 110]
  }
}
)";

constexpr std::string_view kShapeKeys[] = {
    "name",          "about",
    "seed",          "span_days",
    "repositories",  "agents",
    "agents_per_repository", "mcp_helpers",
    "sessions",      "live_sessions",
    "waiting_sessions", "codex_share",
    "bound_share",   "session_minutes",
    "files",         "usage_records",
    "outputs",       "outputs_reviewed_share",
    "outputs_recent_unreviewed", "pull_request_share",
    "tasks",         "task_states",
    "max_attempts",  "scratchpad_items_per_repository",
    "owner_statements", "text"};

Status Refuse(std::string text) { return Fail(Error(Code::kInvalidArgument, std::move(text))); }

// Unknown keys refused in the top-level object: a key matches a
// field exactly or without regard to case.
Status RefuseUnknownKeys(std::string_view text) {
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(text));
  Status st = Ok();
  doc.root().ForEachMember([&](std::string_view key, json::Value) {
    for (std::string_view k : kShapeKeys)
      if (key == k || EqualFold(key, k)) return true;
    st = Fail(Error(Code::kInvalidArgument, "json: unknown field " + Quote(key)));
    return false;
  });
  return st;
}

}  // namespace

std::string FormatRange(const Range& r) { return fmt::format("[{} {}]", r.lo, r.hi); }

bool KnownTaskState(std::string_view state) {
  for (std::string_view s : kKnownTaskStates)
    if (s == state) return true;
  return false;
}

std::string_view OwnerMacJSON() { return kOwnerMac; }

const Shape& OwnerMac() {
  static const Shape shape = [] {
    kesh::Result<Shape> s = json::Decode<Shape>(kOwnerMac);
    if (!s) {
      std::fprintf(stderr, "statefixture: the embedded shape does not parse: %s\n",
                   s.error().text().c_str());
      std::abort();
    }
    return *std::move(s);
  }();
  return shape;
}

std::pair<Shape, Status> LoadShape(const std::string& path) {
  if (path.empty()) return {OwnerMac(), Ok()};
  kesh::Result<std::string> text = ReadFileBounded(path, 1 << 20);
  if (!text) return {Shape{}, Fail(text.error())};
  Status unknown = RefuseUnknownKeys(*text);
  kesh::Result<Shape> shape = unknown ? json::Decode<Shape>(*text) : kesh::Result<Shape>(Fail(unknown.error()));
  if (!shape)
    return {Shape{}, Fail(Wrap(shape.error(), fmt::format("statefixture: {}", path)))};
  Status checked = shape->Check();
  return {*std::move(shape), checked};
}

namespace {

// The bounds Check tests first: a negative count, or one past its most.
Status CheckBounds(const Shape& shape) {
  struct Count {
    std::string_view key;
    int64_t n;
    int64_t most;
  };
  const Count counts[] = {
      {"repositories", shape.Repositories, kMaxRepositories},
      {"agents", shape.Agents, kMaxAgents},
      {"mcp_helpers", shape.MCPHelpers, kMaxLiveSessions},
      {"sessions", shape.Sessions, kMaxSessions},
      {"live_sessions", shape.LiveSessions, kMaxLiveSessions},
      {"waiting_sessions", shape.WaitingSessions, kMaxLiveSessions},
      {"files", shape.Files, kMaxFiles},
      {"usage_records", shape.UsageRecords, kMaxUsageRecords},
      {"outputs", shape.Outputs, kMaxOutputs},
      {"outputs_recent_unreviewed", shape.OutputsRecentUnreviewed, kMaxOutputs},
      {"tasks", shape.Tasks, kMaxTasks},
      {"max_attempts", shape.MaxAttempts, kMaxAttemptsBound},
      {"scratchpad_items_per_repository", shape.ScratchpadItemsPerRepository, kMaxScratchpadItems},
      {"owner_statements", shape.OwnerStatements, kMaxOwnerStatements},
      {"session_minutes", shape.SessionMinutes.lo, kMaxSpanDays * 1440},
      {"session_minutes", shape.SessionMinutes.hi, kMaxSpanDays * 1440},
  };
  auto refuse = [](std::string_view key, int64_t n, int64_t most) {
    if (n < 0) return Refuse(fmt::format("statefixture: {} is {}; a count cannot be negative", key, n));
    return Refuse(fmt::format("statefixture: {} is {}, past the most a fixture holds ({})", key, n, most));
  };
  for (const Count& c : counts)
    if (c.n < 0 || c.n > c.most) return refuse(c.key, c.n, c.most);
  for (const int64_t n : shape.AgentsPerRepository)
    if (n < 0 || n > kMaxAgents) return refuse("agents_per_repository", n, kMaxAgents);
  for (const auto& [state, n] : shape.TaskStates)
    if (n < 0 || n > kMaxTasks) return refuse("task_states " + Quote(state), n, kMaxTasks);
  for (const auto& [kind, r] : shape.Text) {
    for (const int64_t n : {r.lo, r.hi})
      if (n < 0 || n > kMaxTextLength) return refuse("text " + Quote(kind), n, kMaxTextLength);
  }
  struct Share {
    std::string_view key;
    double v;
  };
  for (const Share& s : {Share{"codex_share", shape.CodexShare}, Share{"bound_share", shape.BoundShare},
                         Share{"outputs_reviewed_share", shape.OutputsReviewedShare},
                         Share{"pull_request_share", shape.PullRequestShare}}) {
    if (!(s.v >= 0 && s.v <= 1))
      return Refuse(fmt::format("statefixture: {} is {}; a share is between 0 and 1", s.key, s.v));
  }
  return Ok();
}

}  // namespace

Status Shape::Check() const {
  KESH_TRY(CheckBounds(*this));
  if (Repositories < 1) return Refuse("statefixture: a shape needs at least one repository");
  if (Agents < 1 || Sessions < 1) return Refuse("statefixture: a shape needs agents and sessions");
  if (SpanDays < 1 || SpanDays > kMaxSpanDays)
    return Refuse(fmt::format("statefixture: span_days must be 1–{} (the daemon keeps {} days), not {}",
                              kMaxSpanDays, kMaxSpanDays + 1, SpanDays));
  if (Files < Sessions)
    return Refuse(fmt::format(
        "statefixture: files ({}) must be at least sessions ({}): every session has a transcript",
        Files, Sessions));
  if (LiveSessions > Sessions || WaitingSessions > LiveSessions || MCPHelpers > LiveSessions)
    return Refuse("statefixture: live, waiting and mcp sessions must nest inside sessions");
  if (OutputsRecentUnreviewed > Outputs)
    return Refuse("statefixture: outputs_recent_unreviewed exceeds outputs");
  if (Tasks < 1) return Refuse("statefixture: a shape needs at least one task");
  if (AgentsPerRepository.empty() && Agents < Repositories)
    return Refuse(fmt::format(
        "statefixture: {} agents spread over {} repositories leaves a repository with none", Agents,
        Repositories));
  if (SessionMinutes.lo > 0 || SessionMinutes.hi > 0) {
    if (SessionMinutes.lo < 1 || SessionMinutes.hi < SessionMinutes.lo)
      return Refuse(fmt::format(
          "statefixture: session_minutes is {}; want [min, max] with 1 <= min <= max",
          FormatRange(SessionMinutes)));
    if (SessionMinutes.hi + 10 >= SpanDays * 1440)
      return Refuse(fmt::format("statefixture: a {}-minute session does not fit a {}-day span",
                                SessionMinutes.hi, SpanDays));
  }
  if (!AgentsPerRepository.empty()) {
    if (static_cast<int64_t>(AgentsPerRepository.size()) != Repositories)
      return Refuse(fmt::format("statefixture: agents_per_repository has {} entries for {} repositories",
                                AgentsPerRepository.size(), Repositories));
    int64_t sum = 0;
    for (size_t i = 0; i < AgentsPerRepository.size(); ++i) {
      if (AgentsPerRepository[i] < 1)
        return Refuse(fmt::format(
            "statefixture: agents_per_repository[{}] is {}; every repository needs an agent", i,
            AgentsPerRepository[i]));
      sum += AgentsPerRepository[i];
    }
    if (sum != Agents)
      return Refuse(
          fmt::format("statefixture: agents_per_repository sums to {}, agents is {}", sum, Agents));
  }
  int64_t states = 0;
  for (const auto& [state, n] : TaskStates) {
    if (!KnownTaskState(state))
      return Refuse("statefixture: unknown task state " + Quote(state));
    states += n;
  }
  if (states != Tasks)
    return Refuse(fmt::format("statefixture: task_states sums to {}, tasks is {}", states, Tasks));
  auto count = [&](std::string_view s) {
    auto it = TaskStates.find(std::string(s));
    return it == TaskStates.end() ? int64_t{0} : it->second;
  };
  if (count("waiting_for_human") + count("active") > 0 && LiveSessions == 0)
    return Refuse("statefixture: active or waiting tasks need live sessions to hold them");
  for (std::string_view kind : kTextKinds) {
    auto it = Text.find(std::string(kind));
    if (it == Text.end())
      return Refuse(fmt::format(
          "statefixture: text has no {} length; a shape sizes every kind of text", Quote(kind)));
    if (it->second.lo < 1 || it->second.hi < it->second.lo)
      return Refuse(fmt::format("statefixture: text {} is {}; want [min, max] with 1 <= min <= max",
                                Quote(kind), FormatRange(it->second)));
  }
  return Ok();
}

}  // namespace kesh::statefixture
