#pragma once
// The two ways invitations are mailed: a folder mailer that writes each
// message to a numbered text file (for a laptop or a playground, where no
// mail should leave the machine), and a Postmark mailer that posts each one
// to Postmark's single-message endpoint. Both are safe for concurrent use.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/text/secret.h"
#include "http/client.h"
#include "teamsvc/mailer.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc {

class DirMailer final : public Mailer {
 public:
  // Makes the folder and its missing parents (0700). Refusal: "the mail
  // directory %s could not be made: %v".
  [[nodiscard]] static Result<std::unique_ptr<DirMailer>> New(const std::string& dir);

  std::string Name() const override { return "dir:" + dir_; }
  // Writes "%04d-<recipient>.txt" (0600, never over an existing file): the
  // message's number since start, the recipient with every character but
  // ASCII letters, digits, "-", "." and "_" made "_". Its text is the "To:"
  // and "Subject:" lines (a control character in either made one blank), an
  // empty line, the text and a line end. Errors: "teamsvc: writing %s: %w".
  Status Send(const Context& ctx, const Message& m) override;

 private:
  explicit DirMailer(std::string dir) : dir_(std::move(dir)) {}
  const std::string dir_;
  kesh::Mutex mu_;
  int64_t n_ KESH_GUARDED_BY(mu_) = 0;
};

// Postmark's single-message endpoint.
inline constexpr std::string_view kPostmarkEndpoint = "https://api.postmarkapp.com/email";

class PostmarkMailer final : public Mailer {
 public:
  using Exchange = std::function<Result<http::ClientReply>(const Context&, const http::ClientRequest&)>;
  // endpoint empty: Postmark's. exchange empty: http::Exchange.
  PostmarkMailer(Secret token, std::string from, std::string endpoint = "", Exchange exchange = nullptr);

  std::string Name() const override { return "postmark:" + from_; }
  // One POST with the server token in its header, bounded by 15 s. Errors:
  // "teamsvc: composing the invitation email: %w", "teamsvc: sending the
  // invitation email: %w", "teamsvc: Postmark refused the invitation email
  // (%d): %s".
  Status Send(const Context& ctx, const Message& m) override;

 private:
  const Secret token_;
  const std::string from_;
  const std::string endpoint_;
  const Exchange exchange_;
};

}  // namespace kesh::teamsvc
