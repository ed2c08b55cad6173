#pragma once
// ETAs: reading the ETA an agent typed and refusing what cannot serve as one,
// the clock word every time of the run words is shown in, which stated ETA
// belongs to the step in hand, when a reminder falls due and the note to
// stage for it, and the ETA words of the runs topic.
//
// Pure functions of their arguments: the caller passes now and the zone
// (the machine's local zone unless it pins one). Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "hooks/reminders.h"
#include "outputs/state/steps.h"
#include "wire/records.h"

namespace kesh::runplan {

// Wrapped by the unreadable sentence, so callers tell it from the other
// refusals.
inline constexpr Sentinel ErrETAUnreadable{"unreadable ETA", Code::kInvalidArgument};

inline constexpr Duration kETAHorizon = std::chrono::hours(12);
inline constexpr Duration kETAGrace = std::chrono::minutes(2);

// The ETA the value names; a zero time for "none" in any case (the caller
// withdraws the ETA). Accepts a clock time H:MM or HH:MM (its next
// occurrence in the zone), "+1h30m"-like durations (truncated to the
// second) and RFC 3339 instants, each after now and at most 12 hours ahead.
// Refusals are one sentence each (Code::kInvalidArgument).
[[nodiscard]] Result<Time> ParseETA(std::string_view value, Time now,
                                    const TimeZone& loc = TimeZone());

// "HH:MM" of t in the zone.
std::string ClockWord(Time t, const TimeZone& loc = TimeZone());

// The instants at which the zone's clock reads the date and time (seconds
// zero): one normally, two (earlier first) in an hour that repeats, and the
// moment the clocks jump for a time in an hour they skip.
std::vector<Time> ClockCandidates(const TimeZone& loc, int64_t year, int month, int day, int hour,
                                  int minute);

// Whether now is after the ETA; false for none or a withdrawn one.
bool ETAPassed(const outputs::ETARecord* eta, Time now);
// The step's ETA when it is for the part in hand, or for the step's words
// when they are not blank; else null. Points into the step.
const outputs::ETARecord* ETAFor(const outputs::StepRecord* step, std::string_view in_hand);
// Words that are not blank, or a part.
bool HasStep(const outputs::StepRecord* step);
Time StepSince(const outputs::StepRecord& step);
// The words when not blank, else "part <key>".
std::string StepWords(const outputs::StepRecord& step);

struct Reminder {
  hooks::ETANote note;  // Run, Launcher and Said left for the writer
  bool due = false;
  Time next;  // when not due: the next time one could fall due; zero for never
};
// since: a moment before which the wait for an ETA does not count (zero for
// none).
Reminder ETAReminder(const outputs::StepRecord& step, const outputs::ETARecord* eta, Time since,
                     Time now, const TimeZone& loc = TimeZone());

// The ETA words; none when the record has no step.
std::optional<wire::RunETA> ETALine(const outputs::StepRecord* step,
                                    const outputs::ETARecord* eta, bool waiting, Time now,
                                    const TimeZone& loc = TimeZone());

}  // namespace kesh::runplan
