/*
 * Turns one session's event list into a Detection in two passes. The first pass indexes results
 * and task notices by call ID and finds the first unanswered call; the second walks the events in
 * order and reads each tool call beside its result. A table of open pull-request creates runs
 * through the second pass: notices, later reads and new creates change its entries, and the
 * changed ones are returned. Wrapper calls are decoded into inner events and sent through
 * DetectWith again, and their pull requests and open creates are folded back into the outer state.
 */
#include "outputs/detect.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "outputs/codex_wrapper.h"
#include "forge/pr_address.h"
#include "forge/pr_create_cmd.h"
#include "outputs/state/references.h"
#include "outputs/runtime_pr.h"
#include "forge/shell_words.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {

namespace {

// Each pattern captures just the part that is stored. For example, commit_sha takes 1a2b3c4 from
// "[main 1a2b3c4] step", and pr_url stops at the number, so an address ending in /pull/12/files
// yields one ending in /pull/12.
struct DetectPatterns {
  RE2 patch_line{R"((?m)^\s*([AMD])\s+(/[^\s].*)$)"};
  RE2 commit_sha{R"(\[[^\]\s]+(?: \(root-commit\))? ([0-9a-f]{7,40})\])"};
  RE2 codex_yield{R"(Process running with session ID (\d+))"};
  RE2 codex_exit{R"(Process exited with code (-?\d+))"};
  RE2 cart_id{R"((\b(?:cart|km)-[0-9a-f]{6,}\b))"};
  RE2 goal_id{R"((\bkg-[0-9a-f]{6,}\b))"};
  RE2 notice_call{R"(<tool-use-id>([^<]+)</tool-use-id>)"};
  RE2 notice_thread{R"(<task-id>([^<]+)</task-id>)"};
  RE2 notice_file{R"(<output-file>([^<]+)</output-file>)"};
  RE2 notice_state{R"(<status>([^<]+)</status>)"};
  RE2 mo_ledger{R"(plan to ledger:\s+(\S+))"};
  RE2 mo_review{R"(mo plan review ([A-Za-z0-9][A-Za-z0-9._-]*))"};
  RE2 pr_url{R"((https?://[^\s"'`<>]+/(?:pull|pulls|merge_requests)/\d+))"};
};

// Compiled on first use and never destroyed, so the patterns stay valid for code that runs during
// process exit.
const DetectPatterns& Pat() {
  static const DetectPatterns* p = new DetectPatterns();
  return *p;
}

const std::unordered_set<std::string_view>& WriteTools() {
  static const auto* s = new std::unordered_set<std::string_view>{
      "Write", "Edit", "MultiEdit", "NotebookEdit", "create_file", "write_file", "apply_patch"};
  return *s;
}

// The base64 of a Fernet token's version byte (0x80) and the top of its
// timestamp: every sealed Codex message begins so.
constexpr std::string_view kFernetPrefix = "gAAAAA";
// Counts the bytes kept before the ellipsis, so a shortened target is slightly longer than this.
constexpr size_t kActivityTargetBytes = 72;

// A tool input parsed once.
class InputDoc {
 public:
  // Empty or malformed input leaves doc_ unset. The readers below then give an invalid value or an
  // empty string, so callers need no separate parse check.
  explicit InputDoc(const json::Raw& raw) {
    if (raw.bytes.empty()) return;
    Result<json::Document> d = json::Document::Parse(raw.bytes);
    if (d) doc_.emplace(std::move(*d));
  }
  bool Object() const { return doc_ && doc_->root().IsObject(); }
  json::Value Root() const { return doc_ ? doc_->root() : json::Value(); }
  json::Value Get(std::string_view key) const { return Object() ? doc_->root().Get(key) : json::Value(); }
  std::string Str(std::string_view key) const {
    const std::optional<std::string_view> v = Get(key).String();
    return v ? std::string(*v) : std::string();
  }
  bool Has(std::string_view key) const { return Get(key).valid(); }

