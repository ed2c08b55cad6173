#include "outputs/horizon.h"

#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory_resource>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "base/stages.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "repos/git_queries.h"
#include "repos/keep_out.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "outputs/state/references.h"
#include "repos/repo_evidence.h"
#include "outputs/state/state_ops.h"
#include "outputs/titles.h"
#include "repos/worktrees.h"

namespace kesh::outputs {

// Literals compared as views: the lengths first, no strlen.
using std::string_view_literals::operator""sv;
namespace {

constexpr std::string_view kPlanSaveDetail = "published with `mo plan save`";
constexpr Duration kReceiptReach = 300 * kSecond;

using ExistsFn = std::function<bool(const std::string& path)>;
using WorktreePathsFn =
    std::function<const std::vector<std::string>&(const std::string& folder)>;

std::string ResolveOnDiskWith(const std::string& folder, std::string_view ref,
                              const ExistsFn& exists, const WorktreePathsFn& worktrees) {
  if (ref.empty() || HasPrefix(ref, "http")) return "";
  constexpr std::string_view kWhy = "checking whether an announced deliverable is on disk";
  if (HasPrefix(ref, "/")) {
    if (KeepOut(ref)) return std::string(ref);
    std::string only(ref);
    NotePrivateAccess(only, kWhy);
    return exists(only) ? only : "";
  }
  if (folder.empty()) return "";
  std::string joined = kesh::path::Join(folder, ref);
  if (KeepOut(folder) || KeepOut(joined)) return joined;
  NotePrivateAccess(joined, kWhy);
  if (exists(joined)) return joined;
  const std::vector<std::string>& trees = worktrees(folder);
  if (trees.empty()) return "";
  std::string clean_folder = kesh::path::Clean(folder);
  for (const auto& tree : trees) {
    if (kesh::path::Clean(tree) == clean_folder) continue;
    std::string c = kesh::path::Join(tree, ref);
    if (KeepOut(c)) continue;
    NotePrivateAccess(c, kWhy);
    if (exists(c)) return c;
  }
  return "";
}

// Hashing that finds a string key from a view.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};
// A table of the build, its nodes and keys taken from the build's arena:
// tens of thousands of them are made, and all go at once when it ends.
template <class V>
using BuildTable = std::pmr::unordered_map<std::pmr::string, V, ViewHash, std::equal_to<>>;
using BuildSet = std::pmr::unordered_set<std::pmr::string, ViewHash, std::equal_to<>>;

// One build's lazily computed tables and the inputs.
struct HorizonCtx {
  HorizonCtx(const State& state, const Inputs& inputs)
      : s(state), in(inputs), own(OwnPRURLs(state)), keys(DiscoveryKeys(state)) {}
  // First, so that it outlives every table drawing on it.
  std::pmr::monotonic_buffer_resource arena{64 * 1024};
  const State& s;
  const Inputs& in;
  OwnPRURLs own;
  DiscoveryKeysFn keys;
  std::optional<std::map<std::string, std::string, std::less<>>> folded_alias;
  // Canonical address -> the discovery keys spelling it, in key order.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> discovery_spellings;

  // CanonicalPRURL answers of this build, asked of each row's ref and each
  // discovery key more than once.
  BuildTable<std::string> canonical{&arena};
  const std::string& Canonical(const std::string& raw) {
    // Without "://" there is no address, and most refs are paths.
    static const std::string* none = new std::string;
    if (raw.find("://") == std::string::npos) return *none;
    auto it = canonical.find(std::string_view(raw));
    if (it == canonical.end()) it = canonical.emplace(raw, CanonicalPRURL(raw)).first;
    return it->second;
  }

  // The status calls of this build: a path is stated once, for its title
  // and for whether it is on disk alike. Nothing outlives the build, so a
  // file changed since is seen by the next one.
  BuildTable<std::optional<struct stat>> status{&arena};
  // The path stated last, viewed in its node: a row's title asks for the
  // path its on-disk look-up has just stated.
  std::string_view last_stated;
  const struct stat* last_status = nullptr;
  const struct stat* Status(const std::string& path) {
    if (!last_stated.empty() && last_stated == path) return last_status;
    auto it = status.find(std::string_view(path));
    if (it == status.end()) it = status.emplace(path, StatOnce(path)).first;
    last_stated = it->first;
    last_status = it->second ? &*it->second : nullptr;
    return last_status;
  }

