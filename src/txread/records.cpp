#include "txread/records.h"

#include <array>
#include <span>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "txread/jsonl.h"

namespace kesh::txread {
namespace {

using jsonl::Decoder;

// Kept apart from Decoder::Local(): a caller may hold views of that one.
Decoder& LineDecoder() {
  thread_local Decoder d;
  return d;
}

EventKind RoleWord(std::string_view role) {
  if (role == "user") return EventKind::kUser;
  if (role == "assistant") return EventKind::kAssistant;
  return EventKind::kSystem;
}

std::string_view TrimRightNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The text of a content value: a JSON string gives its value; an array of
// blocks gives, one a line, each block's text, else its raw content (when
// `inner` is read), else "[" + its type + "]"; anything else, or a value
// that does not decode, its trimmed raw text. `fields` are bound to type,
// text and inner.
std::string BlocksText(Decoder& d, std::string_view raw, std::span<const jsonl::Field> fields,
                       const std::string_view& type, const std::string_view& text,
                       const std::string_view* inner) {
  const std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return "";
  if (trimmed.front() == '"') {
    std::string_view s;
    if (!d.String(trimmed, &s)) return std::string(trimmed);
    return std::string(s);
  }
  std::string out;
  const bool ok = d.Array(trimmed, fields, [&] {
    if (!text.empty()) {
      out += text;
    } else if (inner != nullptr && !inner->empty()) {
      out += *inner;
    } else {
      out += '[';
      out += type;
      out += ']';
    }
    out += '\n';
  });
  if (!ok) return std::string(trimmed);
  out.resize(TrimRightNewlines(out).size());
  return out;
}

// ---------------------------------------------------------------- Claude Code

struct ClaudeMsg {
  std::string_view id, role, model, content;
  bool has_usage = false;
  int64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
};

struct ClaudeRec {
  std::string_view cwd, type, timestamp, agent_id, content, subtype, tool_use_result;
  int64_t duration_ms = 0;
  bool has_message = false;
  ClaudeMsg msg;
};

// Decodes a Claude Code record; false when the line is not one.
bool DecodeClaude(Decoder& d, std::string_view line, ClaudeRec* r) {
  const std::array usage{
      jsonl::Int("input_tokens", &r->msg.input),
      jsonl::Int("output_tokens", &r->msg.output),
      jsonl::Int("cache_creation_input_tokens", &r->msg.cache_creation),
      jsonl::Int("cache_read_input_tokens", &r->msg.cache_read),
  };
  const std::array msg{
      jsonl::Str("id", &r->msg.id),
      jsonl::Str("role", &r->msg.role),
      jsonl::Str("model", &r->msg.model),
      jsonl::Raw("content", &r->msg.content),
      jsonl::Obj("usage", &r->msg.has_usage, usage),
  };
  const std::array rec{
      jsonl::Str("cwd", &r->cwd),
      jsonl::Str("type", &r->type),
      jsonl::Str("timestamp", &r->timestamp),
      jsonl::Str("agentId", &r->agent_id),
      jsonl::Obj("message", &r->has_message, msg),
      jsonl::Raw("content", &r->content),
      jsonl::Str("subtype", &r->subtype),
      jsonl::Int("durationMs", &r->duration_ms),
      jsonl::Raw("toolUseResult", &r->tool_use_result),
  };
  return d.Object(line, rec).Ok();
}

// One content block. Describe keeps texts as tokens (kind-checked, not
// unescaped); Parse unescapes them.
struct ClaudeBlock {
  std::string_view type, text, thinking, id, name, input, tool_use_id, content;
  bool is_error = false;
};

// The blocks of a message's content: a JSON string is one text block, an
// array its blocks; anything else, or a block that does not decode, gives
// none.
std::vector<ClaudeBlock> ClaudeBlocks(Decoder& d, std::string_view content, bool tokens) {
  std::vector<ClaudeBlock> out;
  const std::string_view trimmed = TrimSpace(content);
  if (!trimmed.empty() && trimmed.front() == '"') {
    ClaudeBlock b;
    b.type = "text";
    if (tokens) {
      b.text = trimmed;
    } else if (!d.String(trimmed, &b.text)) {
      return out;
    }
    out.push_back(b);
    return out;
  }
  ClaudeBlock b;
  const std::array fields{
      jsonl::Str("type", &b.type),
      tokens ? jsonl::StrToken("text", &b.text) : jsonl::Str("text", &b.text),
      tokens ? jsonl::StrToken("thinking", &b.thinking) : jsonl::Str("thinking", &b.thinking),
      jsonl::Str("id", &b.id),
      jsonl::Str("name", &b.name),
      jsonl::Raw("input", &b.input),
      jsonl::Str("tool_use_id", &b.tool_use_id),
      jsonl::Raw("content", &b.content),
      jsonl::Bool("is_error", &b.is_error),
  };
  if (!d.Array(trimmed, fields, [&] { out.push_back(b); })) out.clear();
  return out;
}

// Whether a text block (kept as its JSON token) holds "<task-notification>".
// The raw bytes decide unless the token escapes characters with \u, which
// could spell the marker.
bool TokenHasTaskNotification(Decoder& d, std::string_view token) {
  constexpr std::string_view kMarker = "<task-notification>";
  if (token.find(kMarker) != std::string_view::npos) return true;
  if (token.find("\\u") == std::string_view::npos) return false;
  std::string_view text;
  return d.String(token, &text) && text.find(kMarker) != std::string_view::npos;
}

Described DescribeClaude(std::string_view line) {
  Decoder& d = LineDecoder();
  d.Reset();
  Described out;
  ClaudeRec r;
  if (!DecodeClaude(d, line, &r)) {
    out.Blocks.push_back({});
    return out;
  }
  out.At = Ts(r.timestamp);
  out.Thread = std::string(r.agent_id);
  const std::string_view msg_id = r.has_message ? r.msg.id : std::string_view{};
  const EventKind role = RoleWord(r.type);
  if (r.has_message && !r.msg.content.empty()) {
    std::vector<ClaudeBlock> blocks = ClaudeBlocks(d, r.msg.content, true);
    for (const ClaudeBlock& b : blocks) {
      BlockDesc desc;
      desc.Kind = role;
      desc.MsgID = std::string(msg_id);
      if (b.type == "thinking") {
        desc.Kind = EventKind::kThinking;
      } else if (b.type == "tool_use") {
        desc.Kind = EventKind::kToolCall;
        desc.Tool = std::string(b.name);
        desc.ToolUseID = std::string(b.id);
      } else if (b.type == "tool_result") {
        desc.Kind = EventKind::kToolResult;
        desc.ToolUseID = std::string(b.tool_use_id);
      } else if (b.type == "text") {
        if (TokenHasTaskNotification(d, b.text)) desc.Tool = std::string(kMarkTaskNotification);
      }
      out.Blocks.push_back(std::move(desc));
    }
    if (out.Blocks.empty()) {
      BlockDesc desc;
      desc.Kind = role;
      desc.MsgID = std::string(msg_id);
      out.Blocks.push_back(std::move(desc));
    }
    return out;
  }
  BlockDesc desc;
  desc.MsgID = std::string(msg_id);
  if (!r.cwd.empty()) desc.Tool = std::string(kMarkRepositoryContext);
  out.Blocks.push_back(std::move(desc));
  return out;
}

// The text of a tool result's content. Its blocks have the message block's
// shape: their other members must have their kinds too.
std::string ContentText(Decoder& d, std::string_view content) {
  std::string_view type, text, inner, thinking, id, name, input, tool_use_id;
  bool is_error = false;
  const std::array fields{
      jsonl::Str("type", &type),
      jsonl::Str("text", &text),
      jsonl::Raw("content", &inner),
      jsonl::Str("thinking", &thinking),
      jsonl::Str("id", &id),
      jsonl::Str("name", &name),
      jsonl::Raw("input", &input),
      jsonl::Str("tool_use_id", &tool_use_id),
      jsonl::Bool("is_error", &is_error),
  };
  return BlocksText(d, content, fields, type, text, &inner);
}

std::optional<RuntimePR> RuntimePRNote(Decoder& d, std::string_view line,
                                       std::string_view tool_use_result) {
  if (line.find("\"gitOperation\"") == std::string_view::npos) return std::nullopt;
  if (TrimSpace(tool_use_result).empty()) return std::nullopt;
  std::string_view persisted_path, url, action;
  int64_t persisted_size = 0, number = 0;
  bool has_git = false, has_pr = false;
  const std::array pr{
      jsonl::Int("number", &number),
      jsonl::Str("url", &url),
      jsonl::Str("action", &action),
  };
  const std::array git{jsonl::Obj("pr", &has_pr, pr)};
  const std::array note{
      jsonl::Str("persistedOutputPath", &persisted_path),
      jsonl::Int("persistedOutputSize", &persisted_size),
      jsonl::Obj("gitOperation", &has_git, git),
  };
  if (!d.Object(tool_use_result, note).Ok() || !has_pr) return std::nullopt;
  RuntimePR out;
  out.Number = number;
  out.URL = std::string(url);
  out.Action = std::string(action);
  out.PersistedPath = std::string(persisted_path);
  out.PersistedSize = persisted_size;
  return out;
}

// The text of a system record: its top-level content as a string, else its
// raw JSON, else the whole line.
std::string ClaudeSystemText(Decoder& d, std::string_view line, std::string_view content) {
  if (content.empty()) return std::string(line);
  std::string_view s;
  if (d.String(content, &s)) return std::string(s);
  return std::string(content);
}

Parsed ParseClaude(std::string_view line, int block) {
  Decoder& d = LineDecoder();
  d.Reset();
  Parsed p;
  ClaudeRec r;
  if (!DecodeClaude(d, line, &r)) {
    p.Role = "unparsed";
    p.Text = std::string(line);
    return p;
  }
  p.WorkingDirectory = std::string(r.cwd);
  p.Kind = RoleWord(r.type);
  p.Role = std::string(r.type);
  if (r.has_message) {
    if (!r.msg.role.empty()) p.Role = std::string(r.msg.role);
    p.Model = std::string(r.msg.model);
    if (r.msg.has_usage) {
      p.Usage = wire::Tokens{r.msg.input, r.msg.output, r.msg.cache_read, r.msg.cache_creation};
    }
  }
  if (!r.has_message || r.msg.content.empty()) {
    p.Kind = EventKind::kSystem;
    p.Role = std::string(r.type);
    if (!r.subtype.empty()) {
      p.Role += '/';
      p.Role += r.subtype;
    }
    p.Text = ClaudeSystemText(d, line, r.content);
    return p;
  }
  std::vector<ClaudeBlock> blocks = ClaudeBlocks(d, r.msg.content, false);
  if (block < 0 || static_cast<size_t>(block) >= blocks.size()) {
    p.Text = std::string(line);
    return p;
  }
  const ClaudeBlock& b = blocks[static_cast<size_t>(block)];
  if (b.type == "text") {
    p.Text = std::string(b.text);
  } else if (b.type == "thinking") {
    p.Kind = EventKind::kThinking;
    p.Text = std::string(b.thinking);
  } else if (b.type == "tool_use") {
    p.Kind = EventKind::kToolCall;
    p.Tool = ToolCall{std::string(b.name), std::string(b.id), std::string(b.input)};
  } else if (b.type == "tool_result") {
    p.Kind = EventKind::kToolResult;
    ToolResult res;
    res.ID = std::string(b.tool_use_id);
    res.OK = !b.is_error;
    res.ErrorStated = true;
    res.DurationMS = r.duration_ms;
    size_t results = 0;
    for (const ClaudeBlock& o : blocks) results += o.type == "tool_result" ? 1 : 0;
    if (results == 1) res.RuntimePR = RuntimePRNote(d, line, r.tool_use_result);
    res.Output = ContentText(d, b.content);
    p.Result = std::move(res);
  } else {
    p.Role += '/';
    p.Role += b.type;
    p.Text = std::string(b.content);
  }
  return p;
}

// ---------------------------------------------------------------- Codex

struct CodexRec {
  std::string_view timestamp, type;
  bool has_payload = false;
  struct {
    std::string_view type, role, content, message, ns, name, input, arguments, call_id, output,
        summary, encrypted_content, author, agent_path, model, cwd, stdout_text;
    bool has_info = false;
    bool has_usage = false;
    int64_t input_tokens = 0, cached_input_tokens = 0, cache_write_input_tokens = 0,
            output_tokens = 0;
  } p;
};

bool DecodeCodex(Decoder& d, std::string_view line, CodexRec* r) {
  auto& p = r->p;
  const std::array usage{
      jsonl::Int("input_tokens", &p.input_tokens),
      jsonl::Int("cached_input_tokens", &p.cached_input_tokens),
      jsonl::Int("cache_write_input_tokens", &p.cache_write_input_tokens),
      jsonl::Int("output_tokens", &p.output_tokens),
  };
  const std::array info{jsonl::Obj("last_token_usage", &p.has_usage, usage)};
  const std::array payload{
      jsonl::Str("type", &p.type),
      jsonl::Str("role", &p.role),
      jsonl::Raw("content", &p.content),
      jsonl::Str("message", &p.message),
      jsonl::Str("namespace", &p.ns),
      jsonl::Str("name", &p.name),
      jsonl::Str("input", &p.input),
      jsonl::Str("arguments", &p.arguments),
      jsonl::Str("call_id", &p.call_id),
      jsonl::Raw("output", &p.output),
      jsonl::Raw("summary", &p.summary),
      jsonl::Str("encrypted_content", &p.encrypted_content),
      jsonl::Str("author", &p.author),
      jsonl::Str("agent_path", &p.agent_path),
      jsonl::Str("model", &p.model),
      jsonl::Str("cwd", &p.cwd),
      jsonl::Str("stdout", &p.stdout_text),
      jsonl::Obj("info", &p.has_info, info),
  };
  const std::array rec{
      jsonl::Str("timestamp", &r->timestamp),
      jsonl::Str("type", &r->type),
      jsonl::Obj("payload", &r->has_payload, payload),
  };
  return d.Object(line, rec).Ok();
}

std::string CodexThread(const CodexRec& r) {
  for (std::string_view v : {r.p.agent_path, r.p.author}) {
    const std::string_view t = TrimSpace(v);
    if (!t.empty() && t != "/root") return std::string(t);
  }
  return "";
}

std::string CodexToolName(const CodexRec& r) {
  if (r.p.ns == "collaboration") return "collaboration." + std::string(r.p.name);
  return std::string(r.p.name);
}

bool IsCodexCall(std::string_view t) {
  return t == "function_call" || t == "custom_tool_call" || t == "local_shell_call";
}
bool IsCodexOutput(std::string_view t) {
  return t == "function_call_output" || t == "custom_tool_call_output" ||
         t == "local_shell_call_output";
}
bool StatesContext(const CodexRec& r) {
  return (r.type == "session_meta" || r.type == "turn_context") && !r.p.cwd.empty();
}

// Codex output text: as a tool result's content text, with blocks of only
// type and text.
std::string CodexOutput(Decoder& d, std::string_view raw) {
  std::string_view type, text;
  const std::array fields{jsonl::Str("type", &type), jsonl::Str("text", &text)};
  return BlocksText(d, raw, fields, type, text, nullptr);
}

Described DescribeCodex(std::string_view line) {
  Decoder& d = LineDecoder();
  d.Reset();
  Described out;
  CodexRec r;
  if (!DecodeCodex(d, line, &r)) {
    out.Blocks.push_back({});
    return out;
  }
  out.At = Ts(r.timestamp);
  out.Thread = CodexThread(r);
  BlockDesc desc;
  desc.Thread = out.Thread;
  if (StatesContext(r)) desc.Tool = std::string(kMarkRepositoryContext);
  const std::string_view t = r.p.type;
  if (t == "message") {
    desc.Kind = RoleWord(r.p.role);
  } else if (t == "reasoning") {
    desc.Kind = EventKind::kThinking;
  } else if (t == "user_message") {
    desc.Kind = EventKind::kUser;
  } else if (t == "agent_message") {
    desc.Kind = EventKind::kAssistant;
  } else if (IsCodexCall(t)) {
    desc.Kind = EventKind::kToolCall;
    desc.Tool = CodexToolName(r);
    desc.ToolUseID = std::string(r.p.call_id);
  } else if (t == "patch_apply_end") {
    desc.Tool = std::string(kMarkPatchApply);
  } else if (IsCodexOutput(t)) {
    desc.Kind = EventKind::kToolResult;
    desc.ToolUseID = std::string(r.p.call_id);
  }
  out.Blocks.push_back(std::move(desc));
  return out;
}

constexpr std::string_view kEncryptedReasoning =
    "[the runtime stored this reasoning encrypted; there is nothing readable in the file]";

Parsed ParseCodex(std::string_view line) {
  Decoder& d = LineDecoder();
  d.Reset();
  Parsed p;
  CodexRec r;
  if (!DecodeCodex(d, line, &r)) {
    p.Role = "unparsed";
    p.Text = std::string(line);
    return p;
  }
  const std::string_view t = r.p.type;
  p.Role = std::string(t);
  p.Model = std::string(r.p.model);
  if (r.type == "session_meta" || r.type == "turn_context") {
    p.WorkingDirectory = std::string(r.p.cwd);
  }
  if (p.Role.empty()) p.Role = std::string(r.type);
  if (t == "message") {
    p.Role = std::string(r.p.role);
    p.Kind = RoleWord(r.p.role);
    p.Text = CodexOutput(d, r.p.content);
  } else if (t == "reasoning") {
    p.Kind = EventKind::kThinking;
    p.Text = CodexOutput(d, r.p.summary);
    if (p.Text.empty() && !r.p.encrypted_content.empty()) p.Text = std::string(kEncryptedReasoning);
  } else if (t == "token_count") {
    if (r.p.has_info && (r.p.input_tokens != 0 || r.p.output_tokens != 0)) {
      const int64_t input = r.p.input_tokens - r.p.cached_input_tokens;
      p.Usage = wire::Tokens{input < 0 ? 0 : input, r.p.output_tokens, r.p.cached_input_tokens,
                             r.p.cache_write_input_tokens};
    }
  } else if (t == "user_message") {
    p.Kind = EventKind::kUser;
    p.Text = std::string(r.p.message);
  } else if (t == "agent_message") {
    p.Kind = EventKind::kAssistant;
    p.Text = r.p.message.empty() ? CodexOutput(d, r.p.content) : std::string(r.p.message);
  } else if (t == "patch_apply_end") {
    p.Text = std::string(r.p.stdout_text);
  } else if (IsCodexCall(t)) {
    p.Kind = EventKind::kToolCall;
    const std::string_view text = r.p.input.empty() ? r.p.arguments : r.p.input;
    std::string input;
    const std::string_view lead = TrimSpace(text);
    if (t == "function_call" && !lead.empty() && lead.front() == '{' && json::Valid(text)) {
      input = std::string(text);
    } else {
      input = JSONString(text);
    }
    p.Tool = ToolCall{CodexToolName(r), std::string(r.p.call_id), std::move(input)};
  } else if (IsCodexOutput(t)) {
    p.Kind = EventKind::kToolResult;
    ToolResult res;
    res.ID = std::string(r.p.call_id);
    res.Output = CodexOutput(d, r.p.output);
    res.OK = true;
    p.Result = std::move(res);
  } else {
    p.Text = std::string(line);
  }
  return p;
}

}  // namespace

std::string_view KindName(EventKind k) {
  switch (k) {
    case EventKind::kUser: return "user";
    case EventKind::kAssistant: return "assistant";
    case EventKind::kSystem: return "system";
    case EventKind::kThinking: return "thinking";
    case EventKind::kToolCall: return "tool_call";
    case EventKind::kToolResult: return "tool_result";
  }
  return "system";
}

Described Describe(std::string_view runtime, std::string_view line) {
  return runtime == kRuntimeCodex ? DescribeCodex(line) : DescribeClaude(line);
}

Parsed Parse(std::string_view runtime, std::string_view line, int block) {
  return runtime == kRuntimeCodex ? ParseCodex(line) : ParseClaude(line, block);
}

Time Ts(std::string_view text) {
  if (text.empty()) return Time{};
  Result<Time> t = ParseRFC3339(text);
  return t ? *t : Time{};
}

std::string JSONString(std::string_view text) {
  std::string out;
  json::AppendString(out, text, true);
  return out;
}

std::string ClaudeToolResultsDir(std::string_view transcript_path) {
  if (path::Ext(transcript_path) != ".jsonl") return "";
  const std::string dir = path::Dir(transcript_path);
  if (path::Base(dir) == "subagents") return path::Join(path::Dir(dir), "tool-results");
  return path::Join(TrimSuffix(transcript_path, ".jsonl"), "tool-results");
}

}  // namespace kesh::txread
