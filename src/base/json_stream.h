#pragma once
// Decoding a record from text that arrives in pieces, for a record one of
// whose top-level members is a long list (a board's people): each element
// of that list is decoded as soon as its text is complete and its text is
// then dropped, so the whole text is never held. The rest of the record is
// kept as text, with a small placeholder where each element stood, and
// decoded at the end.
//
//   json::DecodeState st;
//   json::StreamDecoder<&Board::people> d(st);
//   for (piece : reply) KESH_TRY(d.Feed(piece));
//   Result<Board> board = d.Finish();
//
// The outcome is DecodeOwned<T>'s over the whole text, error texts
// included: the first syntax error in the text (Feed gives it as soon as it
// lies in an element, ending the decode), then a number out of range, then
// the first type error in reading order (members by key, elements in order).
// Every key that reaches the list member, letter case aside, is streamed
// when its value is an array; a duplicate key's last value counts. Elements
// are decoded with the state given, in text order and before the other
// members; those of a value that does not count are decoded and dropped.
// The state's budget (DecodeBudget), if any, is charged for each element
// as it comes; once it is spent, Feed fails with kErrOverBudget and the
// decode reads no more.
//
// Not safe for concurrent use; one decoder reads one text. The state must
// outlive the decoder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_record.h"

namespace kesh::json {

namespace internal {

// Follows the text's structure around the list: the root object's members,
// and in each array value of a member that names the list, each element.
// Keeps the skeleton (the text less the elements, a placeholder in each
// one's place). Only an element that is well formed where it stands is
// replaced, and a placeholder is a value too, so the skeleton holds the
// text's first syntax error wherever that lies outside the elements; at
// the first thing it does not expect it keeps the rest of the text as it
// comes.
class ListSplitter {
 public:
  class Hooks {
   public:
    // Whether a top-level key, as decoded, names the list member.
    virtual bool Lists(std::string_view key) = 0;
    // One array value of the list member begins.
    virtual void BeginList() = 0;
    // One element's text, wrapped as "[[" text "]]" (at its depth in the
    // text). Gives the placeholder to keep in its place, or the wrapped
    // text's parse error; an error matching kErrOverBudget ends the decode
    // with it.
    virtual Result<std::string> Element(std::string_view wrapped) = 0;

   protected:
    ~Hooks() = default;
  };

  explicit ListSplitter(Hooks& hooks) : hooks_(hooks) {}

  // Errors: the text's syntax error when an element holds the first one;
  // the same error again once one was given.
  [[nodiscard]] Status Feed(std::string_view piece);
  // The skeleton; the error Feed gave, if it gave one.
  [[nodiscard]] Result<std::string> Finish();

 private:
  enum class At {
    kRoot,          // before the root value
    kFirstKey,      // after the root's '{'
    kKey,           // after a member's ','
    kKeyText,       // inside a key
    kColon,         // after a key
    kValue,         // after a key's ':'
    kOther,         // inside a value that is not the list's array
    kAfterValue,    // after a member's value
    kFirstElement,  // after the list's '['
    kNextElement,   // after an element's ','
    kElement,       // inside an element
    kAfterRoot,     // after the root's '}'
    kVerbatim,      // the rest as it comes
  };

  // Steps over a value's bytes from p[i], tracking strings and depth; stops
  // at a ',' or a closing bracket at depth 0 (true), or at the piece's end.
  bool Track(std::string_view p, size_t& i);
  // One element's text is complete; term is the ',' or ']' after it.
  Status EndElement(char term);
  void Verbatim();

  Hooks& hooks_;
  At at_ = At::kRoot;
  std::string skeleton_;
  std::string key_;      // the key's text as written, quotes included
  std::string element_;  // "[[" and the element's text so far
  bool lists_ = false;   // the member read now names the list
  bool in_string_ = false;
  bool escaped_ = false;
  size_t depth_ = 0;  // containers open inside the tracked value
  std::optional<Error> failed_;
};

template <class M>
struct MemberOf;
template <class Rec, class M>
struct MemberOf<M Rec::*> {
  using Record = Rec;
  using Type = M;
};

// The index of kMember's field in T's table; the table's size when none.
template <class T, auto kMember, size_t I = 0>
constexpr size_t FieldIndexOf() {
  if constexpr (I == kFieldCount<T>) {
    return I;
  } else {
    constexpr auto f = FieldValue<T, I>();
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.member)>, decltype(kMember)>) {
      if constexpr (f.member == kMember) return I;
    }
    return FieldIndexOf<T, kMember, I + 1>();
  }
}

template <class F>
struct FieldLeaf {
  static constexpr bool kPlain = false;
};
template <class Rec, class M, class... Opts>
struct FieldLeaf<Field<Rec, M, Opts...>> {
  static constexpr bool kPlain = std::is_void_v<typename LeafOf<Opts...>::type> && !Policy<Opts...>::kAsString;
};

}  // namespace internal

