#pragma once
// A span exporter: sends a batch of finished spans somewhere and shuts down.

#include <span>

#include "base/context.h"
#include "base/error.h"
#include "otlp/span.h"

namespace kesh::otlp {

// Used from one task at a time or several: implementations say.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends the batch within the context; an error means it did not arrive.
  [[nodiscard]] virtual Status Export(const Context& ctx, std::span<const SpanData> spans) = 0;
  // Later exports fail; waits for none longer than the context allows.
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

// Export after Shutdown.
inline constexpr Sentinel kErrExporterShutDown{"otlp: the exporter was shut down",
                                               Code::kFailedPrecondition};

}  // namespace kesh::otlp
