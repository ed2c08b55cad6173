#pragma once
// `kesh usage`: what the runtimes' plans allow and what the machine spent —
// the plan limits with the age of each reading, the tokens and computed
// cost per runtime, model and spend window, and the bounds of each window.
// Builds a one-time engine in this process; never asks the daemon.

#include <string>
#include <vector>

#include "base/flags.h"
#include "wire/runtimes.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli {

// The flags of kesh usage: its parser's definitions, which the
// verb table lists.
struct UsageFlags {
  bool* as_json;
  bool* no_refresh;
  std::string* window;
  bool* utc;
};
UsageFlags DefineUsageFlags(FlagSet& flags);

// The verb; the arguments after "usage"; the exit code.
int RunUsage(const std::vector<std::string>& args);

// The report's parts, each returning its text (a null topic prints only its
// title and header).
std::string PrintLimits(const wire::Runtimes* rt, Time now);
// A plan window (session, week) Kesh cannot bound for a runtime that spent is
// said to be unknown, with the runtimes topic's reason and what would place
// it; with that window asked for alone, today's rows and those of trailing
// (the seven days ending now, window "7d") stand in for it under their own
// names, and the whole report shows trailing's rows beside the topic's. An
// unknown window is never printed as nothing spent. rt and trailing may be
// null.
std::string PrintSpend(const wire::Spend* sp, const std::string& window, const wire::Runtimes* rt = nullptr,
                       const wire::Spend* trailing = nullptr);
std::string BillingNote(const wire::Spend* sp);
std::string PrintBounds(const wire::Spend* sp);
std::string CostCell(const wire::SpendRow& row);

}  // namespace kesh::cli
