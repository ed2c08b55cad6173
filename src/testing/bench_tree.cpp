/*
 * Finds or makes the folder of transcripts the benchmarks read. BenchTreeHome takes the folder
 * from the environment or places it under BenchScratch, and runs the Python generator when the
 * manifest is missing.
 */
#include "testing/bench_tree.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "testing/process.h"

namespace kesh::testing {

BenchTreeShape StandardBenchTree() { return BenchTreeShape{.name = "h1"}; }

std::string BenchScratch() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kesh-bench";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string BenchTreeHome(const BenchTreeShape& shape) {
  // A home given this way is returned as it is: neither its manifest nor the shape is checked.
  if (const char* h = std::getenv("KESH_BENCH_HOME"); h != nullptr && *h != '\0') return h;
  const std::string home = BenchScratch() + "/" + shape.name;
  std::error_code ec;
  // The manifest alone decides reuse. The shape's numbers are not compared, so a changed shape
  // needs a new name or it gets the old tree.
  if (std::filesystem::exists(home + "/synth-manifest.json", ec)) return home;
  const std::string maker =
      std::string(KESH_SOURCE_ROOT) + "/src/cli/sessions/testdata/make_claude_tree.py";
  std::fprintf(stderr, "making the synthetic tree %s (once)\n", home.c_str());
  // Clears what a run that left no manifest may have written, so the generator starts from
  // nothing.
  std::filesystem::remove_all(home, ec);
  try {
    const ProgramResult r = RunProgram(
        {"python3", maker, home, std::to_string(shape.projects), std::to_string(shape.sessions),
         std::to_string(shape.megabytes), std::to_string(shape.seed), "--end", shape.end},
        {"PATH=/usr/bin:/bin"});
    if (r.exit_code != 0)
      std::fprintf(stderr, "the tree maker failed (%d): %s\n", r.exit_code, r.err.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the tree maker did not start: %s\n", e.what());
  }
  return home;
}

}  // namespace kesh::testing
