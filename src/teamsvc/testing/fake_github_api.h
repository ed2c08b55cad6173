#pragma once
// A stand-in for GitHub's device flow and REST API on 127.0.0.1, over HTTP
// or over HTTPS with a certificate of its own (the test points
// SSL_CERT_FILE at cert_file()). It serves the calls the GitHub forge
// makes: device codes, token polls answered from a script, /user, the
// App's installations and installation tokens, paged repositories and
// collaborator permissions. Every App JWT is checked: RS256 signature by
// the test key, `iss`, `iat` and `exp` against the fake's clock; a bad one
// is answered 401 and counted. Requests are counted per path.
//
// Threads: the server answers on its own threads; every setter and counter
// is safe from any thread (one mutex, never held while answering is
// delayed).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "testing/temp_dir.h"

namespace kesh::http {
class Server;
}

namespace kesh::teamsvc::testing {

struct FakeGitHubUser {
  std::string login;
  int64_t id = 0;
  std::string email, name;
};

struct FakeGitHubRepo {
  std::string full_name;  // "owner/name"
  bool is_private = false;
};

class FakeGitHubAPI {
 public:
  // A fresh RSA key of 2048 bits as PKCS #1 PEM, and the same key as
  // PKCS #8 (made with the openssl command).
  struct Keys {
    std::string pkcs1, pkcs8;
  };
  [[nodiscard]] static Result<Keys> MakeKeys(const std::string& dir);

  [[nodiscard]] static Result<std::unique_ptr<FakeGitHubAPI>> Start(bool https = false);
  ~FakeGitHubAPI();

  // "http://127.0.0.1:<port>" (or https): both the API and the web base.
  std::string url() const;
  // The certificate an HTTPS fake serves; empty over HTTP.
  const std::string& cert_file() const { return cert_file_; }
  static constexpr const char* kAppID = "4242";
  static constexpr const char* kClientID = "Iv1.fakeclient";
  // The App's private key (PKCS #1 PEM) and its PKCS #8 form.
  const Keys& keys() const { return keys_; }

  // The clock JWTs are checked against; the system's when unset.
  void SetClock(std::function<Time()> now);
  // The device code's answer: its expiry and interval (0 leaves them out).
  void SetDeviceFlow(int expires_in, int interval);
  // The answers to successive polls of every device code: an error word
  // ("authorization_pending", "slow_down", "access_denied",
  // "expired_token", "device_flow_disabled", …) or "token" for a confirmed
  // sign-in. The last answer repeats.
  void ScriptPolls(std::vector<std::string> answers);
  // Who the OAuth token of a confirmed poll belongs to.
  void SetUser(FakeGitHubUser user);
  void AddInstallation(const std::string& account, int64_t id, std::vector<FakeGitHubRepo> repos);
  // owner/name and login to GitHub's word; absent answers 404.
  void SetPermission(const std::string& full_name, const std::string& login, const std::string& word);
  // The installation tokens' expires_at text; empty: an hour after now.
  void SetTokenExpiry(std::string text);
  // Paths answered with this status and body instead.
  void SetAnswer(const std::string& path, int status, std::string body);
  // The path is answered as GitHub would again.
  void ClearAnswer(const std::string& path);
  // Each answer on path waits this long first.
  void SetDelay(const std::string& path, Duration d);

  // Requests per path (the query left out).
  int Count(const std::string& path) const;
  int TotalCount() const;
  // JWTs refused, each with why.
  std::vector<std::string> BadJWTs() const;
  // Every token and JWT this fake issued or accepted (for secret checks).
  std::vector<std::string> Secrets() const;
  // Every Accept header of the OAuth form posts.
  std::vector<std::string> FormAccepts() const;

 private:
  FakeGitHubAPI() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<std::thread> thread_;
  kesh::testing::TempDir dir_;
  std::string cert_file_;
  Keys keys_;
  bool https_ = false;
};

}  // namespace kesh::teamsvc::testing
