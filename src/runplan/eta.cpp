/*
 * Turns the text typed for an ETA into an instant, and a step with its stored ETA into a reminder
 * or display words. ParseETA tries its readings in a fixed order (none, clock time, duration, RFC
 * 3339), and an instant it accepts has passed through Ahead, which holds the limits on both sides
 * of now. Clock times first go through ClockCandidates, since a reading can name two instants or
 * none where the zone's offset changes. ETAReminder and ETALine share ETAPassed, so they agree on
 * when an ETA is over.
 */
#include "runplan/eta.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::runplan {

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Compiled at first use (a function's static is made once, safely across
// threads): every process start, `kesh hook`'s above all, would otherwise pay
// for compiling them.
const re2::RE2& ClockPattern() {
  static const re2::RE2 re("^([0-9]{1,2}):([0-9]{2})$");
  return re;
}
const re2::RE2& DurationPattern() {
  // Both groups are optional, so a bare "+" matches too and ParseETA has to rule it out first.
  // Hours must precede minutes, and a number without a unit, as in "+20", does not match.
  static const re2::RE2 re(R"(^\+([0-9]+h)?([0-9]+m)?$)");
  return re;
}

Error Unreadable(std::string_view value) {
  return WrapAll(Code::kInvalidArgument,
                 fmt::format("{}: Kesh cannot read {} — give a clock time HH:MM, a duration such "
                             "as +20m or +1h30m, an instant in RFC 3339, or none to withdraw it — "
                             "nothing was recorded",
                             ErrETAUnreadable.text, Quote(value)),
                 {Error(ErrETAUnreadable)});
}

Error Refused(std::string sentence) { return Error(Code::kInvalidArgument, std::move(sentence)); }

// This check exposes a skipped time: 02:30 in Berlin on 29 March 2026, taken at the winter offset,
// is 01:30 UTC, which the zone reads as 03:30.
bool SameClock(const TimeZone& loc, Time t, const Civil& want) {
  Civil c = loc.CivilAt(t);
  return c.year == want.year && c.month == want.month && c.day == want.day &&
         c.hour == want.hour && c.minute == want.minute;
}

// The first second of the zone period holding t, found by bisecting from a
// probe before it whose offset differs; nullopt when the probe's offset is
// the same (no change in between to find).
std::optional<Time> PeriodStart(const TimeZone& loc, Time probe, Time t) {
  int64_t lo = UnixSeconds(probe);
  int64_t hi = UnixSeconds(t);
  const int want = loc.OffsetAt(FromUnix(hi));
  if (lo >= hi || loc.OffsetAt(FromUnix(lo)) == want) return std::nullopt;
  // Throughout the loop the offset at lo differs from want and the offset at hi equals it, so once
  // they are one second apart hi starts the period.
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    if (loc.OffsetAt(FromUnix(mid)) == want)
      hi = mid;
    else
      lo = mid;
  }
  return FromUnix(hi);
}

// Accepts an ETA after now and at most the horizon ahead.
Result<Time> Ahead(Time eta, Time now, std::string_view value) {
  if (eta <= now)
    return Fail(Refused(fmt::format(
        "the ETA {} is in the past — give a time still to come — nothing was recorded", value)));
  // Exactly 12 hours ahead still passes.
  if (eta - now > kETAHorizon) return Fail(Refused(fmt::format(
      "the ETA {} is more than {} hours ahead; an ETA is for the step you are on, at most {} "
      "hours out — give a nearer time, or +20m — nothing was recorded",
      value, 12, 12)));
  return eta;
}

}  // namespace

std::vector<Time> ClockCandidates(const TimeZone& loc, int64_t year, int month, int day, int hour,
                                  int minute) {
  // The wall clock is taken as if it were UTC; subtracting an offset from w gives the instant at
  // which a zone at that offset shows it.
  const Time w = FromCivil(year, month, day, hour, minute);
  const Civil want = ToCivil(w);
  // Sampling half a day either side of w catches a clock change near it. For 02:30 in Berlin on 25
  // October 2026 the offsets are 7200 and 3600, giving 00:30 and 01:30 UTC, and both read 02:30.
  const int before = loc.OffsetAt(w - hours(12));
  const int after = loc.OffsetAt(w + hours(12));
  std::vector<Time> out;
  if (Time c = w - seconds(before); SameClock(loc, c, want)) out.push_back(c);
  if (Time c = w - seconds(after); after != before && SameClock(loc, c, want)) out.push_back(c);
  std::sort(out.begin(), out.end());
  if (!out.empty()) return out;
  // Neither offset reproduces the reading, so it is a skipped one. The earlier offset puts held
  // past the jump: 02:30 on 29 March in Berlin gives 01:30 UTC, and the search ends at 01:00 UTC.
  const Time held = w - seconds(before);
  Time probe = w - hours(12);
  // With an offset of 12 hours or more east of UTC, w - 12h is not before held, and PeriodStart
  // needs an earlier probe.
  if (probe >= held) probe = held - hours(12);
  if (std::optional<Time> start = PeriodStart(loc, probe, held)) return {*start};
  return {held};
}