 private:
  std::optional<json::Document> doc_;
};

// The first non-empty key in this order wins; a key that is missing, empty or not a string falls
// through to the next.
std::string FilePathIn(const InputDoc& in) {
  for (std::string_view k : {"file_path", "path", "notebook_path"})
    if (std::string v = in.Str(k); !v.empty()) return v;
  return {};
}

// A string under "command" wins even when it is empty; "cmd" is tried only when "command" is not a
// string. An input that is itself a bare JSON string is taken as the command.
std::string CommandIn(const InputDoc& in) {
  if (in.Object()) {
    const json::Value c = in.Get("command");
    if (c.IsString()) return std::string(*c.String());
    const json::Value cmd = in.Get("cmd");
    if (cmd.IsString()) return std::string(*cmd.String());
    return {};
  }
  if (in.Root().IsString()) return std::string(*in.Root().String());
  return {};
}

// The byte search drops most inputs before any key lookup. It can also hit inside some other
// value, such as a prompt that mentions the word, so the key itself still decides.
std::string SubagentTypeIn(const json::Raw& raw, const InputDoc& in) {
  if (!Contains(raw.bytes, "subagent_type")) return {};
  return std::string(TrimSpace(in.Str("subagent_type")));
}

std::string CollapseSpace(std::string_view s) { return Join(Fields(s), " "); }

// Prefers the sub-agent type, then the command, then the first non-blank of the listed keys. Runs
// of whitespace become one space, so a multi-line command fits on one line.
std::string ActivityTargetIn(const InputDoc& in) {
  if (!in.Object()) return {};
  std::string target;
  if (std::string t(TrimSpace(in.Str("subagent_type"))); !t.empty()) target = t;
  else if (std::string c = in.Str("command"); !c.empty()) target = std::string(TrimSpace(c));
  else
    for (std::string_view k : {"file_path", "path", "pattern", "query", "url", "description"})
      if (std::string v(TrimSpace(in.Str(k))); !v.empty()) {
        target = v;
        break;
      }
  target = CollapseSpace(target);
  if (target.size() > kActivityTargetBytes) target = std::string(TrimSpace(target.substr(0, kActivityTargetBytes))) + "…";
  return target;
}

// Finds the first "kesh goal <verb>" that stands where a command can start; a path before kesh is
// ignored, so "cd x && /usr/bin/kesh goal reach g" gives "goal:reach". That first match settles
// the answer: with a verb outside the four, the search ends empty rather than going on to a later
// command.
std::string CartActIn(const json::Raw& raw, const InputDoc& in) {
  if (!Contains(raw.bytes, "kesh")) return {};
  const json::Value c = in.Get("command");
  if (!c.IsString()) return {};
  const std::vector<std::string> words = Fields(*c.String());
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t slash = w.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(w) : std::string_view(w).substr(slash + 1);
    if (last != "kesh" || (words[i + 1] != "goal" && words[i + 1] != "goals") || !CommandPosition(words, i)) continue;
    const std::string& verb = words[i + 2];
    if (verb == "reach" || verb == "start" || verb == "create" || verb == "abandon") return "goal:" + verb;
    return {};
  }
  return {};
}

std::string_view BaseName(std::string_view name) {
  if (name.size() > 9 && HasPrefix(name, "functions.")) return name.substr(10);
  return name;
}

struct TaskNotice {
  std::string Call;
  std::string Thread;
  Time At;
  bool Finished = false;
  std::string Status;
  std::string OutputFile;
};

// Without a call ID the notice can't be tied to anything and is dropped; the thread, file and
// status may each be absent. A status outside the list, such as "running", leaves Finished false,
// so it doesn't end a spawn.
std::optional<TaskNotice> TaskNotificationIn(const wire::TxEvent& e) {
  if (!e.text || !Contains(e.text->value, "<task-notification>")) return std::nullopt;
  const DetectPatterns& p = Pat();
  TaskNotice n;
  if (!RE2::PartialMatch(e.text->value, p.notice_call, &n.Call)) return std::nullopt;
  n.At = e.at;
  RE2::PartialMatch(e.text->value, p.notice_thread, &n.Thread);
  std::string file, status;
  if (RE2::PartialMatch(e.text->value, p.notice_file, &file)) n.OutputFile = std::string(TrimSpace(file));
  if (RE2::PartialMatch(e.text->value, p.notice_state, &status)) n.Status = std::string(TrimSpace(status));
  const std::string s = ToLower(n.Status);
  n.Finished = s == "completed" || s == "failed" || s == "killed" || s == "error" || s == "canceled" ||
               s == "cancelled";
  return n;
}

// A sealed message can't be read here, so the task name stands in for it, as it does for an empty
// message.
std::string CodexBrief(std::string_view message, std::string_view task_name) {
  const std::string_view m = TrimSpace(message);
  if (m.empty() || SealedCodexMessage(message)) return std::string(TrimSpace(task_name));
  return std::string(m);
}

// All three input keys must be present and the agent type non-blank. The thread and child path
// come from the result, and only when it is an object holding both keys; an unanswered call still
// gives a spawn, with those two fields empty.
std::optional<DetectSpawn> CodexSpawn(const wire::TxResult* result, const wire::TxEvent& e, const InputDoc& in) {
  if (!e.tool || e.tool->tool_use_id.empty()) return std::nullopt;
  if (e.tool->name != "spawn_agent" && e.tool->name != "collaboration.spawn_agent") return std::nullopt;
  if (!in.Has("agent_type") || !in.Has("task_name") || !in.Has("message")) return std::nullopt;
  const std::string type(TrimSpace(in.Str("agent_type")));
  if (type.empty()) return std::nullopt;
  DetectSpawn s;
  s.Receipt = e.tool->tool_use_id;
  s.Type = type;
  s.At = e.at;
  s.Codex = true;
  s.Background = true;
  s.Brief = CodexBrief(in.Str("message"), in.Str("task_name"));
  if (result) {
    const InputDoc out(json::Raw{result->output});
    if (out.Object() && out.Has("agent_id") && out.Has("task_name")) {
      s.Thread = out.Str("agent_id");
      s.ChildPath = out.Str("task_name");
    }
  }
  return s;
}

// Borrows the result from the event list, and keeps the time of the event that carried it, which
// the result itself is not asked for.
struct Filed {
  const wire::TxResult* result = nullptr;
  Time at;
};

// Good for one Run, which moves the findings out. It holds views and a reference to the caller's
// data, and results_ points into the events, so these must outlive it and stay unchanged.
class Detector {
 public:
  Detector(std::string_view session, std::string_view cwd, const std::vector<wire::TxEvent>& events,
           const std::vector<PendingPRCreate>& open)
      : session_(session), cwd_(cwd), events_(events) {
    // Creates are copied in under their key; those of other sessions are left out, and of two with
    // the same key the later one stands.
    for (const PendingPRCreate& p : open)
      if (p.Session == session_) pend_[PendingKey(p)] = p;
  }

