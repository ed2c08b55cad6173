/*
 * Decides which pull requests the poll asks about, in what order, and which section headings apply
 * to their repositories. prPollURLs gathers detected, discovered and announced records from a
 * state snapshot, turning bare numbers into addresses through prURL, and puts the ones open work
 * declares in front. What it learns on the way, aliases and reasons for unresolved numbers, is
 * written back through PollListUpdate, and a failed write fails the call. On the heading side,
 * prHeadings reads the settings and headingsFromSettings turns them into a lookup by address.
 * Messages from both sides go through FoldSay.
 */
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "forge/pr_address.h"
#include "forge/pr_filing.h"
#include "forge/pr_records.h"
#include "forge/pr_sections.h"
#include "outputs/row_people.h"
#include "outputs/state/references.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "repos/git_queries.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "work/core/repository.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// Repository as stored -> the malformed pr_headings value last complained
// about; shared by every caller in the process.
struct MalformedHeadingsSaid {
  // Guards said, which callers on different threads may reach.
  std::mutex mu;
  std::map<std::string, std::string> said;
};
// Built on the first call; the language makes that initialisation happen once even with concurrent
// callers.
MalformedHeadingsSaid& malformedHeadingsSaid() {
  static MalformedHeadingsSaid m;
  return m;
}

// Newest first, equal times by id.
template <class R>
std::vector<const R*> PollNewestFirst(const out::Table<out::Ref<R>>& t) {
  // The pointers refer to records owned by t, so t must outlive the result. An absent table gives
  // an empty list.
  std::vector<const R*> out;
  if (!t) return out;
  for (const auto& [id, r] : *t)
    if (r && r->Kind == "pull_request") out.push_back(r.get());
  std::stable_sort(out.begin(), out.end(), [](const R* a, const R* b) {
    if (a->At != b->At) return a->At > b->At;
    return a->ID < b->ID;
  });
  return out;
}

// The family's outputs update seam, else the engine's outputs store.
Status PollListUpdate(engine::Engine& e, const std::function<void(out::State&)>& fn) {
  ScanState& st = StateOf(e);
  std::function<Status(journal::Pending*, const std::function<void(out::State&)>&)> seam;
  {
    // The seam is copied under the lock and called after its release, so a seam that takes st.mu
    // itself does not deadlock.
    std::lock_guard lock(st.mu);
    seam = st.update;
  }
  if (seam) return seam(nullptr, fn);
  auto* handle = engine::OutputsDb(e.Outputs());
  // Without an outputs store there is nowhere to write, and that counts as success.
  if (handle == nullptr) return Ok();
  return handle->Update(fn);
}

}  // namespace

// Hands one line to the scan's say hook, or to the log when none is set. The line is passed on as
// it is, so callers add their own newline. The hook is copied first and runs without st.mu held.
void FoldSay(engine::Engine& e, std::string_view line) {
  ScanState& st = StateOf(e);
  std::function<void(std::string_view)> say;
  {
    std::lock_guard lock(st.mu);
    say = st.say;
  }
  if (say) {
    say(line);
  } else {
    kesh::Log(line);
  }
}

