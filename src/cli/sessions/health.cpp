/*
 * Runs the health verb in one pass: parse the flags, prepare a one-shot engine, run its checks,
 * take one snapshot and print its health topic as JSON or as text. The text is built in memory by
 * a findings printer and a card printer, over shared helpers for times and labelled lines. Both
 * printers work on one set of values already printed, so the findings must be laid out before the
 * cards. The checks must end before the snapshot for it to carry their results.
 */
#include "cli/sessions/health.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/keep_out.h"
#include "topics/messages/upkeep.h"
#include "wire/snapshot.h"

namespace kesh::cli {
namespace {

void WriteText(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// One labelled line, wrapped to the width under its value's column. A value
// already in said is not said again (a card repeating its finding); said
// gathers what is said.
std::string Label(std::string_view label, std::string_view value, size_t width, std::set<std::string>* said = nullptr) {
  // The insert both tests and records the value. Empty values bypass the set, so one blank value
  // never suppresses another.
  if (said != nullptr && !value.empty() && !said->insert(std::string(value)).second) return {};
  return HangingLines(fmt::format("   {:<13} ", label), value, width);
}

// Badges are six columns wide, so the titles after them line up. States not named here,
// not_implemented among them, get the dash.
std::string Badge(std::string_view state) {
  if (state == "ok") return "[ok]  ";
  if (state == "blocked") return "[STOP]";
  if (state == "degraded") return "[warn]";
  return "[  — ]";
}

}  // namespace

std::string NextAttemptClause(const std::optional<Time>& t) {
  // An absent time and a zero one both mean no attempt is known. The clause carries its own
  // leading separator, so callers append it as it is.
  if (!t || IsZero(*t)) return "";
  return " · next try " + Stamp(*t);
}

std::string HealthWhen(Time now, const std::optional<Time>& read, const std::optional<Time>& last_event,
                       const std::optional<Time>& last_blind, const std::optional<Time>& last_tried,
                       const std::optional<Time>& expires) {
  const std::pair<std::string_view, const std::optional<Time>*> parts[] = {
      {"read", &read},
      {"last event", &last_event},
      {"last unwatched until", &last_blind},
      {"last tried", &last_tried},
      {"expires", &expires}};
  std::string out;
  for (const auto& [label, t] : parts) {
    // The first test is on the optional, the second on the time inside it.
    if (!*t || IsZero(**t)) continue;
    // The separator goes before a part, so skipped ones leave no stray dot: with only read and
    // last_blind set, the result is "read … · last unwatched until …".
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {} ({})", label, Stamp(**t), RelativeWords(**t, now));
  }
  return out;
}

std::string PrintFindings(const std::vector<wire::Finding>& findings, size_t width, std::set<std::string>* said) {
  if (findings.empty()) return "FINDINGS · nothing is wrong\n\n";
  std::string out = fmt::format("FINDINGS · {}\n", findings.size());
  const Time now = Now();
  std::set<std::string> own;
  // With a set of its own when the caller gives none, the code below can use said without a null
  // check.
  if (said == nullptr) said = &own;
  const auto Label = [&](std::string_view label, std::string_view value) {
    // Each finding says all of its own; what it said, a card does not repeat.
    said->insert(std::string(value));
    // said is not passed on, so two findings with the same meanwhile both print it.
    return ::kesh::cli::Label(label, value, width);
  };
  for (const wire::Finding& f : findings) {
    // PrintCard looks this headline up to tell that a card repeats a finding.
    said->insert(f.headline);
    out += "\n" + HangingLines(fmt::format("[{}] ", f.kind), f.headline, width);
    if (!f.scale.empty()) out += Label("scale:", f.scale);
    if (!f.threshold.empty()) out += Label("threshold:", f.threshold);
    if (std::string when = HealthWhen(now, f.read_at, f.last_event_at, f.last_blind_at,
                                      f.last_tried_at, f.expires_at);
        !when.empty())
      out += Label("when:", when);
    out += Label("meanwhile:", f.meanwhile);
    // The value recorded includes the next-try clause. PrintCard joins the two the same way, so
    // its line is dropped only when action and clause both match.
    out += Label("kesh:", f.kesh_action + NextAttemptClause(f.next_attempt_at));
    out += Label("you:", f.remediation && !f.remediation->text.empty() ? f.remediation->text
                                                                       : "nothing to run");
    if (f.remediation && !f.remediation->note.empty()) out += Label("", f.remediation->note);
    if (f.evidence) {
      std::string ev = std::to_string(f.evidence->count);
      if (f.evidence->since) ev += " since " + Stamp(*f.evidence->since);
      if (!f.evidence->items.empty()) ev += " · " + Join(f.evidence->items, ", ");
      out += Label("evidence:", ev);
    }
  }
  return out + "\n";
}

std::string PrintCard(const wire::Card& c, Time now, size_t width, std::set<std::string>* said) {
  std::string out = HangingLines(fmt::format("{} {:<15} ", Badge(c.state), c.title), c.headline, width);
  // Taken before any Label call, since those add to said: a detail equal to the headline would
  // otherwise look like a finding's.
  const bool repeats = said != nullptr && said->contains(c.headline);
  const size_t before = out.size();
  const auto Label = [&](std::string_view label, std::string_view value) {
    return ::kesh::cli::Label(label, value, width, said);
  };
  // The label is the state itself, as in "ok" before the detail. With said given, a detail printed
  // by an earlier card is dropped too.
  out += Label(c.state == "not_implemented" ? "not checked" : c.state, c.detail);
  if (std::string when = HealthWhen(now, c.read_at, c.last_event_at, c.last_blind_at,
                                    c.last_tried_at, c.expires_at);
      !when.empty())
    out += Label("when:", when);
  if (!c.meanwhile.empty()) out += Label("meanwhile:", c.meanwhile);
  if (!c.kesh_action.empty()) out += Label("kesh:", c.kesh_action + NextAttemptClause(c.next_attempt_at));
  if (c.remediation) {
    // Only the value is compared, so text a finding printed under "you:" is left out here despite
    // the other label.
    out += Label("run:", c.remediation->text);
    if (!c.remediation->note.empty()) out += Label("", c.remediation->note);
  }
  for (const std::string& n : c.notes) out += Label("", n);
  if (c.last_failure)
    out += Label("this card:", fmt::format("previous failure {}, lasted {}", Stamp(c.last_failure->at),
                                           Dur(c.last_failure->duration_s)));
  // An unchanged size means that no labelled line was added. This pointer is printed without said,
  // or a second such card would lose it.
  if (repeats && out.size() == before) out += ::kesh::cli::Label("", "the finding above says why and what to run", width);
  return out + "\n";
}

HealthFlags DefineHealthFlags(FlagSet& flags) {
  HealthFlags f;
  f.json = flags.Bool("json", false, "emit the health topic as JSON");
  f.no_refresh = flags.Bool("no-refresh", false, "do not refresh the Claude usage cache first");
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  return f;
}

int RunHealth(const std::vector<std::string>& args) {
  FlagSet flags("health", stderr);
  const HealthFlags f = DefineHealthFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  outputs::SetStayOut(true);
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(!*f.no_refresh);
  // The Codex check beside the repository scan and the credentials sweep;
  // the snapshot after all three, so its health topic carries the check.
  daemon::OneShot& shot = *one;
  // The thread uses the engine by reference, so it must be joined before one goes away. A return
  // added before the join would destroy a joinable thread, which ends the process.
  Result<std::thread> codex = StartThread("the Codex sign-in check", [&shot] { shot.Probe(Context::Background()); });
  one->RescanRepos(Now());
  (void)topics::messages::SweepMessagingTokensDue(one->engine(), Now());
  if (codex) {
    codex->join();
  } else {
    // Checked here instead, after the other two.
    Log(fmt::format("kesh: the Codex sign-in is checked in turn: {}", codex.error().text()));
    one->Probe(Context::Background());
  }
  const wire::Snapshot snap = one->engine().Snapshot(Now());
  // Stands in when the snapshot has no health topic, so h is not null below. It is static so that
  // it outlives the pointer to it.
  static const wire::Health kNone;
  const wire::Health* h = snap.health.As<wire::Health>();
  if (!h) h = &kNone;
  if (*f.json) return EmitTopic("health", *h);

  const size_t width = OutputColumns();
  std::string out = HangingLines("HEALTH · ", fmt::format("checked {} · {}", Stamp(h->checked_at), ZoneLegend()),
                                 width, " · ");
  if (h->build) {
    // An empty tag prints as 0.0.0-dev, the same version shown when there is no build at all.
    out += HangingLines("kesh ", fmt::format("{} · {} · built {} · {}", h->build->tag.empty() ? "0.0.0-dev" : h->build->tag,
                                             h->build->commit, h->build->built_at, h->build->platform),
                        width, " · ") +
           "\n";
  } else {
    out += "kesh 0.0.0-dev · unknown · built unknown · unknown\n\n";
  }
  // What a finding says, its card does not say again.
  std::set<std::string> said;
  out += PrintFindings(h->findings, width, &said);
  for (const wire::Card& c : h->cards) out += PrintCard(c, Now(), width, &said);
  WriteText(stdout, out);
  std::fflush(stdout);
  return 0;
}

}  // namespace kesh::cli
