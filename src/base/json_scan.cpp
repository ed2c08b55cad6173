/*
 * Checks JSON text in one forward pass and, on request, writes a copy without the whitespace
 * between tokens; the remaining functions rework text that has already passed. Scan drives a
 * Scanner, whose Run loop tracks open containers on an explicit stack while helpers consume
 * strings, numbers and literals through a shared cursor. A report can ask the scan to note strings
 * holding malformed UTF-8 or lone surrogate escapes, which RepairStrings then rewrites.
 * IndentCompact, RepairStrings and UnquoteAt do little or no checking of their own, so their input
 * must already be well formed.
 */
#include "base/json_scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/strconv.h"
#include "base/utf8.h"

namespace kesh::json::internal {
namespace {

bool IsWS(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a non-hex character, so a caller must test the sign before folding the result into
// an unsigned value.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789abcdef";

// Holds views and raw pointers and owns none of them, so the source text, output string and report
// must outlive the scanner. Each helper starts at pos_ and on success leaves it just past what it
// consumed, except ScalarOrOpen, which stops on an opening bracket.
class Scanner {
 public:
  Scanner(std::string_view src, std::string* out, bool escape, ScanReport* report)
      : s_(src), out_(out), escape_(escape), report_(report) {}

  Status Run();

 private:
  // Reports the byte at pos_, so callers must leave the cursor on the offending character. At the
  // end of input there is no such byte, and the error becomes the end-of-input one.
  std::unexpected<Error> SyntaxError(std::string_view context) const {
    if (pos_ >= s_.size()) return Eof();
    return Fail(Code::kInvalidArgument, "invalid character " +
                                            QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                                            std::string(context));
  }
  std::unexpected<Error> Eof() const {
    return Fail(Code::kInvalidArgument, "unexpected end of JSON input");
  }

  void SkipWS() {
    while (pos_ < s_.size() && IsWS(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Does no bounds check: test AtEnd first. The unsigned cast keeps bytes from 0x80 up positive,
  // which the range comparisons in String depend on.
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void Emit(std::string_view bytes) {
    if (out_ != nullptr) out_->append(bytes);
  }
  void EmitChar(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }

  Status String();
  Status KeyAndColon();
  Status Number();
  Status Literal(std::string_view word);
  Status ScalarOrOpen(bool* opened);

  std::string_view s_;
  size_t pos_ = 0;
  // Null means validate without writing. Otherwise text is appended as the scan proceeds, so a
  // failed scan can leave partial output behind.
  std::string* out_;
  bool escape_;
  // Null turns off the surrogate and UTF-8 checks. The scanner sets needs_repair but doesn't clear
  // it, so the caller chooses its starting value.
  ScanReport* report_;
};

Status Scanner::String() {
  // pos_ at the opening quote.
  const size_t start = pos_;
  ++pos_;
  // Bytes from flushed up to pos_ are accepted but not yet written. Copying them in slices means a
  // string with nothing to escape goes out in a single append, both quotes included.
  size_t flushed = start;
  auto flush_to = [&](size_t end) {
    Emit(s_.substr(flushed, end - flushed));
    flushed = end;
  };
  while (true) {
    if (AtEnd()) return Eof();
    unsigned char c = Peek();
    if (c == '"') {
      ++pos_;
      flush_to(pos_);
      return Ok();
    }
    if (c == '\\') {
      ++pos_;
      if (AtEnd()) return Eof();
      unsigned char e = Peek();
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          // Resumes the outer while loop, stepping past the escaped character. An escaped quote
          // therefore can't be mistaken for the closing one.
          continue;
        case 'u': {
          ++pos_;
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (AtEnd()) return Eof();
            int h = HexVal(Peek());
            if (h < 0) return SyntaxError("in \\u hexadecimal character escape");
            cp = cp * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          // Surrogates are legal JSON syntax, so a lone one is recorded for repair and doesn't
          // fail the scan.
          if (report_ != nullptr && cp >= 0xD800 && cp < 0xE000) {
            // A high surrogate must be followed by an escaped low one.
            bool paired = false;
            if (cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              uint32_t lo = 0;
              bool hex = true;
              for (int i = 0; i < 4; ++i) {
                int h = HexVal(static_cast<unsigned char>(s_[pos_ + 2 + i]));
                if (h < 0) hex = false;
                lo = lo * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
              }
              paired = hex && lo >= 0xDC00 && lo < 0xE000;
              if (paired) pos_ += 6;
            }
            if (!paired) report_->needs_repair = true;
          }
          continue;
        }
        default:
          return SyntaxError("in string escape code");
      }
    }
    // Raw control characters, including newline and tab, must be written as escapes inside a JSON
    // string.
    if (c < 0x20) return SyntaxError("in string literal");
    if (c < 0x80) {
      if (escape_ && (c == '<' || c == '>' || c == '&')) {
        flush_to(pos_);
        if (out_ != nullptr) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_->append(esc, 6);
        }
        ++pos_;
        flushed = pos_;
        continue;
      }
      ++pos_;
      continue;
    }
    // Multi-byte: the scanner does not check UTF-8; the encoder's compact
    // escapes only U+2028 and U+2029.
    if (escape_ && c == 0xE2 && pos_ + 2 < s_.size() &&
        static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
        (static_cast<unsigned char>(s_[pos_ + 2]) & ~1u) == 0xA8) {
      // The mask accepts both last bytes, 0xA8 and 0xA9, and the low four bits then supply the
      // final digit, 8 or 9. Advancing flushed past the three raw bytes keeps them out of the next
      // slice.
      flush_to(pos_);
      if (out_ != nullptr) {
        out_->append("\\u202");
        out_->push_back(kHex[static_cast<unsigned char>(s_[pos_ + 2]) & 0xF]);
      }
      pos_ += 3;
      flushed = pos_;
      continue;
    }
    // One finding settles the report, so decoding stops after it and later bytes are stepped over
    // singly. That can't end the string early, since bytes from 0x80 up are neither quote nor
    // backslash.
    if (report_ != nullptr && !report_->needs_repair) {
      DecodedRune r = DecodeRune(s_.substr(pos_));
      // The size test separates a bad byte from a correctly encoded U+FFFD, which takes three
      // bytes and needs no repair.
      if (r.rune == kRuneError && r.size == 1) report_->needs_repair = true;
      pos_ += static_cast<size_t>(r.size);
      continue;
    }
    ++pos_;
  }
}

// After '{' or ',' in an object: the key string and the colon.
Status Scanner::KeyAndColon() {
  SkipWS();
  if (AtEnd()) return Eof();
  if (Peek() != '"') return SyntaxError("looking for beginning of object key string");
  KESH_TRY(String());
  SkipWS();
  if (AtEnd()) return Eof();
  if (Peek() != ':') return SyntaxError("after object key");
  EmitChar(':');
  ++pos_;
  return Ok();
}

// Expects pos_ on '-' or a digit, as ScalarOrOpen guarantees. The digits are checked and copied
// verbatim, never converted, so range and precision don't matter here.
Status Scanner::Number() {
  const size_t start = pos_;
  if (Peek() == '-') {
    ++pos_;
    if (AtEnd()) return Eof();
    if (!IsDigit(Peek())) return SyntaxError("in numeric literal");
  }
  // A leading zero stands alone. In "01" the number ends after the 0, and Run then rejects the 1
  // as an unexpected character after the value.
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && Peek() == '.') {
    ++pos_;
    if (AtEnd()) return Eof();
    if (!IsDigit(Peek())) return SyntaxError("after decimal point in numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    ++pos_;
    if (AtEnd()) return Eof();
    if (Peek() == '+' || Peek() == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
    }
    if (!IsDigit(Peek())) return SyntaxError("in exponent of numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  Emit(s_.substr(start, pos_ - start));
  return Ok();
}

Status Scanner::Literal(std::string_view word) {
  // pos_ at the first letter, already known to match.
  const size_t start = pos_;
  ++pos_;
  // Starts at 1 because the caller dispatched on the first letter. For "trux" the error names 'x'
  // and says 'e' was expected.
  for (size_t i = 1; i < word.size(); ++i) {
    if (AtEnd()) return Eof();
    if (Peek() != static_cast<unsigned char>(word[i])) {
      std::string ctx = "in literal ";
      ctx.append(word);
      ctx.append(" (expecting ");
      ctx.append(QuoteChar(static_cast<unsigned char>(word[i])));
      ctx.push_back(')');
      return SyntaxError(ctx);
    }
    ++pos_;
  }
  Emit(s_.substr(start, pos_ - start));
  return Ok();
}

// Reads one scalar, or the opening byte of a container (then *opened).
Status Scanner::ScalarOrOpen(bool* opened) {
  *opened = false;
  SkipWS();
  if (AtEnd()) return Eof();
  unsigned char c = Peek();
  switch (c) {
    case '{':
    case '[':
      *opened = true;
      // The cursor stays on the bracket so that Run can check the depth, push it and emit it in
      // one place.
      return Ok();
    case '"':
      return String();
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default:
      if (c == '-' || IsDigit(c)) return Number();
      return SyntaxError("looking for beginning of value");
  }
}

// Nesting lives in a vector instead of recursion, so deep input doesn't consume call stack. Each
// turn of the loop either enters a container just opened or handles what follows a finished value.
Status Scanner::Run() {
  // Each open container: '{' or '['.
  std::vector<char> stack;
  bool opened = false;
  KESH_TRY(ScalarOrOpen(&opened));
  while (true) {
    if (opened) {
      // Checked before the push, so at most kMaxDepth containers are open at once.
      if (stack.size() >= kMaxDepth) return SyntaxError("exceeded max depth");
      char c = static_cast<char>(Peek());
      stack.push_back(c);
      EmitChar(c);
      ++pos_;
      SkipWS();
      if (AtEnd()) return Eof();
      const char close = c == '{' ? '}' : ']';
      // An empty container is closed here, the one place where a closer may directly follow an
      // opener. It then counts as a finished value and falls through to the code below.
      if (Peek() == close) {
        EmitChar(close);
        ++pos_;
        stack.pop_back();
        opened = false;
      } else {
        if (c == '{') KESH_TRY(KeyAndColon());
        KESH_TRY(ScalarOrOpen(&opened));
        continue;
      }
    }
    // A value just ended.
    SkipWS();
    if (stack.empty()) {
      if (!AtEnd()) return SyntaxError("after top-level value");
      return Ok();
    }
    if (AtEnd()) return Eof();
    unsigned char c = Peek();
    if (stack.back() == '{') {
      if (c == ',') {
        EmitChar(',');
        ++pos_;
        KESH_TRY(KeyAndColon());
        // A value is mandatory after a comma and key, and KeyAndColon demands a quote, so a
        // trailing comma as in {"a":1,} is an error. Arrays behave alike, because ']' can't begin
        // a value.
        KESH_TRY(ScalarOrOpen(&opened));
        continue;
      }
      if (c != '}') return SyntaxError("after object key:value pair");
    } else if (c == ',') {
      EmitChar(',');
      ++pos_;
      KESH_TRY(ScalarOrOpen(&opened));
      continue;
    } else if (c != ']') {
      return SyntaxError("after array element");
    }
    // Here c is the closer matching the innermost container; a mismatch such as [1} was rejected
    // above.
    EmitChar(static_cast<char>(c));
    ++pos_;
    stack.pop_back();
    opened = false;
  }
}

// Requires four hex digits at pos: neither the bounds nor HexVal's -1 is checked.
uint32_t Hex4(std::string_view s, size_t pos) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v = v * 16 + static_cast<uint32_t>(HexVal(static_cast<unsigned char>(s[pos + i])));
  return v;
}

// Copies the string literal at src[pos] to out with its invalid bytes and
// lone surrogate escapes read as U+FFFD; returns
// the position after it.
size_t RepairStringAt(std::string_view src, size_t pos, std::string& out) {
  out.push_back('"');
  ++pos;
  while (true) {
    unsigned char c = static_cast<unsigned char>(src[pos]);
    if (c == '"') {
      out.push_back('"');
      return pos + 1;
    }
    if (c == '\\') {
      if (src[pos + 1] == 'u') {
        uint32_t cp = Hex4(src, pos + 2);
        if (cp >= 0xD800 && cp < 0xE000) {
          if (cp < 0xDC00 && pos + 12 <= src.size() && src[pos + 6] == '\\' &&
              src[pos + 7] == 'u') {
            uint32_t lo = Hex4(src, pos + 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
              out.append(src.substr(pos, 12));
              pos += 12;
              continue;
            }
          }
          // Replaces just this escape, with one of equal length. If another escape follows, the
          // next turn examines it separately.
          out.append("\\ufffd");
          pos += 6;
          continue;
        }
        out.append(src.substr(pos, 6));
        pos += 6;
        continue;
      }
      out.append(src.substr(pos, 2));
      pos += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    DecodedRune r = DecodeRune(src.substr(pos));
    if (r.rune == kRuneError && r.size == 1) {
      // One bad byte becomes the three bytes of U+FFFD, so the result can be longer than the
      // source.
      out.append("\xEF\xBF\xBD");
      ++pos;
      continue;
    }
    out.append(src.substr(pos, static_cast<size_t>(r.size)));
    pos += static_cast<size_t>(r.size);
  }
}

}  // namespace

// Builds the quoted character for error messages. The byte is treated as a code point, so 0xE9 is
// shown as U+00E9. Both quote characters are handled first because the switch from double to
// single delimiters changes which one needs a backslash.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, static_cast<char32_t>(c));
  const std::string q = Quote(rune);
  std::string out(q);
  out.front() = '\'';
  out.back() = '\'';
  return out;
}

Status Scan(std::string_view src, std::string* out, bool escape, ScanReport* report) {
  Scanner sc(src, out, escape, report);
  return sc.Run();
}

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// The source must be valid and free of whitespace between tokens; such whitespace would be copied
// through, and a space inside {} would make it count as non-empty. depth is the nesting level at
// which the value starts, and no line break is written before it.
void IndentCompact(std::string& out, std::string_view src, std::string_view prefix,
                   std::string_view indent, int depth) {
  // Each line break is a prefix of one "\n", prefix, indent, indent, ...
  // run, grown as the nesting deepens; strings are skipped to their
  // closing quote by memchr (most of a document's bytes are in strings).
  std::string breaks;
  auto line = [&](int d) {
    // With an empty prefix, a two-space indent and d = 2, n is 5: the newline and four spaces.
    // With an empty indent n never exceeds the first fill, so the growing loop below ends at once.
    const size_t n = 1 + prefix.size() + static_cast<size_t>(d < 0 ? 0 : d) * indent.size();
    if (breaks.size() < n) {
      breaks.reserve(n + 8 * indent.size());
      if (breaks.empty()) {
        breaks.push_back('\n');
        breaks.append(prefix);
      }
      while (breaks.size() < n) breaks.append(indent);
    }
    out.append(breaks.data(), n);
  };
  out.reserve(out.size() + src.size() + src.size() / 2);
  const char* const base = src.data();
  const size_t size = src.size();
  bool need_indent = false;
  size_t run = 0;  // start of bytes not yet copied
  for (size_t i = 0; i < size; ++i) {
    const char c = base[i];
    // The first byte after an opener shows that the container isn't empty. The opener is flushed
    // and the line broken before that byte goes through the switch, where it may itself open
    // another container.
    if (need_indent && c != '}' && c != ']') {
      out.append(base + run, i - run);
      run = i;
      need_indent = false;
      ++depth;
      line(depth);
    }
    switch (c) {
      case '"': {
        // The closing quote is the first one after an even run of
        // backslashes (the opening quote ends any run looked back over).
        size_t j = i + 1;
        for (;;) {
          const void* q = j < size ? std::memchr(base + j, '"', size - j) : nullptr;
          if (q == nullptr) {
            j = size;
            break;
          }
          j = static_cast<size_t>(static_cast<const char*>(q) - base);
          size_t slashes = 0;
          while (base[j - 1 - slashes] == '\\') ++slashes;
          // In "a\\" two backslashes precede the quote, so they pair up and it closes the string.
          // In "\"" there is one, so that quote is content and the search moves on.
          if (slashes % 2 == 0) break;
          ++j;
        }
        i = j;  // the closing quote (or the end)
        break;
      }
      case '{':
      case '[':
        // Delayed, so that empty containers stay {} and [].
        need_indent = true;
        break;
      case ',':
        out.append(base + run, i + 1 - run);
        run = i + 1;
        line(depth);
        break;
      case ':':
        out.append(base + run, i + 1 - run);
        run = i + 1;
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          // Writes the last element, then breaks the line at the outer depth. The closer stays
          // pending from run, so it goes out with whatever follows, such as a comma.
          out.append(base + run, i - run);
          run = i;
          --depth;
          line(depth);
        }
        break;
      default:
        break;
    }
  }
  if (run < size) out.append(base + run, size - run);
}

// Outside strings every byte is copied unchanged. In valid JSON a quote found there must open a
// string, and RepairStringAt returns the position past its end, so the walk stays in step.
std::string RepairStrings(std::string_view src) {
  std::string out;
  out.reserve(src.size() + 16);
  size_t pos = 0;
  while (pos < src.size()) {
    if (src[pos] == '"') {
      pos = RepairStringAt(src, pos, out);
    } else {
      out.push_back(src[pos]);
      ++pos;
    }
  }
  return out;
}

// Appends the decoded contents of the string whose opening quote is at pos and returns the
// position after the closing quote. It does no bounds or escape checks, so the string must already
// have been accepted by Scan.
size_t UnquoteAt(std::string_view src, size_t pos, std::string& out) {
  ++pos;
  while (true) {
    char c = src[pos];
    if (c == '"') return pos + 1;
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    char e = src[pos + 1];
    pos += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp = Hex4(src, pos);
        pos += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && pos + 6 <= src.size() && src[pos] == '\\' &&
            src[pos + 1] == 'u') {
          uint32_t lo = Hex4(src, pos + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            // Joins the ten payload bits of each half: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600. A surrogate without a partner skips this and reaches AppendRune
            // unchanged.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            pos += 6;
          }
        }
        AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      // Quote, backslash and slash stand for themselves after a backslash.
      default:
        out.push_back(e);
        break;
    }
  }
}

}  // namespace kesh::json::internal
