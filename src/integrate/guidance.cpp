/*
 * Builds one marked text block from a fixed habits text and a line per built-in agent, and
 * installs, describes, inspects or removes it in each runtime's instruction file under a home
 * folder. Install and describe both run UpsertGuidance, which takes out a closed block and appends
 * a freshly stamped one, and both judge "unchanged" by comparing whole strings. Uninstall first
 * asks GuidanceBlockOf, which rehashes the block without its stamp line, and rewrites the file
 * only when the block is intact. The retired command files go another way: EachRetired compares
 * each with a mutex-guarded table of known texts and hands the verdict to a lambda.
 */
#include "integrate/guidance.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "integrate/backup.h"
#include "integrate/internal/hooks_file.h"

namespace kesh::integrate {

namespace {

// Files on disk are searched for these exact bytes. Changing a marker would leave blocks written
// earlier unfound, so an install would add a second block and an uninstall would pass the first
// by.
constexpr std::string_view kGuidanceBegin = "<!-- kesh:guidance:begin -->";
constexpr std::string_view kGuidanceEnd = "<!-- kesh:guidance:end -->";
constexpr std::string_view kStampOpen = "<!-- kesh:guidance:rev ";
// 4 << 20 is 4194304 bytes, the limit ReadDoc hands to each read.
constexpr size_t kMaxInstructionBytes = 4 << 20;

// The text is part of the hashed body, so any edit, even of a single blank, changes the revision
// and makes the next install replace blocks written before. It must never contain a guidance
// marker, since FindBlock would then cut the block in the wrong place.
constexpr std::string_view kHabits = R"(## Kesh — announce your deliverables

The full rules are in the `kesh-protocol:run-protocol` skill, section *Working with Kesh*; these five habits hold in every session.

1. **Announce your deliverables.** When you finish a document, a report or a pull request, announce it so that it reaches your owner's review queue: the `announce` tool or `kesh announce <document|report|pr> <ref> --title "…"`. Add `--for owner` for a handoff and `--supersedes <the earlier ref>` when it replaces an earlier announcement. Announce a path or a URL, never a bare commit sha.

2. **Say what you are doing** whenever the work changes phase: `kesh step "<what you are doing now>"` or the `step` tool, and by when with `--eta HH:MM` (a new one when it changes). Before you start a background helper, list its parts in its prompt in a `kesh-plan` block, one line per part, key then words:

<kesh-plan>
# Put `Kesh-Part: <key>` on its own line in the commit that finishes a part (`Kesh-Part: <key> wip` when it is not done yet; for a part without a commit, run `kesh step --done <key>`).
# Replace both example parts with your own.
1 the change
2 the tests
</kesh-plan>

Codex skips that prompt: there, run `kesh step --plan --for <run id>`. For your own long work, run `kesh step --plan` with one argument per part, or put the same block, each tag at the start of a line, in the page you announce.

3. **Record what your owner tells you** about something you announced: `kesh outputs verdict <the path or URL you announced> --approved|--changes --note "their words"` or the `verdict` tool. Report their decision in their words; never make it for them.

4. **Answer questions your owner sends you.** A message whose first line carries `kesh-msg:<id>` is one: answer it, then run `kesh reply <id> "<your answer>"` or use the `reply` tool. The system will not guess which words were the answer.

5. **Work you create is read by a person first.** In the `work` tool, `title` is a short name and `summary` one or two plain sentences saying what will be different once it is done. A refused create quotes the field's own text: change the field it names, keep the title and call again.

)";

struct Guidance {
  std::string body;
  std::string rev;
};

// Built on the first call and kept for the whole process. The language makes the initialization of
// a local static run once even with several threads, so the reference can be shared without a
// lock.
const Guidance& TheGuidance() {
  static const Guidance g = [] {
    Guidance out;
    out.body = std::string(kGuidanceBegin) + "\n" + std::string(kHabits);
    for (const builtins::Agent& a : builtins::Agents()) {
      out.body.append(a.Teach);
      out.body.push_back('\n');
    }
    out.body += std::string(kGuidanceEnd) + "\n";
    // Taken before any stamp exists, over both markers and the final newline. GuidanceBlockOf has
    // to rebuild exactly these bytes from a file, so a change in how the body is assembled must be
    // matched there.
    out.rev = Sha256Hex(out.body).substr(0, 12);
    return out;
  }();
  return g;
}

// The folder decides whether the runtime counts as set up; the file itself may still be missing.
struct Place {
  std::string runtime;
  std::string dir;
  std::string file;
};

// Without a home folder every path is empty, so nothing relative to the
// working folder is ever touched.
std::string UnderHome(std::string_view home, std::string_view a, std::string_view b = "",
                      std::string_view c = "") {
  return home.empty() ? std::string() : path::Join(home, a, b, c);
}

std::vector<Place> GuidanceTargets(std::string_view home) {
  return {{"Claude Code", UnderHome(home, ".claude"), UnderHome(home, ".claude", "CLAUDE.md")},
          {"Codex", UnderHome(home, ".codex"), UnderHome(home, ".codex", "AGENTS.md")}};
}

std::string NotSetUp(const Place& p) {
  return p.dir + " does not exist — " + p.runtime + " is not set up on this machine";
}

// A missing file comes back as an error, not as empty text. Each caller decides what that means:
// an install starts from an empty document, an uninstall moves on.
kesh::Result<std::string> ReadDoc(const std::string& path) {
  return fs::Real().Read(path, kMaxInstructionBytes);
}

// An empty rev means no readable stamp. A zero time can stand beside a good rev, when only the
// time failed to parse.
struct Stamp {
  std::string rev;
  Time written{};
};

// Reads the first stamp in whatever it is given: callers pass either a whole document or just one
// block. The text between the opening and the next "-->" must split into three words, as in
// "0123456789ab written 2024-05-06T07:08:09Z".
Stamp ParseGuidanceStamp(std::string_view doc) {
  const ptrdiff_t at = Index(doc, kStampOpen);
  if (at < 0) return {};
  std::string_view rest = doc.substr(static_cast<size_t>(at) + kStampOpen.size());
  const ptrdiff_t close = Index(rest, "-->");
  if (close < 0) return {};
  const std::vector<std::string> words = Fields(rest.substr(0, static_cast<size_t>(close)));
  if (words.size() != 3 || words[1] != "written") return {};
  Stamp s{words[0], Time{}};
  // A time that does not parse keeps the revision but leaves the time zero, which UpsertGuidance
  // takes as a reason to stamp anew.
  if (auto t = ParseRFC3339(words[2])) s.written = *t;
  return s;
}

// Must stay readable by ParseGuidanceStamp: three words, the middle one "written". The line end is
// left to the caller.
std::string StampLine(std::string_view rev, Time t) {
  return fmt::format("{}{} written {} -->", kStampOpen, rev, FormatRFC3339(t));
}

struct Retired {
  std::string runtime;
  std::string path;
};

// The positions here are the indexes into RetiredTexts, so both must be reordered together.
std::vector<Retired> CommandTargets(std::string_view home) {
  return {{"Claude Code", UnderHome(home, ".claude", "commands", "kesh-mission.md")},
          {"Codex", UnderHome(home, ".codex", "prompts", "kesh-mission.md")}};
}

// This build's releases never wrote a mission file, so no text is known by
// default and every such file is the owner's.
struct RetiredTexts {
  std::mutex mu;
  std::optional<std::string> texts[2];  // guarded by mu; in CommandTargets order
};

RetiredTexts& TheRetiredTexts() {
  static RetiredTexts r;
  return r;
}

// Returns a copy, so the lock is released before the caller compares it with a file.
std::optional<std::string> RetiredText(size_t i) {
  RetiredTexts& r = TheRetiredTexts();
  std::lock_guard lock(r.mu);
  return r.texts[i];
}

// Calls decide(result, the file's bytes or read error, whether the bytes
// are what an earlier release wrote) for each retired file, in order.
template <class Decide>
std::vector<CommandsResult> EachRetired(std::string_view home, const Decide& decide) {
  std::vector<CommandsResult> out;
  const std::vector<Retired> targets = CommandTargets(home);
  for (size_t i = 0; i < targets.size(); ++i) {
    // The reference holds only until the next emplace_back may move the vector, so decide must not
    // keep it.
    CommandsResult& r = out.emplace_back();
    r.runtime = targets[i].runtime;
    r.path = targets[i].path;
    auto bytes = ReadDoc(r.path);
    // An unset text never equals a string, so without a known text every readable file counts as
    // edited. Testing bytes first keeps a failed read from being dereferenced.
    decide(r, bytes, bytes && RetiredText(i) == *bytes);
  }
  return out;
}

constexpr std::string_view kEditedCommand =
    "the file was edited since install, so it is the owner's now and was left alone";

}  // namespace

