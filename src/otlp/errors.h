#pragma once
// The one place this layer reports trouble that no caller sees as a return
// value (a collector that accepted a request but rejected spans in it).
// There is no internal logging: without a handler such errors vanish.

#include <functional>

#include "base/error.h"

namespace kesh::otlp {

using ErrorHandler = std::function<void(const Error&)>;

// Replaces the process-wide handler and gives back the previous one; an
// empty function discards errors. Safe from any thread.
ErrorHandler SetErrorHandler(ErrorHandler handler);

// Hands err to the current handler.
void ReportError(const Error& err);

}  // namespace kesh::otlp
