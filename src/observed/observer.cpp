/*
 * Reading a run goes in one line through Read: Evidence folds new transcript lines into the run's
 * cursor, ResolveFolder picks a folder from that evidence and the Source, readGit answers for the
 * folder, and Compose turns the fields into words. Good results stay in last_, which answers when
 * git later fails. BeginRound belongs before each pass, since it empties the answers that readGit
 * shares between runs in one folder. Apart from this, SaveKept and LoadKept carry ended runs
 * through one JSON file per run, and the description files tie tool calls to sub-agent transcripts
 * in both directions.
 */
#include "observed/observer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "observed/folder.h"

namespace kesh::observed {

// The quoted names are the keys on disk. A Kept without a plan is written with no "plan" key.
KESH_JSON_RECORD(Kept,
    KESH_F(Run, "run"),
    KESH_F(Observed, "observed"),
    KESH_F(Plan, "plan", json::kOmitEmpty));

namespace {

// Description and kept files are small; anything larger is not one.
constexpr size_t kSmallFileMax = 1 << 20;
constexpr size_t kKeptFileMax = 8 << 20;
// Counted in bytes of the run id, before characters are dropped. With ".json" a name has at most
// 165 bytes, below the usual limit of 255 for one file name.
constexpr size_t kRunNameBytes = 160;

// A description file, read only inside the transcript folders and only when
// it is a regular file: its path comes from the parent transcript's.
std::string ToolUseIdOf(const std::string& meta, const txread::Roots& roots) {
  Result<txread::Checked> checked = roots.Check(meta);
  if (!checked || checked->Size > static_cast<int64_t>(kSmallFileMax)) return "";
  // Opens the path the check resolved, not the one passed in, so check and read concern the same
  // path.
  Result<std::string> text = ReadFileBounded(checked->Resolved, kSmallFileMax);
  if (!text) return "";
  Result<json::Document> doc = json::Document::Parse(*text);
  if (!doc) return "";
  return std::string(doc->root().Get("toolUseId").String().value_or(""));
}

// "/p/sess/subagents/agent-a1b2.jsonl" gives "a1b2". Without a slash, rfind returns npos, and
// adding 1 wraps to 0, so the whole string is the base name.
std::string childThread(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);
  return std::string(TrimSuffix(TrimPrefix(base, "agent-"), ".jsonl"));
}

// "/p/sess.jsonl" gives "/p/sess/subagents".
std::string SubagentsDir(const std::string& parent) {
  return std::string(TrimSuffix(parent, ".jsonl")) + "/subagents";
}

}  // namespace

std::string Dir(const std::string& state_dir) { return path::Join(state_dir, "observed"); }

// "codex-child:019a.x/y" becomes "codex-child_019a_xy.json": ':' and '.' turn into '_', and '/' is
// dropped. No slash or dot from the id reaches the name, so the path cannot leave Dir.
std::string fileFor(const std::string& state_dir, const std::string& run) {
  std::string name;
  for (char c : std::string_view(run).substr(0, std::min(run.size(), kRunNameBytes))) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      name += c;
    } else if (c == '.' || c == ':' || c == '@') {
      name += '_';
    }
  }
  if (name.empty()) return "";
  return path::Join(Dir(state_dir), name + ".json");
}

Status SaveKept(const std::string& state_dir, const Kept& kept) {
  const std::string file = fileFor(state_dir, kept.Run);
  // Returns before the folder is made, so such a run leaves nothing on disk.
  if (file.empty()) return Ok();
  // Like every folder of the state folder: the owner's only.
  KESH_TRY_WRAP(MkdirPrivate(Dir(state_dir)), "observed: saving " + kept.Run);
  Result<std::string> data = json::Encode(kept);
  if (!data) return Fail(Wrap(data.error(), "observed: saving " + kept.Run));
  KESH_TRY_WRAP(atomicfile::Write(file, *data, 0644), "observed: saving " + kept.Run);
  return Ok();
}

std::map<std::string, Kept> LoadKept(const std::string& state_dir, Time now) {
  std::map<std::string, Kept> out;
  const std::string dir = Dir(state_dir);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  // Names are gathered and the folder closed first, because the loop below deletes files, and
  // readdir does not promise what it shows of entries removed during a scan.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (HasSuffix(name, ".json")) names.push_back(std::move(name));
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string file = path::Join(dir, name);
    struct stat st{};
    // lstat looks at a symlink itself, in line with the read below, which does not follow one.
    if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    Result<std::string> text = ReadFileBoundedNoFollow(file, kKeptFileMax);
    if (!text) continue;
    Result<Kept> kept = json::Decode<Kept>(*text);
    // The decode result must be tested first, since kept-> is valid only after success. The age
    // test is strict: a file exactly KeepFor old stays.
    if (!kept || kept->Run.empty() || now - kept->Observed.read_at > KeepFor) {
      unlink(file.c_str());
      continue;
    }
    // Set on loading, so it holds whatever the file says.
    kept->Observed.final = true;
    if (kept->Plan) kept->Plan->final = true;
    // The key is the id stored in the file. The file name cannot serve, as fileFor drops and
    // replaces characters.
    std::string run = kept->Run;
    out[run] = std::move(*kept);
  }
  return out;
}

