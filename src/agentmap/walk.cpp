/*
 * Gathers the text behind a checkout's agents by walking one queue, first in, first out. collectTo
 * seeds it with the declarations file and the charters, and each file kept below the hop limit
 * adds the references in its text, so the queue grows while it is walked. A reference becomes
 * candidate paths, and the first that can be read wins. Each candidate is checked by name in
 * under() and again on the open descriptor in read(). The stat keys serve as the memory of what
 * was read or found absent.
 */
#include "agentmap/walk.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "agentmap/internal/links.h"
#include "agentmap/plural.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "charterblock/charterblock.h"

namespace kesh::agentmap {
namespace {

// Group 1 is the token, while the whole match also takes in the one delimiter before it, which
// referencesIn looks at. The closing \b turns away docs/x.mdx, as no word boundary lies between md
// and x.
const RE2& referencePattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2(R"re((?:^|[\s"'`(\[])([A-Za-z0-9._][A-Za-z0-9._/-]*\.(?:md|toml|ya?ml|txt))\b)re",
                   opts);
  }();
  return *re;
}

// A charter is read far enough for its contract block to be removed before
// the cut; any other file only one byte past the cut.
constexpr int64_t kCharterReadLimit = 8 << 20;

bool blankPath(std::string_view p) { return TrimSpace(p).empty(); }

template <class T>
void addOnce(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::vector<FactAlias> Closure::ownerAliases(const std::vector<RosterEntry>& roster) const {
  if (!Corrections) return {};
  return Corrections->OwnerAliases(roster);
}

bool hasEllipsis(std::string_view token) {
  for (const std::string& part : Split(token, "/")) {
    // Two dots stay a plain parent step, so ../b.md passes, and ...b.md is an ordinary name
    // because of its letters.
    if (part.size() >= 3 && part.find_first_not_of('.') == std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> referencesIn(std::string_view text) {
  std::vector<std::string> out;
  const RE2& re = referencePattern();
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  m, 2)) {
    const size_t start = size_t(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    pos = end > pos ? end : pos + 1;
    std::string_view token(m[1].data(), m[1].size());
    if (hasEllipsis(token)) continue;
    const size_t tokStart = size_t(m[1].data() - text.data());
    if (tokStart != start) {
      const char delim = text[start];
      const char before = start > 0 ? text[start - 1] : '\0';
      if (before == '\\' && (delim == ' ' || delim == '\t')) continue;
      // A Markdown link target counts even without a slash: [x](README.md) yields README.md, which
      // the test below would drop from prose.
      if (delim == '(' && before == ']') {
        out.emplace_back(token);
        continue;
      }
    }
    if (token.find('/') != std::string_view::npos) out.emplace_back(token);
  }
  return out;
}

std::vector<std::string> candidates(std::string_view folder, std::string_view token) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (p.empty() || p == ".") return;
    addOnce(out, p);
  };
  std::string dir = path::Clean(folder);
  while (dir != "." && dir != "/" && !dir.empty()) {
    add(path::Clean(path::Join(dir, token)));
    dir = path::Dir(dir);
  }
  add(path::Clean(token));
  return out;
}

// Expects root already resolved, as it is compared with a resolved path. The path handed back is
// the joined one, so read() resolves it anew.
std::pair<std::string, bool> under(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '~') return {"", false};
  std::string joined = path::Join(root, rel);
  // A path that cannot be resolved is judged as written, so an absent file still passes here and
  // read() can report it absent.
  std::string resolved = internal::ResolveLinks(joined).value_or(joined);
  if (!internal::Inside(root, resolved)) return {"", false};
  return {joined, true};
}

// Never empty, because the colon is always added, which leaves "" free to mean absent in StatKeys.
std::string statKey(const struct stat& st) {
  return FormatRFC3339Nano(FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) + ":" +
         std::to_string(int64_t(st.st_size));
}

std::string bytesSaid(int64_t n) {
  constexpr int64_t kMiB = 1 << 20;
  if (n < kMiB || n % kMiB != 0) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n / kMiB) + " MiB";
}