namespace internal {

// The end marker pairs with the last begin marker before it: a begin marker
// that lost its end (with the owner's text after it) must never swallow
// that text together with the complete block an install appended.
namespace {

// For an open block end stays 0 and means nothing, so closed has to be checked before end is used.
struct Block {
  size_t begin = 0;
  size_t end = 0;  // after the end marker and its line end
  bool closed = false;
};

// Takes the first begin marker, the first end marker after it, and then the last begin marker
// before that end. With begin, owner's text, begin, block, end, the result starts at the second
// begin and the owner's text stays outside.
std::optional<Block> FindBlock(std::string_view doc) {
  const ptrdiff_t first = Index(doc, kGuidanceBegin);
  if (first < 0) return std::nullopt;
  Block b;
  // Searching from the first begin marker ignores an end marker that stands before it.
  const ptrdiff_t end_rel = Index(doc.substr(static_cast<size_t>(first)), kGuidanceEnd);
  if (end_rel < 0) {
    b.begin = static_cast<size_t>(first);
    return b;
  }
  const size_t end = static_cast<size_t>(first + end_rel);
  // LastIndex cannot miss here, because the marker at first lies before end.
  b.begin = static_cast<size_t>(LastIndex(doc.substr(0, end), kGuidanceBegin));
  b.end = end + kGuidanceEnd.size();
  // Takes one line end at most; further blank lines belong to the text that follows.
  if (doc.substr(b.end).starts_with("\r\n")) b.end += 2;
  else if (doc.substr(b.end).starts_with("\n")) b.end += 1;
  b.closed = true;
  return b;
}

}  // namespace

// Cuts the stamp line out of the block and hashes what is left. The result is compared with the
// block's own stamp, not with this program's revision, so an untouched block from another release
// is still intact.
GuidanceBlock GuidanceBlockOf(std::string_view doc) {
  const std::optional<Block> b = FindBlock(doc);
  if (!b) return GuidanceBlock::kNone;
  if (!b->closed) return GuidanceBlock::kOpen;
  // The stamp names the revision, which is the hash of the rest of the
  // block as written: any other text is somebody's edit.
  std::string_view block = doc.substr(b->begin, b->end - b->begin);
  const Stamp st = ParseGuidanceStamp(block);
  const ptrdiff_t at = Index(block, kStampOpen);
  // Markers without a readable stamp prove nothing about who wrote the text, so the block counts
  // as edited and an uninstall leaves it.
  if (st.rev.empty() || at < 0) return GuidanceBlock::kEdited;
  const size_t line_end = block.find('\n', static_cast<size_t>(at));
  if (line_end == std::string_view::npos) return GuidanceBlock::kEdited;
  std::string body(block.substr(0, static_cast<size_t>(at)));
  body.append(block.substr(line_end + 1));
  // The hash covers a final newline. A block that ends the file without one gets it back here, so
  // losing that last byte alone does not count as an edit.
  if (!body.ends_with('\n')) body.push_back('\n');
  return Sha256Hex(body).substr(0, 12) == st.rev ? GuidanceBlock::kIntact : GuidanceBlock::kEdited;
}

// The end marker pairs with the last begin marker before it: a begin marker
// that lost its end (with the owner's text after it) must never swallow
// that text together with the complete block an install appended. Only
// the block goes, with the one blank line an install puts before it.
std::string RemoveGuidance(std::string_view doc) {
  const std::optional<Block> b = FindBlock(doc);
  // Without a closed block the document comes back unchanged, which lets UpsertGuidance append
  // after a stray begin marker. No hash is checked here: protecting edited text is up to the
  // caller.
  if (!b || !b->closed) return std::string(doc);
  std::string_view before = doc.substr(0, b->begin);
  // Drops one line end and keeps the one that ends the owner's last line: "top\n\n" before the
  // block becomes "top\n".
  if (before.ends_with("\r\n\r\n")) before.remove_suffix(2);
  else if (before.ends_with("\n\n")) before.remove_suffix(1);
  return std::string(before) + std::string(doc.substr(b->end));
}

// Replacing is removal followed by appending, so a block found in the middle moves to the end. An
// edited block is replaced as well, unlike in an uninstall.
std::string UpsertGuidance(std::string_view doc, Time now) {
  const Guidance& g = TheGuidance();
  const Stamp had = ParseGuidanceStamp(doc);
  // Keeping the old time for the same revision makes a repeated install yield identical bytes;
  // stamping now each time would rewrite the file on every run.
  const Time when = had.rev == g.rev && !IsZero(had.written) ? had.written : now;
  std::string out = RemoveGuidance(doc);
  if (!out.empty()) {
    // A last line without a newline gets one first, then comes the blank line: "Be brief." becomes
    // "Be brief.\n\n" before the block. An empty document gets neither.
    if (!HasSuffix(out, "\n")) out.push_back('\n');
    out.push_back('\n');
  }
  // The body's first line is the begin marker, and the stamp line goes right after it.
  const size_t first_line = g.body.find('\n') + 1;
  out.append(g.body, 0, first_line);
  out += StampLine(g.rev, when) + "\n";
  out.append(g.body, first_line);
  return out;
}

ScopedRetiredTexts::ScopedRetiredTexts(std::optional<std::string> claude,
                                       std::optional<std::string> codex) {
  RetiredTexts& r = TheRetiredTexts();
  std::lock_guard lock(r.mu);
  r.texts[0] = std::move(claude);
  r.texts[1] = std::move(codex);
}

// Clears both entries instead of restoring earlier ones, so these objects do not nest: the end of
// an inner one also takes away the outer one's texts.
ScopedRetiredTexts::~ScopedRetiredTexts() {
  RetiredTexts& r = TheRetiredTexts();
  std::lock_guard lock(r.mu);
  r.texts[0].reset();
  r.texts[1].reset();
}

}  // namespace internal

