/*
 * Turns rollout files into usage samples and session metadata held in a FileState. Scan has the
 * tail reader hand each new line to ScanLine, which takes the session id, the running model or one
 * sample from it. HeadMeta and Backfill instead read fixed windows of the file and add no samples.
 * LastModel carries the model from one line to the next and from one Scan to the next, so lines
 * must arrive in file order. Files walks a tree to find the rollouts.
 */
#include "codextx/rollout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "codextx/internal/line.h"
#include "codextx/internal/read.h"
#include "txpoll/read.h"

namespace kesh::codextx {
namespace {

using internal::Line;
using txindex::FileState;

// The model of a line that holds a model marker and decodes; empty else.
std::string ModelLine(std::string_view raw) {
  Line ln(raw);
  if (!ln.HasAny(internal::kModelMarkers)) return "";
  const internal::Rec* r = ln.Decode(internal::kRecord);
  if (r == nullptr) return "";
  return std::string(internal::RecordModel(*r));
}

// The head's meta line: the first piece holding "session_meta".
std::optional<std::string_view> HeadMetaLine(const std::vector<std::string_view>& head) {
  for (std::string_view l : head) {
    if (Line(l).Has(internal::kSessionMeta)) return l;
  }
  return std::nullopt;
}

// The samples without a model take the first one the file names. Filled
// into a new list that then replaces the old.
void FillModel(FileState& st, const std::string& model) {
  std::vector<txindex::Sample> filled = st.Samples;
  for (txindex::Sample& s : filled) {
    if (s.Model.empty()) s.Model = model;
  }
  st.Samples = std::move(filled);
}

// One line of Scan; the samples added (0 or 1).
int64_t ScanLine(FileState& st, std::string_view raw, const std::string& file_session) {
  Line ln(raw);
  // Runs only until a session id is known; later meta lines change nothing. A meta line that fails
  // here is not counted as unparsed by this step.
  if (st.SessionID.empty() && ln.Has(internal::kSessionMeta)) internal::MetaStep(st, ln);
  if (!ln.HasAny(internal::kScanMarkers)) return 0;
  const internal::Rec* r = ln.Decode(internal::kRecord);
  if (r == nullptr) {
    ++st.Unparsed;
    return 0;
  }
  if (const std::string_view model = internal::RecordModel(*r); !model.empty()) {
    // Read before LastModel is set: only the first model fills back, since samples added later
    // already carry the model then in force.
    const bool first = st.LastModel.empty();
    st.LastModel = std::string(model);
    st.Model = st.LastModel;
    if (first) FillModel(st, st.LastModel);
    return 0;
  }
  if (r->type == "turn_context" || r->p_type == "turn_context") return 0;
  if (r->p_type != "token_count" || !r->has_info) return 0;
  const internal::TokenUsage& u = r->last;
  // Tested before the time is parsed, so an all-zero count with a bad timestamp is skipped without
  // raising Unparsed.
  if (u.total == 0 && u.input == 0 && u.output == 0) return 0;
  const Result<Time> at = ParseRFC3339(r->timestamp);
  if (!at) {
    ++st.Unparsed;
    return 0;
  }
  txindex::Sample s;
  s.Runtime = "codex";
  s.Model = st.LastModel;
  // The id from the file name, not st.SessionID, which for a sub-agent is the parent's.
  s.Session = file_session;
  s.At = *at;
  // The reported input includes the cached part: 1200 with 200 cached gives 1000. With 100 and 400
  // cached it stops at 0, while CacheRead stays 400.
  s.Input = std::max<int64_t>(u.input - u.cached, 0);
  s.Output = u.output;
  s.CacheRead = u.cached;
  s.CacheWrite = u.cache_write;
  st.Samples.push_back(std::move(s));
  return 1;
}

void Walk(fs::FileSystem& fsys, const std::string& dir, std::vector<std::string>* out,
          int64_t* skipped) {
  Result<std::vector<fs::DirEntry>> entries = fsys.List(dir);
  // A folder that cannot be listed counts once, whatever lies below it, and the walk goes on with
  // its siblings.
  if (!entries) {
    ++*skipped;
    return;
  }
  for (const fs::DirEntry& e : *entries) {
    const std::string p = path::Join(dir, e.name);
    if (e.dir) {
      Walk(fsys, p, out, skipped);
    } else if (Match(p)) {
      out->push_back(p);
    }
  }
}

}  // namespace

bool Match(std::string_view p) {
  return HasPrefix(path::Base(p), "rollout-") && HasSuffix(p, ".jsonl");
}

std::string sessionID(std::string_view p) {
  const std::string name = path::Base(p);
  const std::string_view rest = TrimPrefix(TrimSuffix(name, ".jsonl"), "rollout-");
  // "2026-03-01T09-00-00-" plus a five-part id splits into ten parts; the last five are the id.
  const std::vector<std::string> parts = Split(rest, "-");
  if (parts.size() < 5) return std::string(rest);
  return Join(std::span<const std::string>(parts).last(5), "-");
}

Listing Files(const std::string& root, fs::FileSystem* fsys) {
  fs::FileSystem& f = fsys != nullptr ? *fsys : fs::Real();
  Listing out;
  int64_t skipped = 0;
  Result<fs::FileInfo> info = f.Stat(root);
  if (!info) {
    skipped = 1;
  } else if (info->dir) {
    Walk(f, root, &out.Paths, &skipped);
  } else if (Match(root)) {
    out.Paths.push_back(root);
  }
  // The dated folders and names are zero-padded, so descending text order is newest first.
  std::sort(out.Paths.begin(), out.Paths.end(), std::greater<>());
  if (skipped > 0) {
    out.Err = Error(Code::kIoError, std::to_string(skipped) +
                                        " subtree(s) could not be read; the list is incomplete");
  }
  return out;
}

bool NeedsNoRead(int64_t v) { return v >= 10 && v <= 12; }

void StampWithoutRead(FileState& st) { st.MetaVersion = kMetaCurrent; }

Scanner::Scanner(txread::Roots roots, OpenFunc open)
    : roots_(std::move(roots)), open_(std::move(open)) {}

Result<txread::OpenFile> Scanner::Open(const std::string& p) const {
  if (open_) return open_(p);
  return roots_.Open(p);
}

ScanResult Scanner::Scan(FileState& st) const {
  ScanResult out;
  struct stat sb {};
  // Goes to the roots directly, not through Open, so the open hook does not see scans.
  Result<txread::OpenFile> opening = roots_.OpenBeneathOrCheck(st.Path, &sb);
  if (!opening) {
    out.Err = Fail(opening.error());
    return out;
  }
  txread::OpenFile opened = std::move(*opening);
  const std::string file_session = sessionID(st.Path);
  auto on_line = [&](std::string_view line) { out.Added += ScanLine(st, line, file_session); };
  // With a descriptor from the check, that same open file is read and Release gives it up to the
  // reader; otherwise the reader works from st alone.
  txpoll::ReadResult r = opened.fd() >= 0 ? txpoll::ReadOpened(st, opened.Release(), sb, on_line)
                                          : txpoll::Read(st, on_line);
  out.Err = std::move(r.status);
  return out;
}

std::optional<FileState> Scanner::HeadMeta(const std::string& p) const {
  Result<txread::OpenFile> f = Open(p);
  if (!f) return std::nullopt;
  const std::string head = internal::ReadAt(f->fd(), 0, kHeadBytes);
  // The pieces are views into head, which must outlive meta.
  const std::optional<std::string_view> meta = HeadMetaLine(internal::SplitLines(head));
  if (!meta) return std::nullopt;
  FileState st;
  st.Path = p;
  Line ln(*meta);
  internal::MetaStep(st, ln);
  if (st.SessionID.empty()) return std::nullopt;
  return st;
}

void Scanner::Backfill(FileState& st) const {
  if (NeedsNoRead(st.MetaVersion)) {
    StampWithoutRead(st);
    return;
  }
  // Set before the open, so a rollout that cannot be opened is still stamped.
  st.MetaTried = true;
  st.MetaVersion = kMetaCurrent;
  Result<txread::OpenFile> f = Open(st.Path);
  if (!f) return;
  const std::string head = internal::ReadAt(f->fd(), 0, kHeadBytes);
  const std::vector<std::string_view> head_lines = internal::SplitLines(head);
  if (const std::optional<std::string_view> meta = HeadMetaLine(head_lines)) {
    Line ln(*meta);
    internal::MetaStep(st, ln);
  }
  if (st.Model.empty()) {
    bool from_start = true;
    const std::string tail = internal::ReadTail(f->fd(), kTailBytes, &from_start);
    std::vector<std::string_view> tail_lines = internal::SplitLines(tail);
    // A tail read from inside the file starts inside a line.
    if (!from_start && !tail_lines.empty()) tail_lines.erase(tail_lines.begin());
    std::string model;
    // Backwards, so the latest model wins; the head below is searched forwards and gives its
    // first.
    for (auto it = tail_lines.rbegin(); it != tail_lines.rend() && model.empty(); ++it) {
      model = ModelLine(*it);
    }
    for (auto it = head_lines.begin(); it != head_lines.end() && model.empty(); ++it) {
      model = ModelLine(*it);
    }
    st.Model = model;
    st.LastModel = st.Model;
  }
  // Reached only once the file has opened; the name is the last resort.
  if (st.SessionID.empty()) st.SessionID = sessionID(st.Path);
}

}  // namespace kesh::codextx
