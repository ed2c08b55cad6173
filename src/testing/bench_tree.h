#pragma once
// The synthetic Claude Code transcript trees the transcript benchmarks read:
// made once, when missing, by the generator kept in this repository, so a
// fresh clone's `make bench` needs nothing from outside it. Not for tests.

#include <string>

namespace kesh::testing {

// The generator's arguments: projects, sessions, megabytes and seed, and the
// day the tree's history ends (YYYY-MM-DD).
struct BenchTreeShape {
  std::string name;  // the folder's name under the benchmarks' scratch folder
  int projects = 40;
  int sessions = 2000;
  int megabytes = 200;
  int seed = 1;
  std::string end = "2026-12-16";
};

// The standard tree: about 200 MB in 2,000 sessions, ending on a fixed day.
BenchTreeShape StandardBenchTree();

// The home of the tree (its transcripts under .claude/projects, its counts
// in synth-manifest.json): KESH_BENCH_HOME when set, else
// $TMPDIR/kesh-bench/<name> (/tmp without TMPDIR), made first when it has no
// manifest. What went wrong is said on standard error; the tree's manifest
// is then missing, which the benchmark reports as its own error.
std::string BenchTreeHome(const BenchTreeShape& shape);

// The benchmarks' scratch folder, $TMPDIR/kesh-bench (/tmp without TMPDIR),
// made when missing.
std::string BenchScratch();

}  // namespace kesh::testing
