#pragma once
// The JSON writer: Go encoding/json (v1) output rules, written straight into a
// std::string with no tree on the way out. Records use it through the
// descriptors of base/json_record.h; hand-written lines use Writer directly.
//
// Output rules (byte for byte: stored files and peers compare these bytes):
//   - strings: `"` `\\` escaped; \n \r \t as such; other bytes below 0x20 as
//     \u00XX (so \b and \f come out as \u0008 and \u000c); with escape_html
//     (the default) `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029
//     always as \u2028 \u2029; every byte that is not part of valid UTF-8 as
//     \ufffd (one per byte); everything else verbatim.
//   - floats: the shortest text that reads back to the same value; exponent
//     form below 1e-6 and from 1e21 with a one-digit exponent kept short
//     (1e-7, 1e+21); -0 is "-0"; NaN and ±Inf fail the encoding with
//     "json: unsupported value: NaN" (or "+Inf", "-Inf").
//   - indented mode: exactly what MarshalIndent(v, prefix, indent) gives
//     (newline, prefix, one indent per level; `": "` after keys; empty
//     objects and arrays stay `{}` and `[]`; no prefix before the first line
//     and no trailing newline).
//
// A Writer borrows its output string; it is not safe for concurrent use.
// Errors are sticky: the first failure (NaN, invalid raw JSON, a codec's
// refusal) is kept, later writes are ignored, and status() reports it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::json {

// How a value is written. The defaults are the compact stored form.
struct Options {
  // `<` `>` `&` as \u003c \u003e \u0026 (the default; switch off only where
  // a format says so, e.g. the hook answer).
  bool escape_html = true;
  // MarshalIndent: when set, every element starts on a new line beginning
  // with `prefix` followed by one `indent` per nesting level.
  bool indented = false;
  std::string_view prefix;
  std::string_view indent;
  // An empty or absent list or map of a record is written [] or {}, never
  // null: for a verb's own output, read by tools that walk every list.
  // Contract and stored formats keep null.
  bool lists_never_null = false;

  static Options Indented(std::string_view prefix, std::string_view indent) {
    Options o;
    o.indented = true;
    o.prefix = prefix;
    o.indent = indent;
    return o;
  }
  static Options NoHtmlEscape() {
    Options o;
    o.escape_html = false;
    return o;
  }
};

// Raw JSON carried inside a record, written as it is.
//   - Empty bytes encode as null (a nil RawMessage) and count as empty for
//     omit-empty.
//   - By default the bytes are validated and compacted on the way out, with
//     HTML escaping applied inside their strings when the writer escapes
//     HTML, as for every string the writer writes. Invalid bytes fail the
//     encoding ("json: error calling MarshalJSON for type json.RawMessage:
//     <syntax error>").
//   - Trusted raw (trusted = true, e.g. a topic's bytes rendered earlier by
//     this writer under the same options) is appended as it stands, with no
//     check: a fault in it reaches the output. In indented mode it is
//     re-indented all the same.
//   - Decoding fills bytes with the value's exact source text (a JSON null
//     gives the four bytes "null", as in Go).
struct Raw {
  std::string bytes;
  bool trusted = false;

  static Raw Trusted(std::string b) { return Raw{std::move(b), true}; }
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw& a, const Raw& b) { return a.bytes == b.bytes; }
};

// Where a streaming writer hands its text, a piece at a time, in order. A
// failure stops the writing and becomes the writer's error.
using Sink = std::function<Status(std::string_view)>;

// The piece a streaming writer gathers before handing it on.
inline constexpr size_t kSinkChunk = 256 << 10;

