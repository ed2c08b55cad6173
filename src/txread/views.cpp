// The views of a transcript: counts, threads and files as contract records,
// and pages, tails and the tool spine rendered from the lines themselves.
// Lines are read back only for the events asked for, each line once.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <utility>

#include "base/files.h"
#include "base/strconv.h"
#include "txread/txread.h"

namespace kesh::txread {
namespace {

// Stands in for a cut of zero or less. It is applied per field, so one event can carry this much
// text and as much tool input or result output again.
constexpr int64_t kDefaultCut = 16384;

// Zero and negative values both mean the default: CutOf(-5) gives 16384, CutOf(1) gives 1.
// RenderLocked calls this before Fill, since Clip casts max to size_t and a negative value would
// turn into a huge limit that cuts nothing.
int64_t CutOf(int64_t max) { return max > 0 ? max : kDefaultCut; }

// The first max bytes; may end inside a multi-byte character.
std::string_view Clip(std::string_view s, int64_t max) {
  return s.size() > static_cast<size_t>(max) ? s.substr(0, static_cast<size_t>(max)) : s;
}

// Reads length bytes at offset. A file that ends early is no failure: the
// missing bytes read as zeros (the file shrank after it was indexed).
Status ReadAt(int fd, int64_t offset, int64_t length, std::string* out) {
  // The buffer gets its full size and zeros up front: the loop runs against out->size(), and
  // whatever is never read stays zero. length must not be negative.
  out->assign(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < out->size()) {
    // pread takes its own offset and may return fewer bytes than asked, so each round goes on at
    // got.
    ssize_t n = ::pread(fd, out->data() + got, out->size() - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Code::kIoError, "read: " + ErrnoText(errno));
    }
    // Zero means end of file. Without the break, got would stop growing and the loop would never
    // end.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return Ok();
}

// Takes the event with seq, at and thread already set and keeps those, so a page still has one
// event for each seq asked for. The kind becomes system even if the index knew the line as a tool
// call.
wire::TxEvent Unreadable(wire::TxEvent ev) {
  ev.kind = std::string(KindName(EventKind::kSystem));
  ev.role = "unreadable";
  ev.text = wire::TxText{"this event's line could not be read back from the transcript", false, 0, ""};
  return ev;
}

// Moves strings out of p, so p must not be used again afterwards. max must already have gone
// through CutOf.
void Fill(wire::TxEvent& ev, Parsed& p, int64_t max, std::string_view session_id, int64_t seq) {
  ev.role = std::move(p.Role);
  ev.model = std::move(p.Model);
  ev.working_directory = std::move(p.WorkingDirectory);
  ev.kind = std::string(KindName(p.Kind));
  // An event without text leaves ev.text unset instead of holding an empty value.
  if (!p.Text.empty()) {
    wire::TxText t;
    t.value = std::string(Clip(p.Text, max));
    // Sizes are compared in bytes against the whole text. With max 10, a text of 11 bytes gives a
    // value of 10 bytes, truncated set and full_bytes 11; a text of 10 bytes stays whole, with no
    // reference.
    t.truncated = p.Text.size() > static_cast<size_t>(max);
    if (t.truncated) {
      t.full_bytes = static_cast<int64_t>(p.Text.size());
      t.full_ref = Ref(session_id, seq, "text");
    }
    ev.text = std::move(t);
  }
  if (p.Tool) {
    wire::TxTool t;
    t.name = std::move(p.Tool->Name);
    t.tool_use_id = std::move(p.Tool->ID);
    // The limit applies to the raw JSON text. Quoting and escaping come after the cut, so the
    // string sent can be longer than max.
    if (p.Tool->Input.size() > static_cast<size_t>(max)) {
      t.truncated = true;
      t.full_bytes = static_cast<int64_t>(p.Tool->Input.size());
      t.full_ref = Ref(session_id, seq, "input");
      // A cut JSON text is no JSON; as a string the event stays valid.
      t.input = json::Raw::Trusted(JSONString(Clip(p.Tool->Input, max)));
    } else {
      t.input.bytes = std::move(p.Tool->Input);
    }
    ev.tool = std::move(t);
  }
  if (p.Result) {
    wire::TxResult r;
    r.ok = p.Result->OK;
    r.error_stated = p.Result->ErrorStated;
    // Copied, not moved, because the size of the whole output is still needed for the truncation
    // test below.
    r.output = std::string(Clip(p.Result->Output, max));
    r.tool_use_id = std::move(p.Result->ID);
    r.duration_ms = p.Result->DurationMS;
    if (p.Result->Output.size() > static_cast<size_t>(max)) {
      r.truncated = true;
      r.full_bytes = static_cast<int64_t>(p.Result->Output.size());
      r.full_ref = Ref(session_id, seq, "result");
    }
    if (p.Result->RuntimePR) {
      const RuntimePR& n = *p.Result->RuntimePR;
      r.runtime_pr = wire::TxRuntimePR{n.Number, n.URL, n.Action, n.PersistedPath,
                                       n.PersistedSize, n.PersistedRoot};
    }
    ev.result = std::move(r);
  }
  // Set here for whichever event the parse gives usage; RenderLocked takes it off again for
  // entries that are not the usage bearer.
  if (p.Usage) ev.usage = *p.Usage;
}

}  // namespace

// The inverse of ParseRef. The session id may hold colons, because ParseRef splits from the right;
// part must not. For example, session team:x, seq 7 and part result give tx:team:x:7:result.
std::string Ref(std::string_view session_id, int64_t seq, std::string_view part) {
  return fmt::format("tx:{}:{}:{}", session_id, seq, part);
}

std::optional<FetchRef> ParseRef(std::string_view ref) {
  if (!ref.starts_with("tx:")) return std::nullopt;
  const std::string_view rest = ref.substr(3);
  const size_t last = rest.rfind(':');
  // With last at 0, last - 1 would wrap around, the search would find the same colon again, and
  // the length of digits computed below would wrap too.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t second = rest.rfind(':', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For tx:a:b:c:12:text, rest is a:b:c:12:text with last at 8 and second at 5, so digits is 12
  // and the session is a:b:c.
  std::string_view digits = rest.substr(second + 1, last - second - 1);
  // A whole number: an optional sign, then decimal digits only.
  bool neg = false;
  // from_chars takes no sign for an unsigned type, so one sign is removed by hand. A second one,
  // as in +-3, then fails the parse.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // ec catches numbers too large for 64 bits and input that does not start with a digit; the check
  // on end catches anything after the digits, such as 1x.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // INT64_MIN has a magnitude one above INT64_MAX, so a negative number may go one further.
  if (mag > kMax + (neg ? 1 : 0)) return std::nullopt;
  FetchRef out;
  // The negation is done unsigned, where wrapping is defined, so the magnitude of INT64_MIN works
  // as well. A negative seq is accepted here and refused later by Full.
  out.Seq = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  out.Session = std::string(rest.substr(0, second));
  out.Part = std::string(rest.substr(last + 1));
  return out;
}

int64_t Transcript::ToolCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(state_.Events.begin(), state_.Events.end(),
                       [](const Entry* e) { return e->Kind == EventKind::kToolCall; });
}

