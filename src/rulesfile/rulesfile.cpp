/*
 * Writes the rules document into the state folder and, when given a stamp, refuses if the file no
 * longer matches it. Both public saves end in rulesfileWrite; a stamp from StampOf ties a caller's
 * earlier read to its later SaveIfUnchanged.
 */
#include "rulesfile/rulesfile.h"

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"

namespace kesh::rulesfile {

namespace {

Status rulesfileWrite(const std::string& state_dir, const work::Rules& doc, const Stamp* seen) {
  if (state_dir.empty()) return Fail(Code::kFailedPrecondition, "no state directory to keep rules in");
  // Encoding comes before anything changes on disk, so a refused document neither makes the folder
  // nor touches the file.
  Result<std::string> bytes = work::EncodeRules(doc);
  if (!bytes) return Fail(std::move(bytes).error());
  // The owner's rules are private like the rest of the state folder.
  KESH_TRY(MkdirAll(state_dir, 0700));
  // Stays empty for a plain Save, which has no stamp to compare.
  std::function<Status()> check;
  if (seen != nullptr) {
    check = [&state_dir, seen]() -> Status {
      if (StampOf(state_dir) != *seen) return Fail(kErrChanged);
      return Ok();
    };
  }
  return atomicfile::WriteChecked(path::Join(state_dir, std::string(kRulesFile)), *bytes, 0600, check);
}

}  // namespace

Status Save(const std::string& state_dir, const work::Rules& doc) { return rulesfileWrite(state_dir, doc, nullptr); }

Stamp StampOf(const std::string& state_dir) {
  Stamp out;
  if (state_dir.empty()) return out;
  Result<std::string> bytes = ReadFileBounded(path::Join(state_dir, std::string(kRulesFile)), work::kRulesFileMax);
  if (bytes) out.bytes = std::move(*bytes);
  return out;
}

Status SaveIfUnchanged(const std::string& state_dir, const work::Rules& doc, const Stamp& seen) {
  return rulesfileWrite(state_dir, doc, &seen);
}

}  // namespace kesh::rulesfile
