#pragma once
// How the team service sends mail: one message to one recipient. A failure
// is a plain error (never a refusal): the message did not reach the mail
// service or the folder. Implementations are safe for concurrent use.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kesh::teamsvc {

struct Message {
  std::string to, subject, text;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // For the health answer and the logs: "dir:<folder>", "postmark:<from>".
  virtual std::string Name() const = 0;
  [[nodiscard]] virtual Status Send(const Context& ctx, const Message& m) = 0;
};

}  // namespace kesh::teamsvc