Result<readFile> read(const std::string& root, const std::string& p, int64_t limit,
                      const beforeOpenFn& beforeOpen) {
  // The path is opened as resolved, its last part never followed, and the
  // open file checked to lie inside the checkout: a link swapped in after
  // under() looked cannot lead the read outside.
  const std::string resolved = internal::ResolveLinks(p).value_or(p);
  if (beforeOpen) beforeOpen(resolved);
  // O_NOFOLLOW makes a link as the last part fail with ELOOP, and O_NONBLOCK keeps a pipe without
  // a writer from hanging the open.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Fail(Code::kNotFound, p + ": no such file");
    if (e == EISDIR) return Fail(Code::kFailedPrecondition, p + " is a folder");
    // The last part became a link after the path was checked.
    if (e == ELOOP) return Fail(Code::kPermissionDenied, p + " turned into a link");
    return Fail(Code::kIoError, p + " cannot be opened");
  }
  ScopeExit closer([fd] { ::close(fd); });
  // O_NOFOLLOW covers only the last part. Asking where the descriptor really points also catches a
  // parent folder that was swapped for a link.
  std::optional<std::string> real =
      internal::ResolveLinks("/proc/self/fd/" + std::to_string(fd));
  if (!real || !internal::Inside(root, *real)) {
    return Fail(Code::kPermissionDenied, p + " lies outside the checkout");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Code::kIoError, p + " cannot be examined");
  if (S_ISDIR(st.st_mode)) return Fail(Code::kFailedPrecondition, p + " is a folder");
  if (!S_ISREG(st.st_mode)) return Fail(Code::kIoError, p + " is not a regular file");
  readFile out;
  out.key = statKey(st);
  // One byte beyond the size lets the loop meet the end of the file: 7 bytes ask for 8, while 3
  // GiB ask only for limit.
  const int64_t want = std::min<int64_t>(limit, std::max<int64_t>(st.st_size, 0) + 1);
  out.bytes.resize(size_t(std::max<int64_t>(want, 0)));
  size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Code::kIoError, p + " cannot be read");
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.bytes.resize(got);
  return out;
}

Result<Collected> collect(const std::string& checkout, const std::vector<RosterEntry>& roster) {
  return collectTo(checkout, roster, walkBounds{1, kMaxWalkBytes});
}

