/*
 * Four of these functions reach the disk through MemoPath, so one id and kind always name one file
 * in the state folder's integrate directory. SaveOriginal keeps two memos in step, the original
 * bytes and the created marker, and OriginalWasAbsent looks at the marker alone. Callers get no
 * report of a failed write or removal.
 */
#include "integrate/memo.h"

#include <unistd.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "integrate/backup.h"

namespace kesh::integrate {

std::string MemoPath(std::string_view state_dir, std::string_view id, std::string_view kind) {
  // For id "codex-config" and kind "mode" the name is codex-config.mode.
  return path::Join(state_dir, "integrate", std::string(id) + "." + std::string(kind));
}

void SaveMemo(std::string_view state_dir, std::string_view id, std::string_view kind,
              std::string_view bytes) {
  const std::string p = MemoPath(state_dir, id, kind);
  // The memo holds copies of the owner's settings: private like the rest of
  // the state folder.
  if (!MkdirAll(path::Dir(p), 0700)) return;
  (void)atomicfile::Write(p, bytes, 0600);
}

std::optional<std::string> LoadMemo(std::string_view state_dir, std::string_view id,
                                    std::string_view kind) {
  auto bytes = ReadFileBounded(MemoPath(state_dir, id, kind), kMaxSettingsBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void SaveOriginal(std::string_view state_dir, std::string_view id,
                  const std::optional<std::string>& bytes) {
  SaveMemo(state_dir, id, kMemoOriginal, bytes.value_or(""));
  // A marker left by an earlier record would make OriginalWasAbsent true for a file that did
  // exist, and a restore would then delete that file.
  if (bytes) {
    ::unlink(MemoPath(state_dir, id, kMemoCreated).c_str());
  } else {
    SaveMemo(state_dir, id, kMemoCreated, "");
  }
}

bool OriginalWasAbsent(std::string_view state_dir, std::string_view id) {
  return LoadMemo(state_dir, id, kMemoCreated).has_value();
}

void ClearMemo(std::string_view state_dir, std::string_view id) {
  for (std::string_view kind : {kMemoOriginal, kMemoInstalled, kMemoCreated, kMemoMode})
    ::unlink(MemoPath(state_dir, id, kind).c_str());
}

}  // namespace kesh::integrate