class Writer {
 public:
  // Appends to *out (which it does not clear). `out` must outlive the writer.
  explicit Writer(std::string& out, Options options = {});
  // A streaming writer: out is a buffer, handed to *sink and emptied once it
  // holds chunk bytes or more, at the start of a value or key, where nothing
  // written can still be taken back. A piece is chunk bytes plus at most the
  // last value (a long string or raw value comes whole). Flush hands on the
  // rest. Once the writer has failed nothing more reaches the sink. A codec
  // that reads back its own bytes through out() cannot run under one.
  Writer(std::string& out, Options options, const Sink* sink, size_t chunk = kSinkChunk);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Containers. Commas, colons and (in indented mode) line breaks are placed
  // by the writer; in an object every value must follow a Key.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // float64 rules
  void Float(float v);    // float32 rules (shortest float32 text)
  void String(std::string_view s);
  // The value as a JSON string holding its own JSON text (a quoted
  // member, kAsString): 5 → "5", true → "true", "a" → "\"a\"".
  void QuotedInt(int64_t v);
  void QuotedUint(uint64_t v);
  void QuotedDouble(double v);
  void QuotedBool(bool b);
  void QuotedString(std::string_view s);

  // Raw JSON value; validated and compacted (see Raw above).
  void Raw(std::string_view json);
  // Raw JSON appended unchecked (see Raw::trusted above).
  void RawTrusted(std::string_view json);
  // One value written by fn through a compact writer that appends straight
  // to this writer's text, even when this one indents: for a large member
  // whose indentation would multiply its size. fn writes exactly one value;
  // its failure becomes this writer's.
  template <class F>
  void Compact(F&& fn) {
    BeforeValue();
    Options compact;
    compact.escape_html = options_.escape_html;
    compact.lists_never_null = options_.lists_never_null;
    Writer inner(out_, compact, sink_, chunk_);
    fn(inner);
    if (Status st = inner.status(); !st) Fail(std::move(st).error());
    need_comma_ = true;
  }
  void RawValue(const json::Raw& raw) {
    if (raw.bytes.empty()) {
      Null();
    } else if (raw.trusted) {
      RawTrusted(raw.bytes);
    } else {
      Raw(raw.bytes);
    }
  }

  // Marks the encoding failed; the first error wins. Codecs call this to
  // refuse a value (e.g. a status that breaks its rules).
  void Fail(Error err);
  bool ok() const { return !error_.has_value(); }
  // Ok, or the first error.
  Status status() const;

  const Options& options() const { return options_; }
  std::string& out() { return out_; }

  // A streaming writer's end: what is left in the buffer goes to the sink,
  // unless the writer failed. The writer's status after.
  Status Flush();

 private:
  void BeforeValue();
  void Newline();
  // At a point where every byte written is final.
  void MaybeDrain() {
    if (sink_ != nullptr && out_.size() >= chunk_) Drain();
  }
  void Drain();

  std::string& out_;
  Options options_;
  const Sink* sink_ = nullptr;
  size_t chunk_ = 0;
  std::optional<Error> error_;
  // True when the next element of the open container needs a comma first.
  bool need_comma_ = false;
  // True right after a Key: the value follows the colon directly.
  bool after_key_ = false;
  int depth_ = 0;
  // The line breaks of indented mode, "\n" + prefix + indent per level,
  // as deep as the document has gone so far.
  std::string breaks_;
};

// The JSON string literal for s (quotes included), appended to out.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Shortest Go float64 text ("0.6666666666666666", "1e-7", "1e+21", "-0").
// NaN and ±Inf give false and append nothing.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);

// Whether data is one JSON value, white space around it allowed.
bool Valid(std::string_view data);
// src with its insignificant white space removed (plus HTML escaping inside
// strings when asked, as the encoder does for raw values). Syntax errors
// use the scanner's texts, e.g.
// "invalid character 'x' looking for beginning of value" and
// "unexpected end of JSON input".
Status Compact(std::string& out, std::string_view src, bool escape_html = false);
// src laid out with one element or member a line, each line beginning with
// prefix and one indent per level (src may hold insignificant white space).
Status Indent(std::string& out, std::string_view src, std::string_view prefix,
              std::string_view indent);

}  // namespace kesh::json
