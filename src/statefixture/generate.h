#pragma once
// Writes a synthetic state folder (a fixture) of a shape into a new or
// empty folder: the daemon's state directory with its stores, Claude Code
// and Codex transcript trees already indexed, a home folder and real git
// repositories with agent declarations, and the marker kesh-fixture.json.
// No real text is in it: every word comes from the synthetic word list.
//
// All randomness but the workspace key follows from the shape's seed, so
// one shape, seed and now give the same files apart from the paths and that
// key. Two calls must not share a root.

#include <functional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "statefixture/layout.h"
#include "statefixture/read.h"
#include "statefixture/shape.h"

namespace kesh::statefixture {

// The fixed GitHub organisation of every synthetic remote and pull request.
inline constexpr std::string_view kOrganisation = "kesh-fixture";

struct GenerateOptions {
  // Workers of the transcripts and index steps; 0 or less: the cores this
  // process may run on (UsableCores).
  int workers = 0;
  // Called between the repositories and the registry steps (tests change
  // what the first wrote); an error it returns fails the run.
  std::function<Status(const Layout&)> after_repositories;
  // Told each step's name and wall time once it succeeded (the benchmark's
  // shares).
  std::function<void(std::string_view step, Duration took)> step_took;
};

// Generates the fixture at root for the caller's time now. The shape's
// Check error comes back unchanged and nothing is written; a root holding
// anything is refused untouched ("statefixture: <root> is not empty — ...");
// from the machine id on, every error removes the root first and reads
// "statefixture: <step>: <error>" (or the driver's own sentences).
kesh::Result<statefixture::Result> Generate(const std::string& root, Time now, const Shape& shape,
                                            const GenerateOptions& options = {});

}  // namespace kesh::statefixture
