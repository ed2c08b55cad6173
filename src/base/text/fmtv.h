#pragma once
// The plain text of common values, for messages whose wording is fixed:
// bool "true", integers in decimal, floats as strconv 'g' -1 ("1e+06",
// "0.5", "+Inf"), strings as they are, durations as Duration.String, errors
// as their text, sequences "[a b]" and maps "map[a:1 b:2]" with keys sorted,
// and values with a String() method as what it gives.
// Pure functions, safe for concurrent use.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/strconv.h"

namespace kesh {

namespace internal {
template <class T>
struct IsSequence : std::false_type {};
template <class T, class A>
struct IsSequence<std::vector<T, A>> : std::true_type {};
template <class T, size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};
template <class T, size_t N>
struct IsSequence<std::span<T, N>> : std::true_type {};
template <class T, class C, class A>
struct IsSequence<std::set<T, C, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace internal

template <class T>
void AppendV(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendInt(out, static_cast<int64_t>(v));
    } else {
      AppendUint(out, static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), 'g', -1, sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (internal::IsChronoDuration<T>::value) {
    AppendDuration(out, std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.text();
  } else if constexpr (internal::IsSequence<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendV(out, e);
    }
    out += ']';
  } else if constexpr (internal::IsMap<T>::value) {
    // Go prints map keys in sorted order; std::map already is.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    if constexpr (!std::is_same_v<T, std::map<typename T::key_type, typename T::mapped_type>>) {
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out += "map[";
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out += ' ';
      first = false;
      AppendV(out, e->first);
      out += ':';
      AppendV(out, e->second);
    }
    out += ']';
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string_view>; }) {
    // A value that names itself.
    out += std::string_view(v.String());
  } else {
    static_assert(internal::kAlwaysFalse<T>, "no %v form for this type");
  }
}

template <class T>
std::string FormatV(const T& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

}  // namespace kesh