std::vector<wire::TxThread> Transcript::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<wire::TxThread> out;
  // Maps a thread to its index in out. An index stays right when push_back reallocates, where a
  // pointer or reference would not. The keys are views, not copies; the lock is held for as long
  // as they are used.
  std::unordered_map<std::string_view, size_t> at;
  for (const Entry* e : state_.Events) {
    if (e->Thread.empty()) continue;
    auto [it, fresh] = at.emplace(e->Thread, out.size());
    if (fresh) {
      wire::TxThread t;
      t.id = e->Thread;
      // The first event sets from and each event overwrites to, so a thread with a single event
      // has both equal. Threads come out in the order of their first events.
      t.from = e->At;
      out.push_back(std::move(t));
    }
    wire::TxThread& t = out[it->second];
    ++t.events;
    t.to = e->At;
  }
  // Only files whose thread has events add anything here. If two files name the same thread, the
  // later one sets brief and file.
  for (const TranscriptFile& f : state_.Files) {
    auto it = at.find(f.Ref.Thread);
    if (f.Ref.Thread.empty() || it == at.end()) continue;
    out[it->second].brief = f.Ref.Brief;
    out[it->second].file = f.Ref.Path;
  }
  return out;
}

std::vector<wire::TxFile> Transcript::Files() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<wire::TxFile> out;
  out.reserve(state_.Files.size());
  for (const TranscriptFile& f : state_.Files) {
    out.push_back(wire::TxFile{f.Ref.Path, f.Ref.Thread, f.Size,
                               static_cast<int64_t>(f.Entries.size()), f.Readable, f.Reason});
  }
  return out;
}

