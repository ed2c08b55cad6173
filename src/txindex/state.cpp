#include "txindex/state.h"

#include <algorithm>
#include <tuple>

#include "base/hash.h"

namespace kesh::txindex {
namespace {

auto MetaTie(const FileState& s) {
  return std::tie(s.LastModel, s.Unparsed, s.SessionID, s.Cwd, s.Model, s.ThreadID, s.ThreadType,
                  s.ThreadPath, s.ThreadStartOrdinal, s.Brief, s.Title, s.FirstPrompt, s.Agent,
                  s.AgentSource, s.FirstAt, s.LastConvAt, s.LimitHitAt, s.Recap, s.RecapAt,
                  s.RecapSession, s.AITitle, s.AITitleSession, s.MetaTried, s.OwnerWordsLiveAt,
                  s.MetaVersion);
}

bool SameMeta(const FileState& a, const FileState& b) {
  // Equal fields give equal encodings; unequal ones usually do not, but two
  // texts with different invalid bytes encode alike, so the encodings decide.
  if (MetaTie(a) == MetaTie(b)) return true;
  Result<std::string> ea = MetaJSON(a);
  Result<std::string> eb = MetaJSON(b);
  return ea && eb && *ea == *eb;
}

}  // namespace

bool SameSample(const Sample& a, const Sample& b) {
  return a.Runtime == b.Runtime && a.Model == b.Model && a.Session == b.Session && a.At == b.At &&
         a.Input == b.Input && a.Output == b.Output && a.CacheRead == b.CacheRead &&
         a.CacheWrite == b.CacheWrite;
}

uint64_t SeenHash(std::string_view id) { return Fnv1a64(id); }

bool FileState::Seen(std::string_view id) const {
  const uint64_t h = SeenHash(id);
  return std::find(SeenIDs.begin(), SeenIDs.end(), h) != SeenIDs.end();
}

void FileState::MarkSeen(std::string_view id) { SeenIDs.push_back(SeenHash(id)); }

Result<std::string> MetaJSON(const FileState& s) { return json::Encode(s); }

Status ParseMetaJSON(std::string_view text, FileState* out) { return json::DecodeInto(text, *out); }

bool Same(const FileState* a, const FileState* b) {
  if (a == b) return true;
  FileState empty;
  if (a == nullptr) {
    empty.Path = b->Path;
    a = &empty;
  } else if (b == nullptr) {
    empty.Path = a->Path;
    b = &empty;
  }
  if (a->Path != b->Path || a->Inode != b->Inode || a->Size != b->Size ||
      a->Offset != b->Offset || a->ModTime != b->ModTime ||
      a->Samples.size() != b->Samples.size() || a->SeenIDs != b->SeenIDs) {
    return false;
  }
  for (size_t i = 0; i < a->Samples.size(); ++i) {
    if (!SameSample(a->Samples[i], b->Samples[i])) return false;
  }
  return SameMeta(*a, *b);
}

bool SamplesPrefix(const std::vector<Sample>& old, const std::vector<Sample>& next) {
  if (next.size() < old.size()) return false;
  for (size_t i = 0; i < old.size(); ++i) {
    if (!SameSample(old[i], next[i])) return false;
  }
  return true;
}

}  // namespace kesh::txindex
