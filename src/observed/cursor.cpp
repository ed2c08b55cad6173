#include "observed/cursor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "hooks/shelltool.h"
#include "observed/folder.h"
#include "txread/jsonl.h"
#include "txread/safefile.h"

namespace kesh::observed {

namespace {

namespace jsonl = txread::jsonl;

constexpr std::string_view testRunners[] = {"go test",          "swift test",
                                            "pytest",           "python -m pytest",
                                            "python3 -m pytest", "npm test",
                                            "npm run test"};

struct Patterns {
  RE2 envPrefix{R"re(^[A-Za-z_][A-Za-z0-9_]*=("[^"]*"|'[^']*'|\S*)\s+)re"};
  RE2 wordPrefix{R"re(^(time|do|then|else|command|exec|env|\{)\s+)re"};
  RE2 heredocStart{R"re(<<-?\s*['"]?([A-Za-z_][A-Za-z0-9_]*)['"]?)re"};
  RE2 codexCmdKey{R"re("?\bcmd"?\s*:\s*"((?:[^"\\]|\\.)*)")re"};
  RE2 codexWorkdirKey{R"re("?\bworkdir"?\s*:\s*"((?:[^"\\]|\\.)*)")re"};
  RE2 codexExitCode{R"re((?:"exit_code"\s*:\s*|Process exited with code\s+)(-?\d+))re"};
  std::vector<std::unique_ptr<RE2>> failWords;
  std::vector<std::unique_ptr<RE2>> passWords;
  Patterns() {
    for (const char* p : {R"re((?m)^\s*--- FAIL)re", R"re((?m)^FAIL\b)re",
                          R"re(\[build failed\])re", R"re((?m)^panic: )re",
                          R"re(Test Suite '[^']*' failed)re",
                          R"re(Executed \d+ tests?, with [1-9]\d* failures?)re",
                          R"re(Test run with \d+ tests? (?:in \d+ suites? )?failed)re",
                          R"re(error: fatalError)re",
                          R"re((?m)^=+ .*\b\d+ (?:failed|errors?)\b.*=+\s*$)re",
                          R"re((?m)^Tests:\s+.*\b\d+ failed)re"}) {
      failWords.push_back(std::make_unique<RE2>(p));
    }
    for (const char* p : {R"re((?m)^ok\s)re", R"re(Test Suite '[^']*' passed)re",
                          R"re(Executed \d+ tests?, with 0 failures)re",
                          R"re(Test run with \d+ tests? (?:in \d+ suites? )?passed)re",
                          R"re((?m)^=+ .*\b\d+ passed\b.*=+\s*$)re",
                          R"re((?m)^Tests:\s+\d+ passed)re"}) {
      passWords.push_back(std::make_unique<RE2>(p));
    }
  }
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

bool anyMatch(std::string_view text, const std::vector<std::unique_ptr<RE2>>& patterns) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

Time parseTime(std::string_view s) {
  Result<Time> t = ParseRFC3339(s);
  return t ? *t : Time{};
}

std::string blankQuoted(std::string_view line) {
  std::string out(line);
  char quote = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (quote == 0) {
      if (c == '\'' || c == '"') quote = c;
      continue;
    }
    if (c == quote) {
      quote = 0;
    } else if (quote == '"' && c == '\\' && i + 1 < out.size()) {
      out[i] = ' ';
      out[++i] = ' ';
    } else {
      out[i] = ' ';
    }
  }
  return out;
}

std::string shellCode(std::string_view command) {
  std::vector<std::string> lines = Split(command, "\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += blankQuoted(lines[i]);
    out += '\n';
    std::string end;
    if (RE2::PartialMatch(lines[i], P().heredocStart, &end)) {
      for (++i; i < lines.size() && TrimSpace(lines[i]) != end; ++i) {
      }
    }
  }
  return out;
}

// Splits at "&&", "||", ";", "|", newline, "(" and "$(".
std::vector<std::string_view> splitCommands(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if ((s[i] == '&' || s[i] == '|' || s[i] == '$') && i + 1 < s.size() &&
        s[i + 1] == (s[i] == '$' ? '(' : s[i])) {
      len = 2;
    } else if (s[i] == ';' || s[i] == '|' || s[i] == '\n' || s[i] == '(') {
      len = 1;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(s.substr(start, i - start));
    i += len;
    start = i;
  }
  out.push_back(s.substr(start));
  return out;
}

bool isRunner(std::string_view piece) {
  for (std::string_view r : testRunners) {
    if (piece == r) return true;
    if (piece.size() > r.size() && HasPrefix(piece, r) &&
        (piece[r.size()] == ' ' || piece[r.size()] == '\t')) {
      return true;
    }
  }
  std::vector<std::string_view> words;
  for (size_t i = 0; i < piece.size() && words.size() < 2;) {
    size_t j = piece.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = piece.size();
    if (j > i) words.push_back(piece.substr(i, j - i));
    i = j + 1;
  }
  if (words.empty()) return false;
  std::string_view word = words[0];
  if ((word == "bash" || word == "sh" || word == "zsh") && words.size() > 1) word = words[1];
  return word == "test.sh" || HasSuffix(word, "/test.sh");
}

std::string lastNonEmpty(const std::vector<std::string>& v) {
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return "";
}

std::optional<json::Document> ParseJSON(std::string_view text) {
  Result<json::Document> d = json::Document::Parse(text);
  if (!d) return std::nullopt;
  return std::move(*d);
}

}  // namespace

bool IsTestCommand(std::string_view command) {
  const std::string code = shellCode(command);
  for (std::string_view piece : splitCommands(code)) {
    re2::StringPiece rest = TrimSpace(piece);
    for (;;) {
      const size_t before = rest.size();
      RE2::Consume(&rest, P().envPrefix);
      rest = TrimSpace(std::string_view(rest.data(), rest.size()));
      RE2::Consume(&rest, P().wordPrefix);
      rest = TrimSpace(std::string_view(rest.data(), rest.size()));
      if (rest.size() == before) break;
    }
    if (isRunner(std::string_view(rest.data(), rest.size()))) return true;
  }
  return false;
}

std::string Classify(std::string_view output, bool is_error) {
  if (anyMatch(output, P().failWords)) return "failed";
  if (anyMatch(output, P().passWords)) return "passed";
  return is_error ? "failed" : "ran";
}

std::string ClassifyCodex(std::string_view output, std::span<const int64_t> exit_codes) {
  if (anyMatch(output, P().failWords)) return "failed";
  for (int64_t c : exit_codes) {
    if (c != 0) return "failed";
  }
  if (anyMatch(output, P().passWords)) return "passed";
  return "ran";
}

std::string ClipCommand(std::string_view command) {
  std::string s(TrimSpace(command));
  if (size_t nl = s.find('\n'); nl != std::string::npos) {
    s = std::string(TrimSpace(std::string_view(s).substr(0, nl))) + " …";
  }
  if (RuneCount(s) > testCommandRunes) {
    size_t bytes = 0;
    for (size_t n = 0; n < testCommandRunes - 1; ++n) {
      bytes += static_cast<size_t>(DecodeRune(std::string_view(s).substr(bytes)).size);
    }
    s = s.substr(0, bytes) + "…";
  }
  return s;
}

std::string unquoteJS(std::string_view s) {
  std::string q = "\"";
  q.append(s);
  q += '"';
  Result<std::string> u = Unquote(q);
  return u ? *u : std::string(s);
}

std::string resultText(std::string_view content) {
  if (TrimSpace(content).empty()) return "";
  std::optional<json::Document> doc = ParseJSON(content);
  if (!doc) return std::string(content);
  const json::Value j = doc->root();
  if (std::optional<std::string_view> s = j.String()) return std::string(*s);
  if (j.IsArray()) {
    std::string out;
    bool ok = true;
    j.ForEachElement([&](json::Value item) {
      if (item.IsNull()) {
        out += '\n';
        return true;
      }
      const json::Value t = item.Get("text");
      if (!item.IsObject() || (!t.IsString() && !t.IsNull())) {
        ok = false;
        return false;
      }
      if (std::optional<std::string_view> text = t.String()) out += *text;
      out += '\n';
      return true;
    });
    if (ok) return out;
  }
  return std::string(content);
}

CodexCalls codexCommands(std::string_view name, std::string_view input,
                         std::string_view arguments) {
  CodexCalls out;
  if (name == "exec" && !input.empty()) {
    std::vector<std::string> pieces = Split(input, "exec_command(");
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string cmd;
      if (!RE2::PartialMatch(pieces[i], P().codexCmdKey, &cmd)) continue;
      std::string dir;
      if (RE2::PartialMatch(pieces[i], P().codexWorkdirKey, &dir)) dir = unquoteJS(dir);
      out.commands.push_back(unquoteJS(cmd));
      out.folders.push_back(std::move(dir));
    }
    return out;
  }
  if (!hooks::IsShell(name) || arguments.empty()) return out;
  std::optional<json::Document> doc = ParseJSON(arguments);
  if (!doc || !doc->root().IsObject()) return out;
  const json::Value args = doc->root();
  std::string workdir;
  if (const json::Value w = args.Get("workdir"); !w.IsNull()) {
    if (!w.IsString()) return out;
    workdir = std::string(*w.String());
  }
  json::Value c = args.Get("cmd");
  if (c.IsNull()) c = args.Get("command");
  if (!c.valid()) return out;
  std::string command;
  if (std::optional<std::string_view> s = c.String()) {
    command = std::string(*s);
  } else if (c.IsArray()) {
    std::vector<std::string> items;
    bool all_strings = true;
    c.ForEachElement([&](json::Value item) {
      std::optional<std::string_view> s = item.String();
      if (!s) return all_strings = false;
      items.emplace_back(*s);
      return true;
    });
    if (!all_strings) return out;
    if (items.size() == 3 && (items[1] == "-lc" || items[1] == "-c")) {
      command = items[2];
    } else {
      command = Join(items, " ");
    }
  } else {
    return out;
  }
  out.commands.push_back(std::move(command));
  out.folders.push_back(std::move(workdir));
  return out;
}

std::vector<CodexChunk> codexChunks(std::string_view output) {
  std::vector<std::string> parts;
  if (std::optional<json::Document> doc = ParseJSON(output)) {
    const json::Value j = doc->root();
    if (std::optional<std::string_view> s = j.String()) {
      parts.emplace_back(*s);
    } else if (j.IsArray()) {
      j.ForEachElement([&](json::Value item) {
        if (!item.IsObject()) return true;
        parts.emplace_back(item.Get("text").String().value_or(""));
        return true;
      });
    }
  }
  std::vector<CodexChunk> chunks;
  for (const std::string& part : parts) {
    std::string_view trimmed = TrimSpace(part);
    if (HasPrefix(trimmed, "{")) {
      std::optional<json::Document> doc = ParseJSON(trimmed);
      if (doc && doc->root().IsObject()) {
        const json::Value obj = doc->root();
        CodexChunk c;
        const json::Value o = obj.Get("output");
        const json::Value e = obj.Get("exit_code");
        const bool ok = (o.IsString() || o.IsNull()) && (e.IsInteger() || e.IsNull());
        if (ok) {
          if (std::optional<std::string_view> text = o.String()) c.text = std::string(*text);
          if (std::optional<int64_t> code = e.Int()) c.exit_code = *code;
          chunks.push_back(std::move(c));
          continue;
        }
      }
    }
    if (HasPrefix(trimmed, "Script completed") || HasPrefix(trimmed, "Script failed")) continue;
    CodexChunk c;
    c.text = part;
    std::string code;
    if (RE2::PartialMatch(part, P().codexExitCode, &code)) {
      if (Result<int64_t> n = ParseInt(code)) c.exit_code = *n;
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

void Cursor::reset() {
  Offset = 0;
  Ev = Evidence{};
  pending_.clear();
  skipFrom_ = 0;
}

Status Cursor::Fold() {
  if (Roots == nullptr) return Fail(Code::kFailedPrecondition, "read " + Path + ": no transcript folders");
  Result<txread::OpenFile> f = Roots->Open(Path);
  if (!f) return Fail(f.error());
  struct stat st{};
  if (fstat(f->fd(), &st) != 0) return Fail(PathError("stat", Path, errno));
  const int64_t size = st.st_size;
  if (size < Offset) reset();
  if (size == Offset) return Ok();

  std::vector<char> buf(kReadBuffer);
  auto read_at = [&](int64_t pos, size_t want) -> Result<size_t> {
    for (;;) {
      ssize_t got = pread(f->fd(), buf.data(), want, pos);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(PathError("read", Path, errno));
    }
  };

  // At most two passes: one that may step over an over-long line, and one
  // that folds what follows it.
  for (int pass = 0; pass < 2; ++pass) {
    if (skipFrom_ <= Offset) {
      std::string carry;
      int64_t pos = Offset;
      int64_t read = 0;
      bool any_line = false;
      while (read < Budget && pos < size) {
        size_t want = static_cast<size_t>(std::min<int64_t>(
            {static_cast<int64_t>(buf.size()), Budget - read, size - pos}));
        KESH_ASSIGN_OR_RETURN(size_t got, read_at(pos, want));
        if (got == 0) break;
        pos += static_cast<int64_t>(got);
        read += static_cast<int64_t>(got);
        std::string_view chunk(buf.data(), got);
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
          std::string_view l = chunk.substr(0, nl + 1);
          if (!carry.empty()) {
            carry.append(l);
            l = carry;
          }
          Offset += static_cast<int64_t>(l.size());
          line(l);
          carry.clear();
          any_line = true;
          chunk.remove_prefix(nl + 1);
        }
        carry.append(chunk);
      }
      if (any_line || read < Budget || pass > 0) return Ok();
      // A whole budget without one complete line: that line cannot be
      // folded by any fold, so it is stepped over instead of read forever.
      skipFrom_ = pos;
    }
    int64_t scanned = 0;
    bool found = false;
    while (skipFrom_ < size && scanned < Budget && !found) {
      size_t want = static_cast<size_t>(std::min<int64_t>(
          {static_cast<int64_t>(buf.size()), Budget - scanned, size - skipFrom_}));
      KESH_ASSIGN_OR_RETURN(size_t got, read_at(skipFrom_, want));
      if (got == 0) break;
      if (const void* nl = memchr(buf.data(), '\n', got)) {
        Offset = skipFrom_ + (static_cast<const char*>(nl) - buf.data()) + 1;
        skipFrom_ = 0;
        found = true;
      } else {
        skipFrom_ += static_cast<int64_t>(got);
        scanned += static_cast<int64_t>(got);
      }
    }
    if (!found) return Ok();
  }
  return Ok();
}

void Cursor::FoldBytes(std::string_view bytes) {
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    std::string_view l = bytes.substr(0, nl + 1);
    Offset += static_cast<int64_t>(l.size());
    line(l);
    bytes.remove_prefix(nl + 1);
  }
}

void Cursor::line(std::string_view l) {
  if (Runtime == "codex") {
    if (Contains(l, "_call")) codexLine(l);
  } else if (Contains(l, "\"tool_use")) {
    claudeLine(l);
  }
}

void Cursor::claudeLine(std::string_view l) {
  jsonl::Decoder& dec = jsonl::Decoder::Local();
  dec.Reset();
  std::string_view timestamp, content;
  bool sidechain = false, has_message = false;
  const jsonl::Field message[] = {jsonl::Raw("content", &content)};
  const jsonl::Field top[] = {jsonl::Str("timestamp", &timestamp),
                              jsonl::Bool("isSidechain", &sidechain),
                              jsonl::Obj("message", &has_message, message)};
  if (!dec.Object(l, top).Ok() || !has_message) return;
  if (sidechain && SkipSidechain) return;

  struct Block {
    std::string_view type, id, name, command, tool_use_id, content;
    bool is_error = false;
  };
  Block b;
  bool has_input = false;
  const jsonl::Field input[] = {jsonl::Str("command", &b.command)};
  const jsonl::Field fields[] = {
      jsonl::Str("type", &b.type),         jsonl::Str("id", &b.id),
      jsonl::Str("name", &b.name),         jsonl::Obj("input", &has_input, input),
      jsonl::Str("tool_use_id", &b.tool_use_id), jsonl::Raw("content", &b.content),
      jsonl::Bool("is_error", &b.is_error)};
  std::vector<Block> blocks;
  if (!dec.Array(content, fields, [&] { blocks.push_back(b); })) return;
  const Time at = parseTime(timestamp);
  for (const Block& blk : blocks) {
    if (blk.type == "tool_use" && blk.name == "SubagentHandback") {
      Ev.HandedBack = true;
    } else if (blk.type == "tool_use" && hooks::IsShell(blk.name)) {
      const std::string cmd(blk.command);
      shellCall(blk.id, std::span<const std::string>(&cmd, 1), "", at);
    } else if (blk.type == "tool_result") {
      auto it = pending_.find(blk.tool_use_id);
      if (it == pending_.end()) continue;
      Ev.Test = wire::ObservedTest{ClipCommand(it->second.Command), at,
                                   Classify(resultText(blk.content), blk.is_error)};
      pending_.erase(it);
    }
  }
}

void Cursor::codexLine(std::string_view l) {
  jsonl::Decoder& dec = jsonl::Decoder::Local();
  dec.Reset();
  std::string_view timestamp, type, name, call_id, input, arguments, output;
  bool has_payload = false;
  const jsonl::Field payload[] = {jsonl::Str("type", &type),       jsonl::Str("name", &name),
                                  jsonl::Str("call_id", &call_id), jsonl::Str("input", &input),
                                  jsonl::Str("arguments", &arguments),
                                  jsonl::Raw("output", &output)};
  const jsonl::Field top[] = {jsonl::Str("timestamp", &timestamp),
                              jsonl::Obj("payload", &has_payload, payload)};
  if (!dec.Object(l, top).Ok()) return;
  const Time at = parseTime(timestamp);
  if (type == "function_call" || type == "custom_tool_call") {
    CodexCalls calls = codexCommands(name, input, arguments);
    if (calls.commands.empty()) return;
    shellCall(call_id, calls.commands, lastNonEmpty(calls.folders), at);
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    auto it = pending_.find(call_id);
    if (it == pending_.end()) return;
    const pendingTest p = std::move(it->second);
    pending_.erase(it);
    std::vector<CodexChunk> chunks = codexChunks(output);
    if (p.Count > 1 && chunks.size() == static_cast<size_t>(p.Count)) {
      chunks = {chunks[static_cast<size_t>(p.Index)]};
    }
    std::string text;
    std::vector<int64_t> codes;
    for (const CodexChunk& c : chunks) {
      text += c.text;
      text += '\n';
      if (c.exit_code) codes.push_back(*c.exit_code);
    }
    Ev.Test = wire::ObservedTest{ClipCommand(p.Command), at, ClassifyCodex(text, codes)};
  }
}

void Cursor::shellCall(std::string_view call_id, std::span<const std::string> commands,
                       std::string_view workdir, Time at) {
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string f = FolderOf(commands[i]);
    if (!f.empty() && at >= Ev.FolderAt) {
      Ev.Folder = std::move(f);
      Ev.FolderAt = at;
    }
    if (!call_id.empty() && IsTestCommand(commands[i])) {
      pending_[std::string(call_id)] =
          pendingTest{commands[i], static_cast<int>(i), static_cast<int>(commands.size())};
    }
  }
  if (!workdir.empty() && !commands.empty() && FolderOf(commands.back()).empty() &&
      at >= Ev.FolderAt) {
    Ev.Folder = std::string(workdir);
    Ev.FolderAt = at;
  }
}

}  // namespace kesh::observed