void Compose(wire::Observed& o, const kesh::TimeZone& zone) {
  // A reason and the texts exclude each other. The texts are cleared because o may still carry
  // those of an earlier call.
  if (!o.why.empty()) {
    o.short_.clear();
    o.line.clear();
    return;
  }
  // A result other than "passed" or "failed" still counts as a test and gives "tests ran".
  std::string test_word = "no tests";
  if (o.last_test) {
    test_word = o.last_test->result == "passed"   ? "✓ tests"
                : o.last_test->result == "failed" ? "✗ tests"
                                                  : "tests ran";
  }
  o.short_ = fmt::format("{} ↑ · {} · {}", o.ahead_count, o.dirty ? "dirty" : "clean", test_word);

  std::vector<std::string> parts;
  if (o.ahead_count == 0) {
    parts.push_back("nothing ahead of main on " + o.branch);
  } else if (o.ahead_count == 1) {
    parts.push_back("1 commit ahead of main on " + o.branch);
  } else {
    parts.push_back(fmt::format("{} commits ahead of main on {}", o.ahead_count, o.branch));
  }
  // dirty chooses the wording and dirty_files gives the number, so a caller must set both in
  // agreement, as Read does.
  if (!o.dirty) {
    parts.push_back("tree clean");
  } else if (o.dirty_files == 1) {
    parts.push_back("1 file not committed");
  } else {
    parts.push_back(fmt::format("{} files not committed", o.dirty_files));
  }
  if (o.last_test) {
    // The time of day depends on the zone: 23:30 UTC reads 00:30 at UTC+1.
    const Civil c = zone.CivilAt(o.last_test->at);
    const std::string hm = fmt::format("{:02}:{:02}", c.hour, c.minute);
    if (o.last_test->result == "failed") {
      parts.push_back("last test failed " + hm);
    } else if (o.last_test->result == "passed") {
      parts.push_back("last test passed " + hm);
    } else {
      parts.push_back("a test ran " + hm + ", the result was cut off");
    }
  } else {
    parts.push_back("no test run seen");
  }
  // The empty value, which Read leaves for root sessions, adds no part.
  if (o.handed_back == "yes") {
    parts.push_back("handed back");
  } else if (o.handed_back == "no") {
    parts.push_back("not handed back");
  } else if (o.handed_back == "not_readable") {
    parts.push_back("handed back: not readable for Codex");
  }
  o.line = Join(parts, " · ");
}

// The first match wins, from what the run did itself down to what its session reported.
std::pair<std::string, std::string> ResolveFolder(const Evidence& ev, const Source& src) {
  if (!ev.Folder.empty()) return {ev.Folder, "command"};
  // For a sub-agent without a transcript no command can be seen, so the hook folder goes ahead of
  // the session's.
  if (!src.HookCwd.empty() && !src.Root && src.Transcript.empty()) return {src.HookCwd, "launcher"};
  // The session folder counts only inside a linked worktree. A main checkout there falls through
  // to the hook folder, or to nothing.
  if (InLinkedWorktree(src.SessionCwd)) return {src.SessionCwd, "cwd"};
  if (!src.HookCwd.empty()) return {src.HookCwd, "hook"};
  return {};
}

std::string ChildLaunch(const std::string& parent, const std::string& thread,
                        const txread::Roots& roots) {
  // The thread becomes part of a file name, so a separator in it, as in "../a1b2", could lead out
  // of the sub-agent folder.
  if (parent.empty() || thread.empty() || thread.find_first_of("/\\") != std::string::npos) {
    return "";
  }
  return ToolUseIdOf(SubagentsDir(parent) + "/agent-" + thread + ".meta.json", roots);
}

Observer::Observer(txread::Roots roots, std::function<Time()> now)
    : roots_(std::move(roots)), now_(std::move(now)) {
  // Calling an empty std::function throws, so the clock is filled in before memo() hands it on.
  if (!now_) now_ = [] { return SystemClock().Now(); };
}

gitMemo& Observer::memo() {
  if (!gm_) gm_ = std::make_unique<gitMemo>(now_);
  return *gm_;
}

void Observer::BeginRound() {
  round_.clear();
  // Stays true from here on, so later answers are shared until the next BeginRound.
  roundBegun_ = true;
  memo().round++;
}