  // Prepare must come first, because a call is read together with its result and notice, which
  // stand later in the list. Only creates touched in this pass are returned, so an open create
  // that nothing affected is not reported again.
  Detection Run() {
    Prepare();
    for (size_t i = 0; i < events_.size(); ++i) Main(i);
    for (const auto& [key, p] : pend_)
      if (changed_.contains(key)) out_.PRPending.push_back(p);
    SortPending(out_.PRPending);
    return std::move(out_);
  }

 private:
  void Prepare() {
    results_.reserve(events_.size());
    for (size_t i = 0; i < events_.size(); ++i) {
      const wire::TxEvent& e = events_[i];
      // If an ID is answered twice, the later result replaces the earlier.
      if (e.result && !e.result->tool_use_id.empty()) results_[e.result->tool_use_id] = {&*e.result, e.at};
      if (std::optional<TaskNotice> n = TaskNotificationIn(e)) {
        // Kept twice on purpose: by call, where the last notice wins and gives one spawn end, and
        // by event index, so that the walk can apply every notice to an open create at its own
        // place in the order.
        notices_[n->Call] = *n;
        notice_at_[i] = *n;
      }
    }
    for (const auto& [call, n] : notices_)
      out_.SpawnEnds.push_back({n.Call, n.Thread, n.At, n.Finished, n.Status, n.OutputFile});
    // The first call with an ID but no result sets the hold. Calls without an ID can't be matched
    // to a result, so they never hold the cursor back.
    for (const wire::TxEvent& e : events_)
      if (e.kind == "tool_call" && e.tool && !e.tool->tool_use_id.empty() && !results_.contains(e.tool->tool_use_id)) {
        hold_ = e.seq;
        break;
      }
  }

