/*
 * Gives references one comparable spelling: Resolve trims, sends web addresses to Normalise and
 * hands everything else to Abs, which joins the folder when needed and leaves dots and repeated
 * slashes to path::Clean.
 */
#include "outputs/state/references.h"

#include "base/path.h"
#include "base/strings.h"

namespace kesh::outputs {
namespace {

bool IsWebAddress(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

}  // namespace

std::string Normalise(std::string_view ref) {
  std::string_view s = TrimSpace(ref);
  if (IsWebAddress(s)) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
  }
  if (s.starts_with('/')) return path::Clean(s);
  return std::string(s);
}

std::string Abs(std::string_view folder, std::string_view p) {
  if (p.starts_with('/') || folder.empty()) return path::Clean(p);
  std::string joined(folder);
  joined += '/';
  joined += p;
  return path::Clean(joined);
}

std::string Resolve(std::string_view folder, std::string_view ref) {
  std::string_view s = TrimSpace(ref);
  if (s.empty()) return {};
  // Addresses must leave before Abs, which would join them to the folder and fold their "//".
  if (IsWebAddress(s)) return Normalise(s);
  return Abs(folder, s);
}

}  // namespace kesh::outputs
