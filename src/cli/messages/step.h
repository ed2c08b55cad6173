#pragma once
// `kesh step`: a run states what it is on now, by when, which plan parts it
// ticks and which plan it serves.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "config/config.h"
#include "selfreport/caller.h"

namespace kesh::cli {

// The flags of kesh step: its parser's definitions, which the
// verb table lists.
struct StepFlags {
  std::string* session;
  bool* clear;
  bool* plan;
  std::string* for_run;
  std::string* part;
  std::string* done;
  std::string* commit;
  std::string* eta;
  std::string* state;
  std::string* milestone;
  std::string* serving;
};
StepFlags DefineStepFlags(FlagSet& flags);

inline constexpr size_t kStepPlanCap = 64 * 1024;
inline constexpr Sentinel ErrDashDashValue{"cannot take -- as its value", Code::kInvalidArgument};

int RunStep(const std::vector<std::string>& args);
int RunStepFor(const config::Config& cfg, const std::vector<std::string>& args,
               const selfreport::RuntimeCaller* caller, std::FILE* out, std::FILE* err_out);

// The words (arguments that are not flags), with flags and words mixed in
// any order; "--" makes the rest words.
[[nodiscard]] Result<std::vector<std::string>> ParseFlagsAnywhere(
    FlagSet& flags, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, const std::string*>>& values);

// Reads the plan from standard input, at most the cap; tests replace it.
std::function<Result<std::string>(size_t cap)>& StepStdinForTests();

std::string StepUsage();

}  // namespace kesh::cli
