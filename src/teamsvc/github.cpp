#include "teamsvc/github.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/text/base64url.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace kesh::teamsvc {
namespace {

struct GitHubHTTPError : ErrorDetail {
  int status = 0;
};

struct DeviceCodeAnswer {
  std::string device_code, user_code, verification_uri;
  int64_t expires_in = 0, interval = 0;
  std::string error, error_description;
};
KESH_JSON_RECORD(DeviceCodeAnswer, KESH_F(device_code, "device_code"), KESH_F(user_code, "user_code"),
                 KESH_F(verification_uri, "verification_uri"), KESH_F(expires_in, "expires_in"),
                 KESH_F(interval, "interval"), KESH_F(error, "error"),
                 KESH_F(error_description, "error_description"));

struct TokenAnswer {
  Secret access_token;
  std::string error, error_description;
};
KESH_JSON_RECORD(TokenAnswer, KESH_F(access_token, "access_token"), KESH_F(error, "error"),
                 KESH_F(error_description, "error_description"));

struct UserAnswer {
  std::string login;
  int64_t id = 0;
  std::string email, name;
};
KESH_JSON_RECORD(UserAnswer, KESH_F(login, "login"), KESH_F(id, "id"), KESH_F(email, "email"),
                 KESH_F(name, "name"));

struct AccountAnswer {
  std::string login;
};
KESH_JSON_RECORD(AccountAnswer, KESH_F(login, "login"));

struct InstallationAnswer {
  int64_t id = 0;
  AccountAnswer account;
};
KESH_JSON_RECORD(InstallationAnswer, KESH_F(id, "id"), KESH_F(account, "account"));

struct InstallationTokenAnswer {
  Secret token;
  std::string expires_at;
};
KESH_JSON_RECORD(InstallationTokenAnswer, KESH_F(token, "token"), KESH_F(expires_at, "expires_at"));

struct RepoAnswer {
  std::string full_name;
  bool is_private = false;
};
KESH_JSON_RECORD(RepoAnswer, KESH_F(full_name, "full_name"), KESH_F(is_private, "private"));

struct ReposAnswer {
  int64_t total_count = 0;
  std::vector<RepoAnswer> repositories;
};
KESH_JSON_RECORD(ReposAnswer, KESH_F(total_count, "total_count"), KESH_F(repositories, "repositories"));

struct PermissionAnswer {
  std::string permission;
};
KESH_JSON_RECORD(PermissionAnswer, KESH_F(permission, "permission"));

struct JWTClaims {
  int64_t iat = 0, exp = 0;
  std::string iss;
};
KESH_JSON_RECORD(JWTClaims, KESH_F(iat, "iat"), KESH_F(exp, "exp"), KESH_F(iss, "iss"));

constexpr std::string_view kJWTHeader = R"({"alg":"RS256","typ":"JWT"})";

std::string lastOpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

template <class T>
Result<T> decodeAnswer(const std::string& body) {
  Result<T> v = json::Decode<T>(body);
  if (!v) return Fail(Wrap(v.error(), "teamsvc: GitHub's answer did not parse as JSON"));
  return v;
}

std::string fromDescription(const std::string& description, const std::string& error) {
  return TrimSpace(description).empty() ? error : description;
}

}  // namespace

void RsaKey::Free(void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }

Result<std::string> RsaKey::SignSha256(std::string_view data) const {
  if (!pkey_) return Fail(Code::kFailedPrecondition, "no key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return Fail(Code::kInternal, "out of memory");
  std::string sig;
  size_t len = 0;
  const bool ok =
      EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_.get())) == 1 &&
      EVP_DigestSignUpdate(md, data.data(), data.size()) == 1 && EVP_DigestSignFinal(md, nullptr, &len) == 1 &&
      (sig.resize(len), EVP_DigestSignFinal(md, reinterpret_cast<unsigned char*>(sig.data()), &len) == 1);
  EVP_MD_CTX_free(md);
  if (!ok) return Fail(Code::kInternal, lastOpenSSLError());
  sig.resize(len);
  return sig;
}