  // Folders of stated paths held open for the build, so that the kernel
  // walks a folder's path once rather than once per file in it. A folder
  // that is not there, or not a folder, answers for every name in it.
  static constexpr size_t kHeldFolders = 256;
  static constexpr int kNoFolder = -1;  // open failed as the name's stat would
  // Misses in one folder before it is listed, and the most names listed:
  // a listing costs a few status calls, and a large folder more.
  static constexpr int kListAfterMisses = 4;
  static constexpr size_t kMostListed = 4096;
  struct HeldFolder {
    int fd = kNoFolder;
    int misses = 0;
    bool listed = false;
    // Names that are there, when listed; read once, within this build.
    std::optional<BuildSet> names;
  };
  BuildTable<HeldFolder> folders{&arena};
  HorizonCtx(const HorizonCtx&) = delete;
  HorizonCtx& operator=(const HorizonCtx&) = delete;
  ~HorizonCtx() {
    for (const auto& [dir, held] : folders) {
      if (held.fd >= 0) ::close(held.fd);
    }
  }
  // Whether name may be in the folder: false only when its listing, read
  // in this build, lacks it.
  bool MayHold(HeldFolder& held, std::string_view name) {
    if (held.names) return held.names->contains(name);
    return true;
  }
  void NoteMiss(HeldFolder& held) {
    if (held.listed || ++held.misses < kListAfterMisses) return;
    held.listed = true;  // tried once, whatever the answer
    BuildSet names{&arena};
    bool whole = NamesAt()(held.fd, kMostListed,
                           [&names](std::string_view n) { names.emplace(n); });
    if (whole) held.names.emplace(std::move(names));
  }
  std::optional<struct stat> StatOnce(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
    if (name.empty() || name == "."sv || name == ".."sv) return StatByPath(path);
    // Buffers reused from call to call: most paths share a folder.
    folder_buf.assign(path, 0, slash == 0 ? 1 : slash);
    auto it = folders.find(std::string_view(folder_buf));
    if (it == folders.end()) {
      if (folders.size() >= kHeldFolders) return StatByPath(path);
      int fd = ::open(folder_buf.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Any other failure (too many open files, say) says nothing of the
      // name: it is stated by its path.
      if (fd < 0 && errno != ENOENT && errno != ENOTDIR) return StatByPath(path);
      HeldFolder held;
      held.fd = fd < 0 ? kNoFolder : fd;
      it = folders.emplace(folder_buf, std::move(held)).first;
    }
    HeldFolder& held = it->second;
    if (held.fd == kNoFolder) return std::nullopt;
    // A name with a NUL in it is stated as far as the NUL, as by its path.
    bool plain = name.find('\0') == std::string_view::npos;
    if (plain && !MayHold(held, name)) return std::nullopt;
    name_buf.assign(name);
    struct stat st{};
    if (!StatAt()(held.fd, name_buf.c_str(), &st)) {
      if (plain) NoteMiss(held);
      return std::nullopt;
    }
    return st;
  }
  std::string folder_buf, name_buf;
  static std::optional<struct stat> StatByPath(const std::string& path) {
    auto got = StatPath()(path);
    if (!got) return std::nullopt;
    return *got;
  }
  bool OnDisk(const std::string& path) { return Status(path) != nullptr; }
  std::string TitleOfFile(std::string_view kind, const std::string& ref) {
    return TitleOf(kind, ref, [this](const std::string& p) { return Status(p); });
  }

  // Places in Receipts by session, and all of them for a row without one,
  // each list in time order (then list order): an announcement's nearest
  // receipt is searched, not scanned for.
  std::optional<std::unordered_map<std::string, std::vector<size_t>>> receipts_by_session;
  std::vector<size_t> all_receipts;
  const std::vector<size_t>& ReceiptsOf(const std::string& session) {
    if (!receipts_by_session) {
      receipts_by_session.emplace();
      const auto& receipts = in.Receipts;
      auto by_time = [&receipts](size_t a, size_t b) {
        return receipts[a].At != receipts[b].At ? receipts[a].At < receipts[b].At : a < b;
      };
      for (size_t i = 0; i < receipts.size(); ++i) {
        (*receipts_by_session)[receipts[i].Session].push_back(i);
        all_receipts.push_back(i);
      }
      for (auto& [key, list] : *receipts_by_session) std::sort(list.begin(), list.end(), by_time);
      std::sort(all_receipts.begin(), all_receipts.end(), by_time);
    }
    if (session.empty()) return all_receipts;
    static const std::vector<size_t>* none = new std::vector<size_t>;
    auto it = receipts_by_session->find(session);
    return it == receipts_by_session->end() ? *none : it->second;
  }

  // A folder's repository is listed once per build.
  std::unordered_map<std::string, std::vector<std::string>> worktrees;
  const std::vector<std::string>& WorktreePaths(const std::string& folder) {
    auto it = worktrees.find(folder);
    if (it == worktrees.end()) it = worktrees.emplace(folder, WorktreesOf(folder)).first;
    return it->second;
  }

  // ResolveOnDisk answers of this build: a ref is looked for once. The
  // answers are the arena's too, so none is freed on its own.
  BuildTable<std::pmr::string> on_disk{&arena};
  std::string on_disk_key;  // reused, so that a ref asked again allocates nothing
  // The view lasts as long as the build.
  std::string_view OnDiskOf(const std::string& folder, std::string_view ref) {
    // A relative ref without a folder is nowhere, and nothing is stated
    // for it: answered without a key or an entry.
    if (folder.empty() && !HasPrefix(ref, "/")) return {};
    std::string& key = on_disk_key;
    key.clear();
    key.append(folder).push_back('\x00');
    key.append(ref);
    auto it = on_disk.find(std::string_view(key));
    if (it == on_disk.end()) {
      std::string found = ResolveOnDiskWith(
          folder, ref, [this](const std::string& p) { return OnDisk(p); },
          [this](const std::string& f) -> const std::vector<std::string>& {
            return WorktreePaths(f);
          });
      it = on_disk.emplace(key, std::string_view(found)).first;
    }
    return it->second;
  }

  const std::vector<std::string>* DiscoverySpellings(const std::string& canonical) {
    if (!discovery_spellings) {
      discovery_spellings.emplace();
      if (s.PRDiscoveries) {
        for (const auto& [key, d] : *s.PRDiscoveries) {
          const std::string& c = Canonical(key);
          if (!c.empty()) (*discovery_spellings)[c].push_back(key);
        }
      }
    }
    auto it = discovery_spellings->find(canonical);
    return it == discovery_spellings->end() ? nullptr : &it->second;
  }

  const std::map<std::string, std::string, std::less<>>& FoldedAlias() {
    if (!folded_alias) {
      folded_alias = s.PRAlias ? FoldPRAlias(s.PRAlias) : decltype(folded_alias)::value_type{};
    }
    return *folded_alias;
  }
  std::string Alias(std::string_view normal) const {
    if (!s.PRAlias) return "";
    auto it = s.PRAlias->find(normal);
    return it == s.PRAlias->end() ? "" : it->second;
  }
};

// A table's records newest first, as AnnouncedSorted and DetectedSorted
// give them, borrowed from the state rather than shared: the build holds
// the state throughout.
// Each record is also handed to also, in the table's order.
template <class R, class Also>
std::vector<const R*> NewestRecords(const Table<Ref<R>>& t, const Also& also) {
  std::vector<const R*> out;
  if (!t) return out;
  out.reserve(t->size());
  for (const auto& [id, r] : *t) {
    if (!r) continue;
    out.push_back(r.get());
    also(*r);
  }
  std::stable_sort(out.begin(), out.end(), [](const R* a, const R* b) {
    return NewerFirst(a->At, a->ID, b->At, b->ID);
  });
  return out;
}

// Whether Normalise leaves a resolved ref as it is: an absolute path,
// which Clean made and would make again, with no white space at its end
// (its start is the slash).
bool NormalAsIs(std::string_view resolved) {
  if (resolved.empty() || resolved.front() != '/') return false;
  auto last = static_cast<unsigned char>(resolved.back());
  return last < 0x80 && last != ' ' && (last < '\t' || last > '\r');
}

// Whether Normalise leaves a raw ref as it is: NormalAsIs, and no empty,
// "." or ".." part, nor a slash at its end but the root's.
bool NormalAlready(std::string_view ref) {
  if (!NormalAsIs(ref)) return false;
  if (ref.size() == 1) return true;
  if (ref.back() == '/') return false;
  for (size_t start = 1; start <= ref.size();) {
    size_t end = ref.find('/', start);
    if (end == std::string_view::npos) end = ref.size();
    std::string_view part = ref.substr(start, end - start);
    if (part.empty() || part == "."sv || part == ".."sv) return false;
    start = end + 1;
  }
  return true;
}

std::string MapAt(const std::map<std::string, std::string, std::less<>>& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

std::optional<int64_t> SeqOf(int64_t seq) {
  if (seq < 0) return std::nullopt;
  return seq;
}

std::optional<wire::OutputVersion> VersionFor(HorizonCtx& c, std::string_view kind,
                                              const std::string& ref) {
  if (kind == "commit"sv) return wire::OutputVersion{"commit", ref, ""};
  if (kind == "pull_request"sv || !c.in.UseGit || KeepOut(ref)) return std::nullopt;
  const struct stat* st = c.Status(ref);
  if (st == nullptr) return std::nullopt;
  return Version(ref, UnixSeconds(FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec)));
}

std::optional<wire::OutputVersion> PRVersion(std::string_view state, const std::string& address) {
  std::string kind;
  if (state == "open"sv) kind = "pr_open";
  if (state == "merged"sv) kind = "pr_merged";
  if (state == "closed"sv) kind = "pr_closed";
  if (kind.empty()) return std::nullopt;
  size_t slash = address.rfind('/');
  std::string number = slash == std::string::npos ? "" : address.substr(slash + 1);
  return wire::OutputVersion{kind, number, address};
}

wire::OutputEvidence EvidenceOfDetection(const Detected& d) {
  return wire::OutputEvidence{d.ToolCallID, d.Session, d.At, SeqOf(d.Seq), d.Thread, d.Tool,
                              d.Detail};
}

std::optional<DecisionCheck> CopyCheck(const std::optional<DecisionCheck>& c) { return c; }

void SetPRAnswer(wire::Output& row, const Ref<PRState>& rec) {
  row.pr_state = rec ? rec->State : "unknown";
  if (row.pr_state.empty()) row.pr_state = "unknown";
  row.pr_mergeable = rec && row.pr_state == "open"sv ? rec->Mergeable : "";
}

void TakeForgeAnswer(wire::Output& row, const State& s, std::string_view address,
                     bool had_title) {
  auto answer = ForgeAnswer(&s, address);
  if (!answer) return;
  if (!had_title && !answer->Title.empty()) row.title = answer->Title;
  row.pr_reviewers = answer->Reviewers;
  row.pr_reviewers_known = answer->ReviewersKnown;
  if (!answer->Mission.empty()) {
    row.mission = answer->Mission;
    row.mission_by = "declared_edge";
  }
}

void ThreadRule(wire::Output& row, const Inputs& in) {
  if (!row.evidence || row.evidence->thread.empty()) return;
  auto it = in.ThreadAgent.find(row.evidence->session + "|" + row.evidence->thread);
  if (it == in.ThreadAgent.end()) return;
  if (it->second.empty()) {
    row.agent.reset();
  } else {
    row.agent = it->second;
  }
}

std::string PRBinding(const Inputs& in, const Announced& a, bool matched) {
  if (matched) return "observation";
  if (in.UseGit) {
    std::string native = a.NativeSession.empty() ? MapAt(in.Native, a.Session) : a.NativeSession;
    if (!native.empty() && CommitTrailerNames(a.Cwd, native, 30).found) return "commit_trailer";
    static const RE2 address(R"(https?://([^/]+)/([^/]+)/([^/]+)/(?:pull|pulls|merge_requests)/\d+)");
    std::string host, owner, name;
    if (RE2::PartialMatch(a.Ref, address, &host, &owner, &name)) {
      std::string origin = OriginRepo(a.Cwd);
      if (!origin.empty() && owner + "/" + name == origin) return "branch_cwd";
    }
  }
  return "unbound";
}

wire::OutputEvidence AnnouncedEvidence(HorizonCtx& c, const Announced& a,
                                       const std::string& session, const Detected* match) {
  if (match != nullptr) return EvidenceOfDetection(*match);
  const auto& receipts = c.in.Receipts;
  // The nearest receipt in reach, the first listed on equal distance; only
  // the receipts within reach of the announcement are looked at.
  const AnnounceCall* best = nullptr;
  Duration best_d{};
  size_t best_at = 0;
  const std::vector<size_t>& timed = c.ReceiptsOf(session);
  auto it = std::lower_bound(timed.begin(), timed.end(), a.At - kReceiptReach,
                             [&receipts](size_t i, Time t) { return receipts[i].At < t; });
  for (; it != timed.end() && receipts[*it].At <= a.At + kReceiptReach; ++it) {
    const AnnounceCall& r = receipts[*it];
    Duration d = r.At > a.At ? r.At - a.At : a.At - r.At;
    if (best == nullptr || d < best_d || (d == best_d && *it < best_at)) {
      best = &r;
      best_d = d;
      best_at = *it;
    }
  }
  if (best != nullptr) {
    return wire::OutputEvidence{
        best->ToolCallID, best->Session, best->At, SeqOf(best->Seq), best->Thread, best->Tool,
        "this is the announce call itself. Kesh did not see the deliverable it names in any "
        "session's tool calls — it may exist and have been produced somewhere Kesh cannot "
        "watch, or it may not exist"};
  }
  wire::OutputEvidence e;
  e.session = session;
  e.at = a.At;
  constexpr std::string_view kThrough = "announced through `kesh ";
  constexpr std::string_view kNeither =
      "`. Kesh saw neither the deliverable nor the announce call in any session's tool calls";
  e.detail.reserve(kThrough.size() + a.Source.size() + kNeither.size());
  e.detail.append(kThrough).append(a.Source).append(kNeither);
  return e;
}

// Fills row, fresh, in its place: a row is large, so it is built where it
// stays (as are detected and forge-found rows).
// Its id is IDOfNormal of the resolved ref's normal form.
// disk: the on-disk look-up of a's ref when the plan made it, else null.
void AnnouncedRow(HorizonCtx& c, const Announced& a, std::string resolved_ref, std::string id,
                  const Detected* match, std::optional<std::string_view> disk,
                  wire::Output& row) {
  const Inputs& in = c.in;
  row.announced = true;
  row.declared_by = "agent";
  row.id = std::move(id);
  // The location is the resolved ref, and nothing below changes it.
  row.location = std::move(resolved_ref);
  const std::string& resolved = row.location;
  row.kind = a.Kind;
  row.ref = a.Ref;
  row.title = a.Title;
  // The audience is the plan's, merged over every announcement of the id.
  row.authors = a.Authors;
  row.what = CleanWhat(a.What);
  row.summary = CapSummary(a.Summary).text;
  row.session = match != nullptr && !match->Session.empty() ? match->Session : a.Session;
  row.detected = match != nullptr;
  row.created_at = a.At;
  if (match != nullptr && match->At < a.At) row.created_at = match->At;
  row.observed_at = in.Now;
  bool pr = a.Kind == "pull_request"sv;
  // The ref as announced, not as resolved: a relative ref is then also
  // looked for in the repository's other worktrees.
  if (!pr) row.resolved_path = disk ? *disk : c.OnDiskOf(a.Cwd, a.Ref);
  row.state = match != nullptr              ? "announced_and_detected"
              : !row.resolved_path.empty() ? "announced_on_disk"
                                           : "announced_only";
  if (!a.CreditedAgent.empty()) {
    row.agent = a.CreditedAgent;
  } else if (std::string agent = MapAt(in.Agent, row.session); !agent.empty()) {
    row.agent = agent;
  }
  if (!a.VersionKind.empty()) {
    row.version = wire::OutputVersion{a.VersionKind, a.VersionValue, ""};
  } else {
    row.version = VersionFor(c, a.Kind, a.Kind == "commit"sv ? a.Ref : resolved);
  }
  bool had_title = !row.title.empty();
  if (row.title.empty()) row.title = c.TitleOfFile(a.Kind, resolved);
  if (a.Check) {
    row.decision_check = CopyCheck(a.Check);
  } else if (match != nullptr) {
    row.decision_check = CopyCheck(match->Check);
    if (match->Kind == "pull_request"sv && HasPrefix(match->Ref, "http")) row.pr_url = match->Ref;
  }
  if (row.summary.empty() && match != nullptr && match->DeclaredByDetail == kPlanSaveDetail) {
    row.summary = CapSummary(match->Summary).text;
  }
  row.evidence = AnnouncedEvidence(c, a, row.session, match);
  if (a.Agent.empty()) ThreadRule(row, in);
  if (pr) {
    row.pr_bound_by = PRBinding(in, a, match != nullptr);
    auto rec = PRRecord(c.s, a.Ref);
    SetPRAnswer(row, rec);
    if (row.pr_state == "unknown"sv && resolved != a.Ref) SetPRAnswer(row, PRRecord(c.s, resolved));
    if (row.state == "announced_only"sv &&
        (row.pr_state == "open"sv || row.pr_state == "closed"sv || row.pr_state == "merged"sv)) {
      row.state = "announced_and_detected";
      row.detected = true;
    }
    std::string normal = Normalise(a.Ref);
    std::string forge = c.Alias(normal);
    if (forge.empty()) forge = resolved;
    if (HasPrefix(normal, "http")) {
      row.pr_url = normal;
    } else if (HasPrefix(forge, "http")) {
      row.pr_url = forge;
    }
    TakeForgeAnswer(row, c.s, forge, had_title);
    if (!row.version) row.version = PRVersion(row.pr_state, resolved);
  }
}

// The plan save a detection of a plan file counts for, or null.
const PlanSave* SaveFor(const State& s, const Detected& d) {
  if (!s.PlanSaves) return nullptr;
  std::string clean = kesh::path::Clean(d.Ref);
  std::string dir = kesh::path::Dir(clean);
  std::string slug = kesh::path::Base(dir);
  if (slug == "."sv || slug == "/"sv || slug.empty()) return nullptr;
  auto it = s.PlanSaves->find(slug);
  if (it == s.PlanSaves->end() || !it->second) return nullptr;
  const PlanSave& save = *it->second;
  if (save.Session.empty()) return nullptr;
  if (!save.Dir.empty() && save.Dir != dir) return nullptr;
  return &save;
}

void DetectedRow(HorizonCtx& c, const Detected& d, wire::Output& row) {
  const Inputs& in = c.in;
  row.detected = true;
  row.state = "detected_only";
  row.id = d.ID;
  row.location = Resolve(d.Cwd, d.Ref);
  row.session = d.Session;
  row.kind = d.Kind;
  row.ref = d.Ref;
  row.authors = d.Authors;
  row.declared_by = d.DeclaredBy;
  row.declared_by_detail = d.DeclaredByDetail;
  row.created_at = d.At;
  row.observed_at = in.Now;
  row.version = VersionFor(c, d.Kind, d.Ref);
  row.title = c.TitleOfFile(d.Kind, d.Ref);
  row.evidence = EvidenceOfDetection(d);
  if (d.DeclaredByDetail == kPlanSaveDetail) {
    row.summary = CapSummary(d.Summary).text;
    if (const PlanSave* save = SaveFor(c.s, d)) {
      row.session = save->Session;
      row.announced = true;
      row.state = "announced_and_detected";
      row.evidence = wire::OutputEvidence{
          save->ToolCallID, save->Session, save->At, SeqOf(save->Seq), save->Thread, save->Tool,
          "the `mo plan save` call in this session reported saving this plan to the ledger"};
    } else {
      std::string slug = kesh::path::Base(kesh::path::Dir(kesh::path::Clean(d.Ref)));
      row.evidence->detail = d.Detail + " — and Kesh has read no `mo plan save` call for `" +
                             slug + "` in any session, so it cannot say whose plan this is";
    }
  }
  row.decision_check = CopyCheck(d.Check);
  if (d.Kind == "pull_request"sv && HasPrefix(d.Ref, "http")) row.pr_url = d.Ref;
  bool had_title = !d.Title.empty();
  if (had_title) row.title = d.Title;
  if (std::string agent = MapAt(in.Agent, row.session); !agent.empty()) row.agent = agent;
  ThreadRule(row, in);
  if (d.Kind == "pull_request"sv) {
    row.pr_bound_by = "observation";
    SetPRAnswer(row, PRRecord(c.s, d.Ref));
    TakeForgeAnswer(row, c.s, d.Ref, had_title);
    row.version = PRVersion(row.pr_state, d.Ref);
  }
}

bool HasMarks(const State& s, const std::string& id) {
  if (s.Reviewed) {
    auto it = s.Reviewed->find(id);
    if (it != s.Reviewed->end() && !IsZero(it->second)) return true;
  }
  return s.Verdicts && s.Verdicts->contains(id);
}

std::string VerdictBecause(const Verdict& v) {
  std::string verb = v.Verdict == "changes-requested"sv ? "asked for changes" : "approved this";
  std::string person = v.By.empty() ? "the owner" : v.By;
  if (!v.ReportedBy.empty()) {
    return v.ReportedBy + " says " + person + " " + verb + " — relayed, not observed";
  }
  return person + " " + verb;
}

std::pair<bool, std::string> PendingFor(const wire::Output& row) {
  if (row.reviewed || !OpensSomewhere(row)) return {false, ""};
  bool open_pr = row.kind == "pull_request"sv && row.pr_state == "open"sv;
  if (row.declared_by.empty() && !open_pr) return {false, ""};
  if (row.decision_check && !row.decision_check->conflicts.empty()) {
    return {true, "a plan its author says conflicts with a decision record — only you can settle that"};
  }
  if (row.state == "announced_only"sv) return {true, "the agent says this exists and Kesh cannot see it"};
  if (row.kind == "document"sv || row.kind == "report"sv) return {true, "produced and not reviewed yet"};
  if (open_pr) return {true, "an open pull request"};
  return {false, ""};
}

void FinishRow(HorizonCtx& c, wire::Output& row) {
  const State& s = c.s;
  const Inputs& in = c.in;
  if (row.run.empty() && row.evidence) row.run = row.evidence->thread;
  // The row's own id unless a discovery's spelling carries its marks.
  std::string best;
  const std::string* marks_of = &row.id;
  if (row.kind == "pull_request"sv && !HasMarks(s, row.id) && s.PRDiscoveries) {
    const std::string& canonical = c.Canonical(row.ref);
    const std::vector<std::string>* spellings =
        canonical.empty() ? nullptr : c.DiscoverySpellings(canonical);
    if (spellings != nullptr) {
      for (const auto& key : *spellings) {
        std::string id = ID(key);
        if (HasMarks(s, id) && (best.empty() || id < best)) best = id;
      }
    }
    if (!best.empty()) marks_of = &best;
  }
  const std::string& marks = *marks_of;
  if (s.Reviewed) {
    auto it = s.Reviewed->find(marks);
    if (it != s.Reviewed->end()) {
      row.reviewed = true;
      row.reviewed_at = it->second;
    }
  }
  if (s.Verdicts) {
    auto it = s.Verdicts->find(marks);
    if (it != s.Verdicts->end() && it->second) {
      const Verdict& v = *it->second;
      row.verdict = wire::OutputVerdict{v.Verdict, v.By, v.ReportedBy, v.Note, v.At,
                                        VerdictBecause(v)};
      if (v.Verdict == "approved"sv) {
        row.reviewed = true;
        row.reviewed_at = v.At;
      }
    }
  }
  if (row.kind != "pull_request"sv && row.resolved_path.empty()) {
    const Announced* a = nullptr;
    if (s.Announced) {
      auto it = s.Announced->find(row.id);
      if (it != s.Announced->end()) a = it->second.get();
    }
    if (a != nullptr) {
      row.resolved_path = c.OnDiskOf(a->Cwd, a->Ref);
    } else if (!HasPrefix(row.ref, "/")) {
      std::string folder = MapAt(in.Cwd, row.session);
      if (folder.empty() && s.Detected) {
        auto it = s.Detected->find(row.id);
        if (it != s.Detected->end() && it->second) folder = it->second->Cwd;
      }
      row.resolved_path = c.OnDiskOf(folder, row.ref);
    }
  }
  auto [pending, because] = PendingFor(row);
  row.pending = pending;
  row.pending_because = std::move(because);
  if (in.Blind && row.evidence) {
    row.blind = in.Blind(row.evidence->at, MapAt(in.Source, row.session));
  }
}

std::string MergeAudience(const std::string& existing, const std::string& next) {
  if (existing.empty() || existing == next) return next;
  if (next.empty()) return existing;
  for (const auto& part : Split(existing, ", ")) {
    if (part == next) return existing;
  }
  return existing + ", " + next;
}

// Sorts small keys rather than the rows themselves: a row is large, and
// the merge sort would move each one many times. The rows then move once,
// along the cycles of the order, in place.
void SortNewest(std::vector<wire::Output>& rows) {
  struct SortKey {
    Time at;
    std::string_view id;
    size_t from;
  };
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.push_back({rows[i].created_at, rows[i].id, i});
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return NewerFirst(a.at, a.id, b.at, b.id);
  });
  bool sorted = true;
  for (size_t i = 0; i < keys.size() && sorted; ++i) sorted = keys[i].from == i;
  if (sorted) return;
  std::vector<size_t> from(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].from;
  keys.clear();  // its views name the rows about to move
  std::vector<bool> placed(rows.size(), false);
  for (size_t start = 0; start < rows.size(); ++start) {
    if (placed[start] || from[start] == start) continue;
    wire::Output held = std::move(rows[start]);
    size_t at = start;
    while (from[at] != start) {
      rows[at] = std::move(rows[from[at]]);
      placed[at] = true;
      at = from[at];
    }
    rows[at] = std::move(held);
    placed[at] = true;
  }
}

// superseding: the announcements naming one they replace, in the table's
// order (a later one's word stands).
void Supersede(HorizonCtx& c, const std::vector<const Announced*>& superseding,
               std::vector<wire::Output>& rows) {
  if (superseding.empty()) return;
  std::map<std::string, std::string, std::less<>> newer;
  for (const Announced* a : superseding) {
    newer[a->Supersedes] = a->Ref;
    if (std::string_view p = c.OnDiskOf(a->Cwd, a->Supersedes); !p.empty()) {
      newer[std::string(p)] = a->Ref;
    }
    if (std::string r = ResolveRef(a->Cwd, a->Supersedes); !r.empty()) newer[r] = a->Ref;
  }
  for (auto& row : rows) {
    for (const std::string* k : {&row.ref, &row.resolved_path}) {
      if (k->empty()) continue;
      auto it = newer.find(*k);
      if (it == newer.end() || it->second == row.ref) continue;
      row.superseded = true;
      row.superseded_by = it->second;
      if (row.class_ == "review"sv) {
        row.class_ = "working";
        row.class_because = "replaced by a later deliverable the agent named";
      }
      break;
    }
  }
}

int ShelfOf(const wire::Output& row) {
  if (row.class_ == "review"sv) {
    if (row.kind == "pull_request"sv) return 0;
    bool verified = row.state == "detected_only"sv || row.state == "announced_on_disk"sv ||
                    row.state == "announced_and_detected"sv ||
                    (row.state == "announced_only"sv && !row.resolved_path.empty());
    return verified ? 1 : 2;
  }
  if (row.class_ == "working"sv || row.class_ == "document"sv) return 3;
  return 4;
}

int64_t Quota(int64_t cap, int64_t have) { return cap <= 0 ? have : std::min(cap, have); }

void AddPendingItem(wire::PendingWork& work, const wire::Output& row) {
  work.source = "outputs";
  ++work.items;
  if (work.refs.size() < 8) work.refs.push_back(row.ref);
}

void SummarisePending(wire::PendingWork& work) {
  work.summary = std::to_string(work.items) + " produced and not dealt with yet";
}

}  // namespace

