/*
 * Finds the window that binds a capped runtime in one pass over its windows, with the test for
 * which windows count handed in by each public function. Both rules thus share one way of choosing
 * between windows. The pointer returned points into the runtime's own vector, so it must not
 * outlive that vector or a change to it.
 */
#include "wire/runtimes.h"

namespace kesh::wire {

namespace {

const Window* Binding(const Runtime& rt, Time now, bool (*counts)(const Window&, Time)) {
  const Window* taken = nullptr;
  auto usable = [now](const Window& w) { return !IsZero(w.resets_at) && w.resets_at > now; };
  for (const Window& w : rt.windows) {
    if (!counts(w, now)) continue;
    if (taken == nullptr) {
      taken = &w;
      continue;
    }
    if (!usable(w)) continue;
    // Strictly later, so the first of equal resets stays; a taken window without a usable reset
    // gives way to the first usable one.
    if (!usable(*taken) || w.resets_at > taken->resets_at) taken = &w;
  }
  return taken;
}

}  // namespace

bool CurrentCap(std::string_view state, Time resets_at, Time now, double percent) {
  return state == kCapStateOK && percent >= 100 && (IsZero(resets_at) || resets_at > now);
}

const Window* BindingCap(const Runtime& rt, Time now) {
  return Binding(rt, now, [](const Window& w, Time) {
    return (w.state == kCapStateOK || w.state == kCapStateStale) && w.percent >= 100;
  });
}

const Window* BindingCurrentCap(const Runtime& rt, Time now) {
  return Binding(rt, now, [](const Window& w, Time at) {
    return CurrentCap(w.state, w.resets_at, at, w.percent);
  });
}

std::string TranscriptSource(std::string_view runtime) {
  std::string out = "transcripts:";
  out += runtime;
  return out;
}

SharedText TranscriptSourceText(std::string_view runtime) {
  static const SharedText kClaude(TranscriptSource("claude_code"));
  static const SharedText kCodex(TranscriptSource("codex"));
  if (runtime == "claude_code") return kClaude;
  if (runtime == "codex") return kCodex;
  return SharedText(TranscriptSource(runtime));
}

}  // namespace kesh::wire
