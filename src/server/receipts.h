#pragma once
// What the server needs to answer a resent command from its receipt: the
// receipt keeper over the daemon's stores, the reader of the operations
// log, and the request hash that tells a repeat from a different request
// under the same id. The daemon's start-up gives the server its keeper and
// reader before Serve; a server without them keeps no receipts.
//
// Thread safety: implementations must be safe for concurrent use; the
// server calls them from every connection's reader and queue workers.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "journal/receipts.h"
#include "wire/commands/receipts.h"

namespace kesh::server {

class ReceiptKeeper {
 public:
  virtual ~ReceiptKeeper() = default;
  // The kept receipts of those ids that have one, aged as of now. An error
  // only when no store could be read.
  [[nodiscard]] virtual Result<std::vector<journal::Receipt>> CommandReceipts(
      const std::vector<std::string>& ids) = 0;
  // Keeps r; a receipt already kept under its command id stays as it was.
  [[nodiscard]] virtual Status KeepReceipt(const journal::Receipt& r) = 0;
  // The kept receipt of that command id, whatever verb it was kept under,
  // aged as of now; nothing (no error) when none is kept. An error when it
  // could not be told.
  [[nodiscard]] virtual Result<std::optional<journal::Receipt>> ReceiptFor(
      std::string_view verb, std::string_view id) = 0;
};

// A row of the operations log: the command's verb and its operation.
struct OperationRow {
  std::string verb;
  wire::ReceiptOperation operation;
};

class OperationReader {
 public:
  virtual ~OperationReader() = default;
  // The rows whose command id is among ids, by command id.
  [[nodiscard]] virtual Result<std::map<std::string, OperationRow>> CommandOperations(
      const std::vector<std::string>& ids) = 0;
};

// The hash of the JSON this program writes for a request record: its
// members sorted by name, "id" dropped, SHA-256 in 64 lower-case hex digits;
// empty when the JSON is not an object.
std::string RequestHashOfJSON(std::string_view encoded);

// The hash of what the daemon understood of a request: unknown members are
// gone and the order is fixed, and the type is part of it, so the same id
// under another verb never matches. Empty when the record cannot be encoded.
template <class T>
std::string RequestHash(const T& request) {
  Result<std::string> encoded = json::Encode(request);
  if (!encoded) return {};
  return RequestHashOfJSON(*encoded);
}

// The request id as a log line may show it: itself when it has at most 64
// bytes of ASCII letters, digits, '-', '.' and '_'; else "-".
std::string LoggedID(std::string_view id);

}  // namespace kesh::server
