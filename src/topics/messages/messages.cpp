#include "topics/messages/messages.h"

namespace kesh::topics::messages {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "messages";
  f.units = {{.topics = {"messages"}}};
  f.memo = {
      {"file:messages", {"messages"}, engine::MemoKind::kFile},
  };
  return f;
}

}  // namespace kesh::topics::messages