// kList: the list member, &Record::member, a list (std::vector or one that
// reads like it) of a record's own table, with no codec of its own.
template <auto kList>
class StreamDecoder final : private internal::ListSplitter::Hooks {
  using T = typename internal::MemberOf<decltype(kList)>::Record;
  using M = typename internal::MemberOf<decltype(kList)>::Type;
  using E = typename M::value_type;
  static constexpr size_t kIndex = internal::FieldIndexOf<T, kList>();
  static_assert(internal::IsRecord<T> && !internal::HasTypeCodec<T>, "StreamDecoder needs a record");
  static_assert(kIndex < internal::kFieldCount<T>, "the list is not a member in the record's table");
  static_assert(internal::FieldLeaf<std::remove_cv_t<decltype(internal::FieldValue<T, kIndex>())>>::kPlain,
                "the list member has a codec of its own");
  static_assert(internal::IsVectorT<M>::value && !internal::HasTypeCodec<M>, "the member is not a list");

 public:
  explicit StreamDecoder(DecodeState& st) : st_(st), splitter_(*this) {}

  // Errors: as Finish's, for a syntax error inside an element, at once.
  [[nodiscard]] Status Feed(std::string_view piece) { return splitter_.Feed(piece); }
  // The record, once the text has ended. Errors: kInvalidArgument with
  // DecodeOwned's text.
  [[nodiscard]] Result<T> Finish() {
    KESH_ASSIGN_OR_RETURN(std::string skeleton, splitter_.Finish());
    const KeyFilter* keep = ReadKeysOf<T>();
    Result<Document> doc = keep != nullptr ? Document::ParseOwned(std::move(skeleton), *keep)
                                           : Document::ParseOwned(std::move(skeleton));
    if (!doc) return Fail(doc.error());
    T out{};
    const Value root = doc->root();
    if (!root.IsObject()) {
      // Nothing was streamed: the text is the skeleton.
      KESH_TRY(DecodeValue(root, out, st_));
      return out;
    }
    // DecodeTableRecord's walk, the list's arrays taken from their elements.
    const internal::DecodeTable& table = internal::TableOf<T>();
    const internal::DecodeEntry* list = listEntry();
    Status s = Ok();
    size_t cursor = 0;
    root.ForEachMember([&](std::string_view key, Value mv) {
      const internal::DecodeEntry* e = table.FindInOrder(key, &cursor);
      if (e == nullptr) return true;
      if (e == list && mv.IsArray()) {
        st_.PushField(internal::RecordName<T>(), e->key);
        s = take(mv, out.*kList);
        st_.PopField();
      } else {
        s = internal::DecodeMember(st_, internal::RecordName<T>(), *e, mv, &out);
      }
      return s.has_value();
    });
    KESH_TRY(s);
    return out;
  }

 private:
  // One array value of the list member, decoded element by element into
  // the list it gives: elements are built in place, once.
  struct Streamed {
    M list;
    size_t first = 0;  // the placeholder of its first element
    size_t count = 0;  // its elements, decoded or not
    std::optional<Error> error;  // its first element's that failed
    bool taken = false;
  };

  static const internal::DecodeEntry* listEntry() {
    static const internal::DecodeEntry* const entry =
        internal::TableOf<T>().Find(internal::FieldValue<T, kIndex>().key);
    return entry;
  }

  bool Lists(std::string_view key) override { return internal::TableOf<T>().Find(key) == listEntry(); }
  void BeginList() override { streamed_.emplace_back().first = elements_; }
  Result<std::string> Element(std::string_view wrapped) override {
    // The element's parse is charged while it lives (an element of a
    // million empty ones costs tables many times its text).
    int64_t parse = 0;
    Status charged = st_.ChargeParse(wrapped, parse);
    Result<std::string> out = element(wrapped, charged);
    st_.Refund(parse);
    return out;
  }
  Result<std::string> element(std::string_view wrapped, const Status& charged) {
    KESH_TRY(charged);
    const KeyFilter* keep = ReadKeysOf<T>();
    Result<Document> doc = keep != nullptr ? Document::Parse(wrapped, *keep) : Document::Parse(wrapped);
    if (!doc) return Fail(doc.error());
    Streamed& into = streamed_.back();
    ++into.count;
    // The first element that fails ends its array's decode; the ones after
    // it are only checked. A budget spent ends the whole decode at once.
    KESH_TRY(st_.ChargeElements(1, sizeof(E)));
    if (!into.error) {
      st_.PushField(internal::RecordName<T>(), listEntry()->key);
      Status s = internal::DecodeAny<void, false, E>(st_, doc->root().At(0).At(0), into.list.emplace_back());
      st_.PopField();
      if (!s && Is(s.error(), kErrOverBudget)) return Fail(std::move(s.error()));
      if (!s) into.error = std::move(s.error());
    }
    return std::to_string(elements_++);
  }

  // An array of placeholders: the list its elements were decoded into.
  Status take(const Value& placeholders, M& out) {
    if (placeholders.size() == 0) {
      out.clear();
      return Ok();
    }
    const std::optional<uint64_t> first = placeholders.At(0).Uint();
    for (Streamed& s : streamed_) {
      if (!first || s.first != *first || s.count != placeholders.size() || s.taken) continue;
      if (s.error) return Fail(*s.error);
      out = std::move(s.list);
      s.taken = true;
      return Ok();
    }
    return Fail(Code::kInternal, "json: a streamed list went missing");
  }

  DecodeState& st_;
  internal::ListSplitter splitter_;
  std::vector<Streamed> streamed_;
  size_t elements_ = 0;  // elements streamed in all
};

}  // namespace kesh::json
