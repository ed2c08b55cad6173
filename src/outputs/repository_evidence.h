#pragma once
// Each session's working repositories, learnt only from the session's own
// folder (as registered and as the runtime reports it), the folders shell
// calls named explicitly, and files edit calls changed with a confirmed
// success. Pure functions over a record and a transcript spine; the
// resolver is the only outside call. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repos/checkout_resolver.h"
#include "outputs/state/records.h"
#include "wire/transcript.h"

namespace kesh::outputs {

// What a folder's checkout is, asked of one cache.
class RepoResolver {
 public:
  virtual ~RepoResolver() = default;
  virtual std::optional<RepoRef> Resolve(const std::string& folder) = 0;
  virtual bool Unplaced(const std::string& folder) = 0;
};

// The process-wide CheckoutResolver behind the interface.
RepoResolver& DefaultRepoResolver();

struct EvidenceResult {
  WorkingRepository record;
  std::vector<std::string> blocked;  // folders of counted evidence git could not place, sorted
};

// Folds a session's spine (time order) into the previous record (copied,
// never changed; null for none). session_dir may be empty.
EvidenceResult RepositoryEvidenceBlocked(const WorkingRepository* prev,
                                         const std::string& session_dir,
                                         const std::vector<wire::TxEvent>& events,
                                         RepoResolver& resolver);

// The stored record joined with a new one; either may be missing.
std::optional<WorkingRepository> MergeRepositoryEvidence(
    const std::optional<WorkingRepository>& current, const std::optional<WorkingRepository>& next);

// Whether a call's result shows success: ok, whole, no error marks and
// every exit code it mentions 0.
bool RepositoryToolSucceeded(const wire::TxResult* result);

struct ToolFolders {
  std::vector<std::string> dirs;
  std::string source;
};
// The folders an edit, patch or shell call names, against base.
ToolFolders RepositoryToolDirectories(const wire::TxTool& call, std::string_view base);

// Adds entry to entries, joining one with the same repository key.
void MergeRepositoryEntry(std::vector<RepositoryEntry>& entries, const RepositoryEntry& entry);

}  // namespace kesh::outputs
