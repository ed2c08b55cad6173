#include "registry/state_picture.h"

#include <cstring>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/json_record.h"
#include "base/memory/id_table.h"
#include "base/memory/shared_box.h"
#include "store/db.h"
#include "store/rows.h"

namespace kesh::registry::statepicture {
namespace {

constexpr std::string_view kMagic = "KESHRGP3";

template <class T>
struct IsVec : std::false_type {};
template <class U, class A>
struct IsVec<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStrMap : std::false_type {};
template <class U, class C, class A>
struct IsStrMap<std::map<std::string, U, C, A>> : std::true_type {};
// A table of records is carried as the map of id to record it replaced.
template <class U, auto Id>
struct IsStrMap<IdTable<U, Id>> : std::true_type {};
template <class U>
struct IsStrMap<BoxedMap<std::string, U>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class U>
struct IsOpt<std::optional<U>> : std::true_type {};
// A box is carried as an optional is, byte for byte.
template <class U>
struct IsOpt<SharedBox<U>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class U>
struct IsShared<std::shared_ptr<U>> : std::true_type {};

template <class T>
inline constexpr bool kUnknown = false;

// Every member a record's table names, in table order: the stored members
// are exactly those (the store and the JSON form share them), so a member
// added to a table is carried here without a change.
template <class T>
void Put(ByteWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.S(v);
  } else if constexpr (std::is_same_v<T, SharedText> || std::is_same_v<T, SharedWord>) {
    w.S(v.str());  // as the string it reads as
  } else if constexpr (std::is_same_v<T, Time>) {
    w.T(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.U(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    w.I(static_cast<int64_t>(v));
  } else if constexpr (IsOpt<T>::value || IsShared<T>::value) {
    w.U(v ? 1 : 0);
    if (v) Put(w, *v);
  } else if constexpr (IsVec<T>::value) {
    w.U(v.size());
    for (const auto& x : v) Put(w, x);
  } else if constexpr (IsStrMap<T>::value) {
    w.U(v.size());
    for (const auto& [k, x] : v) {
      w.S(k);
      Put(w, x);
    }
  } else if constexpr (json::internal::IsRecord<T>) {
    json::internal::ForEachField<T>([&](const auto& f) {
      // A member held in a box is carried in its place, as if inline.
      if constexpr (requires { f.box; }) {
        Put(w, (*(v.*(f.box))).*(f.member));
      } else {
        Put(w, v.*(f.member));
      }
    });
  } else {
    static_assert(kUnknown<T>, "a member type the saved copy cannot carry");
  }
}

template <class T>
void Get(ByteReader& r, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = r.S();
  } else if constexpr (std::is_same_v<T, SharedText>) {
    // Shares the words kesh knows (the event kinds) and holds any other
    // text alone, as a load from the store does.
    v = EventKindText(r.S());
  } else if constexpr (std::is_same_v<T, SharedWord>) {
    v = SharedWord(r.S());
  } else if constexpr (std::is_same_v<T, Time>) {
    v = r.T();
  } else if constexpr (std::is_same_v<T, bool>) {
    v = r.U() != 0;
  } else if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(r.I());
  } else if constexpr (IsOpt<T>::value) {
    if (r.U() == 0) {
      v.reset();
      return;
    }
    Get(r, v.emplace());
  } else if constexpr (IsShared<T>::value) {
    if (r.U() == 0) {
      v.reset();
      return;
    }
    auto p = std::make_shared<std::remove_const_t<typename T::element_type>>();
    Get(r, *p);
    v = std::move(p);
  } else if constexpr (IsVec<T>::value) {
    v.clear();
    v.resize(r.Count(1));
    for (auto& x : v) Get(r, x);
  } else if constexpr (IsStrMap<T>::value) {
    v.clear();
    const uint64_t n = r.Count(8 + 1);
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
      std::string k = r.S();
      typename T::mapped_type x{};
      Get(r, x);
      // Written in key order: each goes at the end without a search.
      if constexpr (requires { v.Put(x); }) {
        v.insert_or_assign(k, std::move(x));
      } else {
        v.insert_or_assign(v.end(), std::move(k), std::move(x));
      }
    }
  } else if constexpr (json::internal::IsRecord<T>) {
    json::internal::ForEachField<T>([&](const auto& f) {
      if constexpr (requires { f.box; }) {
        std::remove_cvref_t<decltype((*(v.*(f.box))).*(f.member))> x{};
        Get(r, x);
        (v.*(f.box)).Set(f.member, std::move(x));
      } else {
        Get(r, v.*(f.member));
      }
    });
  } else {
    static_assert(kUnknown<T>, "a member type the saved copy cannot carry");
  }
}

