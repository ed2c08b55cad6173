#include "rulesfile/rulesfile.h"

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"

namespace kesh::rulesfile {

Status Save(const std::string& state_dir, const work::Rules& doc) {
  if (state_dir.empty()) return Fail(Code::kFailedPrecondition, "no state directory to keep rules in");
  Result<std::string> bytes = work::EncodeRules(doc);
  if (!bytes) return Fail(std::move(bytes).error());
  // The owner's rules are private like the rest of the state folder.
  KESH_TRY(MkdirAll(state_dir, 0700));
  return atomicfile::Write(path::Join(state_dir, std::string(kRulesFile)), *bytes, 0600);
}

}  // namespace kesh::rulesfile
