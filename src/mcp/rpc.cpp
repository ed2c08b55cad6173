#include "mcp/rpc.h"

namespace kesh::mcp {

std::string EncodeResponse(const json::Raw& id, const DispatchReply& reply) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.RawValue(id);
  if (reply.result) {
    w.Key("result");
    w.RawTrusted(*reply.result);
  }
  if (reply.error) {
    w.Key("error");
    json::Write(w, *reply.error);
  }
  w.EndObject();
  return out;
}

std::string EncodeNotification(std::string_view method) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.EndObject();
  return out;
}

}  // namespace kesh::mcp