  // The row's ID is derived from the folder and reference only, so a caller may change the tool or
  // call ID afterwards without making it stale.
  Detected Row(const wire::TxEvent& e, std::string kind, std::string ref, std::string cwd, std::string detail) {
    Detected d;
    d.Kind = std::move(kind);
    d.Ref = std::move(ref);
    d.Session = std::string(session_);
    d.Thread = e.thread.value_or("");
    d.Seq = e.seq;
    d.At = e.at;
    d.Cwd = std::move(cwd);
    d.Detail = std::move(detail);
    if (e.tool) {
      d.ToolCallID = e.tool->tool_use_id;
      d.Tool = e.tool->name;
    }
    d.ID = ID(Resolve(d.Cwd, d.Ref));
    return d;
  }

  void Main(size_t i) {
    const wire::TxEvent& e = events_[i];
    // The cursor stops short of the hold. With events 1 to 9 and call 4 unanswered, LastSeq ends
    // at 3, so call 4 can be read again once its result is there. Events past the hold are still
    // examined in this pass.
    if (e.seq > out_.LastSeq && (!hold_ || e.seq < *hold_)) {
      out_.LastSeq = e.seq;
      out_.LastAt = e.at;
    }
    // The key is the session and call ID joined by "|", the form under which pend_ must hold the
    // create for a notice to reach it.
    if (auto it = notice_at_.find(i); it != notice_at_.end()) {
      const TaskNotice& n = it->second;
      const std::string key = std::string(session_) + "|" + n.Call;
      if (auto p = pend_.find(key); p != pend_.end()) {
        ApplyNotice(p->second, n.Finished, n.Status, n.OutputFile, n.Thread, n.At);
        changed_.insert(key);
      }
    }
    if (e.kind == "system" && e.role == "patch_apply_end" && e.text) {
      re2::StringPiece text(e.text->value);
      std::string letter, file;
      // Each round consumes one matched line, so a patch touching three files gives three rows.
      // Added, modified and deleted files all count, but only lines with an absolute path match.
      while (RE2::FindAndConsume(&text, Pat().patch_line, &letter, &file)) {
        Detected d = Row(e, "file", file, std::string(cwd_),
                         "the runtime reported this file changed when the patch was applied");
        d.Tool = "patch_apply";
        d.ToolCallID.clear();
        out_.Detected.push_back(std::move(d));
      }
      return;
    }
    if (e.kind == "tool_call" && e.tool) ToolCall(e);
  }

