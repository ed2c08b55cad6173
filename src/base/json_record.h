#pragma once
// Record descriptors: a record's JSON members declared once, in one table
// beside the struct, giving both its encoding (Go encoding/json v1 rules,
// base/json.h) and its decoding (the reader's rules, base/json_read.h).
//
//   struct BlindRef {
//     std::string id;
//     kesh::Time from, to;
//     std::string cause;
//     bool unbounded = false;
//   };
//   KESH_JSON_RECORD(BlindRef,
//       KESH_F(id, "id"),
//       KESH_F(from, "from", json::kTimeSeconds),   // base/json_time.h
//       KESH_F(to, "to", json::kTimeSeconds),
//       KESH_F(cause, "cause"),
//       KESH_F(unbounded, "unbounded", json::kOmitEmpty));
//
//   Result<std::string> s = json::Encode(ref);          // compact line
//   Result<BlindRef> r = json::Decode<BlindRef>(text);  // into a fresh value
//
// KESH_JSON_RECORD goes at namespace scope in the struct's own namespace
// (found by argument-dependent lookup), after the struct. Its first argument
// is the struct's name as errors show it ("Go struct field BlindRef.from").
// Members are written in table order; members not in the table are never
// written nor read.
//
// KESH_F(member, "key", options...) — options, in any order:
//   json::kOmitEmpty   leave the key out when the value is empty: false, 0,
//                      "", an absent optional/pointer, an empty list or map,
//                      empty Raw. Records and non-optional times are never
//                      empty (a codec may say otherwise through IsEmpty).
//   json::kOmitZero    leave the key out when the value is zero: a zero time
//                      (through the time codec), an absent list (see below),
//                      an absent optional, 0 / false / "" and a record whose
//                      members are all zero (Go 1.24's omitzero).
//   json::kAlwaysArray an empty (absent) list writes [] and an empty map {}
//                      instead of null.
//   json::kAsString    quoted: a number, bool or string (or optional
//                      one) is written as a JSON string holding its JSON text
//                      and read back from one.
//   json::Use<Codec>{} the member (or, through optional/list/map layers, the
//                      innermost element of Codec::Type) is written and read
//                      by Codec. The time flavours of base/json_time.h
//                      (kTimeSeconds, kTimeNano, kTimeNine) are such codecs.
// KESH_INLINE(member) — a nested record whose keys stand at this place in the
//   enclosing object, in their order (an embedded record). On reading, its
//   keys are matched as the enclosing record's own. A record's own member
//   wins over an inlined one of the same key, at any depth (the dominance
//   rule): the inlined member is neither written nor read. Two inlined
//   records at one depth must not share a key.
//   A kesh::FlatBox<R> member (base/memory/flat_box.h) of a record R is
//   inlined the same way: an empty box writes as a box of defaults would (so
//   with kOmitEmpty members, nothing), and reading makes the box only when
//   one of its keys comes with a value other than null (null leaves a member
//   of defaults as it is). A box may not hold another box.
// KESH_FB(box, member, "key", options...) — a member of the record held in
//   the FlatBox member box, written and read at this place as KESH_F would
//   write and read it in the record itself: a record's rare members boxed
//   together while each keeps its place among the others. An empty box's
//   members write as defaults; reading makes the box as above.
//
// Member types: std::string (std::string_view for writing only), bool, every
// integer type (int8_t and uint8_t included; plain char is not), float,
// double, json::Raw, records with their own table, types with a
// json::Codec<T> specialisation, and std::optional<T>, std::shared_ptr<T>,
// std::unique_ptr<T>, std::vector<T>, std::map<std::string, T> of these.
//
// Absent vs empty lists (null vs []):
//   std::vector<T>                 empty means absent: written null (or []
//                                  with kAlwaysArray); kOmitEmpty and
//                                  kOmitZero both leave it out. Decoding []
//                                  or null both leave it empty.
//   std::optional<std::vector<T>>  nullopt is absent (null); a present empty
//                                  list is []. kOmitEmpty leaves out both
//                                  absent and empty, kOmitZero only absent.
//                                  Decoding [] gives a present empty list,
//                                  null gives nullopt.
// The same holds for std::map<std::string, T> with {}.
//
// std::optional<T> and the smart pointers are Go pointers: nullopt/null is
// written null; kOmitEmpty leaves out only the absent value (a present 0,
// false or "" is written); decoding null resets them.
//
// Decoding: a key matches a member exactly, else the first
// member whose key is equal without regard to case (Unicode folding); when
// several keys of one object reach the same member, the exact key wins, else
// the last in byte order (Go takes the last in text order); unknown keys are
// ignored; JSON null leaves a plain member unchanged (and resets optionals,
// pointers, lists and maps); a value of the wrong kind fails the decode with
//   json: cannot unmarshal string into Go struct field Rec.key of type int
// where the field path runs from the outermost record through the nested
// members' keys ("Rec" is the innermost record). Integers that do
// not fit read "number 300" in place of the kind.
//
// Custom codecs. A codec type (used per member with json::Use<C>{}, or for
// every use of a type by specialising json::Codec<T>) provides:
//   using Type = T;                              // json::Use codecs only
//   static void Encode(json::Writer& w, const T& v);   // w.Fail(err) refuses
//   static Status Decode(json::DecodeState& st, const json::Value& v, T& out);
//                                   // called for null too; st.TypeError(...)
//   static bool IsEmpty(const T& v);  // optional, for kOmitEmpty
//   static bool IsZero(const T& v);   // optional, for kOmitZero
//   static constexpr std::string_view kTypeName = "wire.Rev";  // optional,
//                                   // the type name in decode errors
// A codec's encoding error reaches Encode's caller unchanged.
//
// Encoding a record is a straight walk over its table with no allocation
// besides the output string; the table is built once, on first use, and
// safe for concurrent use.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"

