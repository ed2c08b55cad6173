#pragma once
// The small report verbs: `kesh version` (which build this is), `kesh
// snapshot` (the whole contract snapshot, or where its build spends its
// time), and the store exports `kesh registry export` and `kesh outputs
// export`, which read their store without writing to it.

#include <string>
#include <vector>

#include "base/flags.h"
#include "base/time.h"

namespace kesh::wire {
struct Snapshot;
}

namespace kesh::cli {

// The flags of kesh version: its parser's definitions, which the
// verb table lists.
struct VersionFlags {
  bool* as_json;
};
VersionFlags DefineVersionFlags(FlagSet& flags);

// The flags of kesh snapshot: its parser's definitions, which the
// verb table lists.
struct SnapshotFlags {
  bool* no_refresh;
  bool* scan;
  bool* timing;
};
SnapshotFlags DefineSnapshotFlags(FlagSet& flags);

int RunVersion(const std::vector<std::string>& args);
int RunSnapshot(const std::vector<std::string>& args);
// The snapshot as one `--json` envelope, with no topic; the exit code. Its
// empty lists are [] (a verb's own JSON), or, as_contract, null as the
// contract writes them (`kesh snapshot` is the contract's document).
int EmitSnapshot(const wire::Snapshot& snap, Time at, bool as_contract = false);
// The flags of kesh registry export and kesh outputs export: their
// parser's definitions, which the verb table lists.
struct StoreExportFlags {
  std::string* out;
};
StoreExportFlags DefineStoreExportFlags(FlagSet& flags);
// "registry": its first word must be "export".
int RunRegistry(const std::vector<std::string>& args);
// "outputs export": the words after "export".
int RunOutputsExport(const std::vector<std::string>& args);

}  // namespace kesh::cli
