/*
 * Answers `kesh mirror` in two forms: without a workspace it prints the settings loaded from the
 * state folder, as a table or as JSON; with one it turns the command line into a single change
 * request on the daemon's socket. The word is looked up in the loaded file first and only then in
 * the daemon's workspaces topic, and what is found decides between a workspace_mirror request and
 * a workspace_save that keeps a new workspace. The verb's own checks run before that request, so a
 * refusal from them leaves the setting as it was. Success is printed only after mirrorRequest has
 * seen a command_result that carries the request's id.
 */
#include "cli/work/mirror_verb.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/os/env.h"
#include "forge/gh_resolve.h"
#include "forge/pr_address.h"
#include "platform/words.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "wire/scalars.h"
#include "work/core/repository.h"
#include "workspaces/store.h"

namespace kesh::cli {

namespace {

// What the verb reads of every reply line.
struct MirrorMirrorReply {
  std::string type;
  wire::RequestID id;
  bool ok = false;
  // Holds the text of a workspace_refused line; a line of type error carries its text in the next
  // field instead.
  std::string sentence;
  std::string error;
};
KESH_JSON_RECORD(MirrorMirrorReply, KESH_F(type, "type"), KESH_F(id, "id"), KESH_F(ok, "ok"),
                 KESH_F(sentence, "sentence"), KESH_F(error, "error"));

// One workspace's line of `kesh mirror`, as facts for --json.
struct MirrorShown {
  std::string name, store, target;
};
// A workspace that is off has an empty target, so its object holds only name and store.
KESH_JSON_RECORD(MirrorShown, KESH_F(name, "name"), KESH_F(store, "store"),
                 KESH_F(target, "target", json::kOmitEmpty));
struct MirrorShownAll {
  std::vector<MirrorShown> workspaces;
};
// With no workspaces the output is still {"workspaces":[]}, so a script can loop over it without a
// special case.
KESH_JSON_RECORD(MirrorShownAll, KESH_F(workspaces, "workspaces", json::kAlwaysArray));

// What the verb reads of the daemon's workspaces topic: the rows it shows,
// kept workspaces and the repositories it found.
struct MirrorFoundRepository {
  std::string id, name, path;
};
KESH_JSON_RECORD(MirrorFoundRepository, KESH_F(id, "id"), KESH_F(name, "name"), KESH_F(path, "path"));
struct MirrorFoundEntry {
  // What key holds depends on kind: a workspace's own key for "workspace", a repository id for
  // "repository".
  std::string key, kind, name;
  std::vector<MirrorFoundRepository> repositories;
};
KESH_JSON_RECORD(MirrorFoundEntry, KESH_F(key, "key"), KESH_F(kind, "kind"), KESH_F(name, "name"),
                 KESH_F(repositories, "repositories"));
struct MirrorFound {
  std::vector<MirrorFoundEntry> entries;
};
KESH_JSON_RECORD(MirrorFound, KESH_F(entries, "entries"));

// A repository id or a name taken from one as a reader writes it:
// "remote:github.com/octo/hello" is "octo/hello"; any other text stays.
std::string ShownName(std::string_view id) {
  static constexpr std::string_view kPrefix = "remote:github.com/";
  // The size must exceed the prefix, so the bare prefix comes back unchanged and not as an empty
  // name.
  if (id.size() > kPrefix.size() && EqualFold(id.substr(0, kPrefix.size()), kPrefix))
    return std::string(id.substr(kPrefix.size()));
  return std::string(id);
}

// Whether word names the repository id ("remote:github.com/octo/hello"):
// the id, its owner/name or owner-name, or its name alone.
bool NamesRepository(std::string_view id, std::string_view name, std::string_view word) {
  // The id must match exactly, the name in any case. An empty name is left out, or an empty word
  // would match it.
  if (id == word || (!name.empty() && EqualFold(name, word))) return true;
  // A word that yields no repository key is not compared as an id; it can still match as
  // owner/name or owner-name below.
  if (!work::RepositoryKey(word).empty() && work::SameRepository(id, word)) return true;
  static constexpr std::string_view kPrefix = "remote:github.com/";
  if (id.size() <= kPrefix.size() || !EqualFold(id.substr(0, kPrefix.size()), kPrefix)) return false;
  std::string owner_name(id.substr(kPrefix.size()));
  if (EqualFold(owner_name, word)) return true;
  // Turns "octo/hello" into "octo-hello", so the dashed form is compared only after the slashed
  // one has failed.
  std::replace(owner_name.begin(), owner_name.end(), '/', '-');
  return EqualFold(owner_name, word);
}

// The row of the daemon's workspaces that word names: a kept workspace by
// key or name, or a repository it found by its id, name, owner/name,
// owner-name or checkout path. Null when none does; *why says why a read
// failed.
std::optional<MirrorFoundEntry> FoundWorkspace(const std::string& socket, const std::string& word,
                                               Duration bound, std::string* why) {
  TopicRead r = TopicFromDaemon(socket, "workspaces", bound);
  // A non-empty reason means the topic was not read. It goes to the caller, who adds it to the
  // refusal so that a daemon that is down does not look like a mistyped name.
  if (!r.reason.empty()) {
    *why = r.reason;
    return std::nullopt;
  }
  Result<MirrorFound> found = json::Decode<MirrorFound>(r.value);
  if (!found) {
    *why = "the daemon's workspaces could not be read";
    return std::nullopt;
  }
  // Entries are tried in the order the daemon sent them and the first match wins.
  for (const MirrorFoundEntry& e : found->entries) {
    // Loose entries are skipped before any test, so not even a repository listed in one can be
    // matched through it.
    if (e.kind == "loose") continue;
    if (e.key == word || EqualFold(e.name, word)) return e;
    if (e.kind == "repository" && NamesRepository(e.key, e.name, word)) return e;
    // A repository listed inside a kept workspace leads to that whole workspace: the entry is
    // returned, not the repository. A path must equal the word exactly.
    for (const MirrorFoundRepository& repo : e.repositories) {
      if (NamesRepository(repo.id, repo.name, word) || (!repo.path.empty() && repo.path == word)) return e;
    }
  }
  // *why stays untouched here, which is how the caller tells "read, but no such name" from a
  // failed read.
  return std::nullopt;
}

std::string mirrorHelpText() {
  return "kesh mirror — this machine's workspace mirror settings\n"
         "\n"
         "  kesh mirror [--json]\n"
         "  kesh mirror <workspace> --store github --target Owner/name\n"
         "  kesh mirror <workspace> --store off\n"
         "\n"
         "<workspace> is a workspace's name or key, or a repository Kesh found (its name,\n"
         "Owner/name or checkout folder, as `kesh snapshot` lists them); a repository is\n"
         "then kept as a workspace of its own, with its mirror setting.\n";
}

// 32 lower-case hexadecimal digits of 16 bytes of the system's secure source.
Result<std::string> mirrorNewRequestID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from b + got until all 16 are filled. Any other error ends the request before it is built, so
  // no id is made from a partly filled buffer.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Code::kIoError, "reading random bytes: " + ErrnoText(errno));
    got += static_cast<size_t>(n);
  }
  std::string id;
  // The width of two keeps the leading zero: byte 10 becomes "0a", so 16 bytes give 32 digits
  // whatever their values.
  for (unsigned char c : b) id += fmt::format("{:02x}", c);
  return id;
}

}  // namespace

