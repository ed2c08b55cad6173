#pragma once
// Starting the drawing of icons and charts as a process of its own: this
// executable run as `kesh integrate draw`, detached from the terminal in a
// new session, its output appended to drawing.log. The caller returns once
// the child has started; a thread of the caller only reaps it. Safe for
// concurrent use (two racing starts are settled by the drawing's lock).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kesh::assets {

// Starts `integrate draw` (with --runtime and --runtime-path when given) in
// the background and gives its process id. Errors: errDrawRunning while a
// drawing runs; "refused inside a test program" in a test program unless
// KESH_LIVE_RUNTIMES is "1"; "could not find this kesh to start: …"; and
// startDetached's.
[[nodiscard]] Result<int64_t> startDrawInBackground(const std::string& state_dir, const std::string& runtime,
                                                    const std::string& runtime_path);

// Starts exe with args (no shell) as the leader of a new session: input from
// /dev/null, output and errors appended to <state>/drawing.log (0644; one
// past kMaxLogBytes is first moved to drawing.log.old), the
// environment of this process with its one KESH_STATE_DIR entry set to
// state_dir. Errors: the folder's, "could not open the drawing's log: …",
// the /dev/null open's and "could not start the drawing: …".
[[nodiscard]] Result<int64_t> startDetached(const std::string& state_dir, const std::string& exe,
                                            const std::vector<std::string>& args);

}  // namespace kesh::assets
