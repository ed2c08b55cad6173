#pragma once
// Reading JSON: a parsed document (flat tables of values over a copy of the
// source, read in one pass) and the Value handles that walk it. Records are decoded from a
// Value through their descriptors (base/json_record.h: Decode<T>); this
// header is for callers that read ad hoc (a request's type, a rev that may be
// a number or an object).
//
// Parsing checks the whole input first, and a syntax error carries the
// scanner's text ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input", ...); bytes that are
// not valid UTF-8 inside strings read as U+FFFD, as do lone surrogate
// escapes. Duplicate keys: the last one counts. Unlike Go, a number beyond
// double's range (1e400) fails the parse ("json: number overflow parsing
// '1e400'"), and members are visited in key order, not text order.
//
// Why this reader and not simdjson (which reads transcripts): simdjson is
// three to five times quicker on the same documents (txread's and observed's
// readers benchmarks set the three readers side by side), but it reads by
// other rules than this reader's: a document holding one invalid UTF-8 byte fails
// whole instead of reading U+FFFD, a duplicate key finds the first value
// instead of the last, keys match only exactly, and an integer beyond 64
// bits fails where Go reads it as a float. Bending it to those rules takes a
// repair pass and a walk of its own, which is what this reader is; at 0.5 ms
// for a board of 2,000 tasks it is no program's bottleneck, and it stays
// four to eight times quicker than nlohmann, which it replaced. The
// transcript hot path stays on simdjson On-Demand, whose lines are read by
// their own rules (txread/jsonl.h).
//
// A Document owns its tables and a copy of the source; a string without
// escapes reads straight from that copy. Values borrow from it and must not
// outlive it (moving the Document keeps them valid). A Document is safe for
// concurrent reads.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kesh::json {

class Document;
class Writer;
namespace internal {
struct DocumentImpl;
}  // namespace internal

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// A borrowed view of one JSON value inside a Document. A default-constructed
// Value is "missing" (no such member): valid() is false and it reads as
// nothing.
class Value {
 public:
  Value() = default;

  bool valid() const { return node_ != nullptr; }
  explicit operator bool() const { return valid(); }
  Kind kind() const;  // kNull for a missing value
  bool IsNull() const { return !valid() || kind() == Kind::kNull; }
  bool IsString() const { return valid() && kind() == Kind::kString; }
  bool IsNumber() const { return valid() && kind() == Kind::kNumber; }
  bool IsBool() const { return valid() && kind() == Kind::kBool; }
  bool IsArray() const { return valid() && kind() == Kind::kArray; }
  bool IsObject() const { return valid() && kind() == Kind::kObject; }
  // True when the number was written without fraction or exponent and fits
  // int64 (or uint64).
  bool IsInteger() const;

  // The value when it has that kind; nothing otherwise (no conversion).
  std::optional<std::string_view> String() const;
  std::optional<bool> Bool() const;
  // A number that is an integer in range (1.0 and 1e3 are not integers here,
  // as in ParseInt, base/strconv.h).
  std::optional<int64_t> Int() const;
  std::optional<uint64_t> Uint() const;
  std::optional<double> Double() const;

  // Object member by key: the exact key, else the first key equal without
  // regard to case (Unicode simple folding). Missing (invalid Value) when absent or when
  // this is not an object.
  Value Get(std::string_view key) const;
  // Object member by exact key only.
  Value GetExact(std::string_view key) const;
  // Array element; missing when out of range or not an array.
  Value At(size_t i) const;
  // Members of an object or elements of an array; 0 otherwise.
  size_t size() const;

  // Visits an object's members in key order (byte order) or an array's
  // elements in order; stops early when f returns false. Nothing for other
  // kinds. F: bool(std::string_view key, Value v) for objects,
  // bool(Value v) for arrays.
  template <class F>
  void ForEachMember(F&& f) const {
    VisitMembers(&f, [](void* ctx, std::string_view k, Value v) {
      return (*static_cast<std::remove_reference_t<F>*>(ctx))(k, v);
    });
  }
  template <class F>
  void ForEachElement(F&& f) const {
    VisitElements(
        &f, [](void* ctx, Value v) { return (*static_cast<std::remove_reference_t<F>*>(ctx))(v); });
  }