// Has three outcomes: a url, a why, or neither. Neither means ref is not a bare number (blank,
// already an address, or text like "12a"), which is no failure and gets no message. " # 12 " is
// trimmed, loses its "#", is trimmed again and becomes "12".
PRURLAnswer prURL(const registry::State* reg, const std::string& session, std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  if (r.starts_with("#")) r.remove_prefix(1);
  r = TrimSpace(r);
  // The empty check has to come before the digit check, which is true of an empty string and would
  // let a lone "#" pass as a number.
  if (r.empty() || r.starts_with("http")) return {};
  if (!std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  const registry::Session* ses = nullptr;
  if (reg != nullptr)
    if (auto it = reg->Sessions.find(session); it != reg->Sessions.end() && it->second) ses = it->second.get();
  if (ses == nullptr)
    return {.why = "Kesh has no record of the session that announced it, so it has no repository to ask about"};
  if (ses->Cwd.empty()) return {.why = "that session's working directory is unknown, so its repository is unknown"};
  if (std::string url = out::PRURLFor(ses->Cwd, r); !url.empty()) return {.url = std::move(url)};
  return {.why = "the repository at " + ses->Cwd + " has no GitHub remote Kesh could turn a number into a url with"};
}

// The flag tells "nothing is declared" (true, empty list) from "the list could not be had"
// (false). A store that is absent or offers no lister gives false silently; a failed read is also
// reported.
std::pair<std::vector<std::string>, bool> declaredPRs(engine::Engine& e) {
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  kesh::work::DeclaredPRLister* lister = store ? store->Declared() : nullptr;
  if (lister == nullptr) return {{}, false};
  Result<std::vector<std::string>> got = lister->OpenDeclaredPRs(Context::Background());
  if (!got) {
    FoldSay(e, "kesh: " + got.error().text() + "\n");
    return {{}, false};
  }
  return {std::move(*got), true};
}

// Chooses among three answers: a null function when no store can name declarations, one that keeps
// everything when the read failed, so a passing error costs no records, and otherwise a lookup in
// the declared set.
KeepFn declaredKeep(engine::Engine& e) {
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  if (!store || store->Declared() == nullptr) return nullptr;
  auto [refs, ok] = declaredPRs(e);
  if (!ok) return [](std::string_view) { return true; };
  // Held by shared pointer so that copies of the returned function use one set.
  auto keep = std::make_shared<std::set<std::string, std::less<>>>();
  // Lower-cased here and at lookup, so a declared .../A/B/pull/4 protects .../a/b/pull/4.
  for (const std::string& r : refs) keep->insert(ToLower(out::Normalise(r)));
  return [keep](std::string_view address) { return keep->contains(ToLower(address)); };
}

// Works on the snapshot s throughout; the writes near the end go to the store and do not change s.
// If either write fails the caller gets the error and no list.
Result<PollList> prPollURLs(engine::Engine& e, const out::State& s, const out::HandoffHeads& heads) {
  const auto filed = out::FiledPRKeys(&s);
  PollList pl;
  // Strings made during the call; a deque keeps views of them valid.
  std::deque<std::string> made;
  auto keep = [&made](std::string&& v) -> std::string_view { return made.emplace_back(std::move(v)); };
  // Holds the canonical form of an address, or the spelling itself when it has none, such as a
  // bare "7".
  std::unordered_set<std::string_view> onList;
  // Many outputs name the same pull request: each spelling is parsed once.
  // Keys and values view strings of s or of made.
  std::unordered_map<std::string_view, std::string_view> canonOf;
  auto canonical = [&](std::string_view url) -> std::string_view {
    // An empty answer is cached too, so a spelling that is no pull request address is not parsed
    // again.
    auto [it, fresh] = canonOf.try_emplace(url);
    if (fresh) {
      std::string c = out::CanonicalPRURL(url);
      if (!c.empty()) it->second = keep(std::move(c));
    }
    return it->second;
  };
  // url must outlive the call's views: a string of s or of made.
  auto add = [&](std::string_view url) {
    if (url.empty()) return;
    const std::string_view canon = canonical(url);
    // The first spelling takes the place and later ones are dropped. When the state has a filed
    // spelling, that one is listed: .../acme/app/pull/12 comes out as .../Acme/App/pull/12 if it
    // was filed so.
    if (!onList.insert(canon.empty() ? url : canon).second) return;
    if (!canon.empty())
      if (auto f = filed.find(canon); f != filed.end()) {
        pl.urls.push_back(f->second);
        return;
      }
    pl.urls.emplace_back(url);
  };

  {
    const std::vector<const out::Detected*> detected = PollNewestFirst(s.Detected);
    const size_t discovered = s.PRDiscoveries ? s.PRDiscoveries->size() : 0;
    onList.reserve(detected.size() + discovered);
    canonOf.reserve(detected.size() + discovered);
    // A spelling met again was added already: adding it twice changes nothing.
    std::unordered_set<std::string_view> seenRef;
    seenRef.reserve(detected.size());
    for (const out::Detected* d : detected)
      if (seenRef.insert(d->Ref).second) add(keep(out::Normalise(d->Ref)));
  }
  // These keys belong to s, so they need no copy in made.
  if (s.PRDiscoveries)
    for (const auto& [url, d] : *s.PRDiscoveries) add(url);

  registry::Registry* reg = e.Reg();
  // Keeps the registry state alive for the loop. Without a registry it is null, and prURL then
  // explains each bare number as having no known session.
  std::shared_ptr<const registry::State> rs = reg != nullptr ? reg->Model().Snapshot() : nullptr;
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::string> unverified;  // to write
  // Keys of the announcements that still cannot be resolved; a stored entry not among them is
  // stale.
  std::set<std::string> announcedNow;
  out::OwnPRURLs own(s);
  const out::DiscoveryKeysFn keys = out::DiscoveryKeys(s);
  for (const out::Announced* a : PollNewestFirst(s.Announced)) {
    std::string ref = out::Normalise(a->Ref);
    const PRURLAnswer ans = prURL(rs.get(), a->Session, a->Ref);
    std::string_view cand;
    if (!ans.url.empty()) {
      aliases[ref] = ans.url;
      cand = keep(std::string(ans.url));
    } else {
      if (!ans.why.empty()) {
        // Session and reference are joined by a NUL so that different pairs do not run together,
        // as "ab" + "c" and "a" + "bc" would.
        std::string key = a->Session;
        key.push_back('\0');
        key += a->Ref;
        announcedNow.insert(key);
        std::string stored;
        if (s.PRUnverified)
          if (auto it = s.PRUnverified->find(key); it != s.PRUnverified->end()) stored = it->second;
        auto pending = unverified.find(key);
        // Speaks when the reason differs from the stored one and from one already found in this
        // call. Once stored, the same reason stays silent on later passes.
        if (stored != ans.why && (pending == unverified.end() || pending->second != ans.why)) {
          unverified[key] = ans.why;
          FoldSay(e, "kesh: pull request " + Quote(a->Ref) + " announced by " +
                         (a->Session.empty() ? std::string("no named session") : a->Session) +
                         " stays unverified: " + ans.why + "\n");
        }
      }
      // An unresolved number still goes on the list under its own spelling, for example "7".
      if (!ref.empty()) cand = keep(std::move(ref));
    }
    // One already on the list would not be added again: its author is not asked about.
    if (cand.empty()) continue;
    if (const std::string_view c = canonical(cand); onList.contains(c.empty() ? cand : c)) continue;
    // Authorship is weighed for announced records alone; detected and discovered ones were added
    // without it.
    if (!out::AnsweredByAnotherAuthor(s, cand, own, heads, keys)) add(cand);
  }

  auto [declared, ok] = declaredPRs(e);
  // A failed read arrives as an empty list too, which leaves the order as built.
  if (!declared.empty()) {
    std::map<std::string, std::string> lower;
    for (const std::string& u : pl.urls) lower.emplace(ToLower(u), u);
    std::vector<std::string> front;
    // A declared address takes the spelling already listed, ignoring case, else the key the state
    // knows it by, else its own. A declared pull request that no output mentions therefore joins
    // the list here.
    for (const std::string& raw : declared) {
      const std::string n = out::Normalise(raw);
      if (n.empty()) continue;
      std::string addr;
      if (auto it = lower.find(ToLower(n)); it != lower.end()) {
        addr = it->second;
      } else if (std::string key = out::PRKey(&s, n); !key.empty()) {
        addr = std::move(key);
      } else {
        addr = n;
      }
      // The set drops repeated declarations, while front keeps the order they were declared in.
      if (pl.declared.insert(addr).second) front.push_back(addr);
    }
    for (const std::string& u : pl.urls)
      if (!pl.declared.contains(u)) front.push_back(u);
    pl.urls = std::move(front);
  }

  // Entries whose announcement is gone or now resolves.
  std::vector<std::string> stale;
  if (s.PRUnverified)
    for (const auto& [key, why] : *s.PRUnverified)
      if (!announcedNow.contains(key)) stale.push_back(key);
  // An alias already stored as it resolves now is not written again.
  std::erase_if(aliases, [&](const auto& kv) {
    if (!s.PRAlias) return false;
    auto it = s.PRAlias->find(kv.first);
    return it != s.PRAlias->end() && it->second == kv.second;
  });

  // When nothing changed, neither write happens.
  if (!unverified.empty() || !stale.empty()) {
    Status st = PollListUpdate(e, [&](out::State& next) {
      if (!next.PRUnverified) next.PRUnverified.emplace();
      for (const auto& [key, why] : unverified) {
        (*next.PRUnverified)[key] = why;
        next.Mark("pr_unverified", key);
      }
      // Removed keys are marked as well as the written ones.
      for (const std::string& key : stale) {
        next.PRUnverified->erase(key);
        next.Mark("pr_unverified", key);
      }
    });
    if (!st) return Fail(st.error());
  }
  if (!aliases.empty()) {
    Status st = PollListUpdate(e, [&](out::State& next) {
      if (!next.PRAlias) next.PRAlias.emplace();
      for (const auto& [ref, url] : aliases) {
        (*next.PRAlias)[ref] = url;
        next.Mark("pr_alias", ref);
      }
    });
    if (!st) return Fail(st.error());
  }
  return pl;
}

// Keys the phrases by normalised repository. A malformed value gets no entry, which is how its
// repository falls back to the defaults, and is complained about once until it changes.
std::map<std::string, std::vector<std::string>> headingLists(
    const std::map<std::string, std::string>& settings, const std::function<void(std::string_view)>& say) {
  std::map<std::string, std::vector<std::string>> lists;
  MalformedHeadingsSaid& m = malformedHeadingsSaid();
  for (const auto& [repo, value] : settings) {
    std::optional<std::vector<std::string>> phrases = out::PRHeadingsSetting(value);
    if (phrases) {
      {
        std::lock_guard lock(m.mu);
        // Forgets the old complaint, so the same bad value is reported again if it returns after a
        // good one.
        m.said.erase(repo);
      }
      lists[kesh::work::RepositoryKey(repo)] = std::move(*phrases);
      continue;
    }
    bool tell = false;
    {
      std::lock_guard lock(m.mu);
      auto it = m.said.find(repo);
      // Compared and recorded under one lock, so of two callers meeting the same value just one
      // speaks. The speaking itself happens after the lock is released.
      tell = it == m.said.end() || it->second != value;
      m.said[repo] = value;
    }
    if (!tell) continue;
    const std::string line =
        "scratchpad: the pr_headings setting of " + repo + " is not a list of phrases; the defaults apply\n";
    if (say) {
      say(line);
    } else {
      kesh::Log(line);
    }
  }
  return lists;
}

out::Headings headingsFromSettings(const std::map<std::string, std::string>& settings,
                                   const std::function<void(std::string_view)>& say) {
  if (settings.empty()) return {};
  auto lists = std::make_shared<const std::map<std::string, std::vector<std::string>>>(headingLists(settings, say));
  out::Headings h;
  // The function shares ownership of the lists, so it stays valid after this call and when copied.
  // No value means the defaults apply to that address.
  h.For = [lists](const std::string& url) -> std::optional<std::vector<std::string>> {
    auto it = lists->find(kesh::work::RepositoryKey(out::RepositoryOfPRAddress(url)));
    if (it == lists->end()) return std::nullopt;
    return it->second;
  };
  return h;
}

out::Headings prHeadings(engine::Engine& e) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return {};
  Result<std::map<std::string, std::string>> got = topics::scratchpad::ScratchpadTables(*reg).ScratchpadSettings("pr_headings");
  if (!got) {
    FoldSay(e, "scratchpad: " + got.error().text() + "; pull request headings read as the defaults this pass\n");
    out::Headings h;
    // Lets a caller tell defaults used because the settings could not be read from defaults that
    // were configured.
    h.Unread = true;
    return h;
  }
  return headingsFromSettings(*got, [&e](std::string_view line) { FoldSay(e, line); });
}

}  // namespace kesh::topics::outputs