// Sends req and waits up to bound for the line that settles it. The match function has three
// outcomes: true ends the wait with success, an error ends it with that error, and false passes
// over the line and keeps waiting.
Status mirrorRequest(const std::string& socket, const wire::WorkspaceRequest& req, Duration bound) {
  auto match = [&](std::string_view line) -> Result<bool> {
    Result<MirrorMirrorReply> r = json::Decode<MirrorMirrorReply>(line);
    // A line that does not decode is passed over rather than failing the request.
    if (!r) return false;
    // Another id means the line answers someone else's request. With req.id "ab12", a result for
    // "other" is skipped even if it says ok is false.
    if (!r->id.empty() && r->id != req.id) return false;
    // A result without an id cannot be tied to this request, so it is not taken as its outcome.
    // Lines of type error or workspace_refused are accepted without one, since the daemon can
    // report a line it could not read without naming an id.
    if (r->id.empty() && r->type == "command_result") return false;
    if (r->type == "error") return Fail(Code::kFailedPrecondition, r->error);
    if (r->type == "workspace_refused") return Fail(Code::kFailedPrecondition, r->sentence);
    if (r->type == "command_result") {
      if (r->ok) return true;
      return Fail(Code::kFailedPrecondition, "Kesh refused the mirror setting.");
    }
    return false;
  };
  Status st = SocketRequest(socket, req, bound, match);
  if (!st) {
    // The two socket errors get different sentences because they leave different states:
    // unavailable means the request never reached the daemon, while unanswered leaves open whether
    // the change was made. Refusals built in match pass through as they are.
    if (Is(st.error(), kErrSocketUnavailable)) {
      return Fail(Code::kUnavailable, "Kesh is not running, so the mirror setting was not changed.");
    }
    if (Is(st.error(), kErrSocketUnanswered)) {
      return Fail(Code::kDeadlineExceeded, "Kesh did not answer; check the mirror setting before trying again.");
    }
  }
  return st;
}

