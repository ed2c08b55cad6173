#include "txread/txread.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/strings.h"

namespace kesh::txread {
namespace {

constexpr size_t kChunk = size_t{512} << 10;
constexpr size_t kInitialBuffer = size_t{1} << 20;

// Complete lines of an open file from a base offset. Blank lines (only white
// space) are skipped; a last line without its newline is never returned.
class LineReader {
 public:
  LineReader(int fd, int64_t base) : fd_(fd), base_(base) { buf_.resize(kInitialBuffer); }

  bool Next(std::string_view* line, int64_t* offset) {
    for (;;) {
      if (pos_ < len_) {
        const char* p = buf_.data() + pos_;
        const void* nl = std::memchr(p, '\n', len_ - pos_);
        if (nl != nullptr) {
          const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - p);
          const std::string_view l(p, n);
          const int64_t at = base_ + static_cast<int64_t>(pos_);
          pos_ += n + 1;
          if (TrimSpace(l).empty()) continue;
          *line = l;
          *offset = at;
          return true;
        }
      }
      if (eof_) return false;
      // Keep the unconsumed tail, then read another chunk after it.
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        base_ += static_cast<int64_t>(pos_);
        pos_ = 0;
      }
      if (buf_.size() < len_ + kChunk) buf_.resize(std::max(buf_.size() * 2, len_ + kChunk));
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + len_, kChunk);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        eof_ = true;
      } else {
        len_ += static_cast<size_t>(n);
      }
    }
  }

 private:
  int fd_;
  int64_t base_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

void StartOver(TranscriptFile& f) {
  f.Offset = 0;
  f.Ordinal = 0;
  f.Entries.clear();
  f.LastSort = Time{};
  f.LastAt = Time{};
}

}  // namespace

const TranscriptFile* TranscriptState::FileByRank(int rank) const {
  for (const TranscriptFile& f : Files) {
    if (f.Rank == rank) return &f;
  }
  return nullptr;
}

Transcript::Transcript(std::string session_id, Roots roots) : roots_(std::move(roots)) {
  state_.SessionID = std::move(session_id);
}

size_t Transcript::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.Events.size();
}

std::vector<Entry> Transcript::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Entry> out;
  out.reserve(state_.Events.size());
  for (const Entry* e : state_.Events) out.push_back(*e);
  return out;
}

Reader::Reader(Roots roots) : roots_(std::move(roots)) {}

std::shared_ptr<Transcript> Reader::Load(std::string_view session_id, std::string_view runtime,
                                         const std::vector<FileRef>& refs) {
  std::shared_ptr<Transcript> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Transcript>& slot = cache_[std::string(session_id)];
    if (!slot) slot = std::make_shared<Transcript>(std::string(session_id), roots_);
    t = slot;
  }
  std::lock_guard<std::mutex> lock(t->mu_);
  TranscriptState& st = t->state_;
  st.Runtime = std::string(runtime);
  bool changed = false;
  for (const FileRef& ref : refs) {
    auto it = st.ByPath.find(ref.Path);
    if (it == st.ByPath.end()) {
      TranscriptFile f;
      f.Ref = ref;
      f.Rank = static_cast<int>(st.Files.size()) + (ref.Thread.empty() ? 0 : kThreadRank);
      st.Files.push_back(std::move(f));
      it = st.ByPath.emplace(ref.Path, st.Files.size() - 1).first;
    }
    TranscriptFile& f = st.Files[it->second];
    if (f.Ref.Thread != ref.Thread || f.Ref.StartOrdinal != ref.StartOrdinal) {
      f.Rank = f.Rank % kThreadRank + (ref.Thread.empty() ? 0 : kThreadRank);
      f.Ref = ref;
      StartOver(f);
      changed = true;
    }
    if (f.Ref.Brief.empty() && !ref.Brief.empty()) f.Ref.Brief = ref.Brief;
    if (ReadFile(st, f)) changed = true;
  }
  if (changed || !st.Merged) Merge(st);
  return t;
}

void Reader::Forget(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.erase(std::string(session_id));
}

