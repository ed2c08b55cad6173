#pragma once
// Each repositories scan brings the work store's mirror switches in line
// with the workspaces file: every repository of a workspace mirrored to
// GitHub gets a switch naming the target, every other switch is turned off.
// It also notes for the health rows whether the file could be read and
// which main checkouts still hold .kesh/forge.toml.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class Host;

// known: the scan's repository root folders; readFrom: a folder to its
// repository's main checkout. True when the workspaces moved while it ran
// (then nothing was written and the caller asks once more).
bool recordMirrorSwitchesOnce(Host& host, const std::vector<std::string>& known,
                              const std::function<std::string(const std::string&)>& readFrom, Time now);

// Records one switch; a switch that wrote asks for a whole issue pass at
// the next tick. Failures are logged.
void recordMirrorSwitch(Host& host, const Context& ctx, work::IssueMirror& store, const work::MirrorSwitch& sw,
                        Time now);

}  // namespace kesh::issuesync
