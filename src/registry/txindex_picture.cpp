#include "registry/txindex_picture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/files.h"
#include "base/thread.h"
#include "store/db.h"
#include "store/rows.h"
#include "txindex/state.h"

namespace kesh::registry::txpicture {
namespace {

constexpr std::string_view kMagic = "KESHTXP5";

// The rows are written in parts of consecutive paths, each decoded on a
// thread of its own: the decode is what a warm start waits for. A part has
// at least kPartRows rows, so a small index stays one part and starts no
// thread.
constexpr size_t kPartRows = 512;
constexpr size_t kMaxParts = 4;

// A field added to these records must be added to the copy below (and the
// magic raised), or a copy would silently drop it.
static_assert(sizeof(txindex::Sample) == 3 * sizeof(std::string) + 5 * 8);
static_assert(sizeof(txindex::FileState) ==
              17 * sizeof(std::string) + sizeof(std::vector<txindex::Sample>) +
                  sizeof(std::vector<uint64_t>) + 13 * 8);

using Writer = ByteWriter;
using Reader = ByteReader;

void PutStamp(Writer& w, const Stamp& s) {
  w.S(s.build);
  for (int64_t v : {s.journal_seq, s.max_file_id, s.max_sample_id, s.max_seen_id}) w.I(v);
}

Stamp GetStamp(Reader& r) {
  Stamp s;
  s.build = r.S();
  for (int64_t* v : {&s.journal_seq, &s.max_file_id, &s.max_sample_id, &s.max_seen_id}) *v = r.I();
  return s;
}

// A state's text fields, in the copy's order.
template <class State>
auto TextFields(State& s) {
  return std::array{&s.LastModel, &s.SessionID,    &s.Cwd,        &s.Model,
                    &s.ThreadID,  &s.ThreadType,   &s.ThreadPath, &s.Brief,
                    &s.Title,     &s.FirstPrompt,  &s.Agent,      &s.AgentSource,
                    &s.Recap,     &s.RecapSession, &s.AITitle,    &s.AITitleSession};
}

// A state's path is nearly always its row's: then a mark stands for it.
void PutState(Writer& w, const std::string& row_path, const txindex::FileState& s) {
  const bool same = s.Path == row_path;
  w.U(same ? 1 : 0);
  if (!same) w.S(s.Path);
  w.U(s.Inode);
  w.I(s.Size);
  w.I(s.Offset);
  w.T(s.ModTime);
  w.U(s.Samples.size());
  // A sample's names mostly repeat the sample before: a bit marks each one
  // that does, in place of the name.
  const txindex::Sample* prev = nullptr;
  for (const txindex::Sample& x : s.Samples) {
    const std::string* names[3] = {&x.Runtime, &x.Model, &x.Session};
    const std::string* before[3] = {};
    if (prev) before[0] = &prev->Runtime, before[1] = &prev->Model, before[2] = &prev->Session;
    uint8_t same = 0;
    for (int k = 0; k < 3; ++k)
      if (before[k] && *before[k] == *names[k]) same |= uint8_t(1u << k);
    w.Put(same);
    for (int k = 0; k < 3; ++k)
      if (!(same & (1u << k))) w.S(*names[k]);
    prev = &x;
    w.T(x.At);
    w.I(x.Input);
    w.I(x.Output);
    w.I(x.CacheRead);
    w.I(x.CacheWrite);
  }
  w.U(s.SeenIDs.size());
  for (uint64_t h : s.SeenIDs) w.U(h);
  for (const std::string* t : TextFields(s)) w.S(*t);
  for (int64_t v : {s.Unparsed, s.ThreadStartOrdinal, s.OwnerWordsLiveAt, s.MetaVersion,
                    int64_t{s.MetaTried}})
    w.I(v);
  for (Time t : {s.FirstAt, s.LastConvAt, s.LimitHitAt, s.RecapAt}) w.T(t);
}

void GetState(Reader& r, const std::string& row_path, txindex::FileState& s) {
  s.Path = r.U() != 0 ? row_path : r.S();
  s.Inode = r.U();
  s.Size = r.I();
  s.Offset = r.I();
  s.ModTime = r.T();
  s.Samples.resize(r.Count(1 + 5 * 8));
  for (size_t i = 0; i < s.Samples.size(); ++i) {
    txindex::Sample& x = s.Samples[i];
    const auto same = r.Get<uint8_t>();
    // The first sample has none before it to repeat.
    if (same > 7 || (i == 0 && same != 0)) r.Fail();
    std::string* names[3] = {&x.Runtime, &x.Model, &x.Session};
    for (int k = 0; k < 3; ++k) {
      if (!(same & (1u << k))) {
        *names[k] = r.S();
      } else if (i > 0) {
        const txindex::Sample& p = s.Samples[i - 1];
        *names[k] = k == 0 ? p.Runtime : k == 1 ? p.Model : p.Session;
      }
    }
    x.At = r.T();
    x.Input = r.I();
    x.Output = r.I();
    x.CacheRead = r.I();
    x.CacheWrite = r.I();
  }
  s.SeenIDs.resize(r.Count(8));
  for (uint64_t& h : s.SeenIDs) h = r.U();
  for (std::string* t : TextFields(s)) *t = r.S();
  for (int64_t* v : {&s.Unparsed, &s.ThreadStartOrdinal, &s.OwnerWordsLiveAt, &s.MetaVersion})
    *v = r.I();
  s.MetaTried = r.I() != 0;
  for (Time* t : {&s.FirstAt, &s.LastConvAt, &s.LimitHitAt, &s.RecapAt}) *t = r.T();
}

// About the bytes PutState writes for a state, at least: a hint to reserve
// by, never a bound the writing relies on.
size_t StateSizeHint(const txindex::FileState& s) {
  size_t n = 8 * 32 + s.Path.size() + 8 * s.SeenIDs.size();
  for (const std::string* t : TextFields(s)) n += t->size();
  for (const txindex::Sample& x : s.Samples)
    n += 1 + 8 * 8 + x.Runtime.size() + x.Model.size() + x.Session.size();
  return n;
}

size_t RowSizeHint(const std::string& path, const txindex::Persisted& p) {
  return 48 + path.size() + (p.State ? StateSizeHint(*p.State) : 0);
}

// part(k) for each of n parts: the first here, the rest each on a thread of
// its own, or here when its thread did not start. A part that threw on its
// thread is nullopt. meanwhile, when given, runs here once the threads are
// started, before the first part.
template <class T>
std::vector<std::optional<T>> SideBySide(size_t n, const std::function<std::optional<T>(size_t)>& part,
                                         const std::function<void()>& meanwhile = nullptr) {
  std::vector<std::unique_ptr<Beside<T>>> beside;
  for (size_t k = 1; k < n; ++k)
    beside.push_back(std::make_unique<Beside<T>>("a part of the transcript index copy", true,
                                                 [&part, k] { return part(k); }));
  if (meanwhile) meanwhile();
  std::vector<std::optional<T>> out;
  out.push_back(part(0));
  for (size_t k = 1; k < n; ++k) {
    Beside<T>& b = *beside[k - 1];
    out.push_back(b.Started() ? b.Take() : part(k));
  }
  return out;
}

}  // namespace

std::string BuildMark() {
  struct stat sb {};
  if (::stat("/proc/self/exe", &sb) != 0) return "";
  return fmt::format("{}:{}:{}.{}", sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
}

Result<Stamp> ReadStamp(store::Db& db, std::string build) {
  Stamp s;
  s.build = std::move(build);
  KESH_ASSIGN_OR_RETURN(
      bool found,
      store::FirstRow(
          db,
          {"SELECT (SELECT coalesce(max(seq), 0) FROM journal), (SELECT coalesce(max(id), 0) FROM "
           "transcript_files), (SELECT coalesce(max(id), 0) FROM usage_samples), (SELECT "
           "coalesce(max(id), 0) FROM transcript_seen)",
           "registry: stamping the transcript index"},
          [&](const store::Stmt& q) {
            store::ReadColumns(q, s.journal_seq, s.max_file_id, s.max_sample_id, s.max_seen_id);
          }));
  if (!found)
    return Fail(Error(Code::kInternal, "registry: stamping the transcript index: no row"));
  return s;
}

CopyBytes::CopyBytes(CopyBytes&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), n_(std::exchange(o.n_, 0)), read_(std::move(o.read_)) {}

CopyBytes& CopyBytes::operator=(CopyBytes&& o) noexcept {
  std::swap(map_, o.map_);
  std::swap(n_, o.n_);
  std::swap(read_, o.read_);
  return *this;
}

CopyBytes::~CopyBytes() {
  if (map_ != nullptr) ::munmap(const_cast<void*>(map_), n_);
}

std::optional<CopyBytes> ReadCopy(const std::string& file) {
  // O_NONBLOCK: a FIFO put in its place must not hang the reader.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > (int64_t{1} << 30)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto n = static_cast<size_t>(sb.st_size);
  if (n > 0) {
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      ::close(fd);
      return CopyBytes(p, n);
    }
  }
  std::string out;
  bool failed = false;
  out.resize_and_overwrite(n, [&](char* p, size_t want) {
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::read(fd, p + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = true;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  ::close(fd);
  if (failed) return std::nullopt;
  return CopyBytes(std::move(out));
}

Status Save(const std::string& file, std::string_view bytes) {
  // One temporary name, so a process killed mid-write leaves nothing behind
  // for good; two writers racing on it can only leave a copy that fails its
  // check.
  const std::string tmp = file + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  const int err = WriteAll(fd, bytes);
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) == 0) return Ok();
  const int why = err != 0 ? err : errno;
  ::unlink(tmp.c_str());
  return Fail(PathError(err != 0 ? "write" : "rename", tmp, why));
}

namespace {

using Rows = std::map<std::string, txindex::Persisted>;

// n rows from it on, as one part of the copy holds them.
std::string EncodePart(Rows::const_iterator it, size_t n, size_t hint) {
  Writer w;
  // Room for the whole part at once: a buffer grown by doubling copies
  // megabytes into fresh pages again and again.
  w.Out().reserve(hint);
  for (size_t i = 0; i < n; ++i, ++it) {
    const auto& [path, p] = *it;
    w.S(path);
    w.I(p.ID);
    w.I(p.Rev);
    w.U(p.SeenLater ? 1 : 0);
    w.U(p.State ? 1 : 0);
    if (p.State) PutState(w, path, *p.State);
  }
  return std::move(w.Out());
}

}  // namespace

std::string Encode(const Stamp& stamp, const std::map<std::string, txindex::Persisted>& rows) {
  // The parts are encoded side by side, as they are decoded.
  const size_t parts = std::clamp<size_t>(rows.size() / kPartRows, 1, kMaxParts);
  struct Part {
    Rows::const_iterator from;
    size_t rows = 0;
    size_t hint = 0;
  };
  std::vector<Part> plan(parts);
  auto it = rows.begin();
  for (size_t k = 0; k < parts; ++k) {
    Part& part = plan[k];
    part.from = it;
    part.rows = rows.size() * (k + 1) / parts - rows.size() * k / parts;
    for (size_t i = 0; i < part.rows; ++i, ++it) part.hint += RowSizeHint(it->first, it->second);
  }
  std::vector<std::optional<std::string>> bytes = SideBySide<std::string>(
      parts, [&plan](size_t k) -> std::optional<std::string> {
        return EncodePart(plan[k].from, plan[k].rows, plan[k].hint);
      });
  for (size_t k = 0; k < parts; ++k)
    if (!bytes[k]) bytes[k] = EncodePart(plan[k].from, plan[k].rows, plan[k].hint);
  Writer w;
  size_t size = kSealHead + 64 + stamp.build.size() + 16 * parts;
  for (const std::optional<std::string>& b : bytes) size += b->size();
  w.Out().reserve(size);
  w.Out().resize(kSealHead);
  PutStamp(w, stamp);
  w.U(rows.size());
  // The parts' row counts, then each part's bytes as one string.
  w.U(parts);
  for (const Part& part : plan) w.U(part.rows);
  for (const std::optional<std::string>& b : bytes) w.S(*b);
  return SealInPlace(kMagic, std::move(w.Out()));
}

namespace {

// One part's n rows; nullopt unless they fill its bytes exactly. The rows'
// fresh heap is faulted in as they are written, not populated first: four
// parts populating at once held the process's memory map in turns, and the
// load waited longer for the parts than their page faults cost.
std::optional<Rows> DecodePart(std::string_view bytes, uint64_t n) {
  Reader r(bytes);
  Rows out;
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    std::string path = r.S();
    txindex::Persisted p;
    p.ID = r.I();
    p.Rev = r.I();
    p.SeenLater = r.U() != 0;
    if (r.U() != 0) {
      auto s = std::make_shared<txindex::FileState>();
      GetState(r, path, *s);
      p.State = std::move(s);
    }
    // Written in path order: each row goes at the end without a search.
    out.insert_or_assign(out.end(), std::move(path), std::move(p));
  }
  if (!r.AtEnd()) return std::nullopt;
  return out;
}

// The copy whose stamp suits, as want says of the stamp it carries.
std::optional<Decoded> DecodeIf(std::string_view bytes,
                                const std::function<bool(const Stamp&)>& want) {
  // The hash is checked while the parts decode (every read of the body is
  // bounded, damaged or not), and a copy it fails gives nothing.
  const std::optional<std::string_view> body = FramedBody(kMagic, bytes);
  if (!body) return std::nullopt;
  Reader r(*body);
  Decoded d;
  d.stamp = GetStamp(r);
  if (!r.ok() || !want(d.stamp)) return std::nullopt;
  const uint64_t count = r.Count(8 * 5);
  const uint64_t parts = r.Count(2 * sizeof(uint64_t));
  if (!r.ok() || parts == 0 || parts > kMaxParts) return std::nullopt;
  std::vector<std::pair<uint64_t, std::string_view>> cells;
  uint64_t rows = 0;
  for (uint64_t k = 0; k < parts; ++k) rows += cells.emplace_back(r.U(), std::string_view()).first;
  for (auto& cell : cells) cell.second = r.View();
  if (rows != count || !r.AtEnd()) return std::nullopt;
  // A copy in parts has its hash checked on a thread of its own once the
  // parts' threads are started: here it held back the part decoded here,
  // which the load then waited for.
  std::optional<Beside<bool>> seal;
  std::vector<std::optional<Rows>> got = SideBySide<Rows>(
      cells.size(), [&cells](size_t k) { return DecodePart(cells[k].second, cells[k].first); },
      [&] {
        if (cells.size() > 1)
          seal.emplace("checking the transcript index copy", true,
                       [bytes]() -> std::optional<bool> { return SealHolds(bytes); });
      });
  const bool sealed =
      seal && seal->Started() ? seal->Take().value_or(false) : SealHolds(bytes);
  if (!sealed) return std::nullopt;
  for (const std::optional<Rows>& part : got)
    if (!part) return std::nullopt;
  // Each part's paths follow the part before's: the first part's map is
  // the whole's start as it is.
  d.rows = std::move(*got[0]);
  for (size_t k = 1; k < got.size(); ++k)
    while (!got[k]->empty()) d.rows.insert(d.rows.end(), got[k]->extract(got[k]->begin()));
  return d;
}

}  // namespace

std::optional<std::map<std::string, txindex::Persisted>> Decode(std::string_view bytes,
                                                               const Stamp& want) {
  std::optional<Decoded> d = DecodeIf(bytes, [&](const Stamp& s) { return s == want; });
  if (!d) return std::nullopt;
  return std::move(d->rows);
}

std::optional<Decoded> DecodeAny(std::string_view bytes) {
  return DecodeIf(bytes, [](const Stamp&) { return true; });
}

}  // namespace kesh::registry::txpicture
