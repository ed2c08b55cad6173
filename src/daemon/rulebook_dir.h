#pragma once
// Where the rulebook plugin's marketplace folder is: under the install
// prefix of an installed kesh (<prefix>/share/kesh/kesh-marketplace, with
// the program in <prefix>/bin), or "plugins" in the source checkout of a
// development build. And the folder's version and whole-tree fingerprint.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::daemon {

inline constexpr std::string_view kRulebookPlugin = "kesh-protocol";
inline constexpr std::string_view kSourcePluginRel = "plugins/kesh-protocol";

// Gives the root of the source checkout this build came from, or empty.
using CheckoutFn = std::function<std::string()>;

struct RulebookLocation {
  std::string dir;
  bool from_install = false;  // set with every result of an installed program, failed or not
  Status status;
};

// The install prefix's marketplace folder for a program path, or empty when
// the program does not sit in a folder with a share/kesh/kesh-marketplace
// beside it.
std::string InstalledMarketplaceOf(const std::string& program);

// Locates the folder for a given program path (links resolved).
RulebookLocation RulebookDirFor(const std::string& program, const CheckoutFn& fallback);
// The same for the running program.
RulebookLocation RulebookDir(const CheckoutFn& fallback);

// The checkout's plugin folder when its plugin.json is a regular file, else empty.
std::string SourcePluginDir(const std::string& checkout);

struct RulebookFolder {
  std::string dir;
  bool from_install = false;
  std::string version;
  std::string tree;
  std::string PluginDir() const { return dir + "/" + std::string(kRulebookPlugin); }
};

// SHA-256 over every regular file under kesh-protocol and the marketplace
// file: path, NUL, length, NUL, bytes, in byte order of the paths.
[[nodiscard]] Result<std::string> RulebookTree(const std::string& dir);

// The folder's version and fingerprint. A failed fingerprint comes back as
// the status with the rest filled in and tree empty.
struct RulebookRead {
  RulebookFolder folder;
  Status status;
};
RulebookRead ReadRulebookFolder(const std::string& dir, bool from_install);

// RulebookDir then ReadRulebookFolder: the running program's folder, or the
// error of either step with from_install as far as it was learnt.
RulebookRead LocateRulebookFolder(const CheckoutFn& fallback);

}  // namespace kesh::daemon
