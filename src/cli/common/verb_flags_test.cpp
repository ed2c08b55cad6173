// The helpers verbs share for their words and their --json documents.

#include "cli/common/verb_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "testing/captured_file.h"

namespace kesh::cli {
namespace verb_flags_test {
namespace {

struct Reading {
  std::string name;
  double value = 0;
};
KESH_JSON_RECORD(Reading, KESH_F(name, "name"), KESH_F(value, "value"));

// A document goes out whole on one line; one that cannot be encoded leaves
// standard output empty, names the verb on standard error and fails.
TEST(PutJSON, PrintsOneLineOrFailsNamingTheVerb) {
  struct Case {
    std::string name;
    Reading reading;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"encodes", {"<load>", 1.5}, 0, R"({"name":"\u003cload\u003e","value":1.5})" "\n", ""},
      {"cannot encode", {"load", std::nan("")}, 1, "", "kesh strips: json: unsupported value: NaN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kesh::testing::CapturedFile out, err;
    EXPECT_EQ(PutJSON(out.file(), err.file(), "kesh strips", c.reading), c.code);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
    const Result<std::string> line = JSONLine(c.reading);
    EXPECT_EQ(line.has_value(), c.code == 0);
    if (line) {
      EXPECT_EQ(*line, c.out);
    }
  }
}

// The switch in each spelling a flag set reads a bool in; the last one
// given counts, and a value that is no bool leaves the word to the verb.
TEST(TakeJsonFlag, TakesEverySpellingAndTheLastCounts) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"list"}, false, {"list"}},
      {{"list", "--json"}, true, {"list"}},
      {{"-json", "list"}, true, {"list"}},
      {{"list", "--json=true"}, true, {"list"}},
      {{"list", "-json=1"}, true, {"list"}},
      {{"list", "--json=false"}, false, {"list"}},
      {{"list", "--json", "--json=F"}, false, {"list"}},
      {{"list", "--json=maybe"}, false, {"list", "--json=maybe"}},
      {{"list", "--jsonl", "---json", "json"}, false, {"list", "--jsonl", "---json", "json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    EXPECT_EQ(TakeJsonFlag(args), c.json);
    EXPECT_EQ(args, c.rest);
    for (const std::string& a : c.args) {
      const bool taken = std::ranges::find(c.rest, a) == c.rest.end();
      EXPECT_EQ(IsJsonFlag(a), taken) << a;
    }
  }
}

}  // namespace
}  // namespace verb_flags_test
}  // namespace kesh::cli
