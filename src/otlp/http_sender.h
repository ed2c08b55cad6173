#pragma once
// The OTLP/HTTP sender: each batch is one POST of the protobuf request to
// the whole endpoint address (scheme, host, port and path; an empty path is
// "/") with the target's headers. "https" verifies the collector's
// certificate and host name against the system's trust store. A 2xx answer
// is success; no retries, no compression. A collector that answers 2xx yet
// reports rejected spans goes to the error handler (otlp/errors.h).
//
// Threads: safe from any task; one request is in flight at a time, further
// exports wait their turn.

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "otlp/exporter.h"

namespace kesh::otlp {

// Fails with kInvalidArgument when the endpoint is not an http(s) address
// with a host.
Result<std::unique_ptr<SpanExporter>> NewHttpSender(std::string endpoint,
                                                    std::map<std::string, std::string> headers);

}  // namespace kesh::otlp
