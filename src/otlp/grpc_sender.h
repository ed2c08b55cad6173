#pragma once
// The OTLP/gRPC sender: each batch is one unary call of the trace service's
// Export method over HTTP/2 (nghttp2), on a connection of its own:
// `POST /opentelemetry.proto.collector.trace.v1.TraceService/Export` with
// `content-type: application/grpc`, `te: trailers` and the target's headers
// (names lower-cased), the request in one length-prefixed gRPC message. The
// call succeeds exactly when the answer's `grpc-status` is 0. "https" speaks
// TLS with ALPN "h2", verifying the collector's certificate and host name
// against the system's trust store (or the file SSL_CERT_FILE names);
// "http" speaks cleartext HTTP/2 with prior knowledge. The address's path
// is not used: the method names its own. No retries, no compression, no
// logging; a collector that reports rejected spans in an OK answer goes to
// the error handler (otlp/errors.h).
//
// Threads: safe from any task; one call is in flight at a time, further
// exports wait their turn.

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "otlp/exporter.h"

namespace kesh::otlp {

// The method every export calls.
inline constexpr std::string_view kGrpcExportPath =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Fails with kInvalidArgument when the endpoint is not an http(s) address
// with a host (and a port from 1 to 65535 when one is written), or a header
// cannot be sent over HTTP/2 (a name that is not a token, a value with a
// control character). Headers the call sets itself, and those HTTP/2
// forbids (connection, host, keep-alive, proxy-connection,
// transfer-encoding, upgrade), are left out.
Result<std::unique_ptr<SpanExporter>> NewGrpcSender(std::string endpoint,
                                                    std::map<std::string, std::string> headers);

// Sends the HTTP/2 library's own diagnostics nowhere, process-wide.
void SilenceGrpcLog();

}  // namespace kesh::otlp
