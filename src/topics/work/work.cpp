#include "topics/work/work.h"

namespace kesh::topics::work {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "work";
  return f;
}

}  // namespace kesh::topics::work