Result<RsaKey> ParseRSAKey(std::string_view pem) {
  const std::string_view text = TrimSpace(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  const bool block = bio != nullptr && PEM_read_bio(bio, &name, &header, &der, &len) == 1;
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  ERR_clear_error();
  if (!block)
    return Fail(Refuse(
        "the GitHub App private key is not PEM. It is the .pem file GitHub gave you when you generated the key, "
        "beginning with -----BEGIN RSA PRIVATE KEY-----."));
  struct DerFree {
    unsigned char* p;
    ~DerFree() { OPENSSL_free(p); }
  } der_free{der};

  // PKCS #1 first: the type-specific form of an RSA key.
  {
    const unsigned char* p = der;
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
      ERR_clear_error();
      return RsaKey(key);
    }
    EVP_PKEY_free(key);
    ERR_clear_error();
  }
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (info == nullptr)
    return Fail(Refuse(fmt::format("the GitHub App private key could not be parsed: {}", lastOpenSSLError())));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr)
    return Fail(Refuse(fmt::format("the GitHub App private key could not be parsed: {}", lastOpenSSLError())));
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Fail(Refuse("the GitHub App private key is not an RSA key, and GitHub signs App JWTs with RS256."));
  }
  return RsaKey(key);
}

int GitHubStatus(const Error& err) {
  const GitHubHTTPError* e = As<GitHubHTTPError>(err);
  return e ? e->status : 0;
}

GitHub::GitHub(std::string app_id, std::string client_id, RsaKey key)
    : app_id_(std::move(app_id)), client_id_(std::move(client_id)), key_(std::move(key)) {}

Result<std::unique_ptr<GitHub>> GitHub::New(const std::string& app_id, const std::string& client_id,
                                            std::string_view private_key_pem) {
  if (TrimSpace(client_id).empty())
    return Fail(Refuse(
        "the team service needs GITHUB_CLIENT_ID — the Skeld App's OAuth client id, which is what the device flow "
        "signs people in with."));
  if (TrimSpace(app_id).empty())
    return Fail(Refuse(
        "the team service needs GITHUB_APP_ID — without it there is no App JWT, and without that the service "
        "cannot ask GitHub who may write to a repository."));
  KESH_ASSIGN_OR_RETURN(RsaKey key, ParseRSAKey(private_key_pem));
  return std::unique_ptr<GitHub>(new GitHub(app_id, client_id, std::move(key)));
}

void GitHub::SetBases(std::string_view api_base, std::string_view web_base) {
  api_base_ = api_base.empty() ? kGitHubAPI : TrimSuffix(api_base, "/");
  web_base_ = web_base.empty() ? kGitHubWeb : TrimSuffix(web_base, "/");
}

Result<Secret> GitHub::AppJWT() const {
  const int64_t now = UnixSeconds(Now());
  Result<std::string> claims = json::Encode(JWTClaims{now - 60, now + 540, app_id_});
  if (!claims) return Fail(Wrap(claims.error(), "teamsvc: building the GitHub App JWT"));
  const std::string input = Base64URLEncode(kJWTHeader) + "." + Base64URLEncode(*claims);
  Result<std::string> sig = key_.SignSha256(input);
  if (!sig) return Fail(Wrap(sig.error(), "teamsvc: signing the GitHub App JWT"));
  return Secret(input + "." + Base64URLEncode(*sig));
}

Result<std::string> GitHub::Do(const Context& ctx, http::ClientRequest req, const Secret* auth) {
  if (HeaderValue(req.headers, "Accept").empty()) http::SetHeader(req.headers, "Accept", "application/vnd.github+json");
  http::SetHeader(req.headers, "X-GitHub-Api-Version", "2022-11-28");
  http::SetHeader(req.headers, "User-Agent", "kesh-team-service");
  if (auth) http::SetHeader(req.headers, "Authorization", "Bearer " + auth->Reveal());
  req.timeout = 15 * kSecond;
  req.max_reply = kMaxGitHubAnswer;
  Result<http::ClientReply> reply = exchange ? exchange(ctx, req) : http::Exchange(ctx, req);
  if (!reply) {
    // A longer answer is cut at the bound, and a cut answer is not JSON.
    if (Is(reply.error(), http::kErrReplyTooLarge))
      return Fail(Wrap(reply.error(), "teamsvc: GitHub's answer did not parse as JSON"));
    return Fail(Wrap(reply.error(), "teamsvc: GitHub could not be reached"));
  }
  if (reply->status < 200 || reply->status > 299) {
    auto d = std::make_shared<GitHubHTTPError>();
    d->status = reply->status;
    return Fail(Error(Code::kUnavailable, fmt::format("GitHub answered {} for {}: {}", reply->status, req.url,
                                                      TrimSpace(reply->body)))
                    .WithDetail(std::move(d)));
  }
  return std::move(reply->body);
}

