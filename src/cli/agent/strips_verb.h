#pragma once
// `kesh strips`: the owner's handle on the comic strips of plan milestones.
// It shows the switch, the cap per plan, the daily cap, the strips kept and
// the last draw; turns strips on or off and sets the cap; and queues
// catch-ups (the latest reached milestone of each plan in motion, or of one
// named plan) and backfills (the reached milestones without a strip, within
// the caps) in work.db for the daemon's strip job. It draws nothing itself
// and only reads the strips state file.
//
// One verb run per process; the text builders are pure.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "strips/state.h"
#include "work/core/plan_derive.h"
#include "work/plans/strips.h"

namespace kesh::work {
class SQLite;
}

namespace kesh::cli {

inline constexpr std::string_view kStripsUsage =
    "kesh strips [on|off] [--cap N] [--json] [--catch-up | --draw P-n] | kesh strips backfill [P-n]   (N from 1 to 50)";

// The arguments after the verb: 0 done, 1 the store or the state failed, 2
// a refusal of the arguments, the plan or the settings.
int runStrips(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int RunStrips(const std::vector<std::string>& args);

// On, cap 6 without work.db or without strip settings in it; else the
// store's, read through a read-only store closed on every way out.
[[nodiscard]] Result<work::StripSettings> readStripSettings(const Context& ctx, const config::Config& cfg);
// The status text: switch, cap, daily cap, the strips kept, the last draw.
std::string stripsText(const work::StripSettings& set, const strips::State& st, const std::string& state_dir);

// Queue the latest milestone of the plan, or of every plan in motion for an
// empty plan.
int runStripsCatchUp(const std::string& plan, std::FILE* out, std::FILE* err);
// Queue the milestones reached without a strip of the plan, or of every plan
// in motion for an empty plan.
int runStripsBackfill(const std::string& plan, std::FILE* out, std::FILE* err);

// The opening catch-up and backfill share; code 0 when all is there, else 1
// with its line written to err.
struct stripsOpening {
  config::Config cfg;
  work::SQLite* store = nullptr;  // the process's, never closed here
  work::StripStore* strips = nullptr;
  strips::State state;
  int code = 0;
};
stripsOpening openStrips(std::FILE* err);
// The plan's view when it is in motion; else its line written to err and
// code 2 (no such plan, not in motion) or 1 (not read).
struct planMotion {
  std::optional<work::PlanView> view;
  int code = 0;
};
planMotion planInMotion(const Context& ctx, work::SQLite& store, const std::string& plan, std::FILE* err);

// "queued N strip(s), <head>", one padded line per entry, then the foot
// (its "{}" the daily cap); nothing without entries.
void queuedText(std::string& b, const std::vector<work::CatchUp>& added, std::string_view head,
                std::string_view foot);
std::string catchUpText(const std::vector<work::CatchUp>& added, const std::vector<work::CatchUp>& already,
                        const std::vector<std::string>& failed, const std::vector<std::string>& unread, bool on);

}  // namespace kesh::cli
