#pragma once
// The runtimes topic: each coding runtime's plan limit windows and per-model
// limits as last read, and the rule that says which window caps a runtime.
// Also the source word of a runtime's transcripts. Plain data and pure
// functions, safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/memory/shared_text.h"
#include "base/time.h"
#include "wire/scalars.h"

namespace kesh::wire {

// One limit window of a runtime's plan.
struct Window {
  std::string kind;   // "session" (the 5-hour window), "weekly_all", ...
  std::string label;  // "5-hour", "week"
  double percent = 0;
  Time resets_at;
  std::string severity;  // "normal", "warning", "critical"
  std::string state;     // "ok", "stale", "unavailable"
  friend bool operator==(const Window&, const Window&) = default;
};
KESH_JSON_RECORD(Window,
    KESH_F(kind, "kind"),
    KESH_F(label, "label"),
    KESH_F(percent, "percent"),
    KESH_F(resets_at, "resets_at", kTime),
    KESH_F(severity, "severity"),
    KESH_F(state, "state"));

// The limit of one model.
struct Model {
  std::string name;
  double percent = 0;
  Time resets_at;
  std::string severity;
  bool is_active = false;
  std::string state;
  friend bool operator==(const Model&, const Model&) = default;
};
KESH_JSON_RECORD(Model,
    KESH_F(name, "name"),
    KESH_F(percent, "percent"),
    KESH_F(resets_at, "resets_at", kTime),
    KESH_F(severity, "severity"),
    KESH_F(is_active, "is_active"),
    KESH_F(state, "state"));

struct Runtime {
  std::string id;      // "claude" or "codex"
  std::string label;   // "Claude", "Codex"
  std::string source;  // "Claude cache", "rollout log"
  Time observed_at;
  std::string refreshed_by;
  std::string state;  // "ok", "stale", "unavailable"
  std::vector<Window> windows;
  std::vector<Model> models;
  std::string models_unavailable_reason;
  int64_t models_hidden = 0;
  std::string unavailable_reason;
  friend bool operator==(const Runtime&, const Runtime&) = default;
};
KESH_JSON_RECORD(Runtime,
    KESH_F(id, "id"),
    KESH_F(label, "label"),
    KESH_F(source, "source"),
    KESH_F(observed_at, "observed_at", kTime),
    KESH_F(refreshed_by, "refreshed_by", json::kOmitEmpty),
    KESH_F(state, "state"),
    KESH_F(windows, "windows"),
    KESH_F(models, "models"),
    KESH_F(models_unavailable_reason, "models_unavailable_reason", json::kOmitEmpty),
    KESH_F(models_hidden, "models_hidden"),
    KESH_F(unavailable_reason, "unavailable_reason", json::kOmitEmpty));

// The record of topic "runtimes".
struct Runtimes {
  static constexpr std::string_view kTopic = "runtimes";

  std::vector<Runtime> runtimes;
  friend bool operator==(const Runtimes&, const Runtimes&) = default;
};
KESH_JSON_RECORD(Runtimes, KESH_F(runtimes, "runtimes"));

inline constexpr std::string_view kCapStateOK = "ok";
inline constexpr std::string_view kCapStateStale = "stale";
inline constexpr std::string_view kCapStateUnavailable = "unavailable";

// Whether a window (or model limit) caps its runtime now: state "ok",
// percent at least 100, and a reset time that is unknown (zero) or after now.
bool CurrentCap(std::string_view state, Time resets_at, Time now, double percent);

// The window that binds a capped runtime, or nullptr. Windows in state "ok"
// or "stale" at 100 % or more count; in list order the first counts, and a
// later one replaces it when both reset after now and the later resets
// strictly later, or when only the later one resets after now.
const Window* BindingCap(const Runtime& rt, Time now);
// The same among the windows that cap now (CurrentCap).
const Window* BindingCurrentCap(const Runtime& rt, Time now);

// The source word of a runtime's transcripts: "transcripts:" + runtime.
std::string TranscriptSource(std::string_view runtime);
// The same held once for the known runtimes, for rows that each carry it.
SharedText TranscriptSourceText(std::string_view runtime);

}  // namespace kesh::wire
