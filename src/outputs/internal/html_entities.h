#pragma once
// The HTML5 named character references, generated as html_entities.cpp.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kesh::outputs::internal {

// Offsets into kHTMLEntityText rather than pointers: a table of pointers is
// written at every start of the position-independent executable.
struct HTMLEntity {
  uint32_t name_at;
  uint8_t name_len;   // the name as written, with or without the closing ";"
  uint32_t value_at;
  uint8_t value_len;  // UTF-8
};
extern const char kHTMLEntityText[];
// Sorted by the bytes of name.
extern const HTMLEntity kHTMLEntities[];
extern const size_t kHTMLEntityCount;

inline std::string_view EntityName(const HTMLEntity& e) { return {kHTMLEntityText + e.name_at, e.name_len}; }
inline std::string_view EntityValue(const HTMLEntity& e) { return {kHTMLEntityText + e.value_at, e.value_len}; }

}  // namespace kesh::outputs::internal