const std::string& GuidanceBody() { return TheGuidance().body; }

std::string GuidanceRevision() { return TheGuidance().rev; }

// Gives an entry for each runtime in any case. A missing folder, an unreadable file and a file
// without a begin marker all leave present false.
std::vector<GuidanceStamp> GuidanceStamps(std::string_view home) {
  std::vector<GuidanceStamp> out;
  for (const Place& p : GuidanceTargets(home)) {
    GuidanceStamp s;
    s.runtime = p.runtime;
    s.path = p.file;
    if (internal::IsDir(p.dir)) {
      auto doc = ReadDoc(p.file);
      if (doc && Contains(*doc, kGuidanceBegin)) {
        const Stamp st = ParseGuidanceStamp(*doc);
        s.present = true;
        s.rev = st.rev;
        s.written = st.written;
        // Compares the stamp only and does not rehash the text, so a hand-edited block with this
        // program's revision still counts as current.
        s.current = st.rev == TheGuidance().rev;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<GuidanceResult> InstallGuidance(std::string_view home, const Clock& clock) {
  std::vector<GuidanceResult> out;
  for (const Place& p : GuidanceTargets(home)) {
    GuidanceResult& r = out.emplace_back();
    r.runtime = p.runtime;
    r.path = p.file;
    if (!internal::IsDir(p.dir)) {
      r.skipped = NotSetUp(p);
      continue;
    }
    std::string doc;
    if (auto read = ReadDoc(p.file)) {
      doc = std::move(*read);
    } else if (read.error().code() != Code::kNotFound) {
      r.err = read.error();
      continue;
    }
    const std::string next = internal::UpsertGuidance(doc, clock.Now());
    // An up-to-date file is reported with wrote false and with skipped and err both empty.
    if (next == doc) continue;
    if (auto w = RewriteOwnersFile(p.file, next); !w) {
      r.err = w.error();
    } else {
      r.wrote = true;
    }
  }
  return out;
}

std::vector<GuidanceResult> DescribeGuidance(std::string_view home, Time now) {
  std::vector<GuidanceResult> out;
  for (const Place& p : GuidanceTargets(home)) {
    GuidanceResult& r = out.emplace_back();
    r.runtime = p.runtime;
    r.path = p.file;
    if (!internal::IsDir(p.dir)) {
      r.skipped = NotSetUp(p);
      r.would = "would skip " + p.file + ": " + r.skipped;
      continue;
    }
    const std::string doc = ReadDoc(p.file).value_or("");
    // Runs the same upsert as the install and only compares. A current block keeps its stamped
    // time, so a later now does not make it look outdated.
    r.would = internal::UpsertGuidance(doc, now) == doc
                  ? "would leave " + p.file + " as it is (already current)"
                  : "would write " + p.file +
                        " (a marked block — everything else in the file is untouched)";
  }
  return out;
}

// Files that cannot be read or hold no marker give no result, so a position in the returned list
// does not tell the runtime.
std::vector<GuidanceResult> UninstallGuidance(std::string_view home) {
  std::vector<GuidanceResult> out;
  for (const Place& p : GuidanceTargets(home)) {
    auto doc = ReadDoc(p.file);
    if (!doc) continue;
    // Must come before RemoveGuidance, which would take out any closed block, edited or not.
    const internal::GuidanceBlock state = internal::GuidanceBlockOf(*doc);
    if (state == internal::GuidanceBlock::kNone) continue;
    GuidanceResult& r = out.emplace_back();
    r.runtime = p.runtime;
    r.path = p.file;
    if (state == internal::GuidanceBlock::kOpen) {
      r.skipped = p.file + ": the Kesh block has no end marker, so it was left as it is — remove "
                           "it yourself, or leave it.";
      continue;
    }
    if (state == internal::GuidanceBlock::kEdited) {
      r.skipped = p.file + ": the Kesh block was edited by hand, so it was left as it is — remove "
                           "it yourself, or leave it.";
      continue;
    }
    const std::string next = internal::RemoveGuidance(*doc);
    if (auto w = RewriteOwnersFile(p.file, next); !w) {
      r.err = w.error();
    } else {
      r.wrote = true;
    }
  }
  return out;
}

std::vector<CommandsResult> UninstallCommands(std::string_view home) {
  return EachRetired(home, [](CommandsResult& r, const kesh::Result<std::string>& bytes,
                              bool untouched) {
    if (!bytes) {
      if (bytes.error().code() == Code::kNotFound) {
        r.skipped = "not installed";
      } else {
        r.err = bytes.error();
      }
    } else if (!untouched) {
      r.skipped = std::string(kEditedCommand);
    } else if (::unlink(r.path.c_str()) != 0) {
      r.err = PathError("remove", r.path, errno);
    } else {
      r.wrote = true;
    }
  });
}

// Does the same removal as UninstallCommands, then turns each successful one into a skip with a
// reason, since an install wrote nothing. Files that were skipped or failed keep their result.
std::vector<CommandsResult> InstallCommands(std::string_view home) {
  std::vector<CommandsResult> out = UninstallCommands(home);
  for (CommandsResult& r : out) {
    if (!r.wrote) continue;
    r.wrote = false;
    r.skipped =
        "removed — missions are retired; work is attributed by the session's agent bind, so "
        "there is no mission to set up";
  }
  return out;
}

// Takes the same branches as UninstallCommands, but the untouched case only words the removal and
// unlinks nothing.
std::vector<CommandsResult> DescribeCommands(std::string_view home) {
  return EachRetired(home, [](CommandsResult& r, const kesh::Result<std::string>& bytes,
                              bool untouched) {
    if (!bytes) {
      if (bytes.error().code() == Code::kNotFound) {
        r.skipped = "not installed";
        r.would = "would leave " + r.path + " alone (not installed)";
      } else {
        r.err = bytes.error();
        r.would = "would try to remove " + r.path + ", which cannot be read: " +
                  bytes.error().text();
      }
    } else if (untouched) {
      r.would = "would remove " + r.path + " — missions are retired";
    } else {
      r.skipped = std::string(kEditedCommand);
      r.would = "would leave " + r.path + " alone (edited since install, so it is the owner's now)";
    }
  });
}

}  // namespace kesh::integrate
