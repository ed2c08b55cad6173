/*
 * Turns health inputs into the short phrases that cards and findings show, and fills in the common
 * start of a card. The small formatters for ages, counts and clock times feed the longer lines.
 * Words that change with time have a second result: RetryLine reports through in.clk when its
 * phrase will change, and FlipClock keeps the earliest such instant.
 */
#include "health/words.h"

#include <fmt/format.h>

#include "base/human_duration.h"
#include "base/strings.h"
#include "runtimes/failure.h"

namespace kesh::health {

// Keeps the earliest instant strictly after now, with a zero next meaning none yet. With now at
// 10:00, offers of 10:05, 10:02 and 10:00 leave 10:02.
void FlipClock::At(Time t) {
  if (IsZero(t) || t <= now) return;
  if (IsZero(next) || t < next) next = t;
}

// Done includes the failures, so 5 done with 2 failures is 3 drawn. The cast keeps the subtraction
// signed: 1 done with 2 failures gives -1, which reads as 0.
int64_t DrawingProgress::Drawn() const {
  const int64_t d = Done - static_cast<int64_t>(Failures.size());
  return d < 0 ? 0 : d;
}

// Once Finished is set, alive no longer matters, and a finish without failures has no word.
std::string DrawingProgress::State(bool alive) const {
  if (Finished) return Failures.empty() ? "" : "failed";
  return alive ? "running" : "stopped";
}

// The terminal's one style, so a card reads as the verbs beside it do.
std::string HumanAgo(Duration d) { return HumanDuration(d); }

std::string Comma(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1234567 gets one with 6 left and one with 3 left. The i > 0 test keeps 123456 from starting
    // with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The offset is taken at t itself, so a time across a daylight-saving change shows the clock of
// its own day.
std::string ClockOf(Time t) { return FormatLayout(t, "15:04", LocalOffset(t)); }
std::string WeekdayClockOf(Time t) { return FormatLayout(t, "Mon 15:04", LocalOffset(t)); }

std::string GoalsLine(const GoalsStatus& g, Duration interval) {
  if (!g.On) return "goal summaries: off — `kesh goals on` turns them back on";
  if (!IsZero(g.LastRun)) {
    std::string s = fmt::format("goal summaries: {} {} · last run {}", g.Sessions,
                                g.Sessions == 1 ? "session" : "sessions", ClockOf(g.LastRun));
    if (g.Failed >= 1) s += fmt::format(" · {} failed: {}", g.Failed, g.Failure);
    return s;
  }
  return "goal summaries: on, one small call per live session every " + HumanAgo(interval) +
         " · none run yet";
}

std::string OverviewLine(const OverviewStatus& o) {
  if (o.Why.empty()) return "";
  // A ceiling of zero or less means no limit. The comparison is strict, so 24 calls of 24 count as
  // used up, and the text below then replaces the reason in Why.
  if (o.Ceiling <= 0 || o.Calls < o.Ceiling) {
    if (!o.Runtime.empty()) return "team overview: composed — " + o.Why;
    return "team overview: composed — there is no runtime on this machine to write one, so the "
           "team is sent the template";
  }
  return fmt::format(
      "team overview: composed — {} of {} calls used today, so the team is sent the template "
      "until tomorrow",
      o.Calls, o.Ceiling);
}

std::vector<std::string> NotInstalled(const std::vector<integrate::HookStatus>& hooks) {
  std::vector<std::string> out;
  for (const integrate::HookStatus& h : hooks)
    if (h.present && !h.Installed()) out.push_back(h.target.label);
  return out;
}

wire::Card NewCard(std::string id, std::string title, std::string state, Time at) {
  wire::Card c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.state = std::move(state);
  c.checked_at = at;
  return c;
}

wire::Card NotImplemented(std::string id, std::string title, std::string headline,
                          std::string detail) {
  wire::Card c = NewCard(std::move(id), std::move(title), "not_implemented", Time{});
  c.headline = std::move(headline);
  c.detail = std::move(detail);
  return c;
}

std::string RefreshText(const limits::RefreshResult& r) {
  // The order of these checks matters: a refresh that was not attempted, or found no binary, also
  // lacks OK and would otherwise read as failed.
  if (!r.Attempted) return "no refresh attempted this tick";
  if (!r.BinaryFound) return r.Failure();
  if (r.Err || !r.OK) return "refresh failed: " + r.Failure();
  return fmt::format("`claude -p \"/usage\"` took {} · num_turns={} · cost=${:.4f}",
                     FormatDuration(RoundDuration(r.Took, kMillisecond)), r.NumTurns, r.CostUSD);
}

std::string RetryLine(const Inputs& in) {
  if (in.RefreshEvery == Duration::zero()) return "not retrying — this check runs once and exits";
  std::string words = "retrying every " + HumanAgo(in.RefreshEvery);
  if (!IsZero(in.NextRefreshAt)) {
    // This is when the words flip back. With a 15m interval and the next refresh 40m away, the
    // line says backing off until 25m from now, when exactly 15m remain. With 10m left the instant
    // is already past, and FlipClock ignores it.
    At(in.clk, in.NextRefreshAt - in.RefreshEvery);
    if (in.RefreshEvery < in.NextRefreshAt - in.Now) words = "backing off after repeated failures";
  }
  return words;
}

namespace {

std::string MinutesOr(Duration d, std::string_view unit) {
  // The lower bound matters for zero, which has no remainder either and would otherwise read as 0
  // minutes.
  if (d >= kMinute && d % kMinute == Duration::zero())
    return fmt::format("{}{}", d / kMinute, unit);
  return FormatDuration(d);
}

}  // namespace

std::string CheckName(Duration d) { return MinutesOr(d, "-minute"); }
std::string Every(Duration d) { return MinutesOr(d, " min"); }

std::string OneLine(std::string_view s) {
  return ReplaceAll(runtimes::FirstChildLine(s), "`", "'");
}

std::string TraceHost(std::string_view endpoint) {
  std::string_view rest;
  if (size_t at = endpoint.find("://"); at != std::string_view::npos) {
    rest = endpoint.substr(at + 3);
  } else if (endpoint.starts_with("//")) {
    rest = endpoint.substr(2);
  } else {
    return "";
  }
  // Path, query and fragment go first, so an '@' or ':' inside them is not taken for part of the
  // host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // What stands before the last '@' is user information: user:pw@host:443 goes on as host:443.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  std::string_view port;
  // Brackets mark an IPv6 host, whose own colons must not be read as the start of a port. After
  // the closing bracket there may be nothing or a colon and port.
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return "";
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // A colon left in an unbracketed host makes the split ambiguous: ::1 would become host ":" and
    // port "1", so it is refused.
    if (host.find(':') != std::string_view::npos) return "";
  }
  for (char c : port)
    if (c < '0' || c > '9') return "";
  if (host.empty()) return "";
  // An empty port is dropped with its colon. An IPv6 host without a port comes back without
  // brackets; they return below, where a port follows.
  if (port.empty()) return std::string(host);
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::vector<std::string> TraceNotes(const Inputs& in) {
  if (!in.Traces) return {};
  const TraceStatus& t = *in.Traces;
  // The reason for being off replaces the counts altogether.
  if (!t.Off.empty()) return {t.Off};
  auto c = [](uint64_t n) { return Comma(static_cast<int64_t>(n)); };
  std::string s = fmt::format("traces to {} (from {}) · {} sent · {} dropped · {} failed · {} without a session",
                              t.Host, t.Source, c(t.Sent), c(t.Dropped), c(t.Failed), c(t.NoSession));
  if (t.Skipped != 0) s += " · " + c(t.Skipped) + " skipped";
  if (t.LibErrors != 0) s += " · " + c(t.LibErrors) + " library errors";
  return {s};
}

}  // namespace kesh::health
