#pragma once
// What the tool rows check and decode before their handlers run: the step
// request and its closing tail, the verdict's argument list, and the
// second records of the reply, flowchart, verdict and pin tools.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "mcp/dispatch.h"

namespace kesh::mcp {

// What the step tool hands the step recorder.
struct StepRequest {
  std::string For, text, eta, state, milestone, serving;
  std::string plan, done, commit, part;
};
struct StepCall {
  StepRequest req;
  std::string tail;  // the sentence that closes the successful text
};
// The first of the four rules that applies; a call naming nothing fails
// with the step sentence.
[[nodiscard]] Result<StepCall> StepFromArgs(const ToolArgs& a);
// The successful text around what the recorder said.
std::string StepText(const std::string& said, const std::string& tail, const std::string& nudge);

struct ReplyArgs {
  std::string message, text;
};
KESH_JSON_RECORD(ReplyArgs, KESH_F(message, "message"), KESH_F(text, "text"));

struct FlowchartArgs {
  std::string agent, file;
};
KESH_JSON_RECORD(FlowchartArgs, KESH_F(agent, "agent"), KESH_F(file, "file"));

struct VerdictArgs {
  std::string output, verdict, by, note;
};
KESH_JSON_RECORD(VerdictArgs, KESH_F(output, "output"), KESH_F(verdict, "verdict"),
                 KESH_F(by, "by"), KESH_F(note, "note"));

struct PinToolArgs {
  std::string words, repository, ends;
};
KESH_JSON_RECORD(PinToolArgs, KESH_F(words, "words"), KESH_F(repository, "repository"),
                 KESH_F(ends, "ends"));

// The call params holding each tool's own record as arguments.
struct ReplyParams {
  ReplyArgs arguments;
};
KESH_JSON_RECORD(ReplyParams, KESH_F(arguments, "arguments"));
struct FlowchartParams {
  FlowchartArgs arguments;
};
KESH_JSON_RECORD(FlowchartParams, KESH_F(arguments, "arguments"));
struct VerdictParams {
  VerdictArgs arguments;
};
KESH_JSON_RECORD(VerdictParams, KESH_F(arguments, "arguments"));
struct PinParams {
  PinToolArgs arguments;
};
KESH_JSON_RECORD(PinParams, KESH_F(arguments, "arguments"));

// The tool's own record from the call params; a decoder failure is marked
// as bad params.
template <class P>
[[nodiscard]] Result<decltype(P::arguments)> SecondArgs(std::string_view params) {
  auto p = json::Decode<P>(params);
  if (!p) return Fail(BadParams(p.error()));
  return std::move(p->arguments);
}

// The argument list of the verdict relay; an unknown verdict fails with
// the verdict sentence.
[[nodiscard]] Result<std::vector<std::string>> VerdictArgv(const VerdictArgs& a);

inline constexpr std::string_view kVerdictRelayed =
    "recorded, as a RELAY: Kesh did not hear this, you did. It shows as your report of their "
    "decision, never as their own act.";
inline constexpr std::string_view kVerdictFailed =
    "Kesh could not record that verdict — check the deliverable id with `kesh outputs`";

}  // namespace kesh::mcp