std::string ResolveOnDisk(const std::string& folder, std::string_view ref) {
  std::vector<std::string> trees;
  return ResolveOnDiskWith(
      folder, ref, [](const std::string& p) { return StatPath()(p).has_value(); },
      [&trees](const std::string& f) -> const std::vector<std::string>& {
        trees = WorktreesOf(f);
        return trees;
      });
}

namespace {

void DiscoveryRowIn(HorizonCtx& c, const std::string& key, const PRDiscovery& d,
                    wire::Output& row) {
  const State& s = c.s;
  const Inputs& in = c.in;
  row.id = ID(key);
  row.kind = "pull_request";
  row.detected = true;
  row.state = "detected_only";
  row.pr_bound_by = "unbound";
  row.ref = row.location = row.pr_url = key;
  row.title = d.Title;
  row.created_at = d.CreatedAt;
  row.observed_at = d.LastSeenAt;
  SetPRAnswer(row, PRRecord(s, key));
  wire::OutputEvidence e;
  e.at = d.FirstSeenAt;
  e.detail = "Found on the forge; no creating session was observed.";
  if (row.title.empty()) row.title = c.TitleOfFile(row.kind, key);
  std::string prefix;
  size_t slash = d.Head.find('/');
  if (slash != std::string::npos && slash > 0) prefix = d.Head.substr(0, slash);
  bool matched = false;
  if (!prefix.empty() && d.HeadRepositoryID == d.RepositoryID) {
    auto repo = in.DeclaredAgentsByRepository.find(d.RepositoryID);
    if (repo != in.DeclaredAgentsByRepository.end()) {
      auto agents = repo->second.find(prefix);
      if (agents != repo->second.end()) {
        std::set<std::string> distinct;
        for (const auto& a : agents->second) {
          if (!a.empty()) distinct.insert(a);
        }
        if (distinct.size() == 1) {
          row.agent = *distinct.begin();
          row.agent_by = "branch_prefix";
          e.detail = "Found on the forge; agent matched by branch prefix.";
          matched = true;
        }
      }
    }
  }
  if (!matched) e.detail += " No unique declared agent matched the same-repository branch prefix.";
  row.evidence = e;
  std::string pr_key = PRKey(&s, key);
  if (!pr_key.empty() && s.PRs) {
    auto it = s.PRs->find(pr_key);
    if (it != s.PRs->end() && it->second) {
      row.pr_reviewers = it->second->Reviewers;
      row.pr_reviewers_known = it->second->ReviewersKnown;
      if (!it->second->Title.empty()) row.title = it->second->Title;
    }
  }
  row.version = PRVersion(row.pr_state, key);
  FinishRow(c, row);
}

}  // namespace

