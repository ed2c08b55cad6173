#pragma once
// The exporter's pieces, visible to its tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "otelexport/exporter.h"

namespace kesh::otelexport::internal {

inline constexpr Sentinel errHistoryUnreadable{"the work history could not be read",
                                               Code::kUnavailable};
inline constexpr std::string_view kCursorFile = "otlp-cursor";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.41.0";
inline constexpr std::string_view kScopeName = "kesh/otelexport";

const std::vector<std::string>& exported();
const std::vector<std::string>& sentLabels();
otlp::SpanLimits spanLimits();

Result<std::unique_ptr<otlp::SpanExporter>> newSender(const Context& ctx, const Options& o);
Status writeCursor(const std::string& path, int64_t id);

std::string agentAt(const work::ExportEvent& e);
std::string providerOf(const LookupAnswer& s);
std::string nativeSession(const LookupAnswer& s);
std::string forgeRepository(const work::ExportEvent& e);
std::string outcome(const work::ExportEvent& e);
record build(const Lookup& lookup, const work::ExportEvent& e);

}  // namespace kesh::otelexport::internal