bool Transcript::Complete() const {
  std::lock_guard<std::mutex> lock(mu_);
  // True as well when there are no files at all.
  return std::all_of(state_.Files.begin(), state_.Files.end(),
                     [](const TranscriptFile& f) { return f.Readable; });
}

Time Transcript::NewestAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.Events.empty() ? Time{} : state_.Events.back()->At;
}

int64_t Transcript::SeqAt(Time t) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The search needs Events in ascending order of Sort. Among equal times it gives the first, and
  // for a time after the last event it gives the number of events, one past the last seq.
  auto it = std::lower_bound(state_.Events.begin(), state_.Events.end(), t,
                             [](const Entry* e, Time v) { return e->Sort < v; });
  return it - state_.Events.begin();
}

std::vector<wire::TxEvent> Transcript::Page(int64_t from, int64_t limit, int64_t max,
                                            std::string_view session_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t len = static_cast<int64_t>(state_.Events.size());
  // Clamped before the subtraction below, so len - from is never negative.
  from = std::clamp<int64_t>(from, 0, len);
  int64_t end = len;
  // Compares limit with what is left instead of adding first, so a huge limit cannot overflow.
  // With 12 events, from 10 and limit 5, only 2 are left and end stays 12. A limit of zero or less
  // runs to the end.
  if (limit > 0 && limit <= len - from) end = from + limit;
  std::vector<int64_t> seqs;
  seqs.reserve(static_cast<size_t>(end - from));
  for (int64_t i = from; i < end; ++i) seqs.push_back(i);
  return RenderLocked(seqs, max, session_id);
}

// Takes no lock itself: Page locks mu_, and a std::mutex must not be locked twice by one thread.
std::vector<wire::TxEvent> Transcript::Since(int64_t seq, int64_t limit, int64_t max,
                                             std::string_view session_id) const {
  if (seq < 0) seq = 0;
  // Page clamps beyond the end to an empty page, which is what Since gives.
  return Page(seq, limit, max, session_id);
}

std::vector<wire::TxEvent> Transcript::Spine(int64_t from, int64_t max,
                                             std::string_view session_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t len = static_cast<int64_t>(state_.Events.size());
  if (from < 0) from = 0;
  std::vector<int64_t> seqs;
  for (int64_t i = from; i < len; ++i) {
    const Entry* e = state_.Events[static_cast<size_t>(i)];
    // The last test lets in events of other kinds that name a tool. The seqs chosen may have gaps,
    // but stay positions in the whole transcript.
    if (e->Kind == EventKind::kToolCall || e->Kind == EventKind::kToolResult || !e->Tool.empty()) {
      seqs.push_back(i);
    }
  }
  return RenderLocked(seqs, max, session_id);
}