wire::Output DiscoveryRow(const State& s, const std::string& key, const PRDiscovery& d,
                          const Inputs& in) {
  HorizonCtx c(s, in);
  wire::Output row;
  DiscoveryRowIn(c, key, d, row);
  return row;
}

bool HiddenOutsidePlaces(std::string_view canonical, const PRDiscovery& d, const wire::Output& r,
                         const Inputs& in, const CanonicalSet& minted) {
  if (!in.InPlace || in.InPlace(d.RepositoryID)) return false;
  if (d.Source == "pending_branch"sv) return false;
  if (minted.contains(canonical)) return false;
  return !r.agent && !r.announced && r.session.empty();
}

namespace {

// Bound with each row's shelf given, in the rows' order.
std::vector<wire::Output> BoundOnShelves(const std::vector<wire::Output>& rows,
                                         const std::vector<uint8_t>& shelves, int64_t review_cap,
                                         int64_t working_cap) {
  if (review_cap <= 0 && working_cap <= 0) return rows;
  std::array<int64_t, 5> have{};
  for (uint8_t shelf : shelves) ++have[shelf];
  std::array<int64_t, 5> quota{};
  quota[0] = Quota(review_cap, have[0]);
  if (review_cap <= 0) {
    quota[1] = have[1];
    quota[2] = have[2];
  } else {
    int64_t verified = std::max((review_cap + 1) / 2, review_cap - have[2]);
    quota[1] = std::min(verified, have[1]);
    quota[2] = std::min(review_cap - quota[1], have[2]);
  }
  quota[3] = Quota(working_cap, have[3]);
  quota[4] = Quota(working_cap, have[4]);
  int64_t sum = 0;
  for (auto q : quota) sum += q;
  if (sum == static_cast<int64_t>(rows.size())) return rows;
  std::vector<wire::Output> out;
  out.reserve(static_cast<size_t>(sum));
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& q = quota[shelves[i]];
    if (q <= 0) continue;
    --q;
    out.push_back(rows[i]);
  }
  return out;
}

}  // namespace

