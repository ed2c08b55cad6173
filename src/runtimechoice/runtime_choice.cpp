/*
 * Picks the coding runtime that will answer a prompt and wraps it in a callable, or gives a
 * refusal. runtimeState gathers what a lookup needs from one registry read, resolveRuntimeIn and
 * resolveBoth run their lookups over it, and runnerFor binds the choice to a call. Check refusal
 * before using a runner, since a refused result holds an empty one and calling that throws.
 */
#include "runtimechoice/runtime_choice.h"

#include <memory>

#include "base/context.h"
#include "base/time.h"
#include "config/config.h"
#include "registry/runtimes_seen.h"
#include "registry/store.h"
#include "runtimes/authoring.h"

namespace kesh::runtimechoice {

std::shared_ptr<const registry::State> registrySnapshot(const std::string& state_dir,
                                                        bool read_only) {
  return read_only ? registry::Registry::ReadSnapshotOf(state_dir)
                   : registry::Registry::SnapshotOf(state_dir);
}

RuntimeState runtimeState(const std::string& state_dir, std::string_view explicit_path,
                          bool read_only) {
  RuntimeState rs;
  std::string dir = state_dir;
  if (dir.empty()) dir = config::Load().StateDir;
  if (!dir.empty()) {
    rs.state = registrySnapshot(dir, read_only);
    // Without a snapshot seen stays empty, and sessions() then hands Resolve a null pointer.
    if (rs.state) rs.seen = registry::SeenRuntimes(*rs.state);
  }
  rs.options.ExplicitPath = std::string(explicit_path);
  rs.options.Now = [] { return Now(); };
  return rs;
}

BothChoices resolveBoth(const std::string& state_dir, std::string_view runtime_flag,
                        std::string_view explicit_path, bool read_only) {
  // Built without the path, which one() adds to its own copy of the options, so that it cannot
  // reach the other runtime.
  const RuntimeState rs = runtimeState(state_dir, "", read_only);
  auto one = [&](std::string_view name, bool takes_path) {
    runtimes::Options o = rs.options;
    if (takes_path) o.ExplicitPath = std::string(explicit_path);
    return runtimes::Resolve(name, rs.sessions(), o);
  };
  const bool given = !explicit_path.empty();
  return {one("claude", given && (runtime_flag == "claude" || runtime_flag.empty())),
          one("codex", given && runtime_flag == "codex")};
}

Runner runnerFor(const runtimes::Choice& choice) {
  // Captured by value, so the runner can outlive the choice it was made from.
  return [choice](const std::string& prompt) -> Result<std::string> {
    runtimes::AuthoringCall call =
        runtimes::RunAuthoring(Context::Background(), choice, kAuthoringPurpose, prompt);
    if (!call.Err) return Fail(call.Err.error());
    return std::move(call.Answer.Text);
  };
}

Resolved resolveRuntimeIn(const std::string& state_dir, std::string_view runtime_flag,
                          std::string_view explicit_path, bool read_only) {
  Resolved r;
  // Comes before runtimeState, so an unknown word opens no registry.
  if (!runtime_flag.empty() && runtime_flag != "claude" && runtime_flag != "codex") {
    r.refusal = "unknown runtime " + std::string(runtime_flag) + " — claude or codex";
    return r;
  }
  const RuntimeState rs = runtimeState(state_dir, explicit_path, read_only);
  if (!runtime_flag.empty()) {
    runtimes::Choice c = runtimes::Resolve(runtime_flag, rs.sessions(), rs.options);
    if (!runtimes::Found(c)) {
      // The sentence is made before c is moved away. A flagged runtime that is absent is refused,
      // with no fallback to the other.
      r.refusal = runtimes::Absent(c);
      r.choice = std::move(c);
      return r;
    }
    // Must precede the move below, because the runner copies c.
    r.runner = runnerFor(c);
    r.choice = std::move(c);
    return r;
  }
  runtimes::Choice claude = runtimes::Resolve("claude", rs.sessions(), rs.options);
  if (runtimes::Found(claude)) {
    r.runner = runnerFor(claude);
    r.choice = std::move(claude);
    return r;
  }
  runtimes::Choice codex = runtimes::Resolve("codex", rs.sessions(), rs.options);
  if (runtimes::Found(codex)) {
    r.runner = runnerFor(codex);
    r.choice = std::move(codex);
    return r;
  }
  // No single runtime was asked for, so choice stays at its default and the refusal speaks for
  // both.
  r.refusal = runtimes::AbsentAny({claude, codex});
  return r;
}

Detected detectRuntime(std::string_view runtime_flag) {
  Resolved r = resolveRuntimeIn("", runtime_flag, "", false);
  Detected d;
  if (!r.refusal.empty()) {
    d.refusal = std::move(r.refusal);
    return d;
  }
  d.name = r.choice.Name;
  d.runner = std::move(r.runner);
  return d;
}

}  // namespace kesh::runtimechoice