// True when the stream must be merged again: entries were added, or the
// file started over (its old entries must leave the stream at once, or they
// would be served with the new file's bytes at their offsets).
bool Reader::ReadFile(TranscriptState& st, TranscriptFile& f) {
  Result<Checked> c = roots_.Check(f.Ref.Path);
  if (!c) {
    f.Readable = false;
    f.Reason = c.error().text();
    return false;
  }
  f.Readable = true;
  f.Reason.clear();
  if (c->Mod > st.NewestMod) st.NewestMod = c->Mod;
  f.Mod = c->Mod;
  bool restarted = false;
  const bool replaced = f.Ino != 0 && (c->Ino != f.Ino || c->Dev != f.Dev);
  if (c->Size < f.Offset || replaced) {
    restarted = f.Offset > 0 || !f.Entries.empty();
    StartOver(f);
  }
  f.Dev = c->Dev;
  f.Ino = c->Ino;
  f.Size = c->Size;
  if (c->Size == f.Offset) return restarted;

  Result<OpenFile> file = roots_.Open(f.Ref.Path, *c);
  if (!file) {
    f.Readable = false;
    f.Reason = file.error().text();
    return restarted;
  }
  if (::lseek(file->fd(), f.Offset, SEEK_SET) < 0) return restarted;
  LineReader lines(file->fd(), f.Offset);
  const size_t before = f.Entries.size();
  std::string_view line;
  int64_t at = 0;
  while (lines.Next(&line, &at)) {
    st.ReadBytes += static_cast<int64_t>(line.size());
    const int64_t ordinal = f.Ordinal++;
    if (ordinal >= f.Ref.StartOrdinal) Index(st, f, line, at);
    f.Offset = at + static_cast<int64_t>(line.size()) + 1;
  }
  return restarted || f.Entries.size() > before;
}

void Reader::Index(TranscriptState& st, TranscriptFile& f, std::string_view line, int64_t offset) {
  const std::string_view runtime = f.Ref.Runtime.empty() ? std::string_view(st.Runtime) : f.Ref.Runtime;
  Described d = Describe(runtime, line);
  Time at = d.At;
  if (IsZero(at)) {
    at = f.LastAt;
  } else {
    f.LastAt = at;
  }
  const Time sort = at < f.LastSort ? f.LastSort : at;
  f.LastSort = sort;
  const bool codex_thread = runtime == kRuntimeCodex && !f.Ref.Thread.empty();
  for (size_t i = 0; i < d.Blocks.size(); ++i) {
    BlockDesc& b = d.Blocks[i];
    Entry e;
    e.File = f.Rank;
    e.Offset = offset;
    e.Length = static_cast<int64_t>(line.size());
    e.Block = static_cast<int>(i);
    e.At = at;
    e.Sort = sort;
    e.Kind = b.Kind;
    e.Tool = std::move(b.Tool);
    e.ToolUseID = std::move(b.ToolUseID);
    e.MsgID = std::move(b.MsgID);
    if (codex_thread) {
      e.Thread = f.Ref.Thread;
    } else if (!b.Thread.empty()) {
      e.Thread = std::move(b.Thread);
    } else if (!d.Thread.empty()) {
      e.Thread = d.Thread;
    } else {
      e.Thread = f.Ref.Thread;
    }
    f.Entries.push_back(std::move(e));
  }
}

void Reader::Merge(TranscriptState& st) {
  size_t total = 0;
  for (const TranscriptFile& f : st.Files) total += f.Entries.size();
  std::vector<Entry*> all;
  all.reserve(total);
  for (TranscriptFile& f : st.Files) {
    for (Entry& e : f.Entries) all.push_back(&e);
  }
  // (File, Offset, Block) is unique, so the order is total and each file's
  // own line order survives.
  std::sort(all.begin(), all.end(), [](const Entry* a, const Entry* b) {
    if (a->Sort != b->Sort) return a->Sort < b->Sort;
    if (a->File != b->File) return a->File < b->File;
    if (a->Offset != b->Offset) return a->Offset < b->Offset;
    return a->Block < b->Block;
  });
  st.OutOfOrder = 0;
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i]->At < all[i - 1]->At) ++st.OutOfOrder;
  }
  std::unordered_set<std::string_view> seen;
  for (Entry* e : all) {
    e->UsageBearer = e->MsgID.empty() || seen.insert(e->MsgID).second;
  }
  st.Events = std::move(all);
  st.Merged = true;
}

}  // namespace kesh::txread
