#pragma once
// One transcript file as the index remembers it: how far it was read, the
// usage samples and message ids found so far, and the session metadata the
// transcript readers learned. A FileState is a plain value; once the Store
// publishes one (as a StatePtr) it is never changed again, so it may be read
// from any thread without a lock. Every change makes a new record
// (Store::Update hands the changing function a copy).
//
// Field names follow the stored metadata keys, so the registry's columns and
// the metadata JSON read the same as the code.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::txindex {

// The version of the metadata reading; a state filled by an older reading
// has NeedsMeta() true and is read for metadata again.
inline constexpr int64_t kMetaVersion = 13;

// One usage record found in a transcript.
struct Sample {
  std::string Runtime;  // "claude" or "codex", as the scanners write it
  std::string Model;
  std::string Session;
  Time At{};
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
};

// Equal runtime, model, session, instant and counts.
bool SameSample(const Sample& a, const Sample& b);

struct FileState {
  // --- Where the file was read to (not part of the metadata encoding). ---
  std::string Path;
  uint64_t Inode = 0;  // 0: never read (or the file system gives none)
  int64_t Size = 0;    // the size when last read
  int64_t Offset = 0;  // bytes consumed: always the end of a complete line
  Time ModTime{};
  std::vector<Sample> Samples;   // in the order found
  std::vector<uint64_t> SeenIDs;  // Fnv1a64 of message ids already counted

  // --- Metadata (MetaJSON encodes these, in this order). ---
  std::string LastModel;
  int64_t Unparsed = 0;  // lines that could not be parsed
  std::string SessionID;
  std::string Cwd;
  std::string Model;
  std::string ThreadID;
  std::string ThreadType;
  std::string ThreadPath;
  int64_t ThreadStartOrdinal = 0;
  std::string Brief;
  std::string Title;
  std::string FirstPrompt;
  std::string Agent;
  std::string AgentSource;
  Time FirstAt{};
  Time LastConvAt{};
  Time LimitHitAt{};
  std::string Recap;
  Time RecapAt{};
  std::string RecapSession;
  std::string AITitle;
  std::string AITitleSession;
  bool MetaTried = false;
  int64_t OwnerWordsLiveAt = 0;
  int64_t MetaVersion = 0;

  // True when the metadata was filled by an older reading (or never).
  bool NeedsMeta() const { return MetaVersion < kMetaVersion; }
  // True when the file's session is known.
  bool HaveMeta() const { return !SessionID.empty(); }
  // When the file's own records say it was last written: the newest of its
  // conversation time, its first record's time and its last usage record's,
  // never after ModTime (a record is not written after its file); ModTime
  // alone for a file none of whose records carries a time. A copy that gave
  // the file a new ModTime leaves this where its records are.
  Time RecordTime() const;
  // True when the hash of id is among SeenIDs. A linear scan: callers that
  // test many ids of one large file keep their own set.
  bool Seen(std::string_view id) const;
  // Appends the hash of id to SeenIDs (no check for a repeat).
  void MarkSeen(std::string_view id);
};

// Shared, immutable: what Store::Get and Store::Each hand out.
using StatePtr = std::shared_ptr<const FileState>;

// The hash Seen and MarkSeen use: FNV-1a 64 of the id's bytes.
uint64_t SeenHash(std::string_view id);

// The metadata encoding: a JSON object of the fields LastModel to
// MetaVersion, keys as the field names, zero values left out, times in RFC
// 3339 with up to nine fractional digits (UTC). The registry stores this
// text beside each file. Fails only when the encoder does (it never does for
// these field kinds, but callers must not assume it).
[[nodiscard]] Result<std::string> MetaJSON(const FileState& s);
// Reads a metadata encoding back into the metadata fields of *out (the
// other fields are left as they are). Unknown keys are ignored; a member of
// the wrong kind fails with the JSON decoder's error.
[[nodiscard]] Status ParseMetaJSON(std::string_view text, FileState* out);

// Whether two states are equal for storage. A null state counts as an empty
// state with the other's path; the same record is always the same. Compares
// Path, Inode, Size, Offset, ModTime, the samples one by one, the seen ids
// one by one, and the metadata encodings byte for byte (a failed encoding
// counts as different).
bool Same(const FileState* a, const FileState* b);
inline bool Same(const StatePtr& a, const StatePtr& b) { return Same(a.get(), b.get()); }

// True when next holds at least as many samples as old and its first ones
// equal old's one by one (SameSample).
bool SamplesPrefix(const std::vector<Sample>& old, const std::vector<Sample>& next);

// JSON descriptors. A Sample writes every member. A FileState's own JSON is
// its metadata encoding (see MetaJSON); the legacy index file adds the read
// position around it.
KESH_JSON_RECORD(Sample,
    KESH_F(Runtime, "Runtime"),
    KESH_F(Model, "Model"),
    KESH_F(Session, "Session"),
    KESH_F(At, "At", json::kTimeNano),
    KESH_F(Input, "Input"),
    KESH_F(Output, "Output"),
    KESH_F(CacheRead, "CacheRead"),
    KESH_F(CacheWrite, "CacheWrite"));

KESH_JSON_RECORD(FileState,
    KESH_F(LastModel, "LastModel", json::kOmitZero),
    KESH_F(Unparsed, "Unparsed", json::kOmitZero),
    KESH_F(SessionID, "SessionID", json::kOmitZero),
    KESH_F(Cwd, "Cwd", json::kOmitZero),
    KESH_F(Model, "Model", json::kOmitZero),
    KESH_F(ThreadID, "ThreadID", json::kOmitZero),
    KESH_F(ThreadType, "ThreadType", json::kOmitZero),
    KESH_F(ThreadPath, "ThreadPath", json::kOmitZero),
    KESH_F(ThreadStartOrdinal, "ThreadStartOrdinal", json::kOmitZero),
    KESH_F(Brief, "Brief", json::kOmitZero),
    KESH_F(Title, "Title", json::kOmitZero),
    KESH_F(FirstPrompt, "FirstPrompt", json::kOmitZero),
    KESH_F(Agent, "Agent", json::kOmitZero),
    KESH_F(AgentSource, "AgentSource", json::kOmitZero),
    KESH_F(FirstAt, "FirstAt", json::kTimeNano, json::kOmitZero),
    KESH_F(LastConvAt, "LastConvAt", json::kTimeNano, json::kOmitZero),
    KESH_F(LimitHitAt, "LimitHitAt", json::kTimeNano, json::kOmitZero),
    KESH_F(Recap, "Recap", json::kOmitZero),
    KESH_F(RecapAt, "RecapAt", json::kTimeNano, json::kOmitZero),
    KESH_F(RecapSession, "RecapSession", json::kOmitZero),
    KESH_F(AITitle, "AITitle", json::kOmitZero),
    KESH_F(AITitleSession, "AITitleSession", json::kOmitZero),
    KESH_F(MetaTried, "MetaTried", json::kOmitZero),
    KESH_F(OwnerWordsLiveAt, "OwnerWordsLiveAt", json::kOmitZero),
    KESH_F(MetaVersion, "MetaVersion", json::kOmitZero));

}  // namespace kesh::txindex
