#include <string>

#include "base/json_record.h"
#include "server/client.h"
#include "server/server.h"
#include "wire/envelope.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

// The head every request line is first read into.
struct Head {
  std::string type;
};
KESH_JSON_RECORD(Head, KESH_F(type, "type"));

}  // namespace

void Server::HandleLine(Client& c, std::string_view line) {
  Result<Head> head = wire::DecodeLine<Head>(line);
  if (!head) {
    SendErr(c, "", "bad request: " + head.error().text());
    return;
  }
  if (head->type == "ping") {
    SendLine(c, wire::PongLine(Now()));
    return;
  }
  SendErr(c, "", "unknown type " + head->type);
}

}  // namespace kesh::server