Result<std::string> GitHub::Get(const Context& ctx, const std::string& url, const Secret& auth) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  return Do(ctx, std::move(req), &auth);
}

Result<std::string> GitHub::PostForm(const Context& ctx, const std::string& url,
                                     std::vector<std::pair<std::string, std::string>> form) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = EncodeForm(form);
  http::SetHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
  // Without it GitHub answers the OAuth endpoints form-encoded.
  http::SetHeader(req.headers, "Accept", "application/json");
  return Do(ctx, std::move(req), nullptr);
}

Result<teamsvc::DeviceCode> GitHub::DeviceCode(const Context& ctx) {
  KESH_ASSIGN_OR_RETURN(std::string body, PostForm(ctx, web_base_ + "/login/device/code",
                                                   {{"client_id", client_id_}, {"scope", "read:user"}}));
  KESH_ASSIGN_OR_RETURN(DeviceCodeAnswer a, decodeAnswer<DeviceCodeAnswer>(body));
  if (!a.error.empty())
    return Fail(Refuse(fmt::format(
        "GitHub refused to start a sign-in: {}. Check that GITHUB_CLIENT_ID is the Skeld App's OAuth client id and "
        "that the device flow is enabled on the App.",
        fromDescription(a.error_description, a.error))));
  return teamsvc::DeviceCode{a.device_code, a.user_code, a.verification_uri, static_cast<int>(a.expires_in),
                             static_cast<int>(a.interval)};
}

