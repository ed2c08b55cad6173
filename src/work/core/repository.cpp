/*
 * Compares, names, resolves and fences repositories, with ids matched by their key: the trimmed,
 * lower-cased text. IsOwnRepositoryKey spots ids that are already keys, which lets KeyView and
 * KeyViews borrow them instead of building a copy. Display names come from one scan, nameParts,
 * which keeps views of the last two path parts. The fence functions and ResolveRepository hand
 * back ids in the spelling they were given, not as keys. Apart from what a KeyViews object holds,
 * nothing is remembered between calls.
 */
#include "work/core/repository.h"

#include <cstdint>
#include <cstring>

#include "repos/checkout_resolver.h"

#include "base/strings.h"

namespace kesh::work {
namespace {

constexpr std::string_view kRemote = "remote:";
constexpr std::string_view kGit = "git:";

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

std::string RepositoryKey(std::string_view id) { return outputs::RepositoryKey(id); }

// False only means that the key has to be built. Any non-ASCII byte gives false, even in text that
// is already lower case, because a byte test can't judge such letters.
bool IsOwnRepositoryKey(std::string_view id) {
  if (id.empty()) return true;
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(id.front()) || space(id.back())) return false;
  // Eight bytes a step: a byte at or over 0x80 (not ASCII) or in 'A'..'Z'
  // sets its top bit in `bad`.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    // Copied with memcpy because the text need not be aligned for a 64-bit read. Byte order
    // doesn't matter, as each byte is judged by itself.
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    // Must come before the sums: with every byte below 0x80 the largest sum is 0x7F + 0x3F = 0xBE,
    // so nothing carries into the next byte.
    if (w & kHigh) return false;
    const uint64_t over_a = w + kOnes * (0x80 - 'A');      // top bit: byte >= 'A'
    const uint64_t over_z = w + kOnes * (0x80 - 'Z' - 1);  // top bit: byte > 'Z'
    // A capital has the first top bit set and the second clear. 'M' (0x4D) gives 0x8C and 0x72, so
    // it is caught; 'm' (0x6D) gives 0xAC and 0x92, so it passes.
    if (over_a & ~over_z & kHigh) return false;
  }
  // The last zero to seven bytes, by the same rule.
  for (; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// made_ records the choice because the built key may itself be empty: an id of blanks must view as
// empty, not fall back to the blanks.
KeyView::KeyView(std::string_view id) : id_(id) {
  if (IsOwnRepositoryKey(id)) return;
  key_ = RepositoryKey(id);
  made_ = true;
}

std::string_view KeyViews::Add(std::string_view id) {
  // insert returns the entry already held when the key is known, so the view returned may point
  // into an earlier id rather than this one.
  if (IsOwnRepositoryKey(id)) return id.empty() ? id : *keys_.insert(id).first;
  std::string key = RepositoryKey(id);
  if (key.empty()) return {};
  // Looked up before storing, so a repeated key doesn't grow made_.
  if (auto it = keys_.find(key); it != keys_.end()) return *it;
  // The set views the string inside the deque, whose elements stay put when more are appended. A
  // vector could move them and leave the views dangling.
  return *keys_.insert(made_.emplace_back(std::move(key))).first;
}

bool KeyViews::ContainsKeyOf(std::string_view id) const {
  const KeyView key(id);
  return !key.empty() && keys_.contains(key.view());
}

bool SameRepository(std::string_view a, std::string_view b) {
  std::string ka = RepositoryKey(a);
  // One emptiness check is enough, since equal keys are then both non-empty.
  return !ka.empty() && ka == RepositoryKey(b);
}

std::string RepositoryOrigin(std::string_view id) {
  std::string_view t = TrimSpace(id);
  if (!HasPrefix(t, kRemote)) return "";
  return std::string(t.substr(kRemote.size()));
}

namespace {

// The last two path parts of an id, as views into it, and how many parts
// it has: an id can be a million bytes long, and only these are ever kept.
struct NameParts {
  // Views into the id given to nameParts, valid only as long as that text. `before` is empty while
  // count is below two.
  std::string_view last, before;
  size_t count = 0;

  std::string Qualified() const {
    if (count < 2) return std::string(last);
    std::string qualified;
    qualified.reserve(before.size() + 1 + last.size());
    qualified.append(before).append("/").append(last);
    return qualified;
  }
};

// Walks the parts from the left, shifting `last` into `before`. "remote:github.com/acme/shop.git"
// ends with acme and shop and a count of 3; "git:/home/ann/src/app/.git" ends with src and app,
// because the final .git part is skipped. Empty parts from doubled slashes aren't counted.
NameParts nameParts(std::string_view id) {
  std::string_view t = TrimSpace(id);
  std::string_view path = t;
  if (HasPrefix(t, kRemote)) {
    path = t.substr(kRemote.size());
  } else if (HasPrefix(t, kGit)) {
    path = t.substr(kGit.size());
  }
  NameParts out;
  std::string_view rest = Trim(path, "/");
  while (true) {
    const size_t slash = rest.find('/');
    std::string_view p = rest.substr(0, slash);
    if (!p.empty() && p != ".git") {
      // A part that is just ".git" was skipped above, so something is left after the cut and
      // `last` is never empty once count is above zero.
      if (HasSuffix(p, ".git")) p.remove_suffix(4);
      out.before = out.last;
      out.last = p;
      ++out.count;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> repositoryNames(std::string_view id) {
  const NameParts parts = nameParts(id);
  if (parts.count == 0) return {"", ""};
  return {std::string(parts.last), parts.Qualified()};
}

KnownNames KnownNamesOf(const std::vector<std::string>& known) {
  KnownNames out;
  out.entries.reserve(known.size());
  for (const std::string& k : known) out.entries.emplace_back(RepositoryKey(k), repositoryNames(k).first);
  return out;
}

std::string ShortRepositoryNameAmong(std::string_view id, const KnownNames& known) {
  std::string_view t = TrimSpace(id);
  if (t.empty()) return "";
  // Only the name returned is copied out of the id.
  const NameParts parts = nameParts(t);
  const std::string_view short_name = parts.last;
  // An id with no name part, such as "git:/", is shown as it is.
  if (short_name.empty()) return std::string(t);
  const KeyView key(t);
  for (const auto& [k, other] : known.entries) {
    // Skips the repository itself in any spelling; otherwise its own entry would count as a clash
    // and the long name would always be shown.
    if (k == key.view()) continue;
    if (!other.empty() && EqualFold(other, short_name)) return parts.Qualified();
  }
  return std::string(short_name);
}

std::string ShortRepositoryName(std::string_view id, const std::vector<std::string>& known) {
  return ShortRepositoryNameAmong(id, KnownNamesOf(known));
}

std::string IssueRepositoryName(std::string_view id) {
  std::string_view t = TrimSpace(id);
  const std::string origin = RepositoryOrigin(t);
  const std::string qualified = repositoryNames(t).second;
  // The host counts as a part: "remote:github.com/acme/shop" has three and gives acme/shop, while
  // "remote:acme/shop" has two and comes back whole. A "git:" id has an empty origin and also
  // comes back whole.
  if (Split(Trim(origin, "/"), "/").size() > 2 && !qualified.empty()) return qualified;
  return std::string(t);
}

std::string RepositoryOwner(std::string_view id) {
  const std::string_view t = TrimSpace(id);
  if (!HasPrefix(t, kRemote) || t.size() == kRemote.size()) return "";
  auto [short_name, qualified] = repositoryNames(id);
  // Equal names mean that there was only one part, so there is no owner to cut out. Otherwise
  // "acme/shop" less "shop" and its slash leaves "acme".
  if (short_name.empty() || short_name == qualified) return "";
  return qualified.substr(0, qualified.size() - short_name.size() - 1);
}

bool looksLikeOrigin(std::string_view text) {
  std::vector<std::string> parts = Split(Trim(text, "/"), "/");
  return parts.size() > 2 && parts[0].find('.') != std::string::npos;
}

// The steps run from the most exact match to the loosest, and the first that fits decides. Known
// ids are tried first so that the known spelling is returned rather than the typed one.
Resolved ResolveRepository(std::string_view words, const std::vector<std::string>& known) {
  std::string_view t = TrimSpace(words);
  if (t.empty()) return {};
  const std::string key = RepositoryKey(t);
  for (const std::string& k : known)
    if (RepositoryKey(k) == key) return {k, {}};
  const std::string typed = std::string(kRemote) + std::string(t);
  for (const std::string& k : known)
    if (SameRepository(k, typed)) return {k, {}};
  // Words that already carry a prefix are taken at their word, even when no known id matches.
  if (HasPrefix(key, kRemote) || HasPrefix(key, kGit)) return {std::string(t), {}};
  std::vector<std::string> hits;
  // The leading slash makes the match start at a whole part: "shop" fits .../acme/shop but not
  // .../acme/workshop.
  const std::string suffix = "/" + key;
  for (const std::string& k : known) {
    std::string origin = RepositoryOrigin(k);
    if (!origin.empty() && HasSuffix(RepositoryKey(origin), suffix)) hits.push_back(k);
  }
  if (hits.size() == 1) return {hits[0], {}};
  // Several candidates are handed back for the caller to choose from, with the id left empty.
  if (hits.size() > 1) return {"", std::move(hits)};
  if (looksLikeOrigin(t)) return {typed, {}};
  return {};
}

std::vector<std::string> Fence(std::string_view standing, const std::vector<std::string>& members) {
  std::vector<std::string> fence;
  if (IsBlank(standing)) return fence;
  fence.emplace_back(standing);
  // Keys of what is already in the fence, used only to spot repeats. With "remote:h/a/b" standing,
  // a member "Remote:H/A/B" is dropped and "remote:h/a/c" is added as written.
  std::vector<std::string> keys = {RepositoryKey(standing)};
  for (const std::string& m : members) {
    std::string k = RepositoryKey(m);
    if (k.empty()) continue;
    bool seen = false;
    for (const std::string& have : keys) seen = seen || have == k;
    if (seen) continue;
    keys.push_back(std::move(k));
    fence.push_back(m);
  }
  return fence;
}

// A blank repository is inside every fence, even an empty one; an empty fence holds nothing else.
bool InFence(const std::vector<std::string>& fence, std::string_view repository) {
  if (IsBlank(repository)) return true;
  for (const std::string& f : fence)
    if (SameRepository(f, repository)) return true;
  return false;
}

// One fitting home is enough, whatever the others are. With an empty fence, only an empty list or
// a blank home passes.
bool BelongsInFence(const std::vector<std::string>& fence, const std::vector<std::string>& homes) {
  if (homes.empty()) return true;
  for (const std::string& h : homes) {
    if (IsBlank(h)) return true;
    for (const std::string& f : fence)
      if (SameRepository(f, h)) return true;
  }
  return false;
}

}  // namespace kesh::work