// The caller must hold mu_ and pass only valid seqs, as they index Events unchecked. One pass
// reads the lines, grouped by file; a second renders the events in the order of seqs.
std::vector<wire::TxEvent> Transcript::RenderLocked(const std::vector<int64_t>& seqs, int64_t max,
                                                    std::string_view session_id) const {
  max = CutOf(max);
  const TranscriptState& st = state_;
  // The lines read in this call, by (file rank, offset).
  std::map<std::pair<int, int64_t>, std::string> lines;
  // Events of several files can be interleaved; grouping them means each file is opened once at
  // most.
  std::map<int, std::vector<const Entry*>> by_file;
  for (int64_t s : seqs) {
    const Entry* e = st.Events[static_cast<size_t>(s)];
    by_file[e->File].push_back(e);
  }
  for (const auto& [rank, entries] : by_file) {
    const TranscriptFile* f = st.FileByRank(rank);
    // Nothing is reported here or on a failed open or read. The line is just absent from lines,
    // and the second pass turns its events into unreadable ones.
    if (f == nullptr || !f->Readable) continue;
    Result<OpenFile> file = roots_.Open(f->Ref.Path);
    if (!file) continue;
    for (const Entry* e : entries) {
      auto key = std::make_pair(rank, e->Offset);
      // Several events can come from one line and then share its offset.
      if (lines.contains(key)) continue;
      std::string bytes;
      if (ReadAt(file->fd(), e->Offset, e->Length, &bytes)) lines.emplace(key, std::move(bytes));
    }
  }
  std::vector<wire::TxEvent> out;
  out.reserve(seqs.size());
  for (int64_t s : seqs) {
    const Entry* e = st.Events[static_cast<size_t>(s)];
    wire::TxEvent ev;
    ev.seq = s;
    ev.at = e->At;
    ev.kind = std::string(KindName(e->Kind));
    if (!e->Thread.empty()) ev.thread = e->Thread;
    auto line = lines.find({e->File, e->Offset});
    if (line == lines.end()) {
      out.push_back(Unreadable(std::move(ev)));
      continue;
    }
    const TranscriptFile* f = st.FileByRank(e->File);
    // A file's own runtime goes before that of the transcript, which is only the fallback.
    const std::string_view runtime =
        f != nullptr && !f->Ref.Runtime.empty() ? std::string_view(f->Ref.Runtime) : st.Runtime;
    // Block picks the event's part of the line, so a line shared by four events is read once but
    // parsed four times.
    Parsed p = Parse(runtime, line->second, e->Block);
    Fill(ev, p, max, session_id, s);
    // Runs after Fill, to replace the folder it copied from the parse with one derived from the
    // file's path.
    if (ev.result && ev.result->runtime_pr && !ev.result->runtime_pr->persisted_path.empty() &&
        st.Runtime == kRuntimeClaude && f != nullptr) {
      ev.result->runtime_pr->persisted_root = ClaudeToolResultsDir(f->Ref.Path);
    }
    // Several events of one message repeat its usage; only one counts it.
    if (!e->UsageBearer) ev.usage.reset();
    out.push_back(std::move(ev));
  }
  return out;
}

// Gives one part uncut. Where a page would show a placeholder for a line it can't read, this
// returns the error.
Result<std::string> Transcript::Full(int64_t seq, std::string_view part) const {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t len = static_cast<int64_t>(state_.Events.size());
  if (seq < 0 || seq >= len) {
    return Fail(Code::kNotFound,
                fmt::format("txread: seq {} is not in this transcript (it has {} events)", seq, len));
  }
  const Entry* e = state_.Events[static_cast<size_t>(seq)];
  const TranscriptFile* f = state_.FileByRank(e->File);
  if (f == nullptr) {
    return Fail(Code::kNotFound, "txread: the file this event came from is no longer known");
  }
  KESH_ASSIGN_OR_RETURN(OpenFile file, roots_.Open(f->Ref.Path));
  std::string line;
  KESH_TRY(ReadAt(file.fd(), e->Offset, e->Length, &line));
  const std::string_view runtime =
      !f->Ref.Runtime.empty() ? std::string_view(f->Ref.Runtime) : std::string_view(state_.Runtime);
  Parsed p = Parse(runtime, line, e->Block);
  // The part name is checked only after the line is read, so a failed read is reported before a
  // wrong name. Names are case-sensitive.
  if (part == "input") {
    if (!p.Tool) return Fail(Code::kInvalidArgument, fmt::format("txread: event {} is not a tool call", seq));
    // The explicit move avoids copying a possibly large value: a member of a local is not moved by
    // a plain return.
    return std::move(p.Tool->Input);
  }
  if (part == "result") {
    if (!p.Result) {
      return Fail(Code::kInvalidArgument, fmt::format("txread: event {} has no tool result", seq));
    }
    return std::move(p.Result->Output);
  }
  // Unlike the other two parts, missing text is no error: a tool call without text gives an empty
  // string.
  if (part == "text") return std::move(p.Text);
  return Fail(Code::kInvalidArgument,
              fmt::format("txread: {} is not a part of an event (input | result | text)", Quote(part)));
}

}  // namespace kesh::txread