Result<PollResult> GitHub::Poll(const Context& ctx, const std::string& device_code) {
  KESH_ASSIGN_OR_RETURN(
      std::string body,
      PostForm(ctx, web_base_ + "/login/oauth/access_token",
               {{"client_id", client_id_},
                {"device_code", device_code},
                {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
  KESH_ASSIGN_OR_RETURN(TokenAnswer a, decodeAnswer<TokenAnswer>(body));
  PollResult r;
  if (a.error.empty()) {
    if (a.access_token.empty()) return Fail(Refuse("GitHub confirmed the sign-in but returned no token."));
    r.state = "confirmed";
    r.token = std::move(a.access_token);
  } else if (a.error == "authorization_pending") {
    r.state = "pending";
  } else if (a.error == "slow_down") {
    r.state = "pending";
    r.slow_down = true;
  } else if (a.error == "access_denied") {
    r.state = "refused";
  } else if (a.error == "expired_token" || a.error == "device_flow_disabled") {
    r.state = "expired";
  } else {
    return Fail(Refuse(fmt::format("GitHub refused the sign-in: {}", fromDescription(a.error_description, a.error))));
  }
  return r;
}

Result<User> GitHub::WhoAmI(const Context& ctx, const Secret& token) {
  KESH_ASSIGN_OR_RETURN(std::string body, Get(ctx, api_base_ + "/user", token));
  KESH_ASSIGN_OR_RETURN(UserAnswer a, decodeAnswer<UserAnswer>(body));
  return User{a.login, std::to_string(a.id), a.email, a.name};
}

Result<std::vector<Installation>> GitHub::Installations(const Context& ctx) {
  {
    kesh::MutexLock lock(mu_);
    if (!IsZero(insts_at_) && Now() < insts_at_ + kInstallationsFor) return insts_;
  }
  KESH_ASSIGN_OR_RETURN(Secret jwt, AppJWT());
  KESH_ASSIGN_OR_RETURN(std::string body, Get(ctx, api_base_ + "/app/installations?per_page=100", jwt));
  KESH_ASSIGN_OR_RETURN(std::vector<InstallationAnswer> a, decodeAnswer<std::vector<InstallationAnswer>>(body));
  std::vector<Installation> out;
  out.reserve(a.size());
  for (const InstallationAnswer& i : a) out.push_back(Installation{i.account.login, std::to_string(i.id)});
  const Time at = Now();
  kesh::MutexLock lock(mu_);
  insts_ = out;
  insts_at_ = at;
  return out;
}

Result<Secret> GitHub::InstallationToken(const Context& ctx, const Installation& inst) {
  {
    kesh::MutexLock lock(mu_);
    if (auto it = tokens_.find(inst.id); it != tokens_.end() && Now() < it->second.expires) return it->second.token;
  }
  KESH_ASSIGN_OR_RETURN(Secret jwt, AppJWT());
  http::ClientRequest req;
  req.method = "POST";
  req.url = api_base_ + "/app/installations/" + PathEscape(inst.id) + "/access_tokens";
  KESH_ASSIGN_OR_RETURN(std::string body, Do(ctx, std::move(req), &jwt));
  KESH_ASSIGN_OR_RETURN(InstallationTokenAnswer a, decodeAnswer<InstallationTokenAnswer>(body));
  const Time now = Now();
  Result<Time> expires_at = ParseRFC3339(a.expires_at);
  const Time until = expires_at ? *expires_at - 5 * kMinute : now + 50 * kMinute;
  kesh::MutexLock lock(mu_);
  tokens_[inst.id] = CachedToken{a.token, until};
  return a.token;
}

Result<std::vector<ForgeRepo>> GitHub::Repositories(const Context& ctx, const Installation& inst) {
  KESH_ASSIGN_OR_RETURN(Secret token, InstallationToken(ctx, inst));
  std::vector<ForgeRepo> out;
  for (int page = 1;; ++page) {
    KESH_ASSIGN_OR_RETURN(std::string body,
                          Get(ctx, fmt::format("{}/installation/repositories?per_page=100&page={}", api_base_, page),
                              token));
    KESH_ASSIGN_OR_RETURN(ReposAnswer a, decodeAnswer<ReposAnswer>(body));
    for (const RepoAnswer& r : a.repositories)
      out.push_back(ForgeRepo{std::string(kGitHubHost) + "/" + r.full_name, r.is_private ? "private" : "public"});
    if (a.repositories.empty() || static_cast<int64_t>(out.size()) >= a.total_count) break;
  }
  return out;
}

Result<Installation> GitHub::InstallationFor(const Context& ctx, const std::string& owner) {
  KESH_ASSIGN_OR_RETURN(std::vector<Installation> insts, Installations(ctx));
  for (const Installation& i : insts)
    if (EqualFold(i.account, owner)) return i;
  return Fail(MakeNotInstalled(owner));
}

Result<std::string> GitHub::Permission(const Context& ctx, const std::string& remote, const std::string& login) {
  std::string_view trimmed = remote;
  if (trimmed.ends_with(".git")) trimmed.remove_suffix(4);
  const std::vector<std::string> parts = Split(trimmed, "/");
  if (parts.size() < 3)
    return Fail(Refuse(fmt::format("{} is not an origin remote Kesh can ask GitHub about — they look like {}/Skeld/kesh.",
                                   Quote(remote), kGitHubHost)));
  const std::string& owner = parts[parts.size() - 2];
  const std::string& name = parts.back();
  KESH_ASSIGN_OR_RETURN(Installation inst, InstallationFor(ctx, owner));
  KESH_ASSIGN_OR_RETURN(Secret token, InstallationToken(ctx, inst));
  Result<std::string> body = Get(ctx,
                                 fmt::format("{}/repos/{}/{}/collaborators/{}/permission", api_base_,
                                             PathEscape(owner), PathEscape(name), PathEscape(login)),
                                 token);
  if (!body) {
    if (GitHubStatus(body.error()) == 404) return std::string("none");
    return Fail(body.error());
  }
  KESH_ASSIGN_OR_RETURN(PermissionAnswer a, decodeAnswer<PermissionAnswer>(*body));
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"admin", "admin"}, {"write", "write"},  {"push", "write"}, {"maintain", "read"},
      {"triage", "read"}, {"read", "read"},    {"pull", "read"}};
  if (auto it = kWords.find(a.permission); it != kWords.end()) return it->second;
  return std::string("none");
}

}  // namespace kesh::teamsvc
