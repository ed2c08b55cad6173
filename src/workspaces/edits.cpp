/*
 * Answers questions about a store of workspaces and makes edited copies of it. The edit methods
 * are const: they check the request first, then clone the store, change the clone and return it,
 * so a refused edit leaves nothing half done. Repositories are mostly compared by RepositoryKey
 * rather than by spelling, while workspace keys and dismissed suggestions are compared exactly.
 * Refusals carry a sentence for the user, and both ways of setting a mirror go through
 * validateMirror. Saving to disk is not done here.
 */
#include <sys/random.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "forge/pr_address.h"
#include "platform/words.h"
#include "repos/git_queries.h"
#include "work/core/repository.h"
#include "workspaces/internal/store_internal.h"
#include "workspaces/store.h"

namespace kesh::workspaces {
namespace {

using work::RepositoryKey;
using work::SameRepository;

constexpr std::string_view kGone = "That workspace is no longer here.";
constexpr std::string_view kUnknownRepository = "Kesh does not recognise that repository.";

// Fills the whole span or fails. getrandom may return fewer bytes than asked, so each round
// continues at the offset already reached.
Status RealRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes; trying again is enough.
      if (errno == EINTR) continue;
      return Fail(Code::kUnavailable, "getrandom: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Ok();
}

// The first workspace whose key is exactly key; -1 when none.
ptrdiff_t IndexOf(const Store& s, std::string_view key) {
  for (size_t i = 0; i < s.Workspaces.size(); ++i) {
    if (s.Workspaces[i].Key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

// A mirror set to "off" is present but not on, so has_value() alone is not a test for active
// mirroring.
bool On(const std::optional<Mirror>& m) {
  return m.has_value() && m->Store == "github" && !m->Target.empty();
}

// The sentence is kept twice, as the error's message and in the Refusal detail that RefusalOf gets
// back. It is copied into the detail first because the next statement moves it away.
Error MakeRefusal(std::string sentence) {
  auto r = std::make_shared<Refusal>();
  r->sentence = sentence;
  return Error(Code::kFailedPrecondition, std::move(sentence)).WithDetail(std::move(r));
}

const Refusal* RefusalOf(const Error& err) { return As<Refusal>(err); }

// Returns a reference to one process-wide function, so assigning through it changes what later
// MintKey calls use. Replace it only while no other thread is minting.
RandomFn& RandomSource() {
  static RandomFn fn = RealRandom;
  return fn;
}

// Four random bytes become eight lowercase hex digits after "ws:", high half first: 0a f3 00 7c
// gives "ws:0af3007c". A failing random source is passed on as its own error, not as a refusal.
Result<std::string> MintKey() {
  uint8_t bytes[4];
  KESH_TRY(RandomSource()(std::span<uint8_t>(bytes)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "ws:";
  for (uint8_t b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xf]);
  }
  return key;
}

// Makes the form in which names are compared, not shown. Runs of white space shrink to one space
// and each rune becomes the smallest of its case variants, so " My  Work " and "my work" both give
// "MY WORK".
std::string FoldName(std::string_view name) {
  std::string out;
  bool first = true;
  for (const std::string& word : Fields(name)) {
    if (!first) out.push_back(' ');
    first = false;
    std::string_view rest = word;
    while (!rest.empty()) {
      DecodedRune d = DecodeRune(rest);
      rest.remove_prefix(static_cast<size_t>(d.size));
      // The smallest code point of the rune's simple-fold orbit.
      char32_t least = d.rune;
      // SimpleFold walks a closed ring, so the loop ends when it is back at the start. For "k" it
      // visits the Kelvin sign, then "K", which has the lowest code point and wins.
      for (char32_t r = SimpleFold(d.rune); r != d.rune; r = SimpleFold(r)) {
        if (r < least) least = r;
      }
      AppendRune(out, least);
    }
  }
  return out;
}

std::string SentenceTwoNamed(std::string_view name) {
  return "Two workspaces are named " + std::string(name) + ".";
}

std::optional<std::string> SentenceNameTooLong(std::string_view name) {
  // The limit counts bytes, not characters, so accented letters use it up faster. A name of
  // exactly kMaxNameBytes passes.
  if (name.size() <= kMaxNameBytes) return std::nullopt;
  return "A workspace's name can be at most " + std::to_string(kMaxNameBytes) + " bytes long; this one is " +
         Comma(static_cast<int64_t>(name.size())) + ".";
}

std::string SentenceMirrorTarget(std::string_view name, std::string_view target) {
  return std::string(name) + " mirrors tasks to " + work::ShortRepositoryName(target, {}) +
         "; move it back or turn the mirror off first.";
}

namespace internal {

workspaces::Workspace copyWorkspace(const workspaces::Workspace& ws) { return ws; }

// Copies field by field: a field added to Store must be added here too, or each edit would
// silently drop its contents.
Store clone(const Store& store) {
  Store out;
  out.Version = store.Version;
  out.Workspaces.reserve(store.Workspaces.size());
  for (const workspaces::Workspace& ws : store.Workspaces) out.Workspaces.push_back(copyWorkspace(ws));
  out.Kept = store.Kept;
  out.Dismissed = store.Dismissed;
  out.Added = store.Added;
  out.Extra = store.Extra;
  return out;
}

// Keeps the first spelling of each repository, in the given order, and drops ids that have no key.
// A list of unusable ids therefore comes back empty, which SaveWorkspaceWithMirror refuses.
std::vector<std::string> dedupeRepositories(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::string key = RepositoryKey(id);
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(id);
  }
  return out;
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
  for (const std::string& each : ids) {
    if (SameRepository(each, id)) return true;
  }
  return false;
}

std::string mirrorRepositoryName(std::string_view id) {
  std::string name = work::ShortRepositoryName(id, {});
  std::string owner = work::RepositoryOwner(id);
  if (owner.empty()) return name;
  return owner + "/" + name;
}

// Keeps the rule that two workspaces sharing a repository may not mirror it to different targets.
// If one holds A and B and mirrors to A, another holding B may mirror to A as well, but not to C.
// The first clash found is the one reported.
Status mirrorAgreement(const Store& store, const workspaces::Workspace& ws) {
  if (!On(ws.Mirror)) return Ok();
  for (const std::string& id : ws.Repositories) {
    for (const workspaces::Workspace& other : store.Holding(id)) {
      // The store still holds this workspace as it was before the edit. Without the key test,
      // changing a target would clash with the workspace's own old one.
      if (other.Key == ws.Key || !On(other.Mirror)) continue;
      if (SameRepository(other.Mirror->Target, ws.Mirror->Target)) continue;
      return Fail(MakeRefusal(
          work::ShortRepositoryName(id, {}) + " is also in the workspace " + other.Name +
          " on " +
          std::string(platform::kWords.this_machine) + ", which mirrors its tasks to GitHub issues in " +
          mirrorRepositoryName(other.Mirror->Target) + ". " + ws.Name + " would send them to " +
          mirrorRepositoryName(ws.Mirror->Target) + ". Match " + other.Name +
          " here, or change " + other.Name + " first."));
    }
  }
  return Ok();
}

// Turns a requested store and target into a setting that may be kept. The target has to be a
// member of ws, then on GitHub, and finally in agreement with the other workspaces. The kind only
// alters the wording of two refusals.
Result<workspaces::Mirror> validateMirror(const Store& store, const workspaces::Workspace& ws,
                                          std::string_view want_store,
                                          std::string_view want_target, mirrorChange kind) {
  const bool save = kind == mirrorWorkspaceSave;
  workspaces::Mirror setting;
  if (want_store == "off") {
    setting = {"off", ""};
  } else if (want_store == "github") {
    std::string target(want_target);
    // With a single repository there is nothing to choose, so it becomes the target; with two or
    // more an empty target is refused.
    if (target.empty() && ws.Repositories.size() == 1) target = ws.Repositories[0];
    if (target.empty()) {
      return Fail(MakeRefusal("Choose a target repository for " + ws.Name + "; " +
                              (save ? "nothing was saved." : "the mirror setting has not changed.")));
    }
    const std::string* member = nullptr;
    for (const std::string& id : ws.Repositories) {
      if (SameRepository(id, target)) {
        member = &id;
        break;
      }
    }
    if (member == nullptr) {
      return Fail(MakeRefusal(target + " is not a repository in " + ws.Name + "."));
    }
    // Membership is settled first, so this refusal speaks of a repository the workspace really
    // has.
    if (!outputs::GitHubRepository(RepositoryKey(*member)).ok) {
      std::string sentence = mirrorRepositoryName(*member);
      const std::string origin = work::RepositoryOrigin(*member);
      // The part of the origin before the first slash is named as the host. With no slash, or
      // nothing before it, the sentence stays general.
      const CutResult host = Cut(origin, "/");
      if (host.found && !host.before.empty()) {
        sentence += " is on " + std::string(host.before) + ", not GitHub.";
      } else {
        sentence += " is not on GitHub.";
      }
      sentence += " Tasks can only be mirrored to a repository on " +
                  std::string(outputs::GitHubHost) + ". Choose another, or set mirroring off.";
      return Fail(MakeRefusal(std::move(sentence)));
    }
    // Stores the member's own spelling, not the one the request used.
    setting = {"github", *member};
  } else {
    return Fail(MakeRefusal("Mirror tasks to " + Quote(want_store) +
                            " is not available in this build. " +
                            (save ? std::string("Nothing was saved.")
                                  : "The setting for " + ws.Name + " has not changed.")));
  }
  // ws still has its old mirror, so agreement is tested on a copy that carries the new one. An
  // "off" setting passes at once.
  workspaces::Workspace carrying = copyWorkspace(ws);
  carrying.Mirror = setting;
  KESH_TRY(mirrorAgreement(store, carrying));
  return setting;
}

}  // namespace internal

// --- Questions ---------------------------------------------------------------

std::optional<workspaces::Workspace> Store::Workspace(std::string_view key) const {
  const ptrdiff_t i = IndexOf(*this, key);
  if (i < 0) return std::nullopt;
  return internal::copyWorkspace(Workspaces[static_cast<size_t>(i)]);
}

// Lists each workspace at most once, in store order, even if two of its members name the same
// repository.
std::vector<workspaces::Workspace> Store::Holding(std::string_view id) const {
  std::vector<workspaces::Workspace> out;
  const std::string key = RepositoryKey(id);
  // Without this, an id with no key would match members that have no key either.
  if (key.empty()) return out;
  for (const workspaces::Workspace& ws : Workspaces) {
    for (const std::string& member : ws.Repositories) {
      if (RepositoryKey(member) == key) {
        out.push_back(internal::copyWorkspace(ws));
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> Store::KeptIDs() const {
  std::vector<std::string> out;
  for (const workspaces::Kept& k : Kept) out.push_back(k.ID);
  return out;
}

std::vector<std::string> Store::AddedIDs() const {
  std::vector<std::string> out;
  for (const workspaces::Added& a : Added) out.push_back(a.ID);
  return out;
}

// Blank paths are left out and the rest trimmed, but repeated paths are kept.
std::vector<std::string> Store::AddedPaths() const {
  std::vector<std::string> out;
  for (const workspaces::Added& a : Added) {
    std::string_view p = TrimSpace(a.Path);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// Compares the text exactly, unlike Keep, which goes by repository key.
bool Store::IsDismissed(std::string_view id) const {
  for (const workspaces::Dismissed& d : Dismissed) {
    if (d.ID == id) return true;
  }
  return false;
}

std::set<std::string> Store::MemberKeys() const {
  std::set<std::string> out;
  for (const workspaces::Workspace& ws : Workspaces) {
    for (const std::string& member : ws.Repositories) {
      std::string key = RepositoryKey(member);
      if (!key.empty()) out.insert(std::move(key));
    }
  }
  return out;
}

// Lists the checkouts that belong to some workspace, each path once: first the added ones, judged
// by their recorded id, then the given paths, judged by asking repository_of.
std::vector<std::string> Store::MemberCheckouts(const std::vector<std::string>& paths,
                                                const RepositoryOfFn& repository_of) const {
  std::vector<std::string> out;
  // Borrowed keys: a member id can be a million bytes long.
  work::KeyViews members;
  // The views point into this store's strings, so the set must not outlive them; it is local and
  // the store is not changed meanwhile.
  for (const workspaces::Workspace& ws : Workspaces) {
    for (const std::string& member : ws.Repositories) members.Add(member);
  }
  // With no members nothing can match, so repository_of is not called at all.
  if (members.empty()) return out;
  std::set<std::string> listed;
  for (const workspaces::Added& a : Added) {
    std::string p(TrimSpace(a.Path));
    // A path that fails here is not marked as listed, so it can still qualify below if
    // repository_of gives a member.
    if (p.empty() || listed.contains(p) || !members.ContainsKeyOf(a.ID)) continue;
    // Must come before the move on the next line, which leaves p without its text.
    listed.insert(p);
    out.push_back(std::move(p));
  }
  for (const std::string& p : paths) {
    // Tested ahead of repository_of, so a path already listed is not looked up again.
    if (p.empty() || listed.contains(p)) continue;
    if (!repository_of || !members.ContainsKeyOf(repository_of(p))) continue;
    listed.insert(p);
    out.push_back(p);
  }
  return out;
}

// Collects the companions of a repository across the workspaces that hold it, without the
// repository itself. For A in {A, B} and {A, C, B} the result is B, C.
std::vector<std::string> Membership(const Store& store, std::string_view id) {
  std::vector<std::string> out;
  const std::string key = RepositoryKey(id);
  if (key.empty()) return out;
  std::set<std::string> listed;
  for (const Workspace& ws : store.Holding(id)) {
    for (const std::string& member : ws.Repositories) {
      std::string k = RepositoryKey(member);
      // The insert comes last because it both records the key and reports a repeat; the repository
      // asked about never enters the set.
      if (k.empty() || k == key || !listed.insert(std::move(k)).second) continue;
      out.push_back(member);
    }
  }
  return out;
}

std::vector<std::string> Names(const Store& store, std::string_view id) {
  std::vector<std::string> out;
  for (const Workspace& ws : store.Holding(id)) out.push_back(ws.Name);
  return out;
}

// Answers with an empty list when there is no state directory or the store cannot be loaded, so an
// empty result does not prove that the repository stands alone.
std::vector<std::string> MembershipFrom(const std::string& state_dir, std::string_view id) {
  if (state_dir.empty()) return {};
  Result<std::shared_ptr<const Store>> store = LoadCached(state_dir);
  if (!store) return {};
  return Membership(**store, id);
}

std::vector<std::string> NamesFrom(const std::string& state_dir, std::string_view id) {
  if (state_dir.empty()) return {};
  Result<std::shared_ptr<const Store>> store = LoadCached(state_dir);
  if (!store) return {};
  return Names(**store, id);
}

// --- Edits -------------------------------------------------------------------

Result<Store> Store::SaveWorkspace(std::string_view key, std::string_view name,
                                   const std::vector<std::string>& repositories,
                                   const LocalTime& now) const {
  // No mirror argument means "leave the setting as it is", which differs from passing a mirror
  // whose store is "off".
  return SaveWorkspaceWithMirror(key, name, repositories, std::nullopt, now);
}

// An empty key creates a workspace; any other key must already exist, and that workspace keeps its
// key and creation time. The replacement is built and checked in full as base before the store is
// cloned.
Result<Store> Store::SaveWorkspaceWithMirror(std::string_view key, std::string_view given_name,
                                             const std::vector<std::string>& repositories,
                                             const std::optional<workspaces::Mirror>& mirror,
                                             const LocalTime& now) const {
  const std::string name(TrimSpace(given_name));
  if (name.empty()) return Fail(MakeRefusal("A workspace needs a name."));
  if (std::optional<std::string> too_long = SentenceNameTooLong(name)) return Fail(MakeRefusal(*too_long));
  std::vector<std::string> members = internal::dedupeRepositories(repositories);
  if (members.empty()) return Fail(MakeRefusal("Select at least one repository."));
  const std::string folded = FoldName(name);
  for (const workspaces::Workspace& ws : Workspaces) {
    // Skips the workspace being saved, so it can keep its name or change just the case, such as
    // "Docs" to "docs".
    if (ws.Key != key && FoldName(ws.Name) == folded) {
      return Fail(MakeRefusal(SentenceTwoNamed(name)));
    }
  }
  const ptrdiff_t at = key.empty() ? -1 : IndexOf(*this, key);
  workspaces::Workspace base;
  if (!key.empty()) {
    if (at < 0) return Fail(MakeRefusal(std::string(kGone)));
    base = internal::copyWorkspace(Workspaces[static_cast<size_t>(at)]);
  } else {
    // Minted only after the name and repository checks, so a request refused by those uses no
    // random bytes.
    KESH_ASSIGN_OR_RETURN(base.Key, MintKey());
    base.Created = now;
  }
  base.Name = name;
  base.Repositories = std::move(members);
  base.Updated = now;
  if (mirror.has_value()) {
    // base already has its new name and members, so the target is checked against the list being
    // saved, not the stored one.
    KESH_ASSIGN_OR_RETURN(base.Mirror, internal::validateMirror(*this, base, mirror->Store,
                                                                mirror->Target,
                                                                internal::mirrorWorkspaceSave));
  } else {
    // The kept mirror may point at a repository this save removes. Cutting {A, B} down to {B}
    // while mirroring to A is refused; if the setting is "off" or has no target, it is simply
    // cleared.
    if (base.Mirror.has_value() && !internal::holds(base.Repositories, base.Mirror->Target)) {
      if (base.Mirror->Store != "off" && !base.Mirror->Target.empty()) {
        return Fail(MakeRefusal(SentenceMirrorTarget(name, base.Mirror->Target)));
      }
      base.Mirror.reset();
    }
    // Needed even though the mirror is unchanged: a newly added repository may sit in another
    // workspace that mirrors elsewhere.
    KESH_TRY(internal::mirrorAgreement(*this, base));
  }
  Store out = internal::clone(*this);
  if (at >= 0) {
    // The index was found in the original store and still fits, because the clone keeps the order.
    out.Workspaces[static_cast<size_t>(at)] = std::move(base);
  } else {
    out.Workspaces.push_back(std::move(base));
  }
  return out;
}

Result<Store> Store::SetMirror(std::string_view key, std::string_view store,
                               std::string_view target, const LocalTime& now) const {
  const ptrdiff_t at = IndexOf(*this, key);
  if (at < 0) return Fail(MakeRefusal(std::string(kGone)));
  const size_t i = static_cast<size_t>(at);
  // Uses the workspace as stored, since its repositories do not change here, and returns on
  // refusal before anything is cloned.
  KESH_ASSIGN_OR_RETURN(workspaces::Mirror setting,
                        internal::validateMirror(*this, Workspaces[i], store, target,
                                                 internal::mirrorSettingChange));
  Store out = internal::clone(*this);
  out.Workspaces[i].Mirror = std::move(setting);
  out.Workspaces[i].Updated = now;
  return out;
}

Result<Store> Store::DeleteWorkspace(std::string_view key) const {
  if (IndexOf(*this, key) < 0) return Fail(MakeRefusal(std::string(kGone)));
  Store out = internal::clone(*this);
  // Removes whatever carries the key, while IndexOf above only shows that there is at least one.
  std::erase_if(out.Workspaces, [&](const workspaces::Workspace& ws) { return ws.Key == key; });
  return out;
}

Result<Store> Store::Keep(std::string_view id, const LocalTime& now) const {
  const std::string key = RepositoryKey(id);
  if (key.empty()) return Fail(MakeRefusal(std::string(kUnknownRepository)));
  for (const workspaces::Kept& k : Kept) {
    // Keeping a repository twice is not an error: the store comes back unchanged, with the first
    // spelling and time.
    if (RepositoryKey(k.ID) == key) return *this;
  }
  Store out = internal::clone(*this);
  out.Kept.push_back({std::string(id), now});
  return out;
}

Result<Store> Store::Unkeep(std::string_view id) const {
  const std::string key = RepositoryKey(id);
  if (key.empty()) return Fail(MakeRefusal(std::string(kUnknownRepository)));
  Store out = internal::clone(*this);
  // Matches by key, so another spelling of the same repository removes it too. The count tells
  // whether there was anything to remove, and zero is refused.
  const size_t removed = std::erase_if(
      out.Kept, [&](const workspaces::Kept& k) { return RepositoryKey(k.ID) == key; });
  if (removed == 0) return Fail(MakeRefusal("That repository is not in your picker by hand."));
  return out;
}

Result<Store> Store::Dismiss(std::string_view id, const LocalTime& now) const {
  // Only blank text is refused, as a suggestion's id need not have a repository key. It is stored
  // untrimmed, because IsDismissed compares it exactly.
  if (TrimSpace(id).empty()) return Fail(MakeRefusal("Kesh does not recognise that suggestion."));
  if (IsDismissed(id)) return *this;
  Store out = internal::clone(*this);
  out.Dismissed.push_back({std::string(id), now});
  return out;
}

}  // namespace kesh::workspaces
