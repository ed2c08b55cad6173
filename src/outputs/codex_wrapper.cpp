/*
 * Decodes a script and the text its run printed into pairs of call and result events.
 * DecodeWrapper drives it: LiteralJSTokens cuts the script into tokens, Parser turns them into
 * calls, bindings and emissions, WrapperBody takes out the printed text, and the emissions are
 * matched with that text in script order. A call is known by its position in
 * WrapperProgram::calls; the position plus one is the number in its inner id, which
 * SplitInnerCallID takes apart again. Functions that can refuse return a bool beside the value,
 * and one refusal on the way refuses the whole wrapper.
 */
#include "outputs/codex_wrapper.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <variant>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"

namespace kesh::outputs {
namespace codex_wrapper_internal {

// Ids that were made with this mark can be split only while it stays the same.
constexpr std::string_view kInnerMark = "#kesh-inner-";

// A letter as Latin-1 reads the byte.
bool IsLatin1Letter(unsigned char c) {
  // 0xD7 and 0xF7, the times and divide signs, are left out. Bytes are judged one at a time, so a
  // UTF-8 e with an acute accent outside a string, bytes C3 A9, is refused at A9.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 ||
         c == 0xBA || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}
bool IsWordByte(unsigned char c) {
  // The minus counts as a word byte, so -42 is one token and keeps its sign. The dot does not, so
  // 1.5 becomes three tokens, which Object then refuses.
  return IsLatin1Letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '-';
}

// A shortened text could pass for a whole result, so callers refuse it. The search is plain:
// output that merely quotes one of these phrases is refused as well.
bool TruncationWarned(std::string_view s) {
  return s.find("tokens truncated") != std::string_view::npos ||
         s.find("Warning: truncated output") != std::string_view::npos;
}

// Calls of other tools are still parsed and numbered, but DecodeWrapper makes no events for them.
bool IsInnerTool(std::string_view name) { return name == "exec_command" || name == "write_stdin"; }

// Takes the whole text or nothing: "12x", "" and 9223372036854775808, one past the largest value,
// give nullopt. from_chars does not accept a plus sign, so it is stepped over first.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

using Member = std::variant<std::string, bool, std::nullptr_t, int64_t>;

// A recursive descent parser that goes through the tokens once, with i_ at the next unread one. A
// failed method may leave i_ moved and calls already stored in program_; that does no harm because
// ParseWrapper then drops the whole parse.
class Parser {
 public:
  explicit Parser(std::vector<JSToken> ts) : ts_(std::move(ts)) {}

  bool Program() {
    while (i_ < ts_.size()) {
      // Semicolons are skipped wherever a statement may begin, so ";;" passes here and a missing
      // one between two statements is no error.
      if (Punct(";")) continue;
      if (!Statement()) return false;
    }
    return !program_.calls.empty();
  }

  // Moves the program out, so it can be taken once, after Program has returned true.
  WrapperProgram Take() { return std::move(program_); }

 private:
  bool Is(size_t k, std::string_view s) const {
    // A quoted token never matches, so the string "}" cannot close an object. k may lie past the
    // end, which lets Value look ahead without bounds checks of its own.
    return k < ts_.size() && !ts_[k].quoted && ts_[k].s == s;
  }
  bool Punct(std::string_view s) {
    if (!Is(i_, s)) return false;
    ++i_;
    return true;
  }

  std::optional<std::string> Ident() {
    if (i_ >= ts_.size() || ts_[i_].quoted || ts_[i_].s.empty()) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(ts_[i_].s[0]);
    // A name cannot begin with a digit, a minus or a dollar sign; this is where "const r = 5"
    // fails, since a value must be an await or a bound name.
    if (!IsLatin1Letter(c) && c != '_') return std::nullopt;
    return ts_[i_++].s;
  }

  bool Statement() {
    if (Punct("const") || Punct("let")) {
      auto name = Ident();
      // Names are bound once and there is no assignment statement, so a name means the same value
      // throughout the script. Binding after Value has run keeps a value from naming itself.
      if (!name || vars_.contains(*name) || !Punct("=")) return false;
      auto v = Value();
      if (!v) return false;
      vars_.emplace(std::move(*name), std::move(*v));
      return true;
    }
    if (Punct("text")) {
      if (!Punct("(")) return false;
      auto v = Value();
      if (!v || !Punct(")")) return false;
      program_.emissions.push_back(std::move(*v));
      return true;
    }
    return false;
  }

