#pragma once
// The words every health card and finding shares: ages and counts, the goal
// and team-overview lines, the hook labels still missing, the refresh and
// retry words, durations as the reconciliation card says them, a child's
// reason on one line, and the host form of a trace endpoint. Pure functions
// of their arguments (local times use the process's zone), safe for
// concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "health/inputs.h"
#include "wire/topics_runtimes.h"

namespace kesh::health {

// HumanDuration: "59s", "1m", "1h 30m", "2h", "2d", "2d 1h"; a negative
// duration is taken by its size.
std::string HumanAgo(Duration d);
// Digits grouped by threes with ",".
std::string Comma(int64_t n);
// "14:05" and "Tue 14:05" in the local zone.
std::string ClockOf(Time t);
std::string WeekdayClockOf(Time t);

std::string GoalsLine(const GoalsStatus& g, Duration interval);
// Empty when the overview has nothing to say.
std::string OverviewLine(const OverviewStatus& o);

// The labels of the present runtime targets whose hooks are not all
// installed, in list order.
std::vector<std::string> NotInstalled(const std::vector<integrate::HookStatus>& hooks);
// A card's start: its id, title, state and check time.
wire::Card NewCard(std::string id, std::string title, std::string state, Time at);
// A placeholder card: no check time, no remediation.
wire::Card NotImplemented(std::string id, std::string title, std::string headline,
                          std::string detail);

// What the last limits refresh did, in one phrase.
std::string RefreshText(const limits::RefreshResult& r);
// The limits refresh's retry words; may note a flip on in.clk.
std::string RetryLine(const Inputs& in);

// "5-minute" / "5 min" for whole minutes, else the Go duration text.
std::string CheckName(Duration d);
std::string Every(Duration d);

// A child's reason as one line inside backticks: its first meaningful line
// with every backtick made an apostrophe.
std::string OneLine(std::string_view s);

// The host, or host and port, of an endpoint address; empty when it does
// not parse or names no host.
std::string TraceHost(std::string_view endpoint);
// At most one note about the trace export.
std::vector<std::string> TraceNotes(const Inputs& in);

}  // namespace kesh::health