// Fails only when the checkout is blank or cannot be resolved. Broken corrections, unreadable
// files and reached bounds still give a result, with what was gathered so far.
Result<Collected> collectTo(const std::string& checkout, const std::vector<RosterEntry>& roster,
                            walkBounds bounds, const beforeOpenFn& beforeOpen) {
  if (blankPath(checkout)) {
    return Fail(Code::kInvalidArgument, "no checkout path for this repository");
  }
  std::optional<std::string> rootOr = internal::ResolveLinks(checkout);
  if (!rootOr) return Fail(Code::kNotFound, "the checkout is not there: " + checkout);
  const std::string root = *rootOr;

  Collected out;
  Closure& c = out.closure;
  StatKeys& keys = out.keys;
  c.Root = checkout;

  Result<std::optional<Corrections>> loaded = LoadCorrections(checkout);
  if (!loaded) {
    c.CorrectionsError = loaded.error().text();
  } else {
    c.Corrections = std::move(*loaded);
  }
  {
    struct stat st {};
    const std::string cf = path::Join(root, CorrectionsFile());
    keys[CorrectionsFile()] = ::stat(cf.c_str(), &st) == 0 ? statKey(st) : "";
  }
  std::set<std::string> templates;
  if (c.Corrections) {
    if (std::optional<std::set<std::string>> t = c.Corrections->templateSet()) templates = *t;
  }

  std::vector<queued> queue;
  // Keyed by folder and token together, since the same token leads to other candidates from
  // another folder.
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> referrers;
  std::map<std::string, std::vector<std::string>> namedBy;
  std::set<std::string> charterPaths;
  std::vector<std::pair<std::string, std::string>> itemKeys;  // by queue index

  auto enqueue = [&](const std::string& referrer, const std::string& folder,
                     std::string_view raw, int hop, bool charter) {
    std::string token = path::Clean(raw);
    if (raw.empty() || token.empty() || token == ".") return;
    std::pair<std::string, std::string> key{folder, token};
    // Recorded before the duplicate check, so a second file naming the same reference is still
    // credited.
    if (!referrer.empty()) addOnce(referrers[key], referrer);
    if (!seen.insert(key).second) return;
    queue.push_back(queued{token, candidates(folder, token), hop, folder});
    itemKeys.push_back(key);
    if (charter) charterPaths.insert(token);
  };

  enqueue("", "", kDeclarationsFile, 0, false);
  // All charters are queued before the walk begins, so charterPaths is complete when the first
  // file is read.
  for (const RosterEntry& e : roster) {
    if (!e.Charter.empty()) enqueue("", "", e.Charter, 0, true);
  }

  std::set<std::string> missing;
  int64_t kept = 0;
  // Runs by index and works on a copy of the item, because enqueue may reallocate the queue inside
  // the loop.
  for (size_t i = 0; i < queue.size(); ++i) {
    if (c.SourcesRead() >= kMaxWalkFiles) {
      c.Bounded = "the closure stopped at " + Plural(kMaxWalkFiles, "file");
      break;
    }
    // Tested before a read, so the total may pass the limit by up to one file's text.
    if (kept >= bounds.maxTotalBytes) {
      c.Bounded = "the closure stopped at " + bytesSaid(bounds.maxTotalBytes) + " of instructions";
      break;
    }
    const queued item = queue[i];
    bool tried = false, failed = false;
    enum { kNone, kAlready, kNow } outcome = kNone;
    std::string found;
    readFile got;
    for (const std::string& cand : item.cands) {
      auto known = keys.find(cand);
      if (known != keys.end() && !known->second.empty()) {
        outcome = kAlready;
        found = cand;
        break;
      }
      if (known != keys.end()) {
        tried = true;
        continue;
      }
      auto [joined, ok] = under(root, cand);
      // A refused path does not count as tried; if every candidate is refused, the reference is
      // not listed as missing.
      if (!ok) continue;
      const int64_t limit = charterPaths.contains(cand) ? kCharterReadLimit : kMaxFileText + 1;
      Result<readFile> r = read(root, joined, limit, beforeOpen);
      if (r) {
        outcome = kNow;
        found = cand;
        got = std::move(*r);
        break;
      }
      // Found to lead outside only once open: refused, as under() would.
      if (r.error().code() == Code::kPermissionDenied) continue;
      tried = true;
      if (r.error().code() == Code::kNotFound) {
        // Only absence is remembered. A folder or an unreadable path gets no key, and an
        // unreadable one also keeps the reference out of Missing.
        keys[cand] = "";
      } else if (r.error().code() != Code::kFailedPrecondition) {
        failed = true;
      }
    }
    if (outcome != kNone && !charterPaths.contains(found)) {
      // With one hop, all hop 0 files are walked before any hop 1 item, so the referrers are
      // complete by now.
      for (const std::string& r : referrers[itemKeys[i]]) addOnce(namedBy[found], r);
    }
    if (outcome == kNone) {
      if (!tried || failed) continue;
      // A token that still climbs after cleaning is not reported, even when a candidate inside the
      // checkout was tried.
      if (item.token == ".." || HasPrefix(item.token, "../")) continue;
      if (missing.contains(item.token)) continue;
      if (int(missing.size()) >= kMaxWalkMissing) {
        c.Bounded = "the closure stopped at " + Plural(kMaxWalkMissing, "missing reference");
        break;
      }
      missing.insert(item.token);
      continue;
    }
    if (outcome == kAlready) continue;
    keys[found] = got.key;
    const bool charter = charterPaths.contains(found);
    std::string text = charter ? charterblock::Strip(got.bytes) : std::move(got.bytes);
    if (int64_t(text.size()) > kMaxFileText) {
      text.resize(size_t(kMaxFileText));
      // Names the first file cut; a limit that later stops the walk replaces this text.
      if (c.Bounded.empty()) c.Bounded = found + " was read to " + bytesSaid(kMaxFileText);
    }
    // Braced initialisers run left to right, so the hash is taken before the text is moved.
    File f{found, "sha256:" + Sha256Hex(text), std::move(text), charter, item.hop, {}};
    kept += int64_t(f.Text.size());
    // Set-aside files count toward both limits, but their references are not followed.
    if (templates.contains(found)) {
      c.SetAside.push_back(std::move(f));
      continue;
    }
    c.Files.push_back(std::move(f));
    if (item.hop < bounds.maxHop) {
      // The reference stays valid through the loop, since enqueue adds to the queue and not to
      // Files.
      const File& kept_file = c.Files.back();
      const std::string dir = path::Dir(found);
      for (const std::string& tok : referencesIn(kept_file.Text)) {
        enqueue(found, dir, tok, item.hop + 1, false);
      }
    }
  }

  auto byPath = [](const File& a, const File& b) { return a.Path < b.Path; };
  std::sort(c.Files.begin(), c.Files.end(), byPath);
  std::sort(c.SetAside.begin(), c.SetAside.end(), byPath);
  for (File& f : c.Files) {
    auto it = namedBy.find(f.Path);
    if (it == namedBy.end()) continue;
    f.NamedBy = it->second;
    std::sort(f.NamedBy.begin(), f.NamedBy.end());
  }
  c.Missing.assign(missing.begin(), missing.end());
  return out;
}

}  // namespace kesh::agentmap