  void ToolCall(const wire::TxEvent& e) {
    const wire::TxTool& tool = *e.tool;
    const InputDoc in(tool.input);
    const std::string& id = tool.tool_use_id;
    const Filed* filed = nullptr;
    if (!id.empty())
      if (auto it = results_.find(id); it != results_.end()) filed = &it->second;
    const wire::TxResult* result = filed ? filed->result : nullptr;
    const notice_iter notice = id.empty() ? notices_.end() : notices_.find(id);

    // Activity: the latest call; of calls at one instant, the first.
    if (e.at > out_.ActivityAt) {
      out_.ActivityTool = tool.name;
      out_.ActivityTarget = ActivityTargetIn(in);
      out_.ActivityAt = e.at;
    }
    // A claim needs proof in the output: without a goal ID there, none is recorded. The cart ID is
    // optional. The later substr(5) removes "goal:", so "goal:reach" is stored as "reach".
    if (const std::string act = CartActIn(tool.input, in); !act.empty() && result) {
      std::string goal, cart;
      if (RE2::PartialMatch(result->output, Pat().goal_id, &goal)) {
        RE2::PartialMatch(result->output, Pat().cart_id, &cart);
        out_.Claims.push_back({cart, goal, std::string(session_), act.substr(5), id, e.at});
      }
    }
    if (std::optional<DetectSpawn> s = CodexSpawn(result, e, in)) out_.Spawns.push_back(std::move(*s));
    const std::string type = SubagentTypeIn(tool.input, in);
    if (!type.empty() && !id.empty()) {
      DetectSpawn s;
      s.Receipt = id;
      s.Type = type;
      s.Step = std::string(TrimSpace(in.Str("description")));
      s.Brief = in.Str("prompt");
      s.At = e.at;
      // Refusal needs a result that states its error status; a result that is merely not ok isn't
      // enough.
      s.Refused = result && result->error_stated && !result->ok;
      if (filed) {
        // A background launch is answered at once, so that answer's time is not the end of the
        // run. For other calls the answer is the end.
        if (Contains(result->output, "Async agent launched")) s.Background = true;
        else s.EndedAt = filed->at;
      }
      if (notice != notices_.end()) {
        s.Thread = notice->second.Thread;
        // A finished notice fills in the end only when the result gave none, which is the usual
        // path for a background run.
        if (IsZero(s.EndedAt) && notice->second.Finished) s.EndedAt = notice->second.At;
      }
      out_.Spawns.push_back(std::move(s));
    }
    // A call past the hold is read again next pass: counting it now would
    // count it once per pass until it is answered.
    if (!type.empty() && (!hold_ || e.seq < *hold_)) {
      // Both maps come into being with the first counted run, so a pass that counted nothing
      // leaves them unset instead of empty.
      if (!out_.SubagentRuns) out_.SubagentRuns.emplace(), out_.SubagentFirstAt.emplace();
      ++(*out_.SubagentRuns)[type];
      auto [it, added] = out_.SubagentFirstAt->try_emplace(type, e.at);
      if (!added && e.at < it->second) it->second = e.at;
    }

    // A write tool ends here: its input may contain text that looks like a command or an address,
    // and none of it is read as one.
    if (WriteTools().contains(tool.name)) {
      const std::string p = FilePathIn(in);
      if (!p.empty())
        out_.Detected.push_back(
            Row(e, "file", Abs(cwd_, p), std::string(cwd_), "written by a " + tool.name + " tool call"));
      return;
    }

    const std::string_view base = BaseName(tool.name);
    const bool wrapper = base == "exec";
    if (wrapper) Wrapper(e, result, filed);

    // Cut-off text is not used for matching, since a missing part could hide a second address.
    // This runs before Shell, so a create that Shell files is not in the table while its own call
    // is being matched.
    if (!pend_.empty() && result && !tool.truncated && !result->truncated) Correlate(e, base, wrapper, in, result);

    if (IsShellTool(tool.name)) Shell(e, wrapper, in, result);
  }

  // Runs the calls packed inside one wrapper call through a detection of their own and keeps only
  // pull requests and changed creates; other inner findings are dropped.
  void Wrapper(const wire::TxEvent& e, const wire::TxResult* result, const Filed* filed) {
    auto [inner_events, ok] = DecodeWrapper(result, e);
    if (!ok) return;
    std::vector<PendingPRCreate> inner_open;
    inner_open.reserve(pend_.size());
    for (const auto& [key, p] : pend_) {
      PendingPRCreate c = p;
      // The inner pass knows creates by call ID alone, so the inner number is moved into it:
      // call_1 with inner call 3 becomes "call_1#kesh-inner-3". SplitInnerCallID takes it apart
      // again on the way back.
      if (c.InnerCall != 0) c.ToolCallID += "#kesh-inner-" + std::to_string(c.InnerCall);
      c.InnerCall = 0;
      inner_open.push_back(std::move(c));
    }
    Detection inner = DetectWith(session_, cwd_, inner_events, inner_open);
    for (Detected& d : inner.Detected) {
      if (d.Kind != "pull_request") continue;
      auto [outer, n] = SplitInnerCallID(d.ToolCallID);
      d.ToolCallID = outer;
      d.InnerCall = n;
      out_.Detected.push_back(std::move(d));
    }
    for (PendingPRCreate& p : inner.PRPending) {
      auto [outer, n] = SplitInnerCallID(p.ToolCallID);
      p.ToolCallID = outer;
      p.InnerCall = n;
      // Only creates belonging to this wrapper call take its result time; one opened by an earlier
      // call keeps its own.
      if (outer == e.tool->tool_use_id && filed) p.ResultAt = filed->at;
      const std::string key = PendingKey(p);
      pend_[key] = std::move(p);
      changed_.insert(key);
    }
  }

