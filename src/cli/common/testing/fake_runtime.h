#pragma once
// A fake runtime for the verb tests: an executable script named `claude` or
// `codex` (so the process table names its process so) that runs the
// SessionStart hook in a folder, waits until the test lets it go on, then
// runs the test's shell lines as its children, so every kesh they start
// finds its session by the process tree. Test code only.

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/common/testing/e2e_home.h"
#include "testing/temp_dir.h"

namespace kesh::cli::e2e {

struct FakeRuntime {
  std::string path;  // the script, ~/bin/<name>
  std::string go;    // the file that lets it go on
  void Go() const { kesh::testing::WriteFile(go, ""); }
};

// The script `name` ("claude" or "codex") in ~/bin: lines `before` first
// (in the folder it was started in), then, in `folder`, the hook for the
// session `native` with the runtime's flag (naming `transcript` as its
// transcript when given), the wait for Go, and `then`.
inline FakeRuntime WriteFakeRuntime(const Home& h, std::string_view name, const std::string& native,
                                    const std::string& folder, const std::string& then,
                                    const std::string& before = "", const std::string& transcript = "") {
  FakeRuntime f;
  f.path = h.home() + "/bin/" + std::string(name);
  f.go = h.home() + "/go-" + native;
  const std::string runtime = name == "codex" ? "codex" : "claude_code";
  std::filesystem::create_directories(h.home() + "/bin");
  kesh::testing::WriteFile(f.path, "#!/bin/sh\n" + before +
                                       "cd '" + folder + "' || exit 9\n"
                                       "printf '%s' '" + StartPayload(native, folder, transcript) + "' | '" KESH_BINARY
                                       "' hook SessionStart --runtime " + runtime + " || exit 8\n"
                                       "while [ ! -e '" + f.go + "' ]; do sleep 0.05; done\n" + then);
  std::filesystem::permissions(f.path, std::filesystem::perms::owner_all);
  return f;
}

}  // namespace kesh::cli::e2e