// The reference lasts until the next BeginRound or, before the first round, until the next call.
// Failed answers are stored too, so a broken folder is tried once per round.
const Observer::gitAnswer& Observer::readGit(const Context& ctx, const std::string& folder) {
  if (auto it = round_.find(folder); it != round_.end()) return it->second;
  Git::ReadResult r = memo().read(ctx, Git, folder);
  gitAnswer a{std::move(r.reading), std::move(r.status)};
  // Before the first round nothing would clear round_, so the answer goes to a slot that the next
  // one overwrites.
  if (!roundBegun_) {
    single_ = std::move(a);
    return single_;
  }
  return round_[folder] = std::move(a);
}

Evidence Observer::Evidence(const Source& src) {
  if (src.Transcript.empty()) return {};
  auto [at, made] = cursors_.try_emplace(src.Transcript);
  std::unique_ptr<Cursor>& cur = at->second;
  if (made) {
    cur = std::make_unique<Cursor>();
    cur->Path = src.Transcript;
    cur->Runtime = src.Runtime;
    cur->SkipSidechain = src.Root;
    // Points into this Observer, which must therefore stay at its address while it holds cursors.
    cur->Roots = &roots_;
  }
  // A transcript that cannot be read leaves the evidence as it was.
  (void)cur->Fold();
  // A cursor made now that folded nothing (its file missing or empty) is
  // made again alike on the next read, so it is not kept: a flood of
  // sessions whose transcripts never appear would hold one each.
  if (made && cur->Fresh()) {
    cursors_.erase(at);
    return {};
  }
  // Lets Forget, which gets only a run id, find the cursor.
  files_[src.Run] = src.Transcript;
  return cur->Ev;
}

Observer::Reading Observer::Read(const Context& ctx, const Source& src, Time now) {
  const observed::Evidence ev = Evidence(src);
  auto [folder, by] = ResolveFolder(ev, src);
  std::string handed;
  // Root sessions keep this empty, having nobody to hand back to.
  if (!src.Root) handed = src.Runtime == "codex" ? "not_readable" : ev.HandedBack ? "yes" : "no";

  Reading out;
  out.observed.read_at = now;
  if (folder.empty()) {
    out.observed.why = "no worktree seen";
    // Without this, a later git failure would bring back a reading from before the folder was
    // lost.
    last_.erase(src.Run);
    return out;
  }
  const gitAnswer& a = readGit(ctx, folder);
  if (a.status) {
    wire::Observed& o = out.observed;
    o.dir = a.reading.Top;
    o.dir_by = by;
    o.branch = a.reading.Branch;
    o.ahead = a.reading.Ahead;
    o.ahead_count = a.reading.AheadCount;
    o.dirty_files = a.reading.DirtyFiles;
    o.dirty = a.reading.DirtyFiles > 0;
    o.last_test = ev.Test;
    o.handed_back = handed;
    Compose(o, Loc);
    // Stored after Compose, so a stale answer has its texts too.
    last_[src.Run] = o;
    out.parts = a.reading.Parts;
    return out;
  }
  // The fallback goes by run, not by folder: it applies even when the run now names another
  // folder. read_at stays that of the good reading, and parts stay empty.
  if (auto it = last_.find(src.Run); it != last_.end() && it->second.why.empty()) {
    out.observed = it->second;
    out.observed.stale = true;
    return out;
  }
  out.observed.why = Is(a.status.error(), ErrNoMain) ? "no main branch to count commits from"
                                                     : "could not read the folder";
  last_.erase(src.Run);
  return out;
}

void Observer::Forget(const std::string& run) {
  last_.erase(run);
  if (auto it = files_.find(run); it != files_.end()) {
    cursors_.erase(it->second);
    files_.erase(it);
  }
}

Observer::Child Observer::ChildTranscript(const std::string& parent,
                                          const std::string& tool_use_id) {
  // Looked up before the arguments are checked, so a known id is found even with an empty parent.
  if (auto it = children_.find(tool_use_id); it != children_.end()) return it->second;
  if (parent.empty() || tool_use_id.empty()) return {};
  // Tested before listing, so a single listing may pass the cap. Both sets go together: a path
  // left in metas_ would be skipped below and its child never found again.
  if (children_.size() > maxChildPaths) {
    children_.clear();
    metas_.clear();
  }
  const std::string dir = SubagentsDir(parent);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    if (name.size() <= 9 || !HasSuffix(name, ".meta.json")) continue;
    const std::string meta = dir + "/" + name;
    if (metas_.contains(meta)) continue;
    std::string id = ToolUseIdOf(meta, roots_);
    // Not added to metas_, so a description that is still incomplete is tried again on the next
    // call.
    if (id.empty()) continue;
    metas_.insert(meta);
    // Derived from the description's name; whether the transcript exists is not checked.
    const std::string path = dir + "/" + std::string(TrimSuffix(name, ".meta.json")) + ".jsonl";
    children_[id] = Child{path, childThread(path)};
  }
  if (auto it = children_.find(tool_use_id); it != children_.end()) return it->second;
  return {};
}

}  // namespace kesh::observed