Result<Time> ParseETA(std::string_view typed, Time now, const TimeZone& loc) {
  const std::string_view value = TrimSpace(typed);
  if (EqualFold(value, "none")) return Time{};

  int hour = 0, minute = 0;
  if (re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), ClockPattern(), &hour, &minute)) {
    if (hour > 23 || minute > 59) return Fail(Unreadable(value));
    const Civil today = loc.CivilAt(now);
    std::vector<Time> cands =
        ClockCandidates(loc, today.year, today.month, today.day, hour, minute);
    bool passed_today = false;
    for (Time c : cands) passed_today = passed_today || c <= now;
    // Day + 1 may run past the month; the round trip turns 31 December + 1 into 1 January.
    const Civil next = ToCivil(FromCivil(today.year, today.month, today.day + 1));
    for (Time c : ClockCandidates(loc, next.year, next.month, next.day, hour, minute))
      cands.push_back(c);
    std::optional<Time> eta;
    // Both days' instants compete and the earliest after now wins, so 06:30 typed at 23:00 means
    // tomorrow, and a repeated hour can still give its second pass.
    for (Time c : cands)
      if (c > now && (!eta || c < *eta)) eta = c;
    if (!eta) return Fail(Refused(fmt::format(
        "the ETA {} is in the past — give a time still to come — nothing was recorded", value)));
    // At 08:00, 07:59 resolves to tomorrow, nearly 24 hours off, and is reported as passed; 21:00
    // has not passed today, so it gets the horizon sentence from Ahead.
    if (passed_today && *eta - now > kETAHorizon)
      return Fail(Refused(fmt::format(
          "{} has already passed today; give a time ahead, or +20m — nothing was recorded",
          value)));
    return Ahead(*eta, now, value);
  }

  if (value != "+" && re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), DurationPattern())) {
    Result<Duration> d = ParseDuration(value.substr(1));
    if (!d) return Fail(Unreadable(value));
    if (d->count() == 0)
      return Fail(Refused(fmt::format(
          "the ETA {} is now, not ahead — give a time still to come — nothing was recorded",
          value)));
    // Far beyond the horizon the sum could leave what a Time holds; the
    // answer is the same refusal either way.
    if (*d > 2 * kETAHorizon) return Ahead(now + 2 * kETAHorizon, now, value);
    // The shortest duration left here is one minute, so dropping the fraction cannot bring the
    // result back to now.
    return Ahead(Truncate(now + *d, seconds(1)), now, value);
  }

  Result<Time> instant = ParseRFC3339(value);
  if (!instant) return Fail(Unreadable(value));
  return Ahead(*instant, now, value);
}

std::string ClockWord(Time t, const TimeZone& loc) {
  Civil c = loc.CivilAt(t);
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

bool ETAPassed(const outputs::ETARecord* eta, Time now) {
  return eta != nullptr && !IsZero(eta->At) && now > eta->At;
}

const outputs::ETARecord* ETAFor(const outputs::StepRecord* step, std::string_view in_hand) {
  if (step == nullptr || !step->ETA) return nullptr;
  const outputs::ETARecord& eta = *step->ETA;
  if (!eta.For.empty()) return eta.For == in_hand ? &eta : nullptr;
  return TrimSpace(step->Text).empty() ? nullptr : &eta;
}

bool HasStep(const outputs::StepRecord* step) {
  return step != nullptr && (!TrimSpace(step->Text).empty() || !step->Part.empty());
}

Time StepSince(const outputs::StepRecord& step) { return IsZero(step.Since) ? step.At : step.Since; }

std::string StepWords(const outputs::StepRecord& step) {
  if (!TrimSpace(step.Text).empty()) return step.Text;
  return "part " + step.Part;
}

Reminder ETAReminder(const outputs::StepRecord& step, const outputs::ETARecord* eta, Time since,
                     Time now, const TimeZone& loc) {
  Reminder r;
  // A withdrawn ETA leaves r not due with a zero next, so withdrawing also silences the "missing"
  // reminder.
  if (!HasStep(&step) || (eta != nullptr && IsZero(eta->At))) return r;
  const Time start = StepSince(step);
  const Time wait = std::max(since, start);
  if (eta != nullptr) {
    if (!ETAPassed(eta, now)) {
      // ETAPassed is strict, so nothing is due at the ETA itself; one nanosecond later is the
      // first moment it can be.
      r.next = eta->At + nanoseconds(1);
      return r;
    }
    r.due = true;
    r.note.Kind = "past";
    r.note.Word = ClockWord(eta->At, loc);
    // StatedAt is part of the signature, so stating the same time again later gives a different
    // one.
    r.note.Sig = "past|" + FormatRFC3339Nano(eta->At) + "|" + FormatRFC3339Nano(eta->StatedAt);
    return r;
  }
  if (now - wait <= kETAGrace) {
    r.next = wait + kETAGrace + nanoseconds(1);
    return r;
  }
  r.due = true;
  r.note.Kind = "missing";
  r.note.Step = StepWords(step);
  r.note.StepWord = ClockWord(start, loc);
  // No time goes in here, so the signature stays the same as long as the step's words and part do.
  r.note.Sig = "missing|" + step.Text + "|" + step.Part;
  return r;
}

std::optional<wire::RunETA> ETALine(const outputs::StepRecord* step,
                                    const outputs::ETARecord* eta, bool waiting, Time now,
                                    const TimeZone& loc) {
  if (!HasStep(step)) return std::nullopt;
  if (eta != nullptr && IsZero(eta->At)) eta = nullptr;
  wire::RunETA out;
  if (eta != nullptr) {
    out.at = eta->At;
    out.stated_at = eta->StatedAt;
    out.by = eta->By;
    out.for_ = eta->For;
    out.word = ClockWord(eta->At, loc);
    if (!IsZero(eta->First) && eta->First != eta->At) {
      out.first = eta->First;
      out.first_word = ClockWord(eta->First, loc);
    }
  }
  // Waiting is tested first and hides a passed ETA in the line, while the times filled in above
  // stay in the result.
  if (waiting) {
    out.state = "waiting";
    out.line = "waiting on you";
  } else if (eta == nullptr) {
    out.state = "none";
    out.line = "no ETA";
  } else if (ETAPassed(eta, now)) {
    out.state = "past";
    out.line = "past ETA, revising";
  } else {
    out.state = "standing";
    out.line = "by " + out.word;
  }
  return out;
}

}  // namespace kesh::runplan
