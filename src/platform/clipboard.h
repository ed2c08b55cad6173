#pragma once
// Putting a text on the desktop's clipboard: the stand-in for the other
// platform's `pbcopy`. The tool is wl-copy under Wayland (WAYLAND_DISPLAY
// set), else `xclip -selection clipboard`, else `xsel --clipboard --input`,
// the first one found on PATH; it runs as an argument vector, never a
// shell, with the text on its standard input. Safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace kesh::platform {

// The argument vector of the clipboard tool to run, its first element the
// path found on PATH; empty when no tool is there.
std::vector<std::string> ClipboardCommand(const EnvLookup& env);

// Runs that tool with text on its standard input and waits for it: true
// when it ran and exited 0; false without a tool, or when it failed.
bool CopyToClipboard(std::string_view text);

}  // namespace kesh::platform