  // Tries to tie this call's output to a create that is still open, as when a later call reads the
  // output of a process left running.
  void Correlate(const wire::TxEvent& e, std::string_view base, bool wrapper, const InputDoc& in,
                 const wire::TxResult* result) {
    const wire::TxTool& tool = *e.tool;
    std::string shell_text;
    if (!wrapper && IsShellTool(base)) {
      shell_text = CommandIn(in);
      if (shell_text.empty()) shell_text = tool.input.bytes;
    }
    std::string process;
    if (base == "exec_command" && RE2::PartialMatch(result->output, Pat().codex_yield, &process)) {
      // Process IDs can be reused. When a new exec_command reports an ID that another create
      // holds, that create is marked closed, so the number no longer stands for its process.
      for (auto& [key, p] : pend_)
        if (p.ProcessID == process && p.ToolCallID != tool.tool_use_id && !p.ProcessClosed) {
          p.ProcessClosed = true;
          changed_.insert(key);
        }
    }
    // A command that creates a pull request itself is left to Shell, since an address in its
    // output would belong to the new create and not to an older one.
    if (wrapper || Contains(shell_text, "gh pr create")) return;
    const std::string key = MatchRead(pend_, base, tool.input, shell_text);
    if (key.empty()) return;
    PendingPRCreate& p = pend_.at(key);
    std::string code;
    if (base == "write_stdin" && RE2::PartialMatch(result->output, Pat().codex_exit, &code)) {
      // The first recorded end stands. Code 0 gives "completed" and code 1 gives "exited 1"; a
      // non-zero code sets an outcome only where none exists yet.
      if (IsZero(p.EndedAt)) {
        p.EndedAt = e.at;
        if (code == "0") {
          p.EndStatus = "completed";
        } else {
          p.EndStatus = "exited " + code;
          if (p.Outcome.empty()) {
            p.Outcome = "ended_unsuccessfully";
            p.OutcomeAt = e.at;
            p.OutcomeDetail = "the process exited with code " + code + ", and a call that failed produced nothing";
          }
        }
      }
      changed_.insert(key);
    }
    const std::vector<std::string> urls = DistinctPRURLs(result->output);
    // Exactly one distinct address is needed, since two would leave it open which one the create
    // made. This comes after the exit check, so an address printed by a failing process replaces
    // the unsuccessful outcome.
    if (urls.size() == 1) {
      out_.Detected.push_back(PendingRow(p, urls[0], kMintedByReadDetail, "pr_correlated"));
      p.Outcome = "minted";
      p.OutcomeAt = e.at;
      p.OutcomeDetail = std::string(kMintedByReadDetail);
      p.URL = urls[0];
      changed_.insert(key);
    }
  }