  std::optional<WrapperValue> Value() {
    // Both await forms begin alike, so all six tokens of the longer one are checked before i_
    // moves.
    if (Is(i_, "await") && Is(i_ + 1, "Promise") && Is(i_ + 2, ".") && Is(i_ + 3, "all") &&
        Is(i_ + 4, "(") && Is(i_ + 5, "[")) {
      i_ += 6;
      WrapperValue v;
      v.array = true;
      while (!Punct("]")) {
        auto c = Call();
        if (!c) return std::nullopt;
        v.calls.push_back(*c);
        // A comma may also stand after the last call, because the loop test then finds the closing
        // bracket.
        if (!Punct(",") && !Is(i_, "]")) return std::nullopt;
      }
      if (!Punct(")")) return std::nullopt;
      return v;
    }
    if (Punct("await")) {
      auto c = Call();
      if (!c) return std::nullopt;
      return WrapperValue{{*c}, false, false};
    }
    size_t at = i_;
    auto name = Ident();
    if (!name) return std::nullopt;
    auto bound = vars_.find(*name);
    if (bound == vars_.end()) {
      i_ = at;
      return std::nullopt;
    }
    if (Punct(".")) {
      // A Promise.all list has no output of its own. Refusing it here means that an output value
      // holds exactly one call, which DecodeWrapper needs when it reads calls[0].
      if (!Punct("output") || bound->second.array) return std::nullopt;
      return WrapperValue{bound->second.calls, false, true};
    }
    return bound->second;
  }

  std::optional<size_t> Call() {
    if (!Punct("tools") || !Punct(".")) return std::nullopt;
    auto name = Ident();
    if (!name || !Punct("(")) return std::nullopt;
    auto input = Object();
    if (!input || !Punct(")")) return std::nullopt;
    // Storing the call as soon as it is read makes positions follow script order, inside
    // Promise.all too.
    program_.calls.push_back({std::move(*name), std::move(*input)});
    return program_.calls.size() - 1;
  }

  // Rewrites a flat object literal as JSON. The map sorts the keys, so {yield_time_ms: 10000, cmd:
  // 'x'} comes out as {"cmd":"x","yield_time_ms":10000}. Nested objects and lists are refused.
  std::optional<std::string> Object() {
    if (!Punct("{")) return std::nullopt;
    std::map<std::string, Member> members;
    while (!Punct("}")) {
      // Key, colon and value must all be present, since the tokens at i_ and i_ + 2 are read
      // directly below.
      if (i_ + 2 >= ts_.size() || !Is(i_ + 1, ":")) return std::nullopt;
      std::string key = ts_[i_].s;
      const JSToken& v = ts_[i_ + 2];
      Member m;
      // Quoted values are taken first, so 'true' and '5' stay strings.
      if (v.quoted) {
        m = v.s;
      } else if (v.s == "true" || v.s == "false") {
        m = v.s == "true";
      } else if (v.s == "null") {
        m = nullptr;
      } else if (auto n = ParseInt64(v.s); n && v.s[0] != '+') {
        m = *n;
      } else {
        return std::nullopt;
      }
      i_ += 3;
      // A repeated key makes the literal ambiguous to read, so it is refused rather than letting
      // one value win.
      if (!members.emplace(std::move(key), std::move(m)).second) return std::nullopt;
      if (!Punct(",") && !Is(i_, "}")) return std::nullopt;
    }
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    for (const auto& [k, m] : members) {
      w.Key(k);
      if (auto* s = std::get_if<std::string>(&m)) {
        w.String(*s);
      } else if (auto* b = std::get_if<bool>(&m)) {
        w.Bool(*b);
      } else if (auto* n = std::get_if<int64_t>(&m)) {
        w.Int(*n);
      } else {
        w.Null();
      }
    }
    w.EndObject();
    return out;
  }

  std::vector<JSToken> ts_;
  size_t i_ = 0;
  WrapperProgram program_;
  std::map<std::string, WrapperValue, std::less<>> vars_;
};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next JSON value of a white-space separated sequence, from *pos; its
// text, or nothing at the end or before a value that does not close.
std::optional<std::string_view> NextJSONValue(std::string_view s, size_t* pos) {
  size_t i = *pos;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i >= s.size()) return std::nullopt;
  size_t start = i;
  auto skip_string = [&](size_t j) -> size_t {  // j at the opening quote; after the close
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\\') {
        // Steps over the escaped byte, so \" does not end the string.
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  };
  if (s[i] == '"') {
    i = skip_string(i);
    if (i == std::string_view::npos) return std::nullopt;
  } else if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    // Braces and brackets share one depth, so this finds where a value ends and not whether it is
    // well formed; DecodeWrapper parses the text afterwards. Strings are skipped whole, as a
    // bracket inside one must not count.
    do {
      char c = s[i];
      if (c == '"') {
        i = skip_string(i);
        if (i == std::string_view::npos) return std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    } while (depth > 0 && i < s.size());
    if (depth > 0) return std::nullopt;
  } else {
    while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"' &&
           s[i] != '}' && s[i] != ']' && s[i] != ',') {
      ++i;
    }
    // A stray comma or closing bracket would give a value of no length.
    if (i == start) return std::nullopt;
  }
  *pos = i;
  return s.substr(start, i - start);
}

