// The request hash, and the receipts request: what became of the commands a
// client asks about, from the in-flight table, the kept receipts and the
// operations log.

#include "server/receipts.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "base/hash.h"
#include "base/log.h"
#include "server/client.h"
#include "server/json_split.h"
#include "server/server.h"
#include "verbs/verb.h"
#include "wire/lines.h"

namespace kesh::server {

std::string RequestHashOfJSON(std::string_view encoded) {
  Result<std::vector<internal::Member>> members = internal::ObjectMembers(encoded);
  if (!members) return {};
  // A later member of a name replaces an earlier one, as a decoded map does.
  std::map<std::string, std::string_view> sorted;
  for (const internal::Member& m : *members) {
    Result<std::string> name = internal::StringText(m.key);
    if (!name) return {};
    if (*name == "id") continue;
    sorted[std::move(*name)] = m.value;
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, value] : sorted) {
    w.Key(name);
    w.RawTrusted(value);
  }
  w.EndObject();
  return Sha256Hex(out);
}

std::string LoggedID(std::string_view id) {
  if (id.empty() || id.size() > 64) return "-";
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    if (!ok) return "-";
  }
  return std::string(id);
}

std::optional<Server::RunningCommand> Server::RunningOf(std::string_view id) {
  MutexLock lock(inflight_mu_);
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return std::nullopt;
  return RunningCommand{it->second.verb, it->second.at};
}

void Server::HandleReceipts(Client& c, std::string_view line) {
  Result<wire::Receipts> req = wire::DecodeLine<wire::Receipts>(line);
  if (!req) {
    Answer(c, "receipts", line,
           Fail(verbs::LineError("receipts", "bad request: " + req.error().text())));
    return;
  }
  const wire::RequestID& id = req->correlated.id;
  if (req->ids.size() > wire::kMaxReceiptIDs) {
    Answer(c, "receipts", line,
           Fail(verbs::LineError(
               "receipts", "a receipts request asks about at most 100 ids; nothing was looked up",
               id)));
    return;
  }
  wire::ReceiptsResult out;
  out.at = Now();
  out.correlated.id = id;
  for (const std::string& cid : req->ids) {
    if (std::optional<RunningCommand> r = RunningOf(cid)) {
      wire::ReceiptEntry& e = out.receipts[cid];
      e.verb = r->verb;
      e.outcome = "running";
      e.at = r->at;
    }
  }
  if (keeper_ && !req->ids.empty()) {
    Result<std::vector<journal::Receipt>> kept = keeper_->CommandReceipts(req->ids);
    if (!kept) {
      Answer(c, "receipts", line,
             Fail(verbs::LineError(
                 "receipts", "Kesh could not read its receipts just now: " + kept.error().text(),
                 id)));
      return;
    }
    for (const journal::Receipt& r : *kept) {
      wire::ReceiptEntry e;
      e.verb = r.verb;
      e.outcome = r.outcome;
      e.at = r.at;
      if (!r.result.empty()) e.result = json::Raw{r.result};
      e.expired = r.expired;
      out.receipts[r.command_id] = std::move(e);
    }
  }
  AttachOperations(out.receipts, req->ids);
  Answer(c, "receipts", line, verbs::ReplyOf("receipts", out));
}

void Server::AttachOperations(std::map<std::string, wire::ReceiptEntry>& entries,
                              const std::vector<std::string>& ids) {
  if (!operations_ || ids.empty()) return;
  Result<std::map<std::string, OperationRow>> rows = operations_->CommandOperations(ids);
  if (!rows) {
    Log(fmt::format("receipts: reading the operation rows: {}", rows.error().text()));
    return;
  }
  for (const auto& [cid, row] : *rows) {
    auto it = entries.find(cid);
    if (it != entries.end()) {
      it->second.operation = row.operation;
      continue;
    }
    wire::ReceiptEntry e;
    e.verb = row.verb;
    const std::string& state = row.operation.state;
    e.outcome = state == "accepted" || state == "running" ? "running" : "settled";
    e.at = row.operation.at;
    e.operation = row.operation;
    entries.emplace(cid, std::move(e));
  }
}

}  // namespace kesh::server