  void Shell(const wire::TxEvent& e, bool wrapper, const InputDoc& in, const wire::TxResult* result) {
    const wire::TxTool& tool = *e.tool;
    std::string cmd = CommandIn(in);
    // With no readable command, the raw input bytes are searched instead.
    if (cmd.empty()) cmd = tool.input.bytes;
    const std::string_view out = result ? std::string_view(result->output) : std::string_view();
    const std::string thread = e.thread.value_or("");

    if (Contains(cmd, "kesh announce") || (Contains(cmd, "announce ") && Contains(cmd, "kesh")))
      out_.Announces.push_back({std::string(session_), thread, tool.tool_use_id, tool.name, e.seq, e.at});
    if (Contains(cmd, "mo plan save"))
      if (std::optional<PlanSave> ps = PlanSaveIn(out)) {
        ps->Session = std::string(session_);
        ps->Thread = thread;
        ps->ToolCallID = tool.tool_use_id;
        ps->Tool = tool.name;
        ps->Seq = e.seq;
        ps->At = e.at;
        out_.PlanSaves.push_back(std::move(*ps));
      }

    // Pull requests.
    const PRCreates creates = ExecutablePRCreates(cmd);
    // Both the input and the output must be complete, because the number of creates in the one is
    // compared with the number of addresses in the other.
    const bool shell_create = !wrapper && creates.understood && creates.count > 0 && !tool.truncated && result &&
                              !result->truncated;
    bool recorded = false;
    std::vector<std::string> addresses;
    if (shell_create) {
      addresses = DistinctPRURLs(out);
      const bool refused = result->error_stated && !result->ok;
      // The counts must agree: two creates with one address record nothing here. With several
      // creates, the output must also print each address on a line of its own, so that an address
      // merely mentioned isn't taken for a new one.
      if (static_cast<size_t>(creates.count) == addresses.size() && PRCreateReturnsURL(cmd) && !refused &&
          (creates.count == 1 || (OnlyPrintedAddresses(out) && !AnalyzePRShellFlags(cmd, 0).help))) {
        const std::string folder = CreateCwd(e, cmd, cwd_);
        for (const std::string& a : addresses) {
          Detected d = Row(e, "pull_request", a, folder, "the `gh pr create` call in this session returned this URL");
          if (tool.name == "exec_command") d.Rule = "pr_exec_command";
          out_.Detected.push_back(std::move(d));
          recorded = true;
        }
      }
    }
    if (!recorded)
      if (std::optional<Detected> d =
              RuntimePRRow(session_, thread, cwd_, tool.name, e, cmd, result, creates.count, creates.understood)) {
        d->ID = ID(Resolve(d->Cwd, d->Ref));
        out_.Detected.push_back(std::move(*d));
        recorded = true;
      }
    // Left open only when a single create gave no address at all. An address that was seen but not
    // accepted above doesn't open one.
    if (shell_create && creates.count == 1 && !recorded && addresses.empty()) {
      PendingPRCreate p = PendingFromCreate(session_, thread, cwd_, e, cmd, out);
      // The lookup can't fail: shell_create requires a result, and ToolCall took that result from
      // this same table.
      p.ResultAt = results_.at(tool.tool_use_id).at;
      if (p.ResultKind == "no_url" && result->error_stated && !result->ok) {
        // Sets the end status and its explanation but no outcome, since a failed wrapper doesn't
        // show whether the create went through.
        p.EndStatus = "failed";
        p.OutcomeDetail = "the create wrapper reported failure; no child completion or pull request is proven";
      }
      const std::string key = PendingKey(p);
      // The same create may already be open from an earlier pass or notice, so the new reading is
      // merged with it instead of overwriting what was learned.
      if (auto it = pend_.find(key); it != pend_.end()) p = MergePending(&it->second, &p);
      pend_[key] = std::move(p);
      changed_.insert(key);
    }

    // Commit: one at most, and none from a lone create.
    if (shell_create && creates.count == 1) return;
    std::string sha;
    if (Contains(cmd, "git commit") && RE2::PartialMatch(out, Pat().commit_sha, &sha))
      out_.Detected.push_back(Row(e, "commit", sha, std::string(cwd_),
                                  "git reported this commit in the output of the call that made it"));
  }

  using notice_iter = std::unordered_map<std::string, TaskNotice>::const_iterator;

  std::string_view session_;
  std::string_view cwd_;
  const std::vector<wire::TxEvent>& events_;
  Detection out_;
  std::unordered_map<std::string, Filed> results_;
  std::unordered_map<std::string, TaskNotice> notices_;
  std::unordered_map<size_t, TaskNotice> notice_at_;
  PendingTable pend_;
  // Keys of creates altered in this pass. Code that changes an entry of pend_ must add its key
  // here, or Run will not return the change.
  std::set<std::string> changed_;
  // Sequence number of the first unanswered call; unset when each call with an ID has its result.
  std::optional<int64_t> hold_;
};

}  // namespace

