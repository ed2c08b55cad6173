/*
 * Stores workspaces as one JSON file in the state directory and answers repeated reads from a
 * process-wide cache. Load reads and decodes the file, while LoadCached first compares the file's
 * stat data with the cached key and calls Load only on a mismatch. Save encodes, checks the size,
 * drops the cached entry and then replaces the file. Top-level keys the Store has no field for
 * travel in Extra, so that a load followed by a save keeps them. One mutex guards both cache maps
 * and is not held during file reads.
 */
#include <mutex>
#include <unordered_map>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/path.h"
#include "workspaces/internal/store_internal.h"
#include "workspaces/store.h"

namespace kesh::json {

// RFC 3339 with up to nine fractional digits in the stamp's own offset;
// "0001-01-01T00:00:00Z" stands for our zero time, as elsewhere.
template <>
struct Codec<workspaces::LocalTime> {
  static constexpr std::string_view kTypeName = "time.Time";
  static constexpr std::string_view kGoZero = "0001-01-01T00:00:00Z";
  static void Encode(Writer& w, const workspaces::LocalTime& t) {
    // A zero time is written in this one form whatever its offset, so the offset of a zero stamp
    // does not survive a round trip.
    if (kesh::IsZero(t.time)) {
      w.String(kGoZero);
    } else {
      w.String(FormatRFC3339Nano(t.time, t.offset_seconds));
    }
  }
  static Status Decode(DecodeState&, const Value& v, workspaces::LocalTime& out) {
    // A null leaves the stamp as it was, which for a freshly built record is the zero time.
    if (v.IsNull()) return Ok();
    auto s = v.String();
    if (!s) return Fail(Code::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
    if (*s == kGoZero) {
      out = {};
      return Ok();
    }
    KESH_ASSIGN_OR_RETURN(ParsedTime p, ParseRFC3339WithOffset(*s));
    out = {p.time, p.offset_seconds};
    return Ok();
  }
  static bool IsZero(const workspaces::LocalTime& t) { return kesh::IsZero(t.time); }
};

}  // namespace kesh::json

namespace kesh::workspaces {

KESH_JSON_RECORD(Mirror, KESH_F(Store, "store"), KESH_F(Target, "target"));
KESH_JSON_RECORD(Workspace, KESH_F(Key, "key"), KESH_F(Mirror, "mirror", json::kOmitEmpty),
                 KESH_F(Name, "name"), KESH_F(Repositories, "repositories", json::kAlwaysArray),
                 KESH_F(Created, "created"), KESH_F(Updated, "updated"));
KESH_JSON_RECORD(Kept, KESH_F(ID, "id"), KESH_F(Since, "since"));
KESH_JSON_RECORD(Dismissed, KESH_F(ID, "id"), KESH_F(At, "at"));
KESH_JSON_RECORD(Added, KESH_F(ID, "id"), KESH_F(Path, "path"), KESH_F(Since, "since"));
// The order here is the order in the file when Extra is empty. An empty Added list is left out
// altogether, while the other lists are written as [].
KESH_JSON_RECORD(Store, KESH_F(Version, "version"),
                 KESH_F(Workspaces, "workspaces", json::kAlwaysArray),
                 KESH_F(Kept, "kept", json::kAlwaysArray),
                 KESH_F(Dismissed, "dismissed", json::kAlwaysArray),
                 KESH_F(Added, "added", json::kOmitEmpty));

namespace {

json::Options Form() { return json::Options::Indented("", "  "); }

// Both maps are keyed by file path, and a record counts only while its cacheKey equals the file's
// present stat data. Stores are shared as const because several callers may hold the same one.
struct Cache {
  struct Entry {
    internal::cacheKey key;
    std::shared_ptr<const Store> store;
  };
  struct Failed {
    internal::cacheKey key;
    Error err;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;  // guarded by mu
  std::unordered_map<std::string, Failed> failed;  // guarded by mu
};

Cache& TheCache() {
  // Initialization of a local static is thread-safe, and the object is never deleted, so it stays
  // usable while other statics are destroyed at exit.
  static Cache* c = new Cache();
  return *c;
}

std::shared_ptr<const Store> EmptyShared() {
  auto s = std::make_shared<Store>();
  s->Version = Version;
  return s;
}

}  // namespace

LocalTime AtLocal(Time t) { return {t, LocalOffset(t)}; }

namespace internal {

// Without extras the record is written directly in field order. With extras, everything goes
// through a sorted map, so capitals come first: "Workspaces" precedes "dismissed". An extra whose
// raw text is not valid JSON makes the encoding fail.
Result<std::string> encode(const Store& store) {
  Store out_store = clone(store);
  if (out_store.Version == 0) out_store.Version = Version;
  std::string out;
  if (store.Extra.empty()) {
    KESH_TRY(json::EncodeTo(out, out_store, Form()));
    out.push_back('\n');
    return out;
  }
  // The known keys as encoded, then the others as read, all in byte order.
  std::string known_text;
  KESH_TRY(json::EncodeTo(known_text, out_store));
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(known_text));
  std::map<std::string, json::Raw> top;
  doc.root().ForEachMember([&](std::string_view k, json::Value v) {
    top.emplace(std::string(k), json::Raw{std::string(v.RawText())});
    return true;
  });
  for (const auto& [k, raw] : store.Extra) {
    // The emplace below would not replace a key already in the map, but a known key omitted for
    // being empty is not there, and an extra of that name would take its place.
    if (known.contains(k)) continue;
    top.emplace(k, raw);
  }
  KESH_TRY(json::EncodeTo(out, top, Form()));
  out.push_back('\n');
  return out;
}

// Fields are filled first, then a second pass collects the keys not in known. That test is exact
// while field matching ignores case, so a "Workspaces" key both fills the field and stays in
// Extra.
Result<Store> decode(std::string_view bytes) {
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(bytes));
  Store store;
  KESH_TRY(json::DecodeValue(doc.root(), store));
  doc.root().ForEachMember([&](std::string_view k, json::Value v) {
    if (!known.contains(k)) store.Extra.insert_or_assign(std::string(k), json::Raw{std::string(v.RawText())});
    return true;
  });
  if (store.Version == 0) store.Version = Version;
  return store;
}

void dropCached(const std::string& path) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Only the good reading is dropped. A remembered failure stays until its key no longer matches
  // or a read succeeds.
  c.entries.erase(path);
}

bool cached(const std::string& path) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.entries.contains(path);
}

}  // namespace internal