std::vector<wire::Output> Bound(const std::vector<wire::Output>& rows, int64_t review_cap,
                                int64_t working_cap) {
  if (review_cap <= 0 && working_cap <= 0) return rows;
  std::vector<uint8_t> shelves;
  shelves.reserve(rows.size());
  for (const auto& r : rows) shelves.push_back(static_cast<uint8_t>(ShelfOf(r)));
  return BoundOnShelves(rows, shelves, review_cap, working_cap);
}

void AddPending(std::map<std::string, wire::PendingWork, std::less<>>& pending,
                const wire::Output& row) {
  if (row.session.empty()) return;
  auto& work = pending[row.session];
  AddPendingItem(work, row);
  SummarisePending(work);
}

HorizonBuild BuildOverHorizon(const State& s, const Inputs& in) {
  StageTimer whole("outputs rows");
  StageTimer planning("  outputs rows: plan");
  HorizonCtx c(s, in);
  HandoffHeads handoffs = in.Handoffs;
  BuildSet seen{&c.arena};
  // Nearly every row states a path and looks for a ref once.
  size_t most = (s.Announced ? s.Announced->size() : 0) + (s.Detected ? s.Detected->size() : 0) +
                (s.PRDiscoveries ? s.PRDiscoveries->size() : 0);
  c.status.reserve(most);
  c.on_disk.reserve(most);

  // The rows are planned first, each with its place newest first, and then
  // built where they stay: a row is large, and sorting built rows moved
  // nearly every one of them.
  // 1. Detections by the normal form of their reference; a commit by its
  // hash resolved against its folder, the form its announcement takes.
  std::vector<const Detected*> detected = NewestRecords(s.Detected, [](const Detected&) {});
  BuildTable<std::pmr::vector<size_t>> index{&c.arena};
  index.reserve(detected.size());
  for (size_t i = 0; i < detected.size(); ++i) {
    const auto& d = *detected[i];
    // Viewed, not copied, where the ref is already its normal form.
    std::string key_made;
    std::string_view key = d.Ref;
    if (d.Kind == "commit"sv) {
      key = key_made = Normalise(Resolve(d.Cwd, d.Ref));
    } else if (!NormalAlready(d.Ref)) {
      key = key_made = Normalise(d.Ref);
    }
    auto it = index.find(key);
    if (it == index.end()) it = index.emplace(key, std::pmr::vector<size_t>()).first;
    it->second.push_back(i);
  }
  std::vector<bool> used(detected.size(), false);
  // An announcement's row; of several with one id the row is the newest's
  // (the first on equal times), heard by every one's audience.
  struct AnnouncedPlan {
    const Announced* a;
    std::string resolved;
    const Detected* match;
    Time created_at;
    std::string id;
    std::string audience;
    std::optional<std::string_view> disk;  // in c.on_disk
  };
  std::vector<AnnouncedPlan> announced;
  announced.reserve(s.Announced ? s.Announced->size() : 0);
  BuildTable<size_t> by_id{&c.arena};
  std::vector<const Announced*> superseding;
  auto note_superseding = [&superseding](const Announced& a) {
    if (!TrimSpace(a.Supersedes).empty()) superseding.push_back(&a);
  };
  for (const Announced* ap : NewestRecords(s.Announced, note_superseding)) {
    const Announced& a = *ap;
    std::string resolved = Resolve(a.Cwd, a.Ref);
    const std::pmr::vector<size_t>* cands = nullptr;
    std::optional<std::string_view> disk_seen;
    // Viewed, not copied, where the resolved ref is already its normal form.
    std::string normal_made;
    std::string_view normal_resolved = resolved;
    if (!NormalAsIs(resolved)) normal_resolved = normal_made = Normalise(resolved);
    if (auto it = index.find(normal_resolved); it != index.end()) {
      cands = &it->second;
    } else if (std::string_view disk = *(disk_seen = c.OnDiskOf(a.Cwd, a.Ref)); !disk.empty()) {
      if (auto it2 = index.find(std::string_view(Normalise(disk))); it2 != index.end()) {
        cands = &it2->second;
      }
    }
    const Detected* match = nullptr;
    if (cands != nullptr) {
      std::optional<size_t> pick;
      if (!a.Session.empty()) {
        for (size_t i : *cands) {
          if (!used[i] && detected[i]->Session == a.Session) {
            pick = i;
            break;
          }
        }
      }
      if (!pick) {
        for (size_t i : *cands) {
          if (!used[i]) {
            pick = i;
            break;
          }
        }
      }
      if (pick) {
        used[*pick] = true;
        match = detected[*pick];
      }
    }
    if (a.Kind == "pull_request"sv) {
      std::string normal = Normalise(a.Ref);
      std::string address = c.Alias(normal);
      if (address.empty() && s.PRAlias && !s.PRAlias->empty()) {
        address = MapAt(c.FoldedAlias(), PRComparisonKey(normal));
      }
      if (address.empty()) address = normal;
      if (AnsweredByAnotherAuthor(s, address, c.own, handoffs, c.keys)) {
        if (std::string canon = CanonicalPRURL(address); !canon.empty()) seen.emplace(canon);
        continue;
      }
    }
    Time created_at = match != nullptr && match->At < a.At ? match->At : a.At;
    std::string id = IDOfNormal(normal_resolved);
    auto held = by_id.find(std::string_view(id));
    if (held != by_id.end()) {
      AnnouncedPlan& kept = announced[held->second];
      kept.audience = MergeAudience(kept.audience, a.Audience);
      if (created_at > kept.created_at) {
        kept.a = &a;
        kept.resolved = std::move(resolved);
        kept.match = match;
        kept.created_at = created_at;
        kept.disk = disk_seen;
      }
      continue;
    }
    by_id.emplace(id, announced.size());
    announced.push_back(
        {&a, std::move(resolved), match, created_at, std::move(id), a.Audience, disk_seen});
  }
  for (const auto& p : announced) {
    if (const std::string& canon = c.Canonical(p.a->Ref); !canon.empty()) seen.emplace(canon);
  }
  std::vector<const Detected*> unclaimed;
  unclaimed.reserve(detected.size());
  for (size_t i = 0; i < detected.size(); ++i) {
    if (used[i]) continue;
    const Detected& d = *detected[i];
    if (d.DeclaredByDetail == kPlanSaveDetail && !KeepOut(d.Ref) && !c.OnDisk(d.Ref)) continue;
    unclaimed.push_back(&d);
    if (const std::string& canon = c.Canonical(d.Ref); !canon.empty()) seen.emplace(canon);
  }
  // Forge-found rows are built here: whether one stays out depends on it.
  std::vector<wire::Output> found;
  DiscoveriesByAddress discoveries;
  CanonicalSet minted = MintedPRURLs(s);
  if (s.PRDiscoveries) {
    for (const auto& [key, d] : *s.PRDiscoveries) {
      if (!d) continue;
      const std::string& canon = c.Canonical(key);
      if (canon.empty()) continue;
      discoveries[canon] = d;
      if (seen.contains(std::string_view(canon))) continue;
      seen.emplace(canon);
      if (ByAnotherAuthor(key, d.get(), c.own, handoffs)) continue;
      wire::Output& row = found.emplace_back();
      DiscoveryRowIn(c, key, *d, row);
      if (HiddenOutsidePlaces(canon, *d, row, in, minted)) found.pop_back();
    }
  }

  planning.Stop();
  StageTimer making("  outputs rows: make");
  // 11. After the rows are made: newest first, ties in the order above.
  struct Place {
    Time at;
    std::string_view id;
    uint8_t from;  // 0 announced, 1 detected, 2 forge-found
    size_t at_index;
  };
  std::vector<Place> places;
  places.reserve(announced.size() + unclaimed.size() + found.size());
  for (size_t i = 0; i < announced.size(); ++i) {
    places.push_back({announced[i].created_at, announced[i].id, 0, i});
  }
  for (size_t i = 0; i < unclaimed.size(); ++i) {
    places.push_back({unclaimed[i]->At, unclaimed[i]->ID, 1, i});
  }
  for (size_t i = 0; i < found.size(); ++i) places.push_back({found[i].created_at, found[i].id, 2, i});
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return NewerFirst(a.at, a.id, b.at, b.id);
  });
  // A row's class reads only the row, so it is set while the row is
  // still in the cache rather than in a pass of its own.
  auto classify = [&in](wire::Output& row) {
    RowClass cls = Classify(row);
    row.class_ = std::move(cls.cls);
    row.class_because = std::move(cls.because);
    if (!row.audience.empty() && row.class_ == "review"sv) {
      bool to_owner = row.audience == "owner"sv || row.audience == "team"sv ||
                      (!in.LocalName.empty() && SameIdentity(row.audience, in.LocalName));
      if (to_owner) {
        row.class_because = "addressed to you by the announcement";
      } else if (!in.LocalName.empty()) {
        row.class_ = "working";
        row.class_because = "announced for someone else — their review, not yours";
      }
    }
    if (row.declared_by_detail == kPlanSaveDetail && row.class_ == "review"sv &&
        !in.LocalName.empty() && !row.authors.empty() &&
        AuthorsAreSomeoneElse(row.authors, in.LocalName).first) {
      row.class_ = "working";
      row.class_because =
          "a teammate's plan from the team ledger — their process artifact, not addressed to you";
    }
  };
  // Each row is made as it is filled, so that it is still in the cache.
  std::vector<wire::Output> rows;
  rows.reserve(places.size());
  for (const Place& p : places) {
    wire::Output& row = rows.emplace_back();
    if (p.from == 0) {
      // The plan's id and audience move into the row: nothing reads them
      // again.
      AnnouncedPlan& plan = announced[p.at_index];
      AnnouncedRow(c, *plan.a, std::move(plan.resolved), std::move(plan.id), plan.match,
                   plan.disk, row);
      row.audience = std::move(plan.audience);
      FinishRow(c, row);
    } else if (p.from == 1) {
      DetectedRow(c, *unclaimed[p.at_index], row);
      FinishRow(c, row);
    } else {
      row = std::move(found[p.at_index]);
    }
    classify(row);
  }
  making.Stop();
  StageTimer passes("  outputs rows: passes");
  places.clear();  // its views name the plans about to go
  found.clear();
  AttachFormats(rows);
  rows = CollapseFormatTwins(std::move(rows));
  Supersede(c, superseding, rows);
  SortNewest(rows);
  // Passes that read only their own row go together, each row touched once.
  WhoseFacts facts{in.LocalName, OwnerLogin(s), nullptr, false, in.People};
  for (auto& row : rows) {
    row.repositories.clear();
    if (row.kind == "pull_request"sv && in.PRRepository) {
      for (const std::string* a : {&row.pr_url, &row.ref, &row.location}) {
        if (a->empty()) continue;
        auto got = in.PRRepository(*a, row.created_at);
        if (!got.empty()) {
          row.repositories = std::move(got);
          break;
        }
      }
    } else if (auto it = in.Repositories.find(row.session); it != in.Repositories.end()) {
      row.repositories = it->second;
    }
    AttachWhoseOf(row, facts, discoveries, minted);
  }
  AttachFamilies(rows);
  Duration fresh_window = FreshWindowAt(in.Now);
  for (auto& row : rows) {
    DecideReviewOf(row, in.Now, in.AgentName, in.Agent);
    DecideFreshOf(row, in.Now, fresh_window);
    row.task.reset();
    if (!in.TaskHeld || row.session.empty()) continue;
    auto task = in.TaskHeld(row.session, row.agent.value_or(""), row.created_at);
    if (task && !task->id.empty() && !task->title.empty()) row.task = *task;
  }
  AttachProducers(rows, in.AgentName, in.Agent);

  passes.Stop();
  StageTimer shelving("  outputs rows: shelves");
  // Counts, pending work, the shelves and the topic value.
  HorizonBuild out;
  auto& counts = out.topic.counts;
  counts.total = static_cast<int64_t>(rows.size());
  // Each row's shelf is read in the same pass as its counts.
  std::vector<uint8_t> shelves;
  shelves.reserve(rows.size());
  for (const auto& row : rows) {
    shelves.push_back(static_cast<uint8_t>(ShelfOf(row)));
    if (row.state == "detected_only"sv) ++counts.detected_only;
    if (row.state == "announced_only"sv) ++counts.announced_only;
    if (row.pending) {
      ++counts.pending;
      // The summary shows only the last count: it is written once below.
      if (!row.session.empty()) AddPendingItem(out.pending[row.session], row);
    }
  }
  for (auto& [session, work] : out.pending) SummarisePending(work);
  out.topic.outputs = BoundOnShelves(rows, shelves, in.Caps.Review, in.Caps.Working);
  for (const auto& row : out.topic.outputs) {
    if (row.class_ == "review"sv) {
      ++counts.needs_review;
    } else if (row.class_ == "working"sv) {
      ++counts.working;
    } else if (row.class_ == "document"sv) {
      ++counts.documents;
    } else {
      ++counts.routine;
    }
  }
  out.topic.rows = static_cast<int64_t>(out.topic.outputs.size());
  out.topic.window = in.Caps.Review;
  out.topic.rule = wire::OutputOrderRuleFor(in.Caps.Review, in.Caps.Working);
  out.topic.scanned = in.Scanned;
  out.topic.fresh_window_hours = FreshWindowAt(in.Now) / kHour;
  out.rows = std::move(rows);
  return out;
}

void WarmVersions(const State& s, int workers) {
  // The paths VersionFor reads: an announcement's resolved ref, a
  // detection's own; commits and pull requests are not versioned by git.
  std::vector<std::string> paths;
  const auto versioned = [](std::string_view kind) { return kind != "commit"sv && kind != "pull_request"sv; };
  if (s.Announced) {
    for (const auto& [id, a] : *s.Announced) {
      if (a && versioned(a->Kind)) paths.push_back(Resolve(a->Cwd, a->Ref));
    }
  }
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (d && versioned(d->Kind)) paths.push_back(d->Ref);
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::atomic<size_t> next = 0;
  const auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      const std::string& p = paths[i];
      if (p.empty() || p[0] != '/' || KeepOut(p)) continue;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      (void)Version(p, UnixSeconds(FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
    }
  };
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), paths.size());
  std::vector<std::thread> threads;
  threads.reserve(n > 0 ? n - 1 : 0);
  try {
    for (size_t i = 1; i < n; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the ones made and this one share the paths.
  }
  if (n > 0) work();
  for (std::thread& t : threads) t.join();
}

}  // namespace kesh::outputs
