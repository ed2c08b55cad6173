#pragma once
// Repository identity as the whole program compares, shows, resolves and
// fences it. A repository id is "remote:" and a normalised origin address,
// or "git:" and the absolute path of a checkout's common git folder; every
// function accepts any text, since typed names and older spellings reach
// them too. Pure functions on text, safe for concurrent use.

#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh::work {

// The id with surrounding white space removed and every letter lower-cased.
std::string RepositoryKey(std::string_view id);
// True when id is its own key: ASCII with no capital and no surrounding
// white space. Checked in place, without copying the id.
bool IsOwnRepositoryKey(std::string_view id);

// An id's key, borrowed from the id when the id is its own key (the common
// case: a million-byte id is then neither copied nor lowered) and made
// otherwise. It views id, which must outlive it.
class KeyView {
 public:
  explicit KeyView(std::string_view id);
  KeyView(const KeyView&) = delete;
  KeyView& operator=(const KeyView&) = delete;

  std::string_view view() const { return made_ ? std::string_view(key_) : id_; }
  bool empty() const { return view().empty(); }

 private:
  std::string_view id_;
  std::string key_;
  bool made_ = false;
};
// The keys of many ids, each borrowed from its id when the id is its own
// key and made otherwise, blank keys left out; in the keys' text order.
// The ids must outlive it. Asking whether a key is known copies nothing.
class KeyViews {
 public:
  // Adds the id's key and returns it as held; empty for a blank key.
  std::string_view Add(std::string_view id);
  bool Contains(std::string_view key) const { return keys_.contains(key); }
  // Whether the id's key is known.
  bool ContainsKeyOf(std::string_view id) const;
  bool empty() const { return keys_.empty(); }
  const std::set<std::string_view>& Keys() const { return keys_; }

 private:
  std::deque<std::string> made_;  // stable addresses for the made keys
  std::set<std::string_view> keys_;
};
// True when both keys are equal and not empty: a blank id never matches.
bool SameRepository(std::string_view a, std::string_view b);

// The origin of a "remote:" id (exact case), trimmed; "" for other ids.
std::string RepositoryOrigin(std::string_view id);

// (short, qualified): the last path part and the last two joined by "/",
// ".git" parts and suffixes dropped.
std::pair<std::string, std::string> repositoryNames(std::string_view id);

// The name to show among the known ids: the short name, or owner/name
// when another known repository has the same short name in any case.
std::string ShortRepositoryName(std::string_view id, const std::vector<std::string>& known);
// The known ids' keys and short names, worked out once for many names.
struct KnownNames {
  std::vector<std::pair<std::string, std::string>> entries;  // {key, short name}
};
KnownNames KnownNamesOf(const std::vector<std::string>& known);
std::string ShortRepositoryNameAmong(std::string_view id, const KnownNames& known);
// owner/name for an origin of more than two parts; else the trimmed id.
std::string IssueRepositoryName(std::string_view id);
// The owner part of a remote id; "" when there is none.
std::string RepositoryOwner(std::string_view id);

struct Resolved {
  std::string id;                      // the repository the words name
  std::vector<std::string> ambiguous;  // the known ids they could name
};
// Typed words to a known id: exact key, typed origin, explicit id, unique
// origin suffix, origin-shaped words. At most one of the two is set.
Resolved ResolveRepository(std::string_view words, const std::vector<std::string>& known);
// A host with a dot followed by at least two more path parts.
bool looksLikeOrigin(std::string_view text);

// The standing repository first, then each member not seen before by key;
// empty when the standing repository is blank.
std::vector<std::string> Fence(std::string_view standing, const std::vector<std::string>& members);
// A blank repository, or one of the fence's.
bool InFence(const std::vector<std::string>& fence, std::string_view repository);
// No homes, or a home that is blank or in the fence.
bool BelongsInFence(const std::vector<std::string>& fence, const std::vector<std::string>& homes);

}  // namespace kesh::work
