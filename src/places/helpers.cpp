/*
 * Answers questions about repository ids: which team lists them, which folder holds their
 * checkout, whether they are scratch work and how they are shown. Ids are compared through the
 * keys of work::RepositoryKey and work::KeyView, so spellings that share a key count as one
 * repository, and an empty key never enters a result. FolderCheckouts merges the map entries with
 * the extra ones, and FolderDisplays runs its result through ShowWithHome. Nothing is kept between
 * calls.
 */
#include "places/helpers.h"

#include "base/strings.h"
#include "repos/scratch.h"
#include "work/core/repository.h"

namespace kesh::places {

bool TeammateNotHere(std::string_view id, const TeamOf& team_of, const Keys& here) {
  const std::string key = work::RepositoryKey(id);
  return !key.empty() && !here.contains(key) && team_of.contains(key);
}

std::string SetupRepositoryName(std::string_view id,
                                const std::function<std::string(std::string_view)>& name) {
  // Calling an empty std::function throws std::bad_function_call, so it is tested first.
  if (!name) return std::string(id);
  // The string returned by name lives only until the end of this statement, so the trimmed text is
  // copied into n here.
  std::string n(TrimSpace(name(id)));
  return n.empty() ? std::string(id) : n;
}

Keys KeySet(const std::vector<std::string>& ids) {
  Keys out;
  for (const std::string& id : ids) {
    const work::KeyView key(id);
    // The lookup uses the view through the set's transparent comparison, so a std::string is built
    // only for a key not yet present.
    if (!key.empty() && !out.contains(key.view())) out.emplace(key.view());
  }
  return out;
}

std::string CountWord(long long n, std::string_view singular, std::string_view plural) {
  if (n == 1) return "1 " + std::string(singular);
  return std::to_string(n) + " " + std::string(plural);
}

std::string CanonicalRemoteID(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return {};
  if (v.starts_with("remote:") || v.starts_with("git:") || v.starts_with("path:")) {
    return std::string(v);
  }
  return "remote:" + std::string(v);
}

bool ScratchRepository(std::string_view id, const std::vector<std::string>& folders) {
  // This comes before the folders, so a remote repository worked on in /tmp is still not scratch.
  if (id.starts_with("remote:")) return false;
  // Known folders decide alone: one outside scratch gives false, and the id's path is not
  // consulted.
  if (!folders.empty()) {
    for (const std::string& f : folders) {
      if (!outputs::IsScratch(f)) return false;
    }
    return true;
  }
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view path = id.substr(colon + 1);
  // The slash has to go first or the next suffix would not match: "/tmp/x/.git/" becomes
  // "/tmp/x/.git", then "/tmp/x".
  if (path.ends_with("/")) path.remove_suffix(1);
  if (path.ends_with("/.git")) path.remove_suffix(5);
  return outputs::IsScratch(path);
}

Checkouts FolderCheckouts(const std::vector<MapCheckout>& maps, const Checkouts& extra) {
  Checkouts out;
  for (const MapCheckout& m : maps) {
    std::string key = work::RepositoryKey(m.RepositoryID);
    // An entry without a path does not claim its key, so a later map or extra entry can still
    // supply the checkout.
    if (key.empty() || m.Path.empty() || out.contains(key)) continue;
    out.emplace(std::move(key), Checkout{std::string(TrimSpace(m.RepositoryID)), m.Path});
  }
  for (const auto& [key, c] : extra) {
    if (key.empty() || c.Path.empty() || out.contains(key)) continue;
    out.emplace(key, c);
  }
  return out;
}

// Applies the same conditions as FolderCheckouts, so both give the same keys; change them
// together.
Keys FolderKeys(const std::vector<MapCheckout>& maps, const Checkouts& extra) {
  Keys out;
  for (const MapCheckout& m : maps) {
    std::string key = work::RepositoryKey(m.RepositoryID);
    if (!key.empty() && !m.Path.empty()) out.insert(std::move(key));
  }
  for (const auto& [key, c] : extra) {
    if (!key.empty() && !c.Path.empty()) out.insert(key);
  }
  return out;
}

std::string ShowWithHome(std::string_view path, const std::vector<std::string>& homes) {
  for (const std::string& h : homes) {
    if (h.empty()) continue;
    if (path == h) return "~";
    // The slash test keeps "/home/ab/x" out of home "/home/a", and the size test keeps the index
    // in range.
    if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/') {
      return "~" + std::string(path.substr(h.size()));
    }
  }
  return std::string(path);
}

std::map<std::string, Folder, std::less<>> FolderDisplays(const std::vector<MapCheckout>& maps,
                                                          const Checkouts& extra,
                                                          const std::vector<std::string>& homes) {
  std::map<std::string, Folder, std::less<>> out;
  for (const auto& [key, c] : FolderCheckouts(maps, extra)) {
    out.emplace(key, Folder{c.ID, ShowWithHome(c.Path, homes)});
  }
  return out;
}

Checkouts MemberFolders(const std::vector<std::string>& paths,
                        const std::function<std::string(const std::string&)>& repository_of) {
  Checkouts out;
  if (!repository_of) return out;
  for (const std::string& p : paths) {
    std::string id(TrimSpace(repository_of(p)));
    // The key is taken before id is moved into the Checkout below.
    std::string key = work::RepositoryKey(id);
    if (key.empty() || out.contains(key)) continue;
    out.emplace(std::move(key), Checkout{std::move(id), p});
  }
  return out;
}

}  // namespace kesh::places
