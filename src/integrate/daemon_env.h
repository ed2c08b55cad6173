#pragma once
// The PATH a daemon started at login runs with (it inherits no shell), and
// daemon-env.json in the state folder that keeps it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::integrate {

inline constexpr std::string_view kDaemonEnvFile = "daemon-env.json";

// The PATH of last resort: ~/.local/bin and the system folders.
std::string StandardPath(std::string_view home);

struct PathNote {
  std::string path;
  std::string note;  // empty when nothing was dropped
};

// The daemon's PATH captured from the installing shell's PATH: duplicates,
// temporary shim folders (below tmp_root, or named cmux-cli-shims) and
// relative entries dropped, the standard folders appended. tmp_root is
// TMPDIR, or "/tmp" when empty.
PathNote DaemonPathNote(std::string_view current, std::string_view home,
                        std::string_view tmp_root);

// Whether entry lies in a shell's temporary folder.
bool TemporaryEntry(std::string_view entry, std::string_view tmp_root);

// Creates folder (0755, with parents) and writes name in it atomically, 0644.
[[nodiscard]] Status WriteStateFile(const std::string& folder, std::string_view name,
                                    std::string_view bytes);

// Writes {"PATH":path} and a newline; a blank path is refused.
[[nodiscard]] Status WriteDaemonEnv(const std::string& state_dir, std::string_view path);

// The stored PATH, untrimmed; errors for an unreadable file, bad JSON or a
// blank PATH.
[[nodiscard]] Result<std::string> ReadDaemonEnvPath(const std::string& state_dir);

// SHA-256 of the file as lower-case hex; empty when it cannot be read.
std::string DaemonEnvSHA(const std::string& state_dir);

}  // namespace kesh::integrate