std::string IDOf(const json::Value& v) {
  if (auto s = v.String()) return std::string(*s);
  // The raw text keeps the digits of a number that is too large for an integer type.
  if (v.IsNumber()) return std::string(v.RawText());
  return "";
}

std::pair<wire::TxResult, bool> InnerResultOf(const json::Value& v) {
  const std::pair<wire::TxResult, bool> refused{{}, false};
  if (!v.IsObject()) return refused;
  json::Value output = v.Get("output");
  json::Value session = v.Get("session_id");
  json::Value exit_code = v.Get("exit_code");
  json::Value tokens = v.Get("original_token_count");
  // Int() is tested for having a value, not for being nonzero, so an exit code of 0 passes.
  auto int_or_null = [](const json::Value& x) { return !x.valid() || x.IsNull() || x.Int(); };
  if (!output.IsString() || !int_or_null(exit_code) || !int_or_null(tokens)) return refused;
  std::string_view text = *output.String();
  if (TruncationWarned(text)) return refused;
  wire::TxResult r;
  r.ok = true;
  std::string prefix;
  // A missing or null exit code leaves ok true and states no error. Code 1 with session 7 puts
  // "Process exited with code 1" and then "Process running with session ID 7" in front of the
  // text, a line each.
  if (auto code = exit_code.valid() ? exit_code.Int() : std::nullopt) {
    r.ok = *code == 0;
    r.error_stated = true;
    prefix = fmt::format("Process exited with code {}\n", *code);
  }
  if (std::string id = session.valid() ? IDOf(session) : ""; !id.empty()) {
    prefix += "Process running with session ID " + id + "\n";
  }
  r.output = prefix + std::string(text);
  return {std::move(r), true};
}

}  // namespace codex_wrapper_internal

using codex_wrapper_internal::IsInnerTool;
using codex_wrapper_internal::IsLatin1Letter;
using codex_wrapper_internal::IsWordByte;
using codex_wrapper_internal::TruncationWarned;

std::pair<std::vector<JSToken>, bool> LiteralJSTokens(std::string_view s) {
  std::vector<JSToken> out;
  const size_t n = s.size();
  size_t i = 0;
  auto refused = [] { return std::pair<std::vector<JSToken>, bool>{{}, false}; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      size_t eol = s.find('\n', i);
      // A line comment may end the script without a newline, while an unclosed block comment is
      // refused.
      if (eol == std::string_view::npos) break;
      i = eol + 1;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return refused();
      i = close + 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      std::string value;
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= n) return refused();
        char d = s[j];
        if (d == static_cast<char>(c)) break;
        // A template with ${ has a value known only when the script runs. A dollar sign without
        // the brace is kept as text.
        if (c == '`' && d == '$' && j + 1 < n && s[j + 1] == '{') return refused();
        if (d == '\\') {
          if (++j >= n) return refused();
          switch (s[j]) {
            case '"': case '\'': case '/': case '\\': case '`': value.push_back(s[j]); break;
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            default: return refused();
          }
          continue;
        }
        value.push_back(d);
      }
      out.push_back({std::move(value), true});
      i = j + 1;
    } else if (IsWordByte(c)) {
      size_t j = i + 1;
      while (j < n && IsWordByte(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({std::string(s.substr(i, j - i)), false});
      i = j;
    } else if (std::string_view("{}[]():;,.=").find(static_cast<char>(c)) !=
               std::string_view::npos) {
      out.push_back({std::string(1, static_cast<char>(c)), false});
      ++i;
    } else {
      return refused();
    }
  }
  return {std::move(out), true};
}

std::pair<WrapperProgram, bool> ParseWrapper(std::string_view script) {
  auto [tokens, ok] = LiteralJSTokens(script);
  if (!ok) return {{}, false};
  codex_wrapper_internal::Parser p(std::move(tokens));
  if (!p.Program()) return {{}, false};
  return {p.Take(), true};
}

std::pair<std::string, bool> WrapperBody(const wire::TxResult* result) {
  if (result == nullptr || result->truncated || (result->error_stated && !result->ok)) {
    return {"", false};
  }
  std::string_view out = TrimSpace(result->output);
  if (!HasPrefix(out, "Script completed\n")) return {"", false};
  // The newline that ends the first line may also be the one that begins this mark, as in "Script
  // completed\nOutput:". The first mark counts, so a later one stays in the body; 8 is the mark's
  // length.
  size_t at = out.find("\nOutput:");
  if (at == std::string_view::npos) return {"", false};
  std::string_view body = TrimSpace(out.substr(at + 8));
  if (TruncationWarned(body)) return {"", false};
  return {std::string(body), true};
}

