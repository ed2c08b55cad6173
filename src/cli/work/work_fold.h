#pragma once
// `kesh work fold`: the owner ends tasks as folded into the one whose work
// goes on, with the terminal as the door; the holder of the surviving task
// and the sessions whose questions the fold answered are told.
//
// One thread; the store call runs under a 10 s deadline.

#include <cstdio>
#include <string>
#include <vector>

#include "work/core/requests.h"

namespace kesh::cli {

struct workFoldArgs {
  work::FoldReq req;
  std::string refusal;      // empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the verb's
};
// The words after "fold": task ids, `--into <id>`, `--instruction <words>`.
workFoldArgs parseWorkFoldArgs(const std::vector<std::string>& args);

// Runs the fold; the exit status.
int runWorkFold(const work::FoldReq& req, std::FILE* out, std::FILE* err);

}  // namespace kesh::cli
