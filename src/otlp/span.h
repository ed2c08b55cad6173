#pragma once
// Finished spans as the exporter hands them to a sender: ids, name, kind,
// times and typed attributes, with the resource and scope they belong to.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"

namespace kesh::otlp {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// Ids from OpenSSL's cryptographic random source; never all zero.
TraceId NewTraceId();
SpanId NewSpanId();

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};
using Attributes = std::vector<Attribute>;

inline Attribute Text(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}
inline Attribute Int(std::string key, int64_t value) { return {std::move(key), value}; }

// Where spans come from, with the address of the conventions its attribute
// names follow.
struct Resource {
  Attributes attributes;
  std::string schema_url;
};

// The instrumentation scope: the part of the program that made the span.
struct Scope {
  std::string name;
};

// Only the default kind is ever made.
enum class SpanKind : int { kInternal = 1 };

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  Time start, end;
  Attributes attributes;
  uint32_t dropped_attributes = 0;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Scope> scope;
};

}  // namespace kesh::otlp