  // The value's exact source text (for json::Raw): "null", "[1, 2]" as
  // written, white space inside kept, none around it; only invalid UTF-8 and
  // lone surrogate escapes come back repaired (U+FFFD, \ufffd). Empty when
  // missing.
  std::string_view RawText() const;
  // The value written compactly by the encoder rules (keys in byte order).
  std::string Dump() const;

  // The JSON kind's name in type errors: "string", "number", "bool",
  // "array", "object", "null".
  std::string_view KindName() const;

 private:
  friend class Document;
  friend struct internal::DocumentImpl;
  friend void WriteValue(Writer& w, const Value& v);
  Value(const void* node, const internal::DocumentImpl* doc) : node_(node), doc_(doc) {}
  void VisitMembers(void* ctx, bool (*fn)(void*, std::string_view, Value)) const;
  void VisitElements(void* ctx, bool (*fn)(void*, Value)) const;

  const void* node_ = nullptr;  // a node of doc_'s tables
  const internal::DocumentImpl* doc_ = nullptr;
};

// The member keys a reader will look at. A parse given one builds no value
// for an object member whose key, letter case aside, is not listed: its text
// is still checked, and the object's own raw text is unchanged. Listed keys
// are ASCII; a key holding any other byte is kept (Go folds some of those
// onto ASCII letters). Immutable, safe for concurrent use.
//
// A key listed as text only is kept, and a container under it is built as
// its text alone: RawText and kind read it, it has no members or elements
// (its text is checked all the same). For members read whole from their
// text, like json::Raw: their insides are not built and then thrown away.
class KeyFilter {
 public:
  KeyFilter(std::initializer_list<std::string_view> keys);
  KeyFilter(std::vector<std::string> keys, std::vector<std::string> text_only);
  bool Keeps(std::string_view key) const;
  bool TextOnly(std::string_view key) const;

 private:
  std::vector<std::string> keys_;       // lower case, sorted
  std::vector<std::string> text_only_;  // lower case, sorted; also in keys_
};

class Document {
 public:
  // Fails with kInvalidArgument and the scanner's syntax error text.
  [[nodiscard]] static Result<Document> Parse(std::string_view text);
  // The same, building only the members keep keeps (at every depth). A
  // syntax error fails as above, wherever it is.
  [[nodiscard]] static Result<Document> Parse(std::string_view text, const KeyFilter& keep);
  // The same over text it takes, so a big line is not copied.
  [[nodiscard]] static Result<Document> ParseOwned(std::string text);
  [[nodiscard]] static Result<Document> ParseOwned(std::string text, const KeyFilter& keep);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;

 private:
  explicit Document(std::unique_ptr<internal::DocumentImpl> impl);
  // keep: null builds every member.
  static Result<Document> Parse(std::string_view text, const KeyFilter* keep);
  static Result<Document> Parse(std::string&& owned, const KeyFilter* keep);
  std::unique_ptr<internal::DocumentImpl> impl_;
};

// Writes v through w as one value: keys in byte order, strings re-encoded by
// w's options (its indentation and HTML escaping), numbers as Dump writes
// them. A missing v writes nothing.
void WriteValue(Writer& w, const Value& v);

// Carried by every error DecodeState::TypeError makes: the record keys from
// the outermost record down to the member of the wrong kind; empty outside
// any record.
struct FieldKindError : ErrorDetail {
  std::vector<std::string> path;
  std::string given;  // the kind found: "number", "number 1.5", "array"…
};

// Every decode refused by its budget wraps this; recognise it with Is.
inline constexpr Sentinel kErrOverBudget{"json: the input would cost more than its budget allows",
                                         Code::kFailedPrecondition};

