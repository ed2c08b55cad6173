#pragma once
// Paths on Unix ('/' separated, no volume names). Lexical only
// except Abs, which reads the working folder, and ResolveExisting, which
// reads the file system. Safe for concurrent use.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::path {

// The shortest lexically equal path ("" is ".",
// "a//b/./c/.." is "a/b", "/../x" is "/x").
std::string Clean(std::string_view p);

// The non-empty elements joined with '/', then Clean; ""
// when every element is empty.
std::string JoinAll(std::span<const std::string_view> parts);
std::string JoinAll(std::span<const std::string> parts);
inline std::string Join(std::initializer_list<std::string_view> parts) {
  return JoinAll(std::span<const std::string_view>(parts.begin(), parts.size()));
}
template <class... Ts>
  requires(sizeof...(Ts) > 0 && (std::convertible_to<const Ts&, std::string_view> && ...))
std::string Join(const Ts&... parts) {
  const std::string_view list[] = {std::string_view(parts)...};
  return JoinAll(std::span<const std::string_view>(list, sizeof...(Ts)));
}

// Target relative to base, so that Join(base, result)
// equals Clean(target). Error (Code::kInvalidArgument), in these words:
//   Rel: can't make <target> relative to <base>
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing slashes ignored; "" is ".",
// "/" and "///" are "/".
std::string Base(std::string_view p);
// All but the last element, cleaned; "" is ".".
std::string Dir(std::string_view p);
// The extension: from the last '.' of the last element, or "".
std::string Ext(std::string_view p);
// Dir (with its trailing '/') and file; dir + file == p.
struct SplitResult {
  std::string dir;
  std::string file;
};
SplitResult Split(std::string_view p);
bool IsAbs(std::string_view p);
// Abs: Clean(p) when absolute, else Join(working folder, p).
// Getwd: the process's working folder ($PWD when it names it).
Result<std::string> Getwd();
Result<std::string> Abs(std::string_view p);

// True when p is root or inside it, compared lexically after Clean of both
// ("/a/b" is within "/a", "/ab" is not; everything absolute is within "/").
// Resolve links first (realpath) where the paths come from outside input.
bool IsWithin(std::string_view p, std::string_view root);

// p cleaned, with the deepest part of it that exists resolved through links
// (realpath) and the part that does not exist yet joined on as given; a
// relative p is resolved from the working folder. Fails with the part's
// PathError when a part that may exist cannot be resolved (a loop of links,
// a folder it may not search), since what lies beyond could lead anywhere;
// a dangling link counts as missing, its name joined on as typed. kNotFound
// when no part exists, or none with at most max_missing elements after it.
[[nodiscard]] Result<std::string> ResolveExisting(std::string_view p, size_t max_missing = SIZE_MAX);

}  // namespace kesh::path
