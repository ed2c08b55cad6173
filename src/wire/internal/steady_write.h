#pragma once
// Writes a record by its table with some members written from substitutes,
// so a change key can be the JSON of a blanked copy without making the copy:
// the record is only read, which lets the key run on a published value that
// other threads read, and a large page is not copied to blank a few ages.
// Keys, order and omit rules are the table's, applied to the substitute.
// Used by the topic sources only, where the records' tables are visible.
//
//   WriteWith(w, row,
//             Zero(&Row::age_s),                           // written as 0
//             Set(&Row::line, [](const Row& r) { ... }),   // written as given
//             Each(&Row::people, WritePerson));            // each element so
//
// Each applies to a list, a map (each value) or an optional (the value it
// holds); the member's emptiness is judged as it stands, and the function
// writes one element. Substitutes reach the members of inline records too.

#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/json_record.h"

namespace kesh::wire::internal {

template <class Rec, class M, class F>
struct SetSub {
  M Rec::*member;
  F value;  // M (const Rec&)
};
template <class Rec, class M, class F>
struct EachSub {
  M Rec::*member;
  F write;  // void (json::Writer&, const Element&)
};

template <class Rec, class M, class F>
SetSub<Rec, M, F> Set(M Rec::*member, F value) {
  return {member, std::move(value)};
}
template <class Rec, class M>
auto Zero(M Rec::*member) {
  return Set(member, [](const Rec&) { return M{}; });
}
template <class Rec, class M, class F>
EachSub<Rec, M, F> Each(M Rec::*member, F write) {
  return {member, std::move(write)};
}

template <class T, class... Subs>
void WriteWith(json::Writer& w, const T& v, const Subs&... subs);

namespace steady_detail {

namespace ji = ::kesh::json::internal;

// One element, or every element of a list or map, through `write`.
template <bool kAlwaysArray, class M, class F>
void WriteShape(json::Writer& w, const M& m, const F& write) {
  if constexpr (ji::IsOptionalT<M>::value) {
    if (!m) {
      w.Null();
      return;
    }
    write(w, *m);
  } else if constexpr (ji::IsVectorT<M>::value) {
    if (m.empty() && !kAlwaysArray) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : m) write(w, e);
    w.EndArray();
  } else if constexpr (ji::IsMapT<M>::value) {
    if (m.empty() && !kAlwaysArray) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : m) {
      w.Key(k);
      write(w, e);
    }
    w.EndObject();
  } else {
    write(w, m);
  }
}

// Not a substitute for this member.
template <class T, class Fld, class Sub>
bool Try(json::Writer&, const T&, const Fld&, const Sub&) {
  return false;
}

template <class T, class Rec, class M, class... Opts, class F>
bool Try(json::Writer& w, const T& v, const ji::Field<Rec, M, Opts...>& f,
         const SetSub<Rec, M, F>& s) {
  if (f.member != s.member) return false;
  using P = ji::Policy<Opts...>;
  using L = typename ji::LeafOf<Opts...>::type;
  const M m = s.value(v);
  if constexpr (P::kOmitEmpty) {
    if (ji::IsEmpty<L, M>(m)) return true;
  }
  if constexpr (P::kOmitZero) {
    if (ji::IsZero<L, M>(m)) return true;
  }
  w.Key(f.key);
  ji::EncodeAny<L, P::kAlwaysArray, P::kAsString, M>(w, m);
  return true;
}

template <class T, class Rec, class M, class... Opts, class F>
bool Try(json::Writer& w, const T& v, const ji::Field<Rec, M, Opts...>& f,
         const EachSub<Rec, M, F>& s) {
  if (f.member != s.member) return false;
  using P = ji::Policy<Opts...>;
  using L = typename ji::LeafOf<Opts...>::type;
  const M& m = v.*f.member;
  if constexpr (P::kOmitEmpty) {
    if (ji::IsEmpty<L, M>(m)) return true;
  }
  if constexpr (P::kOmitZero) {
    if (ji::IsZero<L, M>(m)) return true;
  }
  w.Key(f.key);
  WriteShape<P::kAlwaysArray>(w, m, s.write);
  return true;
}

template <class T, class... Subs>
void FieldsWith(json::Writer& w, const T& v, const Subs&... subs);

// A member no substitute names is written through the record's table.
template <class T, class Rec, class M, class... Opts, class... Subs>
void FieldWith(json::Writer& w, const T& v, const ji::Field<Rec, M, Opts...>& f,
               const ji::FieldEntry& entry, const Subs&... subs) {
  if ((Try(w, v, f, subs) || ...)) return;
  ji::EncodeTableFields(w, &v, std::span<const ji::FieldEntry>(&entry, 1));
}

template <class T, class Rec, class M, class... Subs>
void FieldWith(json::Writer& w, const T& v, const ji::InlineField<Rec, M>& f, const ji::FieldEntry&,
               const Subs&... subs) {
  if constexpr (ji::IsFlatBox<M>) {
    FieldsWith(w, *(v.*f.member), subs...);
  } else {
    FieldsWith(w, v.*f.member, subs...);
  }
}

// A member held in a box is never substituted: written through the table.
template <class T, class Rec, class B, class M, class... Opts, class... Subs>
void FieldWith(json::Writer& w, const T& v, const ji::BoxedField<Rec, B, M, Opts...>&,
               const ji::FieldEntry& entry, const Subs&...) {
  ji::EncodeTableFields(w, &v, std::span<const ji::FieldEntry>(&entry, 1));
}

template <class T, class... Subs>
void FieldsWith(json::Writer& w, const T& v, const Subs&... subs) {
  const std::span<const ji::FieldEntry> entries = ji::FieldsOf<T>();
  constexpr size_t n = std::remove_cvref_t<decltype(ji::kDescriptor<T>.fields)>::kSize;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (FieldWith(w, v, ji::FieldValue<T, I>(), entries[I], subs...), ...);
  }(std::make_index_sequence<n>{});
}

}  // namespace steady_detail

template <class T, class... Subs>
void WriteWith(json::Writer& w, const T& v, const Subs&... subs) {
  w.BeginObject();
  steady_detail::FieldsWith(w, v, subs...);
  w.EndObject();
}

}  // namespace kesh::wire::internal
