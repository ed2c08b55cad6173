/*
 * Delivers a team's messages in one of two ways: as numbered text files in a folder, or as one
 * JSON POST to Postmark. Either Send takes a finished Message, makes one attempt and returns a
 * Status, so a failed delivery is the caller's to handle. The folder mailer shares only its
 * counter between threads; the Postmark mailer's fields are set once by the constructor.
 */
#include "teamsvc/mailers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "teamsvc/refusal.h"

namespace kesh::teamsvc {
namespace {

struct PostmarkBody {
  std::string From, To, Subject, TextBody, MessageStream;
};
KESH_JSON_RECORD(PostmarkBody, KESH_F(From, "From"), KESH_F(To, "To"), KESH_F(Subject, "Subject"),
                 KESH_F(TextBody, "TextBody"), KESH_F(MessageStream, "MessageStream"));

std::string fileSafe(std::string_view to) {
  std::string out;
  for (unsigned char c : std::string(to)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (ok) {
      out += static_cast<char>(c);
    } else if (c < 0x80 || c >= 0xC0) {
      // One "_" a character: the continuation bytes of a UTF-8 letter add
      // none.
      out += '_';
    }
  }
  return out;
}

// A header line holds no control character: each becomes one blank, so a
// recipient or subject cannot add lines of its own.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

}  // namespace

Result<std::unique_ptr<DirMailer>> DirMailer::New(const std::string& dir) {
  Status made = MkdirAll(dir, 0700);
  if (!made) return Fail(Refuse(fmt::format("the mail directory {} could not be made: {}", dir, made.error().text())));
  return std::unique_ptr<DirMailer>(new DirMailer(dir));
}

Status DirMailer::Send(const Context&, const Message& m) {
  int64_t n = 0;
  {
    // The lock covers the counter alone, so slow disk writes do not hold each other up. A number
    // is spent even when the write fails, which leaves a gap but no reuse within this mailer.
    kesh::MutexLock lock(mu_);
    n = ++n_;
  }
  const std::string path = fmt::format("{}/{:04d}-{}.txt", dir_, n, fileSafe(m.to));
  const std::string text = fmt::format("To: {}\nSubject: {}\n\n{}\n", oneLine(m.to), oneLine(m.subject), m.text);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Wrap(PathError("open", path, errno), fmt::format("teamsvc: writing {}", path)));
  const int werr = WriteAll(fd, text);
  // errno is read before close, which may overwrite it, and fsync is skipped once the write has
  // failed.
  const int serr = werr == 0 && ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  // A partly written file is removed, so it cannot be taken for a whole message.
  if (werr != 0 || serr != 0) {
    ::unlink(path.c_str());
    return Fail(Wrap(PathError("write", path, werr != 0 ? werr : serr), fmt::format("teamsvc: writing {}", path)));
  }
  return Ok();
}

PostmarkMailer::PostmarkMailer(Secret token, std::string from, std::string endpoint, Exchange exchange)
    : token_(std::move(token)),
      from_(std::move(from)),
      endpoint_(endpoint.empty() ? std::string(kPostmarkEndpoint) : std::move(endpoint)),
      exchange_(exchange ? std::move(exchange) : Exchange(http::Exchange)) {}

Status PostmarkMailer::Send(const Context& ctx, const Message& m) {
  // The values fill PostmarkBody by position, and all five are strings, so a changed field order
  // would still compile and send them under the wrong names.
  Result<std::string> body = json::Encode(PostmarkBody{from_, m.to, m.subject, m.text, "outbound"});
  if (!body) return Fail(Wrap(body.error(), "teamsvc: composing the invitation email"));
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = std::move(*body);
  req.timeout = 15 * kSecond;
  req.max_reply = 64 * 1024;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"X-Postmark-Server-Token", token_.Reveal()}};
  Result<http::ClientReply> reply = exchange_(ctx, req);
  if (!reply) return Fail(Wrap(reply.error(), "teamsvc: sending the invitation email"));
  if (reply->status >= 200 && reply->status <= 299) return Ok();
  return Fail(Code::kUnavailable, fmt::format("teamsvc: Postmark refused the invitation email ({}): {}",
                                              reply->status, TrimSpace(reply->body)));
}

}  // namespace kesh::teamsvc
