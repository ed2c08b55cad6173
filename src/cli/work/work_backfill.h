#pragma once
// `kesh work backfill [--dry-run]`: places, once and now, the open tasks
// filed before a task carried a repository, by the rules the daemon's own
// pass uses, and reports what it did (or, on a dry run, would do).
//
// One thread; a one-time engine lives for the run.

#include <cstdio>
#include <string>
#include <vector>

#include "topics/work/backfills.h"

namespace kesh::cli {

int runWorkBackfill(const std::vector<std::string>& args);
void workBackfillUsage(std::FILE* out);
std::string workBackfillText(const topics::work::RepositoryBackfill& r, bool dry_run);

}  // namespace kesh::cli
