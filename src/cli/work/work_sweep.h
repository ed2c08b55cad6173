#pragma once
// `kesh work sweep`: asks the model how one repository's open work relates,
// saves fold suggestions for the owner (nothing is folded here), prints
// them, and can grade a fresh or saved sweep against an answer key.
//
// One thread; the model calls run as supervised children. The replaceable
// functions below are set before a run (tests) and read during it.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "relatedwork/judge.h"
#include "relatedwork/sweep.h"
#include "runtimes/choice.h"

namespace kesh::runtimes {
class Children;
}

namespace kesh::cli {

struct workSweepReq {
  std::string Repository;
  std::string DB;
  std::string Score;
  std::string From;
  int Depth = 5;
  bool DryRun = false;
  bool JSON = false;
};

struct workSweepParsed {
  workSweepReq req;
  std::string refusal;      // empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the verb's
};
workSweepParsed parseWorkSweepArgs(const std::vector<std::string>& args);

// The runtime executable the judge runs (default: "claude" resolved over
// the state folder's sessions).
std::function<runtimes::Choice(const config::Config& cfg)>& sweepRuntime();
// The supervised children of this process (default: InstallChildren
// reporting on standard error).
std::function<std::unique_ptr<runtimes::Children>(const config::Config& cfg)>& sweepInstall();
// A replacement model runner; unset: the judge's own.
relatedwork::Runner& sweepRun();

int runWorkSweep(const std::vector<std::string>& args);
int workSweep(const Context& ctx, std::FILE* out, std::FILE* err, const config::Config& cfg,
              const workSweepReq& req);

// The board store to sweep and its release.
struct sweepStore {
  work::SweepStore* store = nullptr;
  std::function<void()> release;
};
[[nodiscard]] Result<sweepStore> openSweepStore(const std::string& db, const config::Config& cfg);
[[nodiscard]] Result<relatedwork::SweepResult> readSavedSweep(const std::string& path);
std::string workSweepText(const relatedwork::SweepResult& r);
void workSweepUsage(std::FILE* out);

}  // namespace kesh::cli
