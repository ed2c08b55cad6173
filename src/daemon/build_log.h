#pragma once
// The build timing log: one "build id=... marks=N" line per full build that
// carries stage times, written in one write under the logger's lock into a
// buffer reused between builds, so concurrent builds never interleave.

#include <functional>
#include <string_view>

#include "base/time.h"
#include "wire/snapshot.h"

namespace kesh::daemon {

// Takes the request id and the built snapshot.
using BuildLogger = std::function<void(std::string_view id, const wire::Snapshot&)>;
// A full build: a time and a request id in, a snapshot out.
using BuildFunc = std::function<wire::Snapshot(Time, std::string_view id)>;

// A logger that writes to fd; does nothing when on is false.
BuildLogger MakeBuildLogger(bool on, int fd = 1);

// Builds with snapshot, hands the id and the result to logger, returns it.
BuildFunc LoggedBuild(std::function<wire::Snapshot(Time)> snapshot, BuildLogger logger);

}  // namespace kesh::daemon
