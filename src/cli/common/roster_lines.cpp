/*
 * Turns evidence, hook states and paths into the short texts a roster prints. Each function builds
 * its string from its arguments alone, except the one-argument ShortPath, which asks the platform
 * for the home folder. Nothing is printed here; the caller gets the text back.
 */
#include "cli/common/roster_lines.h"

#include <fmt/format.h>

#include "base/human_duration.h"
#include "base/strings.h"
#include "cli/common/termout.h"
#include "platform/dirs.h"

namespace kesh::cli {

// Parts are pushed in a fixed order, so the same kinds of evidence line up the same way from row
// to row. Counts of seconds are multiplied by kSecond to become the Duration that HumanDuration
// takes.
std::string EvidenceLine(const wire::Evidence& e) {
  std::vector<std::string> parts;
  if (e.last_event_at) parts.push_back("last event " + Stamp(*e.last_event_at));
  if (e.expected_gap_s) parts.push_back("expected gap " + HumanDuration(*e.expected_gap_s * kSecond));
  // Tests whether the value is present, not whether it is true: a known false is still evidence
  // and prints "at turn boundary=false".
  if (e.at_turn_boundary) parts.push_back(fmt::format("at turn boundary={}", *e.at_turn_boundary));
  if (e.rare->next_wake_at) parts.push_back("next wake " + Stamp(*e.rare->next_wake_at));
  if (!e.rare->schedule.empty()) parts.push_back("schedule " + e.rare->schedule);
  if (e.pid_alive) parts.push_back(fmt::format("pid alive={}", *e.pid_alive));
  if (e.rare->threshold_s) parts.push_back("threshold " + HumanDuration(*e.rare->threshold_s * kSecond));
  if (!e.ended_by_rule.empty()) parts.push_back("ended by rule: " + e.ended_by_rule);
  if (e.quiet_for_s) parts.push_back("quiet " + HumanDuration(*e.quiet_for_s * kSecond));
  if (e.ends_after_s) parts.push_back("ends after " + HumanDuration(*e.ends_after_s * kSecond) + " of silence");
  // The question is free text, so Truncate folds its line breaks into spaces to keep the evidence
  // on one line. The limit counts bytes: above 60, at most 59 are kept before the "…".
  if (!e.rare->question.empty()) parts.push_back("asked: " + Truncate(e.rare->question, 60));
  if (!e.rare->signal.empty()) parts.push_back("signal " + e.rare->signal);
  if (e.rare->link_lost_at) parts.push_back("link lost " + Stamp(*e.rare->link_lost_at));
  if (!e.observer.empty()) parts.push_back("observer: " + e.observer);
  if (!e.source.empty()) parts.push_back("source: " + e.source);
  if (e.in_flight) {
    parts.push_back(fmt::format("running `{}` for {}", e.in_flight->tool, Dur(e.in_flight->for_s)));
  }
  if (e.pending_work) {
    parts.push_back(
        fmt::format("pending: {} ({})", e.pending_work->items, e.pending_work->source));
  }
  if (!e.detail.empty()) parts.push_back(e.detail);
  if (parts.empty()) return "(none — that is a bug)";
  return Join(std::span<const std::string>(parts), " · ");
}

std::string HookHint(const std::vector<integrate::HookStatus>& statuses) {
  std::vector<std::string> labels;
  for (const integrate::HookStatus& st : statuses) {
    // A runtime that is not present is passed over, so nobody is told to install hooks for
    // something they do not have.
    if (st.present && !st.Installed()) labels.push_back(st.target.label);
  }
  if (labels.empty()) return {};
  return "hooks are not installed for " + Join(std::span<const std::string>(labels), " and ") +
         ".\n"
         "  Sessions are still discovered — from the transcript files — but they appear\n"
         "  when the runtime first WRITES, not when the session starts; they arrive\n"
         "  without their environment, so they cannot bind to an agent; and without\n"
         "  turn boundaries, so idle and stalled cannot be told apart.\n"
         "  run: kesh integrate install\n";
}

std::string ShortPath(std::string_view path, std::string_view home) {
  if (path.empty()) return "—";
  return platform::ShortHome(path, home);
}

// Looks the home folder up on each call; a loop over many paths can fetch it once and pass it to
// the other overload.
std::string ShortPath(std::string_view path) { return ShortPath(path, platform::HomeDir()); }

}  // namespace kesh::cli