Detection DetectWith(std::string_view session, std::string_view cwd, const std::vector<wire::TxEvent>& events,
                     const std::vector<PendingPRCreate>& open) {
  return Detector(session, cwd, events, open).Run();
}

// Calls without an ID fall back to session and time, so two of them in one session at the same
// instant share a key.
std::string AnnounceKey(const AnnounceCall& a) {
  if (!a.ToolCallID.empty()) return a.ToolCallID;
  return a.Session + "@" + FormatRFC3339Nano(a.At);
}

std::string FilePathOf(const json::Raw& input) { return FilePathIn(InputDoc(input)); }
std::string CommandOf(const json::Raw& input) { return CommandIn(InputDoc(input)); }
std::string SubagentTypeOf(const json::Raw& input) { return SubagentTypeIn(input, InputDoc(input)); }
std::string ActivityTarget(std::string_view, const json::Raw& input) { return ActivityTargetIn(InputDoc(input)); }
std::string CartAct(std::string_view, const json::Raw& input) { return CartActIn(input, InputDoc(input)); }

// True at the start, after a separator or keyword standing alone, or after a word ending in a
// separator, as in "cd x; kesh". In "echo kesh" the word before is an ordinary one, so kesh is an
// argument. A word ending in "||" is covered by the "|" suffix. The index must not exceed the
// number of words.
bool CommandPosition(const std::vector<std::string>& words, size_t i) {
  if (i == 0) return true;
  const std::string& before = words[i - 1];
  for (std::string_view w : {"(", ";", "|", "&&", "||", "do", "then"})
    if (before == w) return true;
  for (std::string_view end : {";", "|", "&&", "("})
    if (HasSuffix(before, end)) return true;
  return false;
}

// The prefix alone isn't enough: any space, tab or newline marks the message as readable text.
bool SealedCodexMessage(std::string_view message) {
  return message.size() > 5 && HasPrefix(message, kFernetPrefix) &&
         message.find_first_of(" \t\n") == std::string_view::npos;
}

// Prefers the ledger line, which gives both folder and slug: "plan to ledger: /w/plans/fix-x/"
// yields the slug fix-x and the folder /w/plans/fix-x. If the folder has no usable last part, the
// review line is tried, and it gives a slug with no folder.
std::optional<PlanSave> PlanSaveIn(std::string_view output) {
  std::string folder;
  if (RE2::PartialMatch(output, Pat().mo_ledger, &folder)) {
    folder = path::Clean(TrimRight(folder, "/"));
    const std::string slug = path::Base(folder);
    if (slug != "." && slug != "/") {
      PlanSave p;
      p.Slug = slug;
      p.Dir = folder;
      return p;
    }
  }
  std::string slug;
  if (RE2::PartialMatch(output, Pat().mo_review, &slug)) {
    PlanSave p;
    p.Slug = slug;
    return p;
  }
  return std::nullopt;
}

// Lines without an address are ignored, so output with none passes. A line fails if it has two
// addresses, or other text around one, such as "see" before it or "/files" after its number.
// "already exists" anywhere fails the whole output, since the address then belongs to an older
// pull request.
bool OnlyPrintedAddresses(std::string_view output) {
  if (Contains(output, "already exists")) return false;
  for (const std::string& line : Split(output, "\n")) {
    re2::StringPiece in(line);
    std::string first, more;
    if (!RE2::FindAndConsume(&in, Pat().pr_url, &first)) continue;
    if (RE2::FindAndConsume(&in, Pat().pr_url, &more)) return false;
    const std::string_view trimmed = TrimSpace(line);
    if (Normalise(trimmed) != Normalise(first) || CanonicalPRURL(trimmed).empty()) return false;
  }
  return true;
}

}  // namespace kesh::outputs
