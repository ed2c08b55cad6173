#pragma once
// The OTLP trace request and answer in the protobuf wire format, after the
// public OTLP trace definitions (trace v1): ExportTraceServiceRequest with
// one ResourceSpans per run of spans sharing a resource, one ScopeSpans per
// run sharing a scope within it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "otlp/span.h"

namespace kesh::otlp {

// The request body for these spans. Spans without a resource or scope get
// an empty one.
std::string EncodeTraceRequest(std::span<const SpanData> spans);

// What an ExportTraceServiceResponse says about a partial success; zero and
// empty when the collector took everything (an empty body included).
struct PartialSuccess {
  int64_t rejected_spans = 0;
  std::string error_message;
};

// Reads a response body; kInvalidArgument when it is not well-formed
// protobuf.
Result<PartialSuccess> DecodeTraceResponse(std::string_view body);

}  // namespace kesh::otlp
