#include "outputs/revalidate.h"

#include "base/json_read.h"
#include "base/strings.h"
#include "outputs/codex_wrapper.h"
#include "outputs/detect.h"
#include "outputs/pending_creates.h"
#include "forge/pr_create_cmd.h"
#include "outputs/state/references.h"

namespace kesh::outputs {

namespace {

std::pair<std::string, std::string> Unknown(std::string reason) { return {"unknown", std::move(reason)}; }

}  // namespace

std::pair<std::string, std::string> RevalidatePRObservation(const Detected& d,
                                                            const std::vector<wire::TxEvent>& events) {
  if (d.Kind != "pull_request" || d.ToolCallID.empty())
    return Unknown("not a tool-backed pull request observation");
  const wire::TxEvent* call = nullptr;
  const wire::TxEvent* result_event = nullptr;
  for (const wire::TxEvent& e : events) {
    if (e.thread.value_or("") != d.Thread) continue;
    if (e.tool && e.tool->tool_use_id == d.ToolCallID && e.seq == d.Seq) call = &e;
    if (e.result && e.result->tool_use_id == d.ToolCallID) result_event = &e;
  }
  if (call == nullptr || call->tool->truncated || result_event == nullptr || result_event->result->truncated)
    return Unknown("the exact complete call and result are unavailable");

  std::vector<wire::TxEvent> window;
  bool all_creates = true;
  std::optional<int> expected;
  const std::string& name = call->tool->name;
  const std::string_view base = name.size() > 9 && HasPrefix(name, "functions.") ? std::string_view(name).substr(10)
                                                                                  : std::string_view(name);
  if (base == "exec") {
    Result<json::Document> doc = json::Document::Parse(call->tool->input.bytes);
    if (!doc || !doc->root().IsString()) return Unknown("invalid wrapper input");
    auto [program, parsed] = ParseWrapper(*doc->root().String());
    if (!parsed) return Unknown("unsupported wrapper");
    int sum = 0;
    for (const WrapperCall& c : program.calls) {
      if (c.name != "exec_command") {
        all_creates = false;
        continue;
      }
      Result<json::Document> in = json::Document::Parse(c.input);
      std::string cmd;
      if (in && in->root().IsObject()) {
        json::Value v = in->root().Get("cmd");
        if (!v.IsString()) v = in->root().Get("command");
        if (v.IsString()) cmd = std::string(*v.String());
      }
      const PRCreates creates = ExecutablePRCreates(cmd);
      if (!creates.understood || creates.count > 1) return Unknown("ambiguous executable shell context");
      if (creates.count == 0) all_creates = false;
      sum += creates.count;
    }
    expected = sum;
    auto [decoded, ok] = DecodeWrapper(result_event->result ? &*result_event->result : nullptr, *call);
    if (!ok) return Unknown("the wrapper or its forwarding is not understood");
    window = std::move(decoded);
  } else {
    if (!IsShellTool(name)) return Unknown("not a supported shell observation");
    window.push_back(*call);
    wire::TxEvent r = *call;
    r.kind = "tool_result";
    r.tool.reset();
    r.result = result_event->result;
    window.push_back(std::move(r));
  }

  int sum = 0;
  for (const wire::TxEvent& e : window) {
    if (!e.tool || !IsShellTool(e.tool->name)) continue;
    std::string cmd = CommandOf(e.tool->input);
    if (cmd.empty()) cmd = e.tool->input.bytes;
    const PRCreates creates = ExecutablePRCreates(cmd);
    if (!creates.understood || creates.count > 1) return Unknown("ambiguous executable shell context");
    if (creates.count == 0) {
      all_creates = false;
      continue;
    }
    if (!PRCreateReturnsURL(cmd)) return Unknown("mixed shell output does not prove which command produced a URL");
    for (const wire::TxEvent& r : window)
      if (r.result && r.result->tool_use_id == e.tool->tool_use_id &&
          (DistinctPRURLs(r.result->output).size() > 1 || (r.result->error_stated && !r.result->ok)))
        return Unknown("multiple URLs in the create result");
    sum += creates.count;
  }
  if (expected && *expected != sum) return Unknown("a create result was not forwarded");
  if (sum == 0) return Unknown("no supported create receipt can establish or disprove this observation");

  const Detection found = DetectWith(d.Session, d.Cwd, window, {});
  const std::string want = Normalise(d.Ref);
  for (const Detected& r : found.Detected) {
    if (r.Kind != "pull_request" || Normalise(r.Ref) != want) continue;
    if (d.InnerCall == 0 || SplitInnerCallID(r.ToolCallID).second == d.InnerCall)
      return {"valid", "the create's own mapped result returned this URL"};
  }
  if (!all_creates) return Unknown("an unmodeled sibling may have produced the stored URL");
  if (d.Detail == "the `gh pr create` call in this session returned this URL" && !found.Detected.empty())
    return {"disproved", "the complete mapped create result did not return this URL"};
  return Unknown("no complete matching deferred receipt is present in this window");
}

}  // namespace kesh::outputs
