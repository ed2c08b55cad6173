#include "flowchart/internal/common.h"

#include <re2/re2.h>

namespace kesh::flowchart::internal {

const re2::RE2& DescriptionRe() {
  static const re2::RE2 re(R"((?m)^description:\s*(.+)$)");
  return re;
}

}  // namespace kesh::flowchart::internal