void PutStamp(ByteWriter& w, const Stamp& s) {
  w.S(s.build);
  for (int64_t v : {s.journal_seq, s.agents, s.sessions, s.ours}) w.I(v);
}

Stamp GetStamp(ByteReader& r) {
  Stamp s;
  s.build = r.S();
  for (int64_t* v : {&s.journal_seq, &s.agents, &s.sessions, &s.ours}) *v = r.I();
  return s;
}

}  // namespace

Result<Stamp> ReadStamp(store::Db& db, std::string build) {
  static constexpr std::string_view kWhat = "registry: stamping the saved copy";
  Stamp s;
  s.build = std::move(build);
  KESH_ASSIGN_OR_RETURN(
      bool found,
      store::FirstRow(
          db,
          {"SELECT (SELECT coalesce(max(seq), 0) FROM journal), (SELECT count(*) FROM agents), "
           "(SELECT count(*) FROM sessions), (SELECT count(*) FROM ours)",
           kWhat},
          [&](const store::Stmt& q) {
            store::ReadColumns(q, s.journal_seq, s.agents, s.sessions, s.ours);
          }));
  if (!found) return Fail(Wrap(Error(Code::kInternal, "no row"), kWhat));
  return s;
}

std::string Encode(const Stamp& stamp, const State& st, const Prints& prints) {
  ByteWriter w;
  PutStamp(w, stamp);
  w.I(st.Version);
  w.S(st.MachineID);
  Put(w, st.Agents);
  Put(w, st.Sessions);
  Put(w, st.Ours);
  Put(w, st.ours_at);
  w.T(st.ours_oldest);
  w.U(prints.size());
  for (const auto& [id, held] : prints) {
    const RecordPrint p = held.get();
    w.S(id);
    w.U(p.row);
    for (uint64_t k : p.kids) w.U(k);
    w.U(p.seen);
  }
  // Printed here, on the copy's writer, rather than by the next process on
  // its way to an answer.
  bool own = prints.size() == st.Agents.size() + st.Sessions.size();
  for (auto it = st.Agents.begin(); own && it != st.Agents.end(); ++it) {
    auto p = prints.find(it->first);
    own = it->second && p != prints.end() && p->second == AgentFingerprint(*it->second);
  }
  for (auto it = st.Sessions.begin(); own && it != st.Sessions.end(); ++it) {
    auto p = prints.find(it->first);
    own = it->second && p != prints.end() && p->second == SessionFingerprint(*it->second);
  }
  w.U(own ? 1 : 0);
  const std::string& body = w.Out();
  return Seal(kMagic, body);
}

std::optional<Kept> Decode(std::string_view bytes, const Stamp& want, const std::string& dir) {
  const std::optional<std::string_view> body = Unseal(kMagic, bytes);
  if (!body) return std::nullopt;
  ByteReader r(*body);
  if (GetStamp(r) != want || !r.ok()) return std::nullopt;
  Kept out;
  State& st = out.state;
  st.dir = dir;
  st.Version = static_cast<int>(r.I());
  st.MachineID = r.S();
  Get(r, st.Agents);
  Get(r, st.Sessions);
  Get(r, st.Ours);
  Get(r, st.ours_at);
  st.ours_oldest = r.T();
  const uint64_t n_prints = r.Count(8 + 7 * 8);
  out.prints.reserve(n_prints);
  for (uint64_t i = 0; i < n_prints && r.ok(); ++i) {
    std::string id = r.S();
    RecordPrint p;
    p.row = r.U();
    for (uint64_t& k : p.kids) k = r.U();
    p.seen = r.U();
    out.prints.insert_or_assign(std::move(id), p);
  }
  const uint64_t own = r.U();
  if (!r.AtEnd() || own > 1) return std::nullopt;
  out.prints_own = own == 1;
  // A copy whose counts disagree with its own stamp was not made by Encode
  // from the rows the stamp counted.
  if (static_cast<int64_t>(st.Agents.size()) != want.agents ||
      static_cast<int64_t>(st.Sessions.size()) != want.sessions ||
      static_cast<int64_t>(st.Ours.size()) != want.ours ||
      out.prints.size() != st.Agents.size() + st.Sessions.size())
    return std::nullopt;
  return out;
}

}  // namespace kesh::registry::statepicture
