// The legacy index file: one JSON record
//   {"Format":"kesh transcript index","Version":2,"Files":{path: state}}
// where a state holds its read position (Path, Inode, Size, Offset, ModTime,
// Samples, SeenIDs) followed by its metadata keys. Field names and kinds
// travel with the data, so a reader can tell a file of another version from
// a damaged one.

#include <map>
#include <string>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/path.h"
#include "base/strconv.h"
#include "txindex/store.h"

namespace kesh::txindex {
namespace {

// ReadLegacyIndex compares this text before the version, so changing it makes every file written
// earlier read as damaged rather than as one of another version.
constexpr std::string_view kFormat = "kesh transcript index";
// The file only seeds a detached store and the registry's one-time import;
// anything larger is not one of ours.
constexpr size_t kMaxLegacyBytes = size_t{2} << 30;

// Meta is a whole FileState, but its record encodes only metadata, so the read position, samples
// and seen ids need members of their own. KESH_INLINE puts the metadata keys beside them in one
// object, so a new metadata key must not reuse a name such as Path or Size.
struct LegacyState {
  std::string Path;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t Offset = 0;
  Time ModTime{};
  std::vector<Sample> Samples;
  std::vector<uint64_t> SeenIDs;
  FileState Meta;  // only its metadata fields travel
};
KESH_JSON_RECORD(LegacyState,
    KESH_F(Path, "Path"),
    KESH_F(Inode, "Inode"),
    KESH_F(Size, "Size"),
    KESH_F(Offset, "Offset"),
    KESH_F(ModTime, "ModTime", json::kTimeNano),
    KESH_F(Samples, "Samples"),
    KESH_F(SeenIDs, "SeenIDs"),
    KESH_INLINE(Meta));

// Decoded ahead of LegacyFile, so a file of another version is recognised without decoding states
// whose shape may differ.
struct LegacyHead {
  std::string Format;
  int64_t Version = 0;
};
KESH_JSON_RECORD(LegacyHead, KESH_F(Format, "Format"), KESH_F(Version, "Version"));

struct LegacyFile {
  std::string Format;
  int64_t Version = 0;
  std::map<std::string, LegacyState> Files;
};
KESH_JSON_RECORD(LegacyFile,
    KESH_F(Format, "Format"),
    KESH_F(Version, "Version"),
    KESH_F(Files, "Files", json::kAlwaysArray));

// Copies, since s may be a published record that others are reading. Meta's lists are cleared
// because l.Samples and l.SeenIDs already carry them.
LegacyState ToLegacy(const FileState& s) {
  LegacyState l;
  l.Path = s.Path;
  l.Inode = s.Inode;
  l.Size = s.Size;
  l.Offset = s.Offset;
  l.ModTime = s.ModTime;
  l.Samples = s.Samples;
  l.SeenIDs = s.SeenIDs;
  l.Meta = s;
  l.Meta.Samples.clear();
  l.Meta.SeenIDs.clear();
  return l;
}

// Meta is the base and the read position is laid over it, since decoding fills only the metadata
// there.
FileState FromLegacy(LegacyState&& l) {
  FileState s = std::move(l.Meta);
  s.Path = std::move(l.Path);
  s.Inode = l.Inode;
  s.Size = l.Size;
  s.Offset = l.Offset;
  s.ModTime = l.ModTime;
  s.Samples = std::move(l.Samples);
  s.SeenIDs = std::move(l.SeenIDs);
  return s;
}

Error Damaged(const std::string& path, const Error& cause) {
  return Error(Code::kCorruption, "txindex: " + path + ": " + cause.text()).WithCause(cause);
}

}  // namespace

// A failure to read the file is passed on as it came; bad content becomes kCorruption through
// Damaged. Another version is no failure: the result then has that Version and no Files, so
// callers must check Version before taking the index as empty.
Result<LegacyIndex> ReadLegacyIndex(const std::string& path) {
  KESH_ASSIGN_OR_RETURN(std::string data, ReadFileBounded(path, kMaxLegacyBytes));
  Result<json::Document> doc = json::Document::Parse(data);
  if (!doc) return Fail(Damaged(path, doc.error()));
  data.clear();
  data.shrink_to_fit();

  LegacyHead head;
  if (Status s = json::DecodeValue(doc->root(), head); !s) return Fail(Damaged(path, s.error()));
  if (head.Format != kFormat) {
    return Fail(Damaged(path, Error("not a transcript index (format " + Quote(head.Format) + ")")));
  }
  LegacyIndex out;
  out.Version = head.Version;
  if (head.Version != kParserVersion) return out;

  LegacyFile file;
  if (Status s = json::DecodeValue(doc->root(), file); !s) return Fail(Damaged(path, s.error()));
  for (auto& [p, l] : file.Files) out.Files.emplace(p, FromLegacy(std::move(l)));
  return out;
}

Status Store::Save() const {
  if (legacy_path_.empty()) return Fail(Error("store: no path"));
  LegacyFile file;
  file.Format = std::string(kFormat);
  file.Version = kParserVersion;
  Each([&](const std::string& p, const StatePtr& s) { file.Files.emplace(p, ToLegacy(*s)); });
  KESH_ASSIGN_OR_RETURN(std::string data, json::Encode(file));
  // The encoded text holds everything by now, so the copied states are freed before the write.
  file.Files.clear();
  KESH_TRY(MkdirAll(path::Dir(legacy_path_), 0755));
  return atomicfile::Write(legacy_path_, data, kLegacyMode);
}

// Gives a store in every case. A file that is missing, damaged or of another version leaves it
// unseeded, and only the version case leaves a notice.
std::unique_ptr<Store> Store::Load(const std::string& path, StoreOptions options) {
  std::unique_ptr<Store> store(new Store(path, std::move(options)));
  Result<LegacyIndex> legacy = ReadLegacyIndex(path);
  if (!legacy) return store;
  if (legacy->Version != kParserVersion) {
    store->Notice("kesh: the transcript index was written by parser v" + Itoa(legacy->Version) +
                  " and this is v" + Itoa(kParserVersion) +
                  " — re-indexing once, so every event is described by the code reading it\n");
    return store;
  }
  store->Seed(std::move(legacy->Files));
  return store;
}

}  // namespace kesh::txindex