namespace kesh::json {

// ---------------------------------------------------------------------------
// Field options.

struct OmitEmptyOption {};
struct OmitZeroOption {};
struct AlwaysArrayOption {};
struct AsStringOption {};
inline constexpr OmitEmptyOption kOmitEmpty{};
inline constexpr OmitZeroOption kOmitZero{};
inline constexpr AlwaysArrayOption kAlwaysArray{};
inline constexpr AsStringOption kAsString{};

template <class C>
struct Use {
  using Codec = C;
};

// Specialise for a type that has its own encoding everywhere it appears
// (its own writer and reader). The primary template means "none".
template <class T>
struct Codec {
  static constexpr bool kNone = true;
};

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
void Write(Writer& w, const T& v);
// Writes a record's members (by its table) into the object the writer has
// open, without braces: for lines assembled by hand, e.g. an envelope whose
// pre-rendered `data` must come last:
//   w.BeginObject(); json::WriteFields(w, env); w.Key("data");
//   w.RawTrusted(bytes); w.EndObject();
template <class T>
void WriteFields(Writer& w, const T& v);
// The JSON of v. Fails only on NaN/Inf, invalid
// raw JSON, or a codec's refusal.
template <class T>
[[nodiscard]] Result<std::string> Encode(const T& v, const Options& options = {});
// Appends the JSON of v to out; on failure out is left as it was.
template <class T>
[[nodiscard]] Status EncodeTo(std::string& out, const T& v, const Options& options = {});
// The JSON of v handed to sink in pieces of about chunk bytes (see the
// streaming Writer), never held whole: the pieces concatenate to EncodeTo's
// text. On failure, the encoder's or the sink's, the sink may already hold a
// part of the text and the error is returned.
template <class T>
[[nodiscard]] Status EncodeToSink(const T& v, const Options& options, const Sink& sink,
                                  size_t chunk = kSinkChunk);

// Parses text and decodes it into a fresh T (a value of its defaults).
// Errors: kInvalidArgument, with the reader's syntax or type error text.
template <class T>
[[nodiscard]] Result<T> Decode(std::string_view text);
// The same under a decoding state (its context and budget), building only
// what T reads (ReadKeysOf).
template <class T>
[[nodiscard]] Result<T> Decode(std::string_view text, DecodeState& st);
// Decodes into an existing value: members the text does not name keep what
// they held.
template <class T>
[[nodiscard]] Status DecodeInto(std::string_view text, T& out);
// Decodes one value of an already parsed document.
template <class T>
[[nodiscard]] Status DecodeValue(const Value& v, T& out);
template <class T>
[[nodiscard]] Status DecodeValue(const Value& v, T& out, DecodeState& st);
// The keys T's tables read, as a filter for Document::Parse: every key of
// its records at any depth; json::Raw members, and members of a codec that
// reads its value by kind and text alone (`static constexpr bool
// kReadsText = true`), text only unless the same key also holds a record.
// Null when T holds a map (its keys are data) or a codec that may read
// members of its own: such a T is built whole.
template <class T>
const KeyFilter* ReadKeysOf();
// Decode over text it takes, building only the members T reads
// (ReadKeysOf): a reply of many megabytes is held once, and what is read
// whole from its text is not built member by member first.
template <class T>
[[nodiscard]] Result<T> DecodeOwned(std::string text);
// The same with the caller's state, whose context every codec sees.
template <class T>
[[nodiscard]] Result<T> DecodeOwned(std::string text, DecodeState& st);

// ---------------------------------------------------------------------------
// Internals: the descriptor machinery the macros expand to.

namespace internal {

template <class Rec, class M, class... Opts>
struct Field {
  M Rec::*member;
  std::string_view key;
};

template <class Rec, class M>
struct InlineField {
  M Rec::*member;
};

// A member of the box B the record holds (a FlatBox of a struct R).
template <class Rec, class B, class M, class... Opts>
struct BoxedField {
  B Rec::*box;
  M B::value_type::*member;
  std::string_view key;
};

// A record's fields, one base per field, not a std::tuple: the overload
// resolution of tuple's constructors, once per record in every file that
// includes its header, was more than half of those files' compile time.
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... Fs>
struct FieldPack;
template <size_t... I, class... Fs>
struct FieldPack<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  static constexpr size_t kSize = sizeof...(Fs);
  template <size_t J, class F>
  static constexpr const F& At(const FieldSlot<J, F>& slot) {
    return slot.field;
  }
  template <size_t J>
  constexpr const auto& Get() const {
    return At<J>(*this);
  }
};
template <class... Fs>
using FieldList = FieldPack<std::index_sequence_for<Fs...>, Fs...>;

// fn called with every field of the list, in declaration order (std::apply
// for a FieldList).
template <class Fn, size_t... I, class... Fs>
constexpr decltype(auto) ApplyFields(Fn&& fn,
                                     const FieldPack<std::index_sequence<I...>, Fs...>& list) {
  return std::forward<Fn>(fn)(static_cast<const FieldSlot<I, Fs>&>(list).field...);
}

template <class... Fs>
struct Descriptor {
  std::string_view name;
  FieldList<Fs...> fields;
};

template <class Rec, class M, class... Opts>
constexpr Field<Rec, M, Opts...> MakeField(M Rec::*member, std::string_view key, Opts...) {
  return {member, key};
}
template <class Rec, class M>
constexpr InlineField<Rec, M> MakeInline(M Rec::*member) {
  return {member};
}
template <class Rec, class B, class M, class... Opts>
constexpr BoxedField<Rec, B, M, Opts...> MakeBoxedField(B Rec::*box, M B::value_type::*member,
                                                        std::string_view key, Opts...) {
  return {box, member, key};
}
template <class... Fs>
constexpr Descriptor<Fs...> MakeDescriptor(std::string_view name, Fs... fs) {
  return {name, FieldList<Fs...>{{fs}...}};
}

// Unqualified-lookup anchor; the real ones are found by ADL.
void KeshJsonDescribe();

template <class T>
concept IsRecord = requires(const T* p) {
  KeshJsonDescribe(p);
};

template <class T>
inline constexpr auto kDescriptor = KeshJsonDescribe(static_cast<const T*>(nullptr));

// kDescriptor is read only in constant expressions (these helpers), never
// through a reference at run time: a table the program refers to is placed
// in the executable, and the pointers of its keys and name are then
// relocated at every start of every process, the hook's among them.
template <class T>
inline constexpr size_t kFieldCount =
    std::remove_cvref_t<decltype(kDescriptor<T>.fields)>::kSize;
// The I-th field of T's table, a copy made of constants.
template <class T, size_t I>
constexpr auto FieldValue() {
  constexpr auto f = kDescriptor<T>.fields.template Get<I>();
  return f;
}
template <class T>
constexpr std::string_view RecordName() {
  constexpr std::string_view name = kDescriptor<T>.name;
  return name;
}
template <class T, class Fn, size_t... I>
void ForEachFieldIn(Fn& fn, std::index_sequence<I...>) {
  (fn(FieldValue<T, I>()), ...);
}
// fn called with every field of T's table, in declaration order.
template <class T, class Fn>
void ForEachField(Fn&& fn) {
  ForEachFieldIn<T>(fn, std::make_index_sequence<kFieldCount<T>>{});
}

template <class T>
concept HasTypeCodec = !requires {
  Codec<T>::kNone;
};

template <class T>
struct IsOptionalT : std::false_type {};
template <class U>
struct IsOptionalT<std::optional<U>> : std::true_type {};
// A type that reads like std::optional (has_value, *, ->, emplace, reset,
// value_type; or Edit for the value to change) and says so with `static
// constexpr bool kJsonOptional = true` is written and read as an optional
// of its value_type.
template <class T>
  requires requires { T::kJsonOptional; }
struct IsOptionalT<T> : std::true_type {};
template <class T>
struct IsPtrT : std::false_type {};
template <class U>
struct IsPtrT<std::shared_ptr<U>> : std::true_type {};
template <class U>
struct IsPtrT<std::unique_ptr<U>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class U, class A>
struct IsVectorT<std::vector<U, A>> : std::true_type {};
// A type that reads like std::vector (value_type, empty, size, iteration,
// clear, reserve, emplace_back, back) and says so with `static constexpr
// bool kJsonList = true` is written and read as a list of its value_type.
template <class T>
  requires requires { T::kJsonList; }
struct IsVectorT<T> : std::true_type {};
// A record's rare members held apart and written flat (kesh::FlatBox).
template <class T>
concept IsFlatBox = requires { T::kJsonFlat; };

template <class T>
struct IsMapT : std::false_type {};
template <class U, class C, class A>
struct IsMapT<std::map<std::string, U, C, A>> : std::true_type {};

// The value an optional or pointer holds.
template <class T>
struct HeldT {
  using type = std::remove_const_t<typename T::element_type>;
};
template <class U>
struct HeldT<std::optional<U>> {
  using type = U;
};
template <class T>
  requires requires { T::kJsonOptional; }
struct HeldT<T> {
  using type = typename T::value_type;
};
template <class T>
using Held = typename HeldT<T>::type;

template <class T>
inline constexpr bool kIsList = IsVectorT<T>::value || IsMapT<T>::value;
template <class T>
inline constexpr bool kIsChar =
    std::is_same_v<T, char> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>;
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !kIsChar<T>;

template <class T>
inline constexpr bool kDependentFalse = false;

// The leaf codec L applies to exactly its own Type.
template <class L, class T>
inline constexpr bool kLeafApplies = [] {
  if constexpr (std::is_void_v<L>) {
    return false;
  } else {
    return std::is_same_v<typename L::Type, T>;
  }
}();

template <class... Opts>
struct Policy {
  static constexpr bool kOmitEmpty = (std::is_same_v<Opts, OmitEmptyOption> || ...);
  static constexpr bool kOmitZero = (std::is_same_v<Opts, OmitZeroOption> || ...);
  static constexpr bool kAlwaysArray = (std::is_same_v<Opts, AlwaysArrayOption> || ...);
  static constexpr bool kAsString = (std::is_same_v<Opts, AsStringOption> || ...);
};
template <class... Opts>
struct LeafOf {
  using type = void;
};
template <class C, class... Rest>
struct LeafOf<Use<C>, Rest...> {
  using type = C;
};
template <class First, class... Rest>
struct LeafOf<First, Rest...> : LeafOf<Rest...> {};

// Error-path helpers (json_record.cpp).
std::string RecordTypeName(std::string_view record);
// "json: invalid use of ,string struct tag, trying to unmarshal "x" into int"
Error QuotedMisuse(const Value& v, std::string_view type_name);
// A quoted member (kAsString) on reading: v must be a JSON string whose content parses
// as one JSON literal; holder keeps that literal's document alive for inner.
[[nodiscard]] Status DecodeQuotedLiteral(DecodeState& st, const Value& v,
                                         std::string_view type_name,
                                         std::optional<Document>& holder, Value& inner);
// Integer range check for decoding; text is the number's source for errors.
bool FitsSigned(const Value& v, int64_t lo, int64_t hi, int64_t* out);
bool FitsUnsigned(const Value& v, uint64_t hi, uint64_t* out);
std::string NumberWhat(const Value& v);
bool EqualFoldKey(std::string_view a, std::string_view b);

// --- Go type names for decode errors ---------------------------------------

template <class L, class T>
std::string TypeName() {
  if constexpr (kLeafApplies<L, T>) {
    if constexpr (requires { L::kTypeName; }) {
      return std::string(L::kTypeName);
    } else {
      return "value";
    }
  } else if constexpr (HasTypeCodec<T>) {
    if constexpr (requires { Codec<T>::kTypeName; }) {
      return std::string(Codec<T>::kTypeName);
    } else {
      return "value";
    }
  } else if constexpr (IsRecord<T>) {
    return RecordTypeName(RecordName<T>());
  } else if constexpr (std::is_same_v<T, Raw>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (kIsInteger<T>) {
    std::string s = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) return s;
    return s + std::to_string(sizeof(T) * 8);
  } else if constexpr (IsOptionalT<T>::value || IsPtrT<T>::value) {
    return TypeName<L, Held<T>>();
  } else if constexpr (IsVectorT<T>::value) {
    return "[]" + TypeName<L, typename T::value_type>();
  } else if constexpr (IsMapT<T>::value) {
    return "map[string]" + TypeName<L, typename T::mapped_type>();
  } else {
    return "value";
  }
}

// --- Empty and zero ----------------------------------------------------------

template <class L, class T>
bool IsZero(const T& v);

// Go decides emptiness by the value's kind, whatever encodes it; a codec may
// decide instead by defining IsEmpty.
template <class L, class T>
bool IsEmpty(const T& v) {
  if constexpr (kLeafApplies<L, T> && requires { L::IsEmpty(v); }) {
    return L::IsEmpty(v);
  } else if constexpr (!kLeafApplies<L, T> && HasTypeCodec<T> &&
                       requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.bytes.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (IsOptionalT<T>::value) {
    if constexpr (kIsList<typename T::value_type>) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsPtrT<T>::value) {
    return v == nullptr;
  } else if constexpr (kIsList<T>) {
    return v.empty();
  } else {
    // Records, times and other structured values are never empty.
    return false;
  }
}

// --- Run-time tables ---------------------------------------------------------
//
// A record's table as data: per member its key, its offset in the record and
// the codec functions of its member type. The codecs are instantiated once
// per member type and option set and shared by every record with such a
// member; the loops over the table are ordinary functions (json_record.cpp).
// So a record costs its table, not a specialised encoder and decoder of its
// own, in every file that writes or reads it.
//
// Every table holding function pointers is built on its first use, in
// storage written then: a table written by the compiler would hold pointers
// that the program's start relocates, for every record, at every start of
// the executable (the hook's included), read or not.

// Member types common enough that the table loop writes them itself, without
// a call through the codec (plain, not quoted, no codec of their own).
enum class LeafKind : uint8_t { kOther, kString, kBool, kInt64, kInt32, kUint64, kDouble };

struct FieldEntry {
  std::string_view key;  // empty for an inlined record
  std::ptrdiff_t offset;
  LeafKind kind;
  // Both nullptr for an inlined record.
  void (*encode)(Writer&, const void*);
  bool (*is_empty)(const void*);
  bool (*is_zero)(const void*);
  std::span<const FieldEntry> inner;  // an inlined record's own table
  bool inlined;
  bool omit_empty;
  bool omit_zero;
  // A boxed inlined record (FlatBox) or a member in a box: the box's
  // record, or a record of defaults when the box is empty. nullptr
  // otherwise.
  const void* (*flat)(const void*);
  // A member in a box: the box's offset in the record (offset is then the
  // member's in the box's record).
  std::ptrdiff_t box_offset;
};

// Where the member of the entry f lies in the record at rec (an inlined
// record's: that record).
inline const char* MemberAt(const char* rec, const FieldEntry& f) {
  if (f.flat == nullptr) return rec + f.offset;
  if (f.inlined) return static_cast<const char*>(f.flat(rec + f.offset));
  return static_cast<const char*>(f.flat(rec + f.box_offset)) + f.offset;
}

template <class T>
std::span<const FieldEntry> FieldsOf();

// Every member zero (kOmitZero of a record).
bool TableIsZero(const void* rec, std::span<const FieldEntry> fields);

// kOmitZero's test: the value's IsZero method when it has one, else the zero
// value of its type.
template <class L, class T>
bool IsZero(const T& v) {
  if constexpr (kLeafApplies<L, T> && requires { L::IsZero(v); }) {
    return L::IsZero(v);
  } else if constexpr (!kLeafApplies<L, T> && HasTypeCodec<T> &&
                       requires { Codec<T>::IsZero(v); }) {
    return Codec<T>::IsZero(v);
  } else if constexpr (IsRecord<T>) {
    return TableIsZero(&v, FieldsOf<T>());
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.bytes.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return v == 0 && !std::signbit(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (IsOptionalT<T>::value) {
    return !v.has_value();
  } else if constexpr (IsPtrT<T>::value) {
    return v == nullptr;
  } else if constexpr (kIsList<T>) {
    return v.empty();
  } else if constexpr (std::equality_comparable<T> && std::default_initializable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// --- Encoding ----------------------------------------------------------------

template <class T>
void EncodeRecord(Writer& w, const T& v);
template <class T>
void EncodeFields(Writer& w, const T& v);

template <class L, bool kAlwaysArray, bool kQuoted, class T>
void EncodeAny(Writer& w, const T& v) {
  if constexpr (kLeafApplies<L, T>) {
    L::Encode(w, v);
  } else if constexpr (HasTypeCodec<T>) {
    Codec<T>::Encode(w, v);
  } else if constexpr (IsRecord<T>) {
    EncodeRecord(w, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawValue(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if constexpr (kQuoted) {
      w.QuotedBool(v);
    } else {
      w.Bool(v);
    }
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    if constexpr (kQuoted) {
      w.QuotedInt(v);
    } else {
      w.Int(v);
    }
  } else if constexpr (kIsInteger<T>) {
    if constexpr (kQuoted) {
      w.QuotedUint(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if constexpr (kQuoted) {
      w.QuotedDouble(v);
    } else {
      w.Double(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    static_assert(!kQuoted, "kAsString is not supported on float members; use double");
    w.Float(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    if constexpr (kQuoted) {
      w.QuotedString(v);
    } else {
      w.String(v);
    }
  } else if constexpr (IsOptionalT<T>::value || IsPtrT<T>::value) {
    using U = Held<T>;
    if (!v) {
      if constexpr (IsVectorT<U>::value) {
        if (kAlwaysArray || w.options().lists_never_null) {
          w.BeginArray();
          w.EndArray();
          return;
        }
      } else if constexpr (IsMapT<U>::value) {
        if (kAlwaysArray || w.options().lists_never_null) {
          w.BeginObject();
          w.EndObject();
          return;
        }
      }
      w.Null();
      return;
    }
    if constexpr (IsVectorT<U>::value || IsMapT<U>::value) {
      // A present list is never null, even when empty.
      EncodeAny<L, true, kQuoted, U>(w, *v);
    } else {
      EncodeAny<L, kAlwaysArray, kQuoted, U>(w, *v);
    }
  } else if constexpr (IsVectorT<T>::value) {
    // Go writes []byte as base64 text; nothing here needs it.
    static_assert(
        !kIsChar<typename T::value_type> && !std::is_same_v<typename T::value_type, unsigned char>,
        "byte lists have no JSON form here; use std::string or a codec");
    if (v.empty() && !kAlwaysArray && !w.options().lists_never_null) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) EncodeAny<L, false, false, typename T::value_type>(w, e);
    w.EndArray();
  } else if constexpr (IsMapT<T>::value) {
    if (v.empty() && !kAlwaysArray && !w.options().lists_never_null) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeAny<L, false, false, typename T::mapped_type>(w, e);
    }
    w.EndObject();
  } else {
    static_assert(kDependentFalse<T>,
                  "no JSON encoding for this member type: give it a KESH_JSON_RECORD table, "
                  "a json::Codec<T> specialisation, or a json::Use<Codec> option");
  }
}

template <class T, class Rec, class M, class... Opts>
inline void EncodeField(Writer& w, const T& v, const Field<Rec, M, Opts...>& f) {
  using P = Policy<Opts...>;
  using L = typename LeafOf<Opts...>::type;
  const M& m = v.*f.member;
  if constexpr (P::kOmitEmpty) {
    if (IsEmpty<L, M>(m)) return;
  }
  if constexpr (P::kOmitZero) {
    if (IsZero<L, M>(m)) return;
  }
  w.Key(f.key);
  EncodeAny<L, P::kAlwaysArray, P::kAsString, M>(w, m);
}

template <class L, bool kAlwaysArray, bool kQuoted, class M>
void EncodeErased(Writer& w, const void* m) {
  EncodeAny<L, kAlwaysArray, kQuoted, M>(w, *static_cast<const M*>(m));
}
template <class L, class M>
bool IsEmptyErased(const void* m) {
  return IsEmpty<L, M>(*static_cast<const M*>(m));
}
template <class L, class M>
bool IsZeroErased(const void* m) {
  return IsZero<L, M>(*static_cast<const M*>(m));
}

// The byte offset of a data member in T. g++ and clang (the Itanium C++ ABI)
// represent a pointer to a data member as exactly that offset.
template <class T, class Rec, class M>
std::ptrdiff_t OffsetOf(M Rec::*member) {
  M T::*own = member;
  static_assert(sizeof(own) == sizeof(std::ptrdiff_t));
  return std::bit_cast<std::ptrdiff_t>(own);
}

template <class L, bool kQuoted, class M>
constexpr LeafKind KindOf() {
  if constexpr (!std::is_void_v<L> || kQuoted || HasTypeCodec<M>) {
    return LeafKind::kOther;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return LeafKind::kString;
  } else if constexpr (std::is_same_v<M, bool>) {
    return LeafKind::kBool;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return LeafKind::kInt64;
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return LeafKind::kInt32;
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    return LeafKind::kUint64;
  } else if constexpr (std::is_same_v<M, double>) {
    return LeafKind::kDouble;
  } else {
    return LeafKind::kOther;
  }
}

template <class T, class Rec, class M, class... Opts>
FieldEntry MakeEntry(const Field<Rec, M, Opts...>& f) {
  using P = Policy<Opts...>;
  using L = typename LeafOf<Opts...>::type;
  return FieldEntry{f.key,
                    OffsetOf<T>(f.member),
                    KindOf<L, P::kAsString, M>(),
                    &EncodeErased<L, P::kAlwaysArray, P::kAsString, M>,
                    &IsEmptyErased<L, M>,
                    &IsZeroErased<L, M>,
                    {},
                    false,
                    P::kOmitEmpty,
                    P::kOmitZero,
                    nullptr,
                    0};
}

template <class B>
const void* FlatRead(const void* box) {
  return &**static_cast<const B*>(box);
}
template <class B>
bool FlatIsZero(const void* box) {
  return TableIsZero(FlatRead<B>(box), FieldsOf<typename B::value_type>());
}

template <class T, class Rec, class M>
FieldEntry MakeEntry(const InlineField<Rec, M>& f) {
  if constexpr (IsFlatBox<M>) {
    using R = typename M::value_type;
    static_assert(IsRecord<R>, "KESH_INLINE of a box needs a box of a record");
    return FieldEntry{{},
                      OffsetOf<T>(f.member),
                      LeafKind::kOther,
                      nullptr,
                      nullptr,
                      &FlatIsZero<M>,
                      FieldsOf<R>(),
                      true,
                      false,
                      false,
                      &FlatRead<M>,
                      0};
  } else {
    static_assert(IsRecord<M>, "KESH_INLINE needs a member that is itself a record");
    return FieldEntry{{},
                      OffsetOf<T>(f.member),
                      LeafKind::kOther,
                      nullptr,
                      nullptr,
                      &IsZeroErased<void, M>,
                      FieldsOf<M>(),
                      true,
                      false,
                      false,
                      nullptr,
                      0};
  }
}

template <class T, class Rec, class B, class M, class... Opts>
FieldEntry MakeEntry(const BoxedField<Rec, B, M, Opts...>& f) {
  static_assert(IsFlatBox<B>, "KESH_FB needs a FlatBox member");
  using P = Policy<Opts...>;
  using L = typename LeafOf<Opts...>::type;
  return FieldEntry{f.key,
                    OffsetOf<typename B::value_type>(f.member),
                    KindOf<L, P::kAsString, M>(),
                    &EncodeErased<L, P::kAlwaysArray, P::kAsString, M>,
                    &IsEmptyErased<L, M>,
                    &IsZeroErased<L, M>,
                    {},
                    false,
                    P::kOmitEmpty,
                    P::kOmitZero,
                    &FlatRead<B>,
                    OffsetOf<T>(f.box)};
}

template <class T, size_t... I>
std::array<FieldEntry, sizeof...(I)> MakeEntries(std::index_sequence<I...>) {
  return {MakeEntry<T>(FieldValue<T, I>())...};
}

template <class T>
std::span<const FieldEntry> FieldsOf() {
  static const auto entries = MakeEntries<T>(std::make_index_sequence<kFieldCount<T>>{});
  return entries;
}

// The members of the record at rec, by its table, into the open object; an
// inlined record's members stand in its place, less the keys of the records
// around it (the shallower member wins).
void EncodeTableFields(Writer& w, const void* rec, std::span<const FieldEntry> fields);
// The same wrapped in braces.
void EncodeTableRecord(Writer& w, const void* rec, std::span<const FieldEntry> fields);

template <class T>
void EncodeFields(Writer& w, const T& v) {
  EncodeTableFields(w, &v, FieldsOf<T>());
}

template <class T>
void EncodeRecord(Writer& w, const T& v) {
  EncodeTableRecord(w, &v, FieldsOf<T>());
}

// --- Decoding ----------------------------------------------------------------

template <class L, bool kQuoted, class T>
Status DecodeAny(DecodeState& st, const Value& v, T& out);

template <class T>
Status DecodeRecord(DecodeState& st, const Value& v, T& out);

template <class L, class T>
Status DecodePlain(DecodeState& st, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.IsNull()) return Ok();
    if (auto b = v.Bool()) {
      out = *b;
      return Ok();
    }
    return Fail(st.TypeError(v, "bool"));
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    if (v.IsNull()) return Ok();
    if (!v.IsNumber()) return Fail(st.TypeError(v, TypeName<L, T>()));
    int64_t n = 0;
    if (!FitsSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &n)) {
      return Fail(st.TypeError(NumberWhat(v), TypeName<L, T>()));
    }
    out = static_cast<T>(n);
    return Ok();
  } else if constexpr (kIsInteger<T>) {
    if (v.IsNull()) return Ok();
    if (!v.IsNumber()) return Fail(st.TypeError(v, TypeName<L, T>()));
    uint64_t n = 0;
    if (!FitsUnsigned(v, std::numeric_limits<T>::max(), &n)) {
      return Fail(st.TypeError(NumberWhat(v), TypeName<L, T>()));
    }
    out = static_cast<T>(n);
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.IsNull()) return Ok();
    auto d = v.Double();
    if (!d) return Fail(st.TypeError(v, TypeName<L, T>()));
    if constexpr (std::is_same_v<T, float>) {
      if (*d > std::numeric_limits<float>::max() || *d < -std::numeric_limits<float>::max()) {
        return Fail(st.TypeError(NumberWhat(v), "float32"));
      }
    }
    out = static_cast<T>(*d);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.IsNull()) return Ok();
    auto s = v.String();
    if (!s) return Fail(st.TypeError(v, "string"));
    KESH_TRY(st.ChargeBytes(s->size()));
    out.assign(s->data(), s->size());
    return Ok();
  } else {
    static_assert(kDependentFalse<T>, "no JSON decoding for this member type");
    return Ok();
  }
}

template <class L, bool kQuoted, class T>
Status DecodeAny(DecodeState& st, const Value& v, T& out) {
  if constexpr (kLeafApplies<L, T>) {
    return L::Decode(st, v, out);
  } else if constexpr (HasTypeCodec<T>) {
    return Codec<T>::Decode(st, v, out);
  } else if constexpr (IsRecord<T>) {
    if (v.IsNull()) return Ok();
    if (!v.IsObject()) return Fail(st.TypeError(v, TypeName<L, T>()));
    return DecodeRecord(st, v, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    KESH_TRY(st.ChargeBytes(v.RawText().size()));
    out.bytes.assign(v.RawText());
    out.trusted = false;
    return Ok();
  } else if constexpr (IsOptionalT<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    // A shared box's reads are const: it is changed through Edit.
    if constexpr (requires { out.Edit(); }) {
      return DecodeAny<L, kQuoted, typename T::value_type>(st, v, out.Edit());
    } else {
      if (!out.has_value()) out.emplace();
      return DecodeAny<L, kQuoted, typename T::value_type>(st, v, *out);
    }
  } else if constexpr (IsPtrT<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    using U = Held<T>;
    auto fresh = std::make_unique<U>();
    KESH_TRY((DecodeAny<L, kQuoted, U>(st, v, *fresh)));
    out = std::move(fresh);
    return Ok();
  } else if constexpr (IsVectorT<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsArray()) return Fail(st.TypeError(v, TypeName<L, T>()));
    // Charged whole before anything is built, so a list past the budget
    // costs its parse alone.
    KESH_TRY(st.ChargeElements(v.size(), sizeof(typename T::value_type)));
    out.clear();
    out.reserve(v.size());
    Status s = Ok();
    v.ForEachElement([&](Value e) {
      out.emplace_back();
      s = DecodeAny<L, false, typename T::value_type>(st, e, out.back());
      return s.has_value();
    });
    return s;
  } else if constexpr (IsMapT<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsObject()) return Fail(st.TypeError(v, TypeName<L, T>()));
    KESH_TRY(st.ChargeElements(v.size(), sizeof(typename T::value_type)));
    Status s = Ok();
    v.ForEachMember([&](std::string_view k, Value e) {
      typename T::mapped_type elem{};
      s = DecodeAny<L, false, typename T::mapped_type>(st, e, elem);
      if (s) out.insert_or_assign(std::string(k), std::move(elem));
      return s.has_value();
    });
    return s;
  } else if constexpr (kQuoted) {
    // A quoted member: null leaves the member alone; otherwise a string whose
    // content is the JSON literal.
    if (v.IsNull()) return Ok();
    std::optional<Document> holder;
    Value inner;
    KESH_TRY((DecodeQuotedLiteral(st, v, TypeName<L, T>(), holder, inner)));
    if (inner.IsNull()) return Ok();
    if (DecodePlain<L, T>(st, inner, out)) return Ok();
    return Fail(QuotedMisuse(v, TypeName<L, T>()));
  } else {
    return DecodePlain<L, T>(st, v, out);
  }
}

// One flattened member of a record's decode table.
struct DecodeEntry {
  std::string_view key;
  // From the outer record, through any inlined records, to the member; for
  // a member of a boxed record, from that record.
  std::ptrdiff_t offset;
  Status (*decode)(DecodeState&, const Value&, void*);
  // A member of a boxed record: the box's offset from the outer record and
  // the box's record to change: made when the box is empty and make is set
  // (*made says so, and box_size is what a made one is charged), else
  // nullptr. open is nullptr for a member that is in no box.
  std::ptrdiff_t box_offset = 0;
  void* (*open)(void*, bool make, bool* made) = nullptr;
  size_t box_size = 0;
};

class DecodeTable {
 public:
  void Add(DecodeEntry e, int depth);
  // Exact key, else the first entry (in table order) equal without regard to
  // case. nullptr when none.
  const DecodeEntry* Find(std::string_view key) const;
  // The same for keys asked in ascending byte order (a document's members
  // come so): *cursor walks the entries in key order alongside, so an exact
  // key costs a comparison or two instead of a hash. Start *cursor at 0; a
  // key below the one before starts the walk over.
  const DecodeEntry* FindInOrder(std::string_view key, size_t* cursor) const;

 private:
  std::vector<DecodeEntry> entries_;
  std::vector<int> depths_;
  std::unordered_map<std::string_view, size_t> exact_;
  std::vector<size_t> by_key_;  // entries_ indices in key order
  // Every key is ASCII without capitals: a key of the same kind that is not
  // one of them byte for byte matches none without regard to case either,
  // so the fold's walk over every entry is skipped for it.
  bool lower_ascii_ = true;
};

using DecodeFn = Status (*)(DecodeState&, const Value&, void*);

template <class L, bool kQuoted, class M>
Status DecodeErased(DecodeState& st, const Value& v, void* m) {
  return DecodeAny<L, kQuoted, M>(st, v, *static_cast<M*>(m));
}

// What decoding adds to a record's table: per member its decoder, or for an
// inlined record that record's layout. Instantiated only for records that are
// read, so write-only members need no decoder.
struct DecodeLayout;
using LayoutFn = const DecodeLayout& (*)();
using OpenFn = void* (*)(void*, bool make, bool* made);
struct DecodeLayout {
  std::span<const FieldEntry> fields;
  const DecodeFn* decode;  // per member; nullptr for an inlined record
  const LayoutFn* inner;   // per member; the inlined record's layout
  const OpenFn* open;      // per member; a boxed record's opener, else nullptr
  const size_t* size;      // per member; a boxed record's size
};

template <class T>
const DecodeLayout& LayoutOf();

template <class Rec, class M, class... Opts>
DecodeFn DecodeFnOf(const Field<Rec, M, Opts...>&) {
  using P = Policy<Opts...>;
  using L = typename LeafOf<Opts...>::type;
  return &DecodeErased<L, P::kAsString, M>;
}
template <class Rec, class M>
DecodeFn DecodeFnOf(const InlineField<Rec, M>&) {
  return nullptr;
}
template <class Rec, class B, class M, class... Opts>
DecodeFn DecodeFnOf(const BoxedField<Rec, B, M, Opts...>&) {
  using P = Policy<Opts...>;
  using L = typename LeafOf<Opts...>::type;
  return &DecodeErased<L, P::kAsString, M>;
}
template <class Rec, class B, class M, class... Opts>
LayoutFn InnerLayoutOf(const BoxedField<Rec, B, M, Opts...>&) {
  return nullptr;
}
template <class Rec, class M, class... Opts>
LayoutFn InnerLayoutOf(const Field<Rec, M, Opts...>&) {
  return nullptr;
}
template <class Rec, class M>
LayoutFn InnerLayoutOf(const InlineField<Rec, M>&) {
  if constexpr (IsFlatBox<M>) {
    return &LayoutOf<typename M::value_type>;
  } else {
    return &LayoutOf<M>;
  }
}
template <class B>
void* FlatOpen(void* box, bool make, bool* made) {
  B& b = *static_cast<B*>(box);
  *made = false;
  if (!b.has_value()) {
    if (!make) return nullptr;
    *made = true;
  }
  return &b.Edit();
}
template <class Rec, class M, class... Opts>
OpenFn OpenOf(const Field<Rec, M, Opts...>&) {
  return nullptr;
}
template <class Rec, class M, class... Opts>
constexpr size_t BoxSizeOf(const Field<Rec, M, Opts...>&) {
  return 0;
}
template <class Rec, class B, class M, class... Opts>
OpenFn OpenOf(const BoxedField<Rec, B, M, Opts...>&) {
  return &FlatOpen<B>;
}
template <class Rec, class B, class M, class... Opts>
constexpr size_t BoxSizeOf(const BoxedField<Rec, B, M, Opts...>&) {
  return sizeof(typename B::value_type);
}
template <class Rec, class M>
constexpr size_t BoxSizeOf(const InlineField<Rec, M>&) {
  if constexpr (IsFlatBox<M>) {
    return sizeof(typename M::value_type);
  } else {
    return 0;
  }
}
template <class Rec, class M>
OpenFn OpenOf(const InlineField<Rec, M>&) {
  if constexpr (IsFlatBox<M>) {
    return &FlatOpen<M>;
  } else {
    return nullptr;
  }
}

// A pointer as a value the compiler cannot see through, so the store that
// takes it is code run here and not a table it would write for the program's
// start to relocate.
template <class P>
P Opaque(P p) {
  asm("" : "+r"(p));
  return p;
}

template <class T, size_t... I>
DecodeLayout MakeDecodeLayout(std::index_sequence<I...>) {
  // One element at least: a record may have no members.
  static DecodeFn decode[sizeof...(I) + 1];
  static LayoutFn inner[sizeof...(I) + 1];
  static OpenFn open[sizeof...(I) + 1];
  static size_t size[sizeof...(I) + 1];
  ((decode[I] = Opaque(DecodeFnOf(FieldValue<T, I>()))), ...);
  ((inner[I] = Opaque(InnerLayoutOf(FieldValue<T, I>()))), ...);
  ((open[I] = Opaque(OpenOf(FieldValue<T, I>()))), ...);
  ((size[I] = BoxSizeOf(FieldValue<T, I>())), ...);
  return DecodeLayout{FieldsOf<T>(), decode, inner, open, size};
}

template <class T>
const DecodeLayout& LayoutOf() {
  static const DecodeLayout layout = MakeDecodeLayout<T>(std::make_index_sequence<kFieldCount<T>>{});
  return layout;
}

DecodeTable BuildDecodeTable(const DecodeLayout& layout);
// Decodes the object v into the record at out by its table; name is the record's
// name for errors.
Status DecodeTableRecord(DecodeState& st, const Value& v, void* out, std::string_view name,
                         const DecodeTable& table);
// Decodes one member's value mv into the record at out (its box made when
// it sits in one and mv is not null).
Status DecodeMember(DecodeState& st, std::string_view name, const DecodeEntry& e,
                    const Value& mv, void* out);

template <class T>
const DecodeTable& TableOf() {
  static const DecodeTable table = BuildDecodeTable(LayoutOf<T>());
  return table;
}

template <class T>
Status DecodeRecord(DecodeState& st, const Value& v, T& out) {
  return DecodeTableRecord(st, v, &out, RecordName<T>(), TableOf<T>());
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Entry points (definitions).

template <class T>
void Write(Writer& w, const T& v) {
  internal::EncodeAny<void, false, false, T>(w, v);
}

template <class T>
void WriteFields(Writer& w, const T& v) {
  static_assert(internal::IsRecord<T>, "WriteFields needs a record with a KESH_JSON_RECORD table");
  internal::EncodeFields(w, v);
}

template <class T>
Status EncodeTo(std::string& out, const T& v, const Options& options) {
  const size_t mark = out.size();
  Writer w(out, options);
  Write(w, v);
  if (!w.ok()) {
    out.resize(mark);
    return w.status();
  }
  return Ok();
}

template <class T>
Status EncodeToSink(const T& v, const Options& options, const Sink& sink, size_t chunk) {
  std::string buf;
  // Room for a piece and the value that ends it, mostly.
  buf.reserve(chunk + chunk / 4);
  Writer w(buf, options, &sink, chunk);
  Write(w, v);
  return w.Flush();
}

template <class T>
Result<std::string> Encode(const T& v, const Options& options) {
  std::string out;
  KESH_TRY(EncodeTo(out, v, options));
  return out;
}

template <class T>
Status DecodeValue(const Value& v, T& out, DecodeState& st) {
  return internal::DecodeAny<void, false, T>(st, v, out);
}

template <class T>
Status DecodeValue(const Value& v, T& out) {
  DecodeState st;
  return DecodeValue(v, out, st);
}

template <class T>
Status DecodeInto(std::string_view text, T& out) {
  KESH_ASSIGN_OR_RETURN(Document doc, Document::Parse(text));
  return DecodeValue(doc.root(), out);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  KESH_TRY(DecodeInto(text, out));
  return out;
}

template <class T>
Result<T> Decode(std::string_view text, DecodeState& st) {
  // The parse is charged before it is made, and given back after: a text
  // of empty elements costs tables many times its size.
  int64_t parse = 0;
  Status charged = st.ChargeParse(text, parse);
  Result<T> out = [&]() -> Result<T> {
    KESH_TRY(charged);
    const KeyFilter* keep = ReadKeysOf<T>();
    Result<Document> doc = keep != nullptr ? Document::Parse(text, *keep) : Document::Parse(text);
    if (!doc) return Fail(doc.error());
    T v{};
    KESH_TRY(DecodeValue(doc->root(), v, st));
    return v;
  }();
  st.Refund(parse);
  return out;
}

namespace internal {

// What ReadKeysOf gathers.
struct ReadKeys {
  std::vector<std::string> keys;       // read member by member (or leaves)
  std::vector<std::string> text_only;  // read from their text alone
  std::vector<const void*> seen;       // records walked (a record may hold itself)
  bool whole = false;                  // no filter can be made
};

template <class T>
inline constexpr char kRecordTag = 0;

template <class T>
void GatherRecord(ReadKeys& k);

// Gathers what lies beneath a value of type M; true when it is read from
// its text alone.
template <class L, class M>
bool GatherValue(ReadKeys& k) {
  if constexpr (kLeafApplies<L, M>) {
    if constexpr (requires { L::kReadsText; }) return true;
    k.whole = true;
    return false;
  } else if constexpr (HasTypeCodec<M>) {
    if constexpr (requires { Codec<M>::kReadsText; }) return true;
    k.whole = true;
    return false;
  } else if constexpr (IsRecord<M>) {
    GatherRecord<M>(k);
    return false;
  } else if constexpr (std::is_same_v<M, Raw>) {
    return true;
  } else if constexpr (IsOptionalT<M>::value || IsPtrT<M>::value) {
    return GatherValue<L, Held<M>>(k);
  } else if constexpr (IsVectorT<M>::value) {
    (void)GatherValue<L, typename M::value_type>(k);
    return false;
  } else if constexpr (IsMapT<M>::value) {
    k.whole = true;
    return false;
  } else {
    return false;
  }
}

struct GatherField {
  ReadKeys& k;
  template <class Rec, class M, class... Opts>
  void operator()(const Field<Rec, M, Opts...>& f) const {
    const bool text = GatherValue<typename LeafOf<Opts...>::type, M>(k);
    (text ? k.text_only : k.keys).emplace_back(f.key);
  }
  template <class Rec, class B, class M, class... Opts>
  void operator()(const BoxedField<Rec, B, M, Opts...>& f) const {
    const bool text = GatherValue<typename LeafOf<Opts...>::type, M>(k);
    (text ? k.text_only : k.keys).emplace_back(f.key);
  }
  template <class Rec, class M>
  void operator()(const InlineField<Rec, M>&) const {
    if constexpr (IsFlatBox<M>) {
      GatherRecord<typename M::value_type>(k);
    } else {
      GatherRecord<M>(k);
    }
  }
};

template <class T>
void GatherRecord(ReadKeys& k) {
  const void* tag = &kRecordTag<T>;
  if (std::find(k.seen.begin(), k.seen.end(), tag) != k.seen.end()) return;
  k.seen.push_back(tag);
  ForEachField<T>(GatherField{k});
}

// The filter of what k gathered; null when T is to be built whole.
std::unique_ptr<KeyFilter> FilterOf(ReadKeys k);

}  // namespace internal

template <class T>
const KeyFilter* ReadKeysOf() {
  static const std::unique_ptr<KeyFilter> filter = [] {
    internal::ReadKeys k;
    (void)internal::GatherValue<void, T>(k);
    return internal::FilterOf(std::move(k));
  }();
  return filter.get();
}

template <class T>
Result<T> DecodeOwned(std::string text, DecodeState& st) {
  const KeyFilter* keep = ReadKeysOf<T>();
  Result<Document> doc =
      keep != nullptr ? Document::ParseOwned(std::move(text), *keep) : Document::ParseOwned(std::move(text));
  if (!doc) return Fail(doc.error());
  T out{};
  KESH_TRY(DecodeValue(doc->root(), out, st));
  return out;
}

template <class T>
Result<T> DecodeOwned(std::string text) {
  DecodeState st;
  return DecodeOwned<T>(std::move(text), st);
}

}  // namespace kesh::json

// KESH_JSON_RECORD(Type, KESH_F(...)..., KESH_INLINE(...)...) — see the top
// of this file.
#define KESH_JSON_RECORD(Type, ...)                                    \
  [[maybe_unused]] constexpr auto KeshJsonDescribe(const Type*) {      \
    using KeshJsonSelf_ = Type;                                        \
    return ::kesh::json::internal::MakeDescriptor(#Type, __VA_ARGS__); \
  }                                                                    \
  static_assert(true)

#define KESH_F(member, key, ...) \
  ::kesh::json::internal::MakeField(&KeshJsonSelf_::member, key __VA_OPT__(, ) __VA_ARGS__)

#define KESH_INLINE(member) ::kesh::json::internal::MakeInline(&KeshJsonSelf_::member)

#define KESH_FB(box, member, key, ...)                                                         \
  ::kesh::json::internal::MakeBoxedField(                                                      \
      &KeshJsonSelf_::box,                                                                     \
      &std::remove_cvref_t<decltype(KeshJsonSelf_::box)>::value_type::member,                  \
      key __VA_OPT__(, ) __VA_ARGS__)