// What one input may cost as it is decoded, for input from a peer: charged
// per element built in any list or map (the element's own size and its
// slot's, whatever its text weighs: "{}" is three bytes and may build a
// record of hundreds) and per byte of text kept, against an allowance the
// caller sets and may raise as the input arrives. Once a charge passes the
// allowance the budget stays spent, and every decode that sees it fails
// with kErrOverBudget before it builds what it was charged for. A plain
// value of one decode's thread.
class DecodeBudget {
 public:
  explicit DecodeBudget(int64_t allowance = 0) : allowance_(allowance) {}
  // Starts again: nothing charged, this allowance.
  void Reset(int64_t allowance) {
    allowance_ = allowance;
    used_ = 0;
    spent_ = false;
  }
  void Allow(int64_t more) { allowance_ += more; }
  // Gives back what a charge took for something since let go (a parse's
  // tables); a spent budget stays spent.
  void Refund(int64_t units) { used_ -= units; }
  // False once the allowance is spent (by this charge or an earlier one).
  bool Charge(int64_t units) {
    used_ += units;
    spent_ = spent_ || used_ > allowance_;
    return !spent_;
  }
  bool spent() const { return spent_; }
  int64_t used() const { return used_; }
  int64_t allowance() const { return allowance_; }

 private:
  int64_t allowance_ = 0;
  int64_t used_ = 0;
  bool spent_ = false;
};

// The most a Document of text may hold while it lives: a copy of the text,
// and per value it may hold a table entry and its slot (a value follows
// each ',' ':' '[' or '{' outside strings, and one begins the text). Read
// in one pass, building nothing: a budget is charged with it before the
// parse, and refunded once the Document is let go.
int64_t ParseCost(std::string_view text);

// The decoding context that codecs see: where in the document the decoder is,
// for the type errors' texts. Codecs reach it through their Decode signature.
class DecodeState {
 public:
  // What one element of a list costs besides its own size: its slot and the
  // allocator's share.
  static constexpr int64_t kSlotCost = 16;

  // The budget every decode under this state charges; none: no charge.
  // Not owned; it must outlive the decode.
  void SetBudget(DecodeBudget* b) { budget_ = b; }
  DecodeBudget* Budget() const { return budget_; }
  // Charges n elements of the given size, or bytes of kept text; fails
  // with kErrOverBudget once the budget is spent.
  [[nodiscard]] Status ChargeElements(size_t n, size_t size) {
    return Charge(static_cast<int64_t>(n) * (static_cast<int64_t>(size) + kSlotCost));
  }
  [[nodiscard]] Status ChargeBytes(size_t n) { return Charge(static_cast<int64_t>(n)); }
  // Charges ParseCost(text) when there is a budget, setting charged to
  // what to Refund once the parse is let go (also when the charge fails).
  [[nodiscard]] Status ChargeParse(std::string_view text, int64_t& charged) {
    charged = budget_ != nullptr ? ParseCost(text) : 0;
    return Charge(charged);
  }
  void Refund(int64_t charged) {
    if (budget_ != nullptr) budget_->Refund(charged);
  }

  // "json: cannot unmarshal <kind> into Go struct field <Rec>.<path> of type
  // <type>" (or "... into Go value of type <type>" outside any record).
  // `what` is the JSON kind name, or "number 1.5" for a number that does not
  // fit the type.
  Error TypeError(std::string_view what, std::string_view type_name) const;
  // TypeError with the value's own kind name.
  Error TypeError(const Value& v, std::string_view type_name) const {
    return TypeError(v.KindName(), type_name);
  }

  // Used by the record decoder.
  void PushField(std::string_view record, std::string_view key) { stack_.push_back({record, key}); }
  void PopField() { stack_.pop_back(); }

  // Something of the caller's that a codec may consult while it decodes
  // (values decoded from the same text before, say), found by its type:
  // null when none of that type was given. Not owned; it must outlive the
  // decode.
  template <class C>
  void SetContext(const C* c) {
    context_ = c;
    context_tag_ = &kContextTag<C>;
  }
  template <class C>
  const C* Context() const {
    return context_tag_ == &kContextTag<C> ? static_cast<const C*>(context_) : nullptr;
  }

 private:
  Status Charge(int64_t units) {
    if (budget_ == nullptr || budget_->Charge(units)) return Ok();
    return Fail(Error(kErrOverBudget));
  }
  template <class C>
  static constexpr char kContextTag = 0;
  DecodeBudget* budget_ = nullptr;
  const void* context_ = nullptr;
  const void* context_tag_ = nullptr;
  struct Frame {
    std::string_view record;
    std::string_view key;
  };
  std::vector<Frame> stack_;
};

}  // namespace kesh::json
