/*
 * Turns a missed strip into a short reason and a full sentence, and a Codex record into such a
 * miss. The two functions meet in the kind strings: a kind codexMiss returns has to be spelled as
 * Words tests for it, or its sentence comes out empty.
 */
#include "strips/words.h"

#include <fmt/format.h>

#include "platform/words.h"

namespace kesh::strips {

// Kinds are compared exactly, one by one. The reason of a cap is in the present tense and its
// sentence in the past.
std::pair<std::string, std::string> Words(const Miss& m) {
  // Every sentence begins with these words.
  static constexpr std::string_view kNo = "no strip — ";
  const std::string_view here = platform::kWords.this_machine;
  if (m.kind == "cap")
    return {fmt::format("the cap of {} strips is reached", m.n), fmt::format("{}the cap of {} strips was reached", kNo, m.n)};
  if (m.kind == "held") {
    std::string reason = fmt::format("held after {} failed draws in a row", m.n);
    // The detail joins the reason alone: n 3 with detail "timeout" gives "held after 3 failed
    // draws in a row, timeout", while the sentence stops at "row".
    if (!m.detail.empty()) reason = fmt::format("{}, {}", reason, m.detail);
    return {reason, fmt::format("{}held after {} failed draws in a row", kNo, m.n)};
  }
  if (m.kind == "failed") return {m.detail, fmt::format("{}the draw failed: {}", kNo, m.detail)};
  if (m.kind == "daily_cap")
    return {fmt::format("the daily cap of {} is spent", m.n), fmt::format("{}the daily cap of {} draws was spent", kNo, m.n)};
  if (m.kind == "switch_off") return {"the switch is off", fmt::format("{}comic strips were turned off", kNo)};
  if (m.kind == "unreadable")
    return {m.detail, fmt::format("{}the plan could not be read when it reached this milestone", kNo)};
  if (m.kind == "codex_unknown")
    return {m.detail, fmt::format("{}Codex could not be asked whether it is signed in", kNo)};
  if (m.kind == "codex_not_found") return {m.detail, fmt::format("{}Codex not found on {}", kNo, here)};
  if (m.kind == "codex_not_signed_in") return {m.detail, fmt::format("{}Codex is not signed in on {}", kNo, here)};
  // An unknown kind still keeps its detail as the reason.
  return {m.detail, ""};
}

std::optional<Miss> codexMiss(const codexrec::Record* r) {
  // Tested before the switch, which reads through r.
  if (r == nullptr) return Miss{.kind = "codex_unknown", .detail = "Codex: not checked"};
  switch (r->State) {
    case codexrec::StateSignedIn: return std::nullopt;
    case codexrec::StateMissing: return Miss{.kind = "codex_not_found", .detail = codexrec::Line(r)};
    case codexrec::StateSignedOut: return Miss{.kind = "codex_not_signed_in", .detail = codexrec::Line(r)};
    case codexrec::StateUnknown: break;
  }
  // Reached by the unknown state and by a value outside the listed ones, so neither passes for
  // signed in.
  return Miss{.kind = "codex_unknown", .detail = codexrec::Line(r)};
}

}  // namespace kesh::strips
