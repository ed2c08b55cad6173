#include "topics/messages/messages.h"

#include "engine/memo.h"

namespace kesh::topics::messages {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "messages";
  f.units = {{.topics = {"messages"}, .interactive = true}};
  f.edges = {
      {{"messages"}, {"sessions", "agents", "flowcharts"}, {"*"}},
      {{"messages"}, {"onboard"}, {"*"}},
  };
  f.memo = {
      {"file:messages", {"messages"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) { return engine::ThreadsStamp(dir); }},
  };
  return f;
}

}  // namespace kesh::topics::messages
