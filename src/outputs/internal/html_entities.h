#pragma once
// The HTML5 named character references, generated as html_entities.cpp.

#include <cstddef>

namespace kesh::outputs::internal {

struct HTMLEntity {
  const char* name;   // as written, with or without the closing ";"
  const char* value;  // UTF-8
};
// Sorted by the bytes of name.
extern const HTMLEntity kHTMLEntities[];
extern const size_t kHTMLEntityCount;

}  // namespace kesh::outputs::internal