// The pointers are to be read after fs.Parse has run; until then both flags hold their empty
// defaults.
MirrorFlags DefineMirrorFlags(FlagSet& fs) {
  MirrorFlags f;
  f.store = fs.String("store", "", "off or github");
  f.target_flag = fs.String("target", "", "receiving repository");
  return f;
}

// Returns 0 when the list, the help or the change succeeded, 1 when the request was refused or
// could not be carried out, and 2 for a command line that is wrong in itself. Results go to out
// and refusals to err.
int mirrorCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                  const config::Config& cfg, Duration bound) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    Put(out, mirrorHelpText());
    return 0;
  }
  Result<workspaces::Store> file = workspaces::Load(cfg.StateDir);
  if (!file) {
    Put(err, fmt::format("kesh mirror: {}\n", file.error().text()));
    return 1;
  }
  bool as_json = false;
  // Only an empty command line or a lone JSON flag asks for the list. `--json` followed by another
  // word falls through and is refused below, because the workspace has to come first.
  if (args.empty() || (args.size() == 1 && IsJsonFlag(args[0], &as_json))) {
    if (StopAfterParse()) return 0;
    if (as_json) {
      MirrorShownAll all;
      for (const workspaces::Workspace& w : file->Workspaces) {
        // A github setting without a target is listed as off, the same rule as in the table below.
        const bool on = w.Mirror && w.Mirror->Store == "github" && !w.Mirror->Target.empty();
        all.workspaces.push_back({w.Name, on ? w.Mirror->Store : "off", on ? w.Mirror->Target : ""});
      }
      return PutJSON(out, err, "kesh mirror", all);
    }
    std::string b;
    if (file->Workspaces.empty()) {
      // An empty answer would read as a failure: say why there is nothing.
      b =
          "no workspace on this machine has a mirror setting yet.\n"
          "`kesh mirror <repository> --store github --target Owner/name` mirrors the tasks of a "
          "repository Kesh found (as `kesh snapshot` lists them) to that repository's issues.\n";
    }
    if (!file->Workspaces.empty()) {
      TextTable table(out, {"WORKSPACE", "MIRROR", "GITHUB ISSUES IN"});
      for (const workspaces::Workspace& w : file->Workspaces) {
        const bool on = w.Mirror && w.Mirror->Store == "github" && !w.Mirror->Target.empty();
        // The table shortens ids to owner/name, while the JSON above keeps them in full, such as
        // "remote:github.com/octo/docs".
        table.Row({ShownName(w.Name), on ? w.Mirror->Store : "off", on ? ShownName(w.Mirror->Target) : "—"});
      }
      b += table.Take();
    }
    Put(out, FitLines(b, OutputColumns()));
    return 0;
  }
  if (args[0].starts_with("-")) {
    Put(err, UsageRefusal("kesh mirror", "the workspace comes first, before " + args[0]));
    return 2;
  }
  FlagSet fs("mirror", err);
  const MirrorFlags f = DefineMirrorFlags(fs);
  // Parsing starts after the workspace word. The flag set was given err and prints its own
  // complaint, so only the exit code is chosen here.
  if (Status st = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !st) {
    return Is(st.error(), kErrHelp) ? 0 : 2;
  }
  if (f.store->empty() || !fs.Args().empty()) {
    Put(err,
        UsageRefusal("kesh mirror", f.store->empty() ? std::string("missing --store github|off")
                                                     : Quote(fs.Args()[0]) + " is extra"));
    return 2;
  }
  if (*f.store != "github" && *f.store != "off") {
    Put(err, UsageRefusal("kesh mirror", "--store is github or off, not " + Quote(*f.store)));
    return 2;
  }
  // Comes after the usage checks and before the daemon is asked anything, so a run that stops here
  // has still had its command line checked.
  if (StopAfterParse()) return 0;
  const std::string& word = args[0];
  std::optional<workspaces::Workspace> found;
  bool by_name = false;
  for (const workspaces::Workspace& w : file->Workspaces) {
    // A key is exact and ends the search at once, replacing a workspace matched earlier by name.
    if (w.Key == word) {
      found = w;
      break;
    }
    if (EqualFold(w.Name, word)) {
      // Names are compared without case, so "docs" matches both "Docs" and "docs"; a second match
      // is refused rather than picking one.
      if (by_name) {
        Put(err, "kesh mirror: That workspace name is ambiguous; use its key.\n");
        return 1;
      }
      found = w;
      by_name = true;
    }
  }
  // Not kept yet: a repository the daemon found is kept as a workspace of
  // its own with the setting, by the same request the app sends to keep one.
  bool keep = false;
  if (!found) {
    std::string why;
    const std::optional<MirrorFoundEntry> e = FoundWorkspace(cfg.Socket, word, bound, &why);
    if (!e) {
      Put(err, fmt::format("kesh mirror: Kesh does not know the workspace {}{}. `kesh mirror` lists the workspaces "
                           "and `kesh snapshot` the repositories Kesh found; either name does.\n",
                           Quote(word), why.empty() ? "" : " (" + why + ", so the repositories it found were not looked at)"));
      return 1;
    }
    workspaces::Workspace w;
    w.Name = e->name;
    // A workspace entry keeps its key and is changed in place. A repository entry leaves the key
    // empty, and that is what sets keep below.
    if (e->kind == "workspace") w.Key = e->key;
    for (const MirrorFoundRepository& r : e->repositories) w.Repositories.push_back(r.id);
    // A repository entry may list no repositories; its own key is then the id to keep.
    if (w.Repositories.empty() && e->kind == "repository") w.Repositories.push_back(e->key);
    keep = w.Key.empty();
    // Turning off something that is not kept would only create a workspace with nothing to mirror,
    // so it stops here.
    if (keep && *f.store == "off") {
      Put(err, fmt::format("kesh mirror: {} is not mirrored, so nothing was changed.\n", ShownName(w.Name)));
      return 1;
    }
    found = std::move(w);
  }
  // Off where it is already off changes nothing, and is said so.
  if (*f.store == "off" && !workspaces::On(found->Mirror)) {
    Put(err, fmt::format("kesh mirror: {} is not mirrored, so nothing was changed.\n", ShownName(found->Name)));
    return 1;
  }
  // The mirror runs through gh: without it, the setting would be a
  // promise nothing keeps.
  if (*f.store == "github" && mirrorGHFinder()().empty()) {
    Put(err, fmt::format("kesh mirror: {} cannot mirror to GitHub issues: the GitHub CLI (gh) is not on this "
                         "machine, so nothing was changed. Install it with {}, sign in with `gh auth "
                         "login`, and run this again.\n",
                         ShownName(found->Name), platform::kWords.install_gh));
    return 1;
  }
  std::string target = *f.target_flag;
  // A target without a colon is read as owner/name: "octo/notes" becomes
  // "remote:github.com/octo/notes". One with a colon is taken as a full id and sent as typed.
  if (!target.empty() && target.find(':') == std::string::npos) {
    const size_t slash = target.find('/');
    const std::string owner = target.substr(0, slash);
    const std::string name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    target = "remote:github.com/" + owner + "/" + name;
  }
  Result<std::string> id = mirrorNewRequestID();
  if (!id) {
    Put(err, fmt::format("kesh mirror: {}\n", id.error().text()));
    return 1;
  }
  wire::WorkspaceRequest req;
  req.type = "workspace_mirror";
  req.store = *f.store;
  // May be empty: for a workspace with a key, a missing --target is left to the daemon to settle.
  req.target = target;
  req.key = found->Key;
  req.id = *id;
  if (keep) {
    // The request that keeps a workspace names the target itself when there is just one repository
    // to choose.
    if (target.empty() && found->Repositories.size() == 1) target = found->Repositories[0];
    // Clears the fields set above, so the save request carries neither the key nor the top-level
    // store and target of the other kind.
    req = {};
    req.type = "workspace_save";
    req.name = found->Name;
    req.repositories = found->Repositories;
    req.mirror = wire::WorkspaceMirror{*f.store, target};
    req.id = *id;
  }
  if (Status st = mirrorRequest(cfg.Socket, req, bound); !st) {
    Put(err, "kesh mirror: " + st.error().text() + "\n");
    return 1;
  }
  if (*f.store == "off") {
    Put(out, fmt::format("{}: mirroring off.\n", ShownName(found->Name)));
    return 0;
  }
  // From here on target only serves the printed sentence, since the daemon has already accepted
  // the change. A workspace with one repository and no --target is shown with that repository.
  if (target.empty() && found->Repositories.size() == 1) target = found->Repositories[0];
  const std::string key = work::RepositoryKey(target);
  // Prefers the workspace's own spelling of the repository to the one typed on the command line.
  for (const std::string& r : found->Repositories) {
    if (work::RepositoryKey(r) == key) {
      target = r;
      break;
    }
  }
  static constexpr std::string_view kPrefix = "remote:github.com/";
  if (target.size() >= kPrefix.size() && EqualFold(target.substr(0, kPrefix.size()), kPrefix)) {
    // Puts the prefix in lower case and leaves owner and name as they are, so "Octo/App" is
    // printed with its capitals.
    target = std::string(kPrefix) + target.substr(kPrefix.size());
  }
  const outputs::GitHubRepo gh = outputs::GitHubRepository(target);
  Put(out, fmt::format("{} mirrors to GitHub issues in {}/{}.\n", ShownName(found->Name), gh.owner, gh.repo));
  if (keep)
    Put(out, fmt::format("Kesh keeps {} as a workspace now; `kesh mirror` lists it.\n", ShownName(found->Name)));
  return 0;
}

// Returns a reference to the one stored function, so assigning to it changes what later calls run;
// mirrorGHFinder()() fetches the function and then runs it. PATH is read on each run of the
// default, and the first candidate is the one used.
std::function<std::string()>& mirrorGHFinder() {
  static std::function<std::string()> fn = [] {
    const std::vector<outputs::GHCandidate> found =
        outputs::GHCandidates(Getenv("PATH").value_or(""), outputs::GHFallbackDirs()());
    return found.empty() ? std::string() : found.front().spelled;
  };
  return fn;
}

int RunMirror(const std::vector<std::string>& args) {
  return mirrorCommand(args, stdout, stderr, config::Load());
}

}  // namespace kesh::cli
