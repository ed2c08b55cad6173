/*
 * Finds the rulebook folder that belongs to a program and reads its version and fingerprint. The
 * program's path is resolved first. An installed layout then decides the matter alone, and the
 * caller's fallback is asked only when there is none. Errors travel in a status beside the fields
 * already learnt, so a caller can still tell that an installed copy was broken. Nothing is cached,
 * so each call reads the disk again.
 */
#include "daemon/rulebook_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json_read.h"

namespace kesh::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarketplaceFile = ".claude-plugin/marketplace.json";
// 64 MiB for a single file. The fingerprint has no limit for the tree as a whole.
constexpr size_t kMaxRulebookFile = 64 << 20;

std::string PluginJson(const std::string& dir) {
  return dir + "/" + std::string(kRulebookPlugin) + "/.claude-plugin/plugin.json";
}

// Reports the first of the two files that is absent. stat follows links, so a link to an existing
// file counts as present.
Status Present(const std::string& dir) {
  for (const std::string& f : {dir + "/" + std::string(kMarketplaceFile), PluginJson(dir)}) {
    struct stat st{};
    if (::stat(f.c_str(), &st) != 0) return Fail(Code::kNotFound, f + " is missing");
  }
  return Ok();
}

// A path that cannot be resolved is used as given, so the later messages still have a name to
// show.
std::string Resolve(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

}  // namespace

// For /usr/bin/kesh the folder is /usr/bin, its parent /usr, and the test is for /usr/share/kesh.
// The marketplace folder itself is not checked here: an install that lost it is still taken for an
// install, and RulebookDirFor names what is missing. A bare program name has no folder and gives
// an empty result.
std::string InstalledMarketplaceOf(const std::string& program) {
  fs::path bin = fs::path(program).parent_path();
  if (bin.empty()) return "";
  fs::path share = bin.parent_path() / "share" / "kesh";
  std::error_code ec;
  if (!fs::is_directory(share, ec)) return "";
  return (share / "kesh-marketplace").lexically_normal().string();
}

RulebookLocation RulebookDirFor(const std::string& program, const CheckoutFn& fallback) {
  const std::string resolved = Resolve(program);
  RulebookLocation out;
  // An installed program never goes on to the fallback, even when its folder is incomplete.
  // Otherwise a broken install would quietly use the rules of some checkout.
  if (std::string market = InstalledMarketplaceOf(resolved); !market.empty()) {
    out.from_install = true;
    if (Status s = Present(market); !s) {
      out.status = Fail(Wrap(std::move(s).error(),
                             fmt::format("{} carries no rulebook folder",
                                         fs::path(market).parent_path().string())));
      return out;
    }
    out.dir = market;
    return out;
  }
  // No fallback and a fallback that returns an empty string mean the same.
  const std::string root = fallback ? fallback() : std::string();
  if (root.empty()) {
    out.status = Fail(Code::kNotFound,
                      fmt::format("no rulebook folder: {} is not inside an installed Kesh, and "
                                  "not a build from a Kesh source checkout",
                                  resolved));
    return out;
  }
  const std::string market = root + "/plugins";
  if (Status s = Present(market); !s) {
    out.status = Fail(Wrap(std::move(s).error(),
                           fmt::format("the source checkout {} has no rulebook folder", root)));
    return out;
  }
  out.dir = market;
  return out;
}

RulebookLocation RulebookDir(const CheckoutFn& fallback) {
  std::error_code ec;
  // The kernel's link to the running program, which does not depend on argv[0] or the current
  // folder.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    RulebookLocation out;
    out.status = Fail(Wrap(Error(ec.message()), "cannot tell where this kesh is"));
    return out;
  }
  return RulebookDirFor(self.string(), fallback);
}

std::string SourcePluginDir(const std::string& checkout) {
  const std::string dir = checkout + "/" + std::string(kSourcePluginRel);
  struct stat st{};
  const std::string pj = dir + "/.claude-plugin/plugin.json";
  // lstat does not follow links, so a linked plugin.json is refused here, unlike in Present.
  if (::lstat(pj.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return dir;
}

Result<std::string> RulebookTree(const std::string& dir) {
  std::vector<std::string> files;
  try {
    const fs::path base(dir);
    for (auto it = fs::recursive_directory_iterator(base / std::string(kRulebookPlugin));
         it != fs::recursive_directory_iterator(); ++it) {
      // The link test comes first because is_regular_file follows links. Linked folders are not
      // entered either, as that is the iterator's default.
      if (it->is_symlink() || !it->is_regular_file()) continue;
      files.push_back(it->path().lexically_relative(base).string());
    }
  } catch (const fs::filesystem_error& e) {
    return Fail(Wrap(Error(e.code().message()),
                     fmt::format("cannot fingerprint the rulebook in {}", dir)));
  }
  // This file lies outside the plugin folder, so the walk does not meet it.
  files.emplace_back(kMarketplaceFile);
  // The order in which a folder is listed is not fixed; without sorting, equal trees could give
  // different fingerprints.
  std::ranges::sort(files);
  std::string feed;
  for (const std::string& rel : files) {
    Result<std::string> bytes = ReadFileBounded(dir + "/" + rel, kMaxRulebookFile);
    if (!bytes) return Fail(Wrap(std::move(bytes).error(), "cannot fingerprint the rulebook"));
    // The length marks where a file's bytes end, so content cannot pass for the path of the next
    // file. A file "a" holding "bc" adds a, NUL, 2, NUL, bc.
    feed += rel;
    feed += '\0';
    feed += std::to_string(bytes->size());
    feed += '\0';
    feed += *bytes;
  }
  return Sha256Hex(feed);
}

RulebookRead ReadRulebookFolder(const std::string& dir, bool from_install) {
  RulebookRead out;
  out.folder.dir = dir;
  out.folder.from_install = from_install;
  Result<std::string> pj = ReadFileBounded(PluginJson(dir), kMaxRulebookFile);
  if (!pj) {
    out.status = Fail(Wrap(std::move(pj).error(), "cannot read the rulebook's version"));
    return out;
  }
  Result<json::Document> doc = json::Document::Parse(*pj);
  // The view points into doc, so it is copied while doc is alive. Broken JSON, a missing version,
  // one that is not a string and an empty one all end in the same message.
  std::optional<std::string_view> v;
  if (doc) v = doc->root().Get("version").String();
  if (!v || v->empty()) {
    out.status = Fail(Code::kInvalidArgument,
                      fmt::format("the rulebook's plugin.json in {} names no version", dir));
    return out;
  }
  out.folder.version = std::string(*v);
  Result<std::string> tree = RulebookTree(dir);
  if (!tree) {
    out.status = Fail(std::move(tree).error());
    return out;
  }
  out.folder.tree = *tree;
  return out;
}

RulebookRead LocateRulebookFolder(const CheckoutFn& fallback) {
  RulebookLocation loc = RulebookDir(fallback);
  if (!loc.status) {
    RulebookRead out;
    // Kept although nothing was read, so the caller knows whether the install or the checkout
    // failed.
    out.folder.from_install = loc.from_install;
    out.status = std::move(loc.status);
    return out;
  }
  return ReadRulebookFolder(loc.dir, loc.from_install);
}

}  // namespace kesh::daemon
