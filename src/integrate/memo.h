#pragma once
// The memo of what the installer did to one target's file, kept in the
// state folder so that an uninstall can put the file back byte for byte:
// <state>/integrate/<id>.original (the bytes before the first write; empty
// when there was no file) and <id>.installed (the bytes last written).
// Best effort throughout: a memo that cannot be written or removed is
// ignored, and one that cannot be read counts as absent.

#include <optional>
#include <string>
#include <string_view>

namespace kesh::integrate {

inline constexpr std::string_view kMemoOriginal = "original";
inline constexpr std::string_view kMemoInstalled = "installed";
// Present, and empty, when the file did not exist before the first write:
// an empty file and no file are put back differently.
inline constexpr std::string_view kMemoCreated = "created";
// The file's mode before the first write, in octal: a runtime's own rewrite
// may leave another.
inline constexpr std::string_view kMemoMode = "mode";

std::string MemoPath(std::string_view state_dir, std::string_view id, std::string_view kind);
void SaveMemo(std::string_view state_dir, std::string_view id, std::string_view kind,
              std::string_view bytes);
// nullopt when absent or unreadable; an empty file is a present, empty memo.
std::optional<std::string> LoadMemo(std::string_view state_dir, std::string_view id,
                                    std::string_view kind);
// The original memo: bytes, or nullopt for a file that did not exist.
void SaveOriginal(std::string_view state_dir, std::string_view id,
                  const std::optional<std::string>& bytes);
// Whether the original memo says the file did not exist.
bool OriginalWasAbsent(std::string_view state_dir, std::string_view id);
// Removes every kind.
void ClearMemo(std::string_view state_dir, std::string_view id);

}  // namespace kesh::integrate