std::pair<wire::TxResult, bool> InnerResult(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc) return {{}, false};
  return codex_wrapper_internal::InnerResultOf(doc->root());
}

std::string RawID(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc) return "";
  return codex_wrapper_internal::IDOf(doc->root());
}

std::pair<std::vector<wire::TxEvent>, bool> DecodeWrapper(const wire::TxResult* result,
                                                          const wire::TxEvent& wrapper) {
  const std::pair<std::vector<wire::TxEvent>, bool> refused{{}, false};
  if (!wrapper.tool || wrapper.tool->truncated) return refused;
  auto input = json::Document::Parse(wrapper.tool->input.bytes);
  if (!input) return refused;
  auto script = input->root().String();
  if (!script) return refused;
  auto [program, parsed] = ParseWrapper(*script);
  if (!parsed) return refused;
  auto [body, has_body] = WrapperBody(result);
  if (!has_body) return refused;

  std::vector<std::optional<wire::TxResult>> results(program.calls.size());
  // When the one thing printed is a call's output text, the body is that text and need not be
  // JSON. No exit code is known in this form, so the result is taken as ok.
  if (program.emissions.size() == 1 && program.emissions[0].output) {
    wire::TxResult r;
    r.ok = true;
    r.output = body;
    results[program.emissions[0].calls[0]] = std::move(r);
  } else {
    size_t pos = 0;
    auto cover = [&](size_t call, const json::Value& v) {
      if (!IsInnerTool(program.calls[call].name)) return true;
      auto [r, ok] = codex_wrapper_internal::InnerResultOf(v);
      if (!ok) return false;
      auto& slot = results[call];
      // A call may be printed more than once; the copies must agree, or it is unclear which one
      // holds.
      if (slot) return slot->output == r.output && slot->ok == r.ok;
      slot = std::move(r);
      return true;
    };
    for (const WrapperValue& e : program.emissions) {
      // Plain output text among several emissions has no end that could be found in the body.
      if (e.output) return refused;
      auto text = codex_wrapper_internal::NextJSONValue(body, &pos);
      if (!text) return refused;
      auto doc = json::Document::Parse(*text);
      if (!doc) return refused;
      json::Value v = doc->root();
      if (e.array) {
        // The list's results are paired with its calls by position, so the counts must match.
        if (!v.IsArray() || v.size() != e.calls.size()) return refused;
        for (size_t k = 0; k < e.calls.size(); ++k) {
          if (!cover(e.calls[k], v.At(k))) return refused;
        }
      } else if (!cover(e.calls[0], v)) {
        return refused;
      }
    }
    // Text left over means the script's emissions do not account for all that was printed.
    if (!TrimSpace(std::string_view(body).substr(pos)).empty()) return refused;
  }

  std::vector<wire::TxEvent> events;
  for (size_t k = 0; k < program.calls.size(); ++k) {
    // Calls that were not printed have no result and are passed over. The number is k + 1 over all
    // calls, so with another tool first, the second call keeps number 2.
    if (!IsInnerTool(program.calls[k].name) || !results[k]) continue;
    std::string id = fmt::format("{}{}{}", wrapper.tool->tool_use_id,
                                 codex_wrapper_internal::kInnerMark, k + 1);
    // Both events start as copies of the wrapper, which gives them its time, place and other
    // fields.
    wire::TxEvent call = wrapper;
    call.tool = wire::TxTool{};
    call.tool->name = program.calls[k].name;
    call.tool->input = json::Raw{program.calls[k].input};
    call.tool->tool_use_id = id;
    wire::TxEvent res = wrapper;
    res.kind = "tool_result";
    res.tool.reset();
    res.result = *results[k];
    res.result->tool_use_id = id;
    events.push_back(std::move(call));
    events.push_back(std::move(res));
  }
  return {std::move(events), true};
}

std::pair<std::string, int64_t> SplitInnerCallID(std::string_view id) {
  size_t at = id.rfind(codex_wrapper_internal::kInnerMark);
  if (at != std::string_view::npos) {
    std::string_view num = id.substr(at + codex_wrapper_internal::kInnerMark.size());
    // ParseInt64 alone would let a sign through. The last mark is the one split, so
    // "a#kesh-inner-1#kesh-inner-12" gives "a#kesh-inner-1" and 12; zero or a number too large
    // leaves the id whole.
    bool digits = !num.empty() && num.find_first_not_of("0123456789") == std::string_view::npos;
    if (auto n = digits ? codex_wrapper_internal::ParseInt64(num) : std::nullopt; n && *n > 0) {
      return {std::string(id.substr(0, at)), *n};
    }
  }
  return {std::string(id), 0};
}

}  // namespace kesh::outputs