std::string Path(const std::string& state_dir) { return path::Join(state_dir, kFileName); }

Result<Store> Load(const std::string& state_dir, fs::FileSystem& fs) {
  const std::string file = Path(state_dir);
  Result<std::string> bytes = fs.Read(file, kMaxFileBytes);
  if (!bytes) {
    // No file yet means an empty store, not an error. Other read errors pass through without the
    // path prefix that decoding errors get below.
    if (bytes.error().code() == Code::kNotFound) {
      Store empty;
      empty.Version = Version;
      return empty;
    }
    return Fail(std::move(bytes).error());
  }
  Result<Store> store = internal::decode(*bytes);
  if (!store) return Fail(Wrap(std::move(store).error(), file));
  return store;
}

Result<std::shared_ptr<const Store>> LoadCached(const std::string& state_dir, fs::FileSystem& fs) {
  const std::string file = Path(state_dir);
  Result<fs::FileInfo> info = fs.Stat(file);
  if (!info) {
    if (info.error().code() == Code::kNotFound) return EmptyShared();
    return Fail(std::move(info).error());
  }
  // Taken before the read: a file rewritten in between is cached under the
  // older key and so read again next time.
  internal::cacheKey key{file, info->mod, info->size, info->dev, info->ino};
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(file);
    if (it != c.entries.end() && it->second.key == key) return it->second.store;
  }
  // Read outside the lock; two racing misses both hold a correct reading
  // for their key, and the later one stays.
  KESH_ASSIGN_OR_RETURN(Store store, Load(state_dir, fs));
  auto shared = std::make_shared<const Store>(std::move(store));
  std::lock_guard lock(c.mu);
  c.entries.insert_or_assign(file, Cache::Entry{std::move(key), shared});
  return shared;
}

// Gives the error that keeps the file from being read, or nothing if it is readable or absent.
// Failures are remembered by key, so a damaged file that has not changed is not read again on each
// call.
std::optional<Error> Unreadable(const std::string& state_dir, fs::FileSystem& fs) {
  const std::string file = Path(state_dir);
  Result<fs::FileInfo> info = fs.Stat(file);
  if (!info) {
    if (info.error().code() == Code::kNotFound) return std::nullopt;
    return info.error();
  }
  const internal::cacheKey key{file, info->mod, info->size, info->dev, info->ino};
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.failed.find(file); it != c.failed.end() && it->second.key == key) return it->second.err;
  }
  // The lock must be free here, because LoadCached takes the same non-recursive mutex.
  Result<std::shared_ptr<const Store>> got = LoadCached(state_dir, fs);
  std::lock_guard lock(c.mu);
  if (got) {
    c.failed.erase(file);
    return std::nullopt;
  }
  c.failed.insert_or_assign(file, Cache::Failed{key, got.error()});
  return got.error();
}

Status Save(const std::string& state_dir, const Store& store) {
  // Encoding and the size check come before any change on disk, so a failure in either leaves the
  // old file and its cache entry alone.
  KESH_ASSIGN_OR_RETURN(std::string bytes, internal::encode(store));
  // A file Load would refuse would leave every later edit, a delete
  // included, refused too.
  if (bytes.size() > kMaxFileBytes)
    return Fail(MakeRefusal("Kesh did not save this change: your workspaces would no longer fit in the " +
                            std::to_string(kMaxFileBytes >> 20) + " MiB it reads back."));
  KESH_TRY(MkdirPrivate(state_dir));
  const std::string file = Path(state_dir);
  // Dropped before the write, so if the write fails the only cost is one more read.
  internal::dropCached(file);
  return atomicfile::Write(file, bytes, 0600);
}

}  // namespace kesh::workspaces
