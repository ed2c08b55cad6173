#pragma once
// `kesh bench` and `kesh bench fixture`: write a synthetic state folder of a
// shape, and measure a daemon started as a child on a private copy of a
// fixture (written afresh, or one named) or of any state folder, touching
// nothing of the owner's. Results on standard output, progress and errors on
// standard error.

#include <string>
#include <vector>

namespace kesh::cli {

// The verb: "fixture" first runs the fixture writer, anything else the
// measurement. 0 success, 1 a failure named on standard error, 2 a usage
// error (the usage text on standard error), 130 a second interrupt.
int RunBench(const std::vector<std::string>& args);

// The usage both verbs print.
const std::string& BenchUsage();

}  // namespace kesh::cli
