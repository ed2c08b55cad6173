#pragma once
// `kesh bench` and `kesh bench fixture`: write a synthetic state folder of a
// shape, and measure a daemon started as a child on a private copy of a
// fixture (written afresh, or one named) or of any state folder, touching
// nothing of the owner's. Results on standard output, progress and errors on
// standard error.

#include <string>
#include <vector>

#include "base/flags.h"

namespace kesh::cli {

// The flags of kesh bench: its parser's definitions, which the
// verb table lists.
struct BenchFlags {
  std::string* fixture;
  std::string* state;
  int64_t* clicks;
  int64_t* reconnects;
  Duration* idle;
  Duration* settle;
  bool* json;
  bool* keep;
  std::string* kesh_bin;
  bool* i_mean_it;
};
BenchFlags DefineBenchFlags(FlagSet& flags);

// The flags of kesh bench fixture: its parser's definitions, which the
// verb table lists.
struct BenchFixtureFlags {
  std::string* out;
  std::string* shape_file;
  bool* json;
};
BenchFixtureFlags DefineBenchFixtureFlags(FlagSet& flags);

// The verb: "fixture" first runs the fixture writer, anything else the
// measurement. 0 success, 1 a failure named on standard error, 2 a usage
// error (the usage text on standard error), 130 a second interrupt.
int RunBench(const std::vector<std::string>& args);

// The usage both verbs print.
const std::string& BenchUsage();

}  // namespace kesh::cli
