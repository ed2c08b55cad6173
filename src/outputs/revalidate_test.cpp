/*
 * Builds small transcripts by hand, or loads one from test data, and compares the verdict of
 * RevalidatePRObservation and, in nearly every check, its exact reason text. One observation
 * serves as the base, and the checks vary the result text, the events handed over or a copy of the
 * observation. The reason strings are part of what is tested, so rewording one in the code means
 * changing it here.
 */
#include "outputs/revalidate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json_record.h"

namespace kesh::outputs {
namespace {

// A file that does not open leaves the text empty, and a failed decode is recorded without
// stopping the test. The caller therefore asserts that the events are not empty before it reads
// the first one.
std::vector<wire::TxEvent> RevalidationSpine(const std::string& name) {
  std::ifstream in(std::string(KESH_OUTPUTS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  Result<std::vector<wire::TxEvent>> events = json::Decode<std::vector<wire::TxEvent>>(ss.str());
  EXPECT_TRUE(events);
  return events ? *events : std::vector<wire::TxEvent>{};
}

// The kind follows from whether a tool is given, so pass exactly one of tool and result. The time
// advances one second per seq, which keeps the order by time and by seq the same.
wire::TxEvent Ev(int64_t seq, std::optional<wire::TxTool> tool, std::optional<wire::TxResult> result) {
  wire::TxEvent e;
  e.seq = seq;
  e.at = FromUnix(1'800'000'000 + seq);
  e.kind = tool ? "tool_call" : "tool_result";
  e.tool = std::move(tool);
  e.result = std::move(result);
  return e;
}

TEST(RevalidatePRObservation, VerdictsAndReasons) {
  const std::string created = "the `gh pr create` call in this session returned this URL";
  Detected d;
  d.Kind = "pull_request";
  d.Ref = "https://github.com/octo/app/pull/5";
  d.Session = "s";
  d.Cwd = "/w";
  d.ToolCallID = "t1";
  d.Seq = 1;
  d.Detail = created;
  // Call and result share the id t1, and the call has seq 1: the same values as d.ToolCallID and
  // d.Seq, which tie the observation to this pair.
  auto bash = [](std::string output) {
    return std::vector<wire::TxEvent>{
        Ev(1, wire::TxTool{.name = "Bash", .input = json::Raw{R"({"command":"gh pr create --fill"})"}, .tool_use_id = "t1"},
           std::nullopt),
        Ev(2, std::nullopt, wire::TxResult{.ok = true, .output = std::move(output), .tool_use_id = "t1"})};
  };
  using Verdicts = std::pair<std::string, std::string>;
  EXPECT_EQ(RevalidatePRObservation(d, bash("https://github.com/octo/app/pull/5\n")),
            Verdicts("valid", "the create's own mapped result returned this URL"));
  EXPECT_EQ(RevalidatePRObservation(d, bash("https://github.com/octo/app/pull/6\n")),
            Verdicts("disproved", "the complete mapped create result did not return this URL"));
  EXPECT_EQ(RevalidatePRObservation(d, bash("https://github.com/octo/app/pull/5\nhttps://github.com/octo/app/pull/6\n")),
            Verdicts("unknown", "multiple URLs in the create result"));
  // Only the call is passed. With no result the address can be neither confirmed nor ruled out, so
  // the verdict is unknown and not disproved.
  EXPECT_EQ(RevalidatePRObservation(d, {bash("")[0]}), Verdicts("unknown", "the exact complete call and result are unavailable"));
  Detected file = d;
  file.Kind = "file";
  EXPECT_EQ(RevalidatePRObservation(file, bash("")), Verdicts("unknown", "not a tool-backed pull request observation"));

  // A wrapper running a create beside another inner call, whose create
  // returned another address.
  Detected w = d;
  w.ToolCallID = "call_W1";
  w.InnerCall = 2;
  const std::vector<wire::TxEvent> wrapper = RevalidationSpine("wrapper_other_tool.json");
  ASSERT_FALSE(wrapper.empty());
  w.Seq = wrapper[0].seq;
  EXPECT_EQ(RevalidatePRObservation(w, wrapper), Verdicts("unknown", "an unmodeled sibling may have produced the stored URL"));
  // Same transcript and inner call, with only the stored address changed from pull/5 to pull/14.
  w.Ref = "https://github.com/octo/app/pull/14";
  EXPECT_EQ(RevalidatePRObservation(w, wrapper).first, "valid");
}

}  // namespace
}  // namespace kesh::outputs
