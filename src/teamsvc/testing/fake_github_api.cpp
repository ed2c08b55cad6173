/*
 * Answers the GitHub routes for device login, user, app installations, repositories and
 * permissions from scripted state, over HTTP or HTTPS on loopback. One handler serves every route:
 * it counts the request, waits out any delay, then gives a scripted answer if the path has one,
 * else the route's own. Tokens it issues are remembered and looked up when later requests present
 * them. Setters, readers and the handler share a single State under its mutex, so a test may
 * change the script while the server runs.
 */
#include "teamsvc/testing/fake_github_api.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>

#include <fmt/format.h>

#include "base/text/base64url.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/server.h"
#include "testing/process.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {
namespace {

struct JWTHead {
  std::string alg, typ;
};
KESH_JSON_RECORD(JWTHead, KESH_F(alg, "alg"), KESH_F(typ, "typ"));
struct JWTBody {
  int64_t iat = 0, exp = 0;
  std::string iss;
};
KESH_JSON_RECORD(JWTBody, KESH_F(iat, "iat"), KESH_F(exp, "exp"), KESH_F(iss, "iss"));

struct UserOut {
  std::string login;
  int64_t id = 0;
  std::string email, name;
};
KESH_JSON_RECORD(UserOut, KESH_F(login, "login"), KESH_F(id, "id"), KESH_F(email, "email"), KESH_F(name, "name"));
struct AccountOut {
  std::string login;
};
KESH_JSON_RECORD(AccountOut, KESH_F(login, "login"));
struct InstallationOut {
  int64_t id = 0;
  AccountOut account;
};
KESH_JSON_RECORD(InstallationOut, KESH_F(id, "id"), KESH_F(account, "account"));
struct RepoOut {
  std::string full_name;
  bool is_private = false;
};
KESH_JSON_RECORD(RepoOut, KESH_F(full_name, "full_name"), KESH_F(is_private, "private"));
// total_count is for the whole installation, while repositories holds just the page asked for.
struct ReposOut {
  int64_t total_count = 0;
  std::vector<RepoOut> repositories;
};
KESH_JSON_RECORD(ReposOut, KESH_F(total_count, "total_count"),
                 KESH_F(repositories, "repositories", json::kAlwaysArray));

// Serves both query strings and form bodies. The first of repeated keys wins; text that does not
// parse and a missing key both give an empty string.
std::string queryValue(const std::string& query, const std::string& key) {
  std::optional<QueryParams> params = ParseQuery(query);
  if (!params) return "";
  for (const auto& [k, v] : *params)
    if (k == key) return v;
  return "";
}

// Takes the private key's PEM, which also holds the public half that verification needs. The BIO
// is freed before the null check, so a PEM that does not parse leaves nothing allocated.
bool verifyRS256(const std::string& pem, std::string_view input, std::string_view sig) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// Everything the handler and the public methods share. It lives behind a unique_ptr, so the
// handler's raw pointer to it outlasts moves of the owner.
struct FakeGitHubAPI::State {
  mutable kesh::Mutex mu;
  std::function<Time()> now;
  // A value of 0 or less leaves that field out of the device code reply.
  int expires_in = 900, interval = 5;
  // One word per poll of a device code, and the last repeats; "token" grants the login, any other
  // word is sent as the error.
  std::vector<std::string> polls{"authorization_pending"};
  std::map<std::string, size_t> polled;  // device code to answers given
  FakeGitHubUser user{"octo", 1, "octo@example.com", "Octo Cat"};
  struct Inst {
    std::string account;
    int64_t id;
    std::vector<FakeGitHubRepo> repos;
  };
  std::vector<Inst> insts;
  std::map<std::pair<std::string, std::string>, std::string> perms;
  // Goes into the token reply as it stands, even if it is no date; empty means an hour after
  // Now(). instOf does not look at it, so a token goes on working whatever expiry was announced.
  std::string token_expiry;
  // Path to status and body; an entry here replaces the route's own logic.
  std::map<std::string, std::pair<int, std::string>> answers;
  std::map<std::string, Duration> delays;
  std::map<std::string, int> counts;
  std::vector<std::string> bad_jwts, secrets, form_accepts;
  std::map<std::string, int64_t> inst_tokens;  // token to installation id
  std::map<std::string, bool> oauth_tokens;
  // Only grows. Each device code and each installation token takes a new number, so none of them
  // repeats.
  int seq = 0;
  std::string pem, base;

  // checkJWT and the token route call this with mu held, so a clock set by a test must not call a
  // method that locks mu.
  Time Now() const { return now ? now() : kesh::Now(); }

  // Caller must hold mu. Empty when the JWT is good, else why not.
  std::string checkJWT(std::string_view auth) {
    if (!auth.starts_with("Bearer ")) return "no bearer";
    const std::string jwt(auth.substr(7));
    // Recorded before any check, so refused JWTs are listed among the secrets too.
    secrets.push_back(jwt);
    const std::vector<std::string> parts = Split(jwt, ".");
    if (parts.size() != 3) return "not three parts";
    std::optional<std::string> head = Base64URLDecode(parts[0]), body = Base64URLDecode(parts[1]),
                               sig = Base64URLDecode(parts[2]);
    if (!head || !body || !sig) return "not base64url";
    // Compared as text, so the same header with other spacing or key order is refused.
    if (*head != R"({"alg":"RS256","typ":"JWT"})") return "header " + *head;
    // The signature covers the two encoded parts and the dot between them, not the decoded JSON.
    if (!verifyRS256(pem, parts[0] + "." + parts[1], *sig)) return "bad signature";
    Result<JWTBody> claims = json::Decode<JWTBody>(*body);
    if (!claims) return "claims do not parse";
    // The issue time must lie about a minute in the past: with now at 1000, an iat from 938 to 942
    // passes and 943 does not.
    const int64_t now = UnixSeconds(Now());
    if (claims->iss != kAppID) return "iss " + claims->iss;
    // A second may pass between signing and this check.
    if (claims->iat < now - 62 || claims->iat > now - 58) return fmt::format("iat {} at {}", claims->iat, now);
    if (claims->exp != claims->iat + 600) return fmt::format("exp {} with iat {}", claims->exp, claims->iat);
    return "";
  }
  // Caller must hold mu: the installation a token was issued for, or -1.
  int64_t instOf(std::string_view auth) const {
    if (!auth.starts_with("Bearer ")) return -1;
    auto it = inst_tokens.find(std::string(auth.substr(7)));
    return it == inst_tokens.end() ? -1 : it->second;
  }
};

// Makes one RSA key and writes it in two encodings, so a JWT signed from either file verifies
// against the same PEM. Needs the openssl program in /usr/bin or /bin.
Result<FakeGitHubAPI::Keys> FakeGitHubAPI::MakeKeys(const std::string& dir) {
  const std::string k1 = dir + "/app-pkcs1.pem", k8 = dir + "/app-pkcs8.pem";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
  kesh::testing::ProgramResult a =
      kesh::testing::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                 "-out", k8},
                                env);
  if (a.exit_code != 0) return Fail(Code::kInternal, "openssl genpkey: " + a.err);
  // The -traditional flag asks for the PKCS#1 form; OpenSSL 3 would otherwise write PKCS#8 again.
  kesh::testing::ProgramResult b =
      kesh::testing::RunProgram({"openssl", "rsa", "-in", k8, "-out", k1, "-traditional"}, env);
  if (b.exit_code != 0) return Fail(Code::kInternal, "openssl rsa: " + b.err);
  Keys keys;
  KESH_ASSIGN_OR_RETURN(keys.pkcs1, ReadFileBounded(k1, 1 << 20));
  KESH_ASSIGN_OR_RETURN(keys.pkcs8, ReadFileBounded(k8, 1 << 20));
  return keys;
}

Result<std::unique_ptr<FakeGitHubAPI>> FakeGitHubAPI::Start(bool https) {
  std::unique_ptr<FakeGitHubAPI> f(new FakeGitHubAPI());
  f->https_ = https;
  f->state_ = std::make_unique<State>();
  KESH_ASSIGN_OR_RETURN(f->keys_, MakeKeys(f->dir_.path()));
  f->state_->pem = f->keys_.pkcs1;
  http::ServerOptions options;
  if (https) {
    f->cert_file_ = f->dir_.Sub("cert.pem");
    const std::string key = f->dir_.Sub("cert-key.pem");
    kesh::testing::ProgramResult made = kesh::testing::RunProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", f->cert_file_, "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        {"PATH=/usr/bin:/bin", "HOME=" + f->dir_.path()});
    if (made.exit_code != 0) return Fail(Code::kInternal, "openssl req: " + made.err);
    options.tls_cert_file = f->cert_file_;
    options.tls_key_file = key;
  }
  State* st = f->state_.get();
  auto handler = [st](http::Request& req, http::Response& res) {
    const std::string path = req.path();
    Duration delay{0};
    {
      // The lock ends before the sleep, so a slow path does not hold up the others. The count
      // rises first, so a test can see a request that is still waiting.
      kesh::MutexLock lock(st->mu);
      ++st->counts[path];
      if (auto d = st->delays.find(path); d != st->delays.end()) delay = d->second;
    }
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    Result<std::string> body = req.ReadBody(1 << 20);
    const std::string form = body ? *body : "";
    const std::string auth(req.Header("Authorization"));
    // Held to the end of the request. The lambdas and State helpers below rely on it, and so does
    // every reply built from several fields.
    kesh::MutexLock lock(st->mu);
    res.SetHeader("Content-Type", "application/json");
    const auto answer = [&](int status, std::string text) {
      res.SetStatus(status);
      res.Write(text);
    };
    // Comes before every credential check, so a scripted path answers anyone and records no JWT,
    // token or Accept header.
    if (auto a = st->answers.find(path); a != st->answers.end()) return answer(a->second.first, a->second.second);
    const auto json = [&](const auto& v) {
      Result<std::string> t = json::Encode(v);
      answer(200, t ? *t : "null");
    };
    if (req.method() == "POST" && (path == "/login/device/code" || path == "/login/oauth/access_token")) {
      st->form_accepts.push_back(std::string(req.Header("Accept")));
      const bool as_json = req.Header("Accept") == "application/json";
      // Sends one list of pairs in either encoding, always with status 200: errors of the device
      // flow are told by the "error" field, not by the status.
      const auto reply = [&](const QueryParams& pairs) {
        if (!as_json) {
          res.SetHeader("Content-Type", "application/x-www-form-urlencoded");
          return answer(200, EncodeForm(pairs));
        }
        std::string out = "{";
        for (const auto& [k, v] : pairs) {
          if (out.size() > 1) out += ",";
          Result<std::string> ek = json::Encode(k);
          // The pairs hold text, but these two are numbers in JSON and go in without quotes:
          // "expires_in":900.
          if (k == "expires_in" || k == "interval")
            out += *ek + ":" + v;
          else
            out += *ek + ":" + *json::Encode(v);
        }
        answer(200, out + "}");
      };
      if (queryValue(form, "client_id") != kClientID) return reply({{"error", "incorrect_client_credentials"}});
      if (path == "/login/device/code") {
        // The first request gets dc-1 and FAKE-0001, the next dc-2 and FAKE-0002.
        ++st->seq;
        QueryParams p = {{"device_code", fmt::format("dc-{}", st->seq)},
                         {"user_code", fmt::format("FAKE-{:04d}", st->seq)},
                         {"verification_uri", st->base + "/login/device"}};
        if (st->expires_in > 0) p.push_back({"expires_in", std::to_string(st->expires_in)});
        if (st->interval > 0) p.push_back({"interval", std::to_string(st->interval)});
        return reply(p);
      }
      const std::string code = queryValue(form, "device_code");
      // Counts polls per device code, starting at 0 for a new one. The index stops at the last
      // word: with two words scripted, polls one, two and three get the first, second and second.
      // As n is a reference, the increment below is kept in the map.
      size_t& n = st->polled[code];
      const std::string word = st->polls.empty() ? "authorization_pending" : st->polls[std::min(n, st->polls.size() - 1)];
      ++n;
      if (word == "token") {
        const std::string token = fmt::format("gho_fake{}x{}", st->seq, n);
        st->oauth_tokens[token] = true;
        st->secrets.push_back(token);
        return reply({{"access_token", token}, {"token_type", "bearer"}, {"scope", "read:user"}});
      }
      return reply({{"error", word}, {"error_description", "the fake says " + word}});
    }
    if (path == "/user") {
      if (!auth.starts_with("Bearer ") || !st->oauth_tokens.contains(auth.substr(7)))
        return answer(401, R"({"message":"Bad credentials"})");
      return json(UserOut{st->user.login, st->user.id, st->user.email, st->user.name});
    }
    // These two routes take the app's signed JWT; the installation routes further down take a
    // token issued here.
    if (path == "/app/installations" || (path.starts_with("/app/installations/") && path.ends_with("/access_tokens"))) {
      if (std::string why = st->checkJWT(auth); !why.empty()) {
        // The exact reason is kept for BadJWTs, while the client sees one general message for
        // every cause.
        st->bad_jwts.push_back(why);
        return answer(401, R"({"message":"A JSON web token could not be decoded"})");
      }
      if (path == "/app/installations") {
        std::vector<InstallationOut> out;
        for (const auto& i : st->insts) out.push_back(InstallationOut{i.id, AccountOut{i.account}});
        Result<std::string> t = json::Encode(std::optional<std::vector<InstallationOut>>(out));
        return answer(200, *t);
      }
      // 19 is the length of "/app/installations/" and 14 that of "/access_tokens". For
      // "/app/installations/42/access_tokens", 35 characters, that leaves the 2 characters "42".
      const std::string id = path.substr(19, path.size() - 19 - 14);
      for (const auto& i : st->insts) {
        if (std::to_string(i.id) != id) continue;
        const std::string token = fmt::format("ghs_fake{}x{}", id, ++st->seq);
        st->inst_tokens[token] = i.id;
        st->secrets.push_back(token);
        const std::string expiry =
            st->token_expiry.empty() ? FormatRFC3339(st->Now() + 60 * kMinute) : st->token_expiry;
        return answer(201, fmt::format(R"({{"token":"{}","expires_at":"{}"}})", token, expiry));
      }
      return answer(404, R"({"message":"Not Found"})");
    }
    // Is -1 when the header carries no token issued here; both routes below turn that into a 401.
    const int64_t inst = st->instOf(auth);
    if (path == "/installation/repositories") {
      if (inst < 0) return answer(401, R"({"message":"Bad credentials"})");
      // A missing or non-numeric value reads as 0 and is raised to 1, so a request without
      // per_page gets one repository a page.
      const int page = std::max(1, std::atoi(queryValue(std::string(req.raw_query()), "page").c_str()));
      const int per = std::max(1, std::atoi(queryValue(std::string(req.raw_query()), "per_page").c_str()));
      for (const auto& i : st->insts) {
        if (i.id != inst) continue;
        ReposOut out;
        out.total_count = static_cast<int64_t>(i.repos.size());
        // Pages count from 1: page 2 with 2 a page covers indexes 2 and 3. A page past the end
        // gives an empty list with the full total_count, not an error.
        for (size_t k = static_cast<size_t>((page - 1) * per); k < i.repos.size() && k < static_cast<size_t>(page * per); ++k)
          out.repositories.push_back(RepoOut{i.repos[k].full_name, i.repos[k].is_private});
        return json(out);
      }
      return answer(404, R"({"message":"Not Found"})");
    }
    if (path.starts_with("/repos/") && path.ends_with("/permission")) {
      if (inst < 0) return answer(401, R"({"message":"Bad credentials"})");
      // "/repos/acme/app/collaborators/octo/permission" splits into seven parts, the first empty
      // because of the leading slash. The lookup goes by perms alone, not by the repositories of
      // the token's installation.
      const std::vector<std::string> parts = Split(path, "/");  // "", repos, o, n, collaborators, l, permission
      if (parts.size() != 7) return answer(404, R"({"message":"Not Found"})");
      // GitHub's names are not case sensitive.
      for (const auto& [k, word] : st->perms)
        if (EqualFold(k.first, parts[2] + "/" + parts[3]) && EqualFold(k.second, parts[5]))
          return answer(200, fmt::format(R"({{"permission":"{}"}})", word));
      return answer(404, R"({"message":"Not Found"})");
    }
    answer(404, R"({"message":"Not Found"})");
  };
  KESH_ASSIGN_OR_RETURN(f->server_, http::Server::Listen("127.0.0.1:0", handler, options));
  // The port is chosen by the system, so the base URL is known only after Listen. It is set before
  // Serve starts, as the handler puts it in device code replies.
  st->base = f->url();
  http::Server* server = f->server_.get();
  f->thread_ = std::make_unique<std::thread>([server] { (void)server->Serve(); });
  return f;
}

// Either pointer is null when Start failed part way. Shutdown comes before the join because the
// thread runs Serve and ends when that returns.
FakeGitHubAPI::~FakeGitHubAPI() {
  if (server_) (void)server_->Shutdown(5 * kSecond);
  if (thread_) thread_->join();
}

// Needs a listening server, as the address comes from it.
std::string FakeGitHubAPI::url() const { return std::string(https_ ? "https://" : "http://") + server_->addr(); }

void FakeGitHubAPI::SetClock(std::function<Time()> now) {
  kesh::MutexLock lock(state_->mu);
  state_->now = std::move(now);
}
void FakeGitHubAPI::SetDeviceFlow(int expires_in, int interval) {
  kesh::MutexLock lock(state_->mu);
  state_->expires_in = expires_in;
  state_->interval = interval;
}
// Poll counts are kept: a device code already polled twice goes on with the third word of the new
// list, or its last if shorter. An empty list means authorization_pending each time.
void FakeGitHubAPI::ScriptPolls(std::vector<std::string> answers) {
  kesh::MutexLock lock(state_->mu);
  state_->polls = std::move(answers);
}
void FakeGitHubAPI::SetUser(FakeGitHubUser user) {
  kesh::MutexLock lock(state_->mu);
  state_->user = std::move(user);
}
// Appends without looking for the id: if one is added twice, both are listed, but tokens and
// repositories come from the first.
void FakeGitHubAPI::AddInstallation(const std::string& account, int64_t id, std::vector<FakeGitHubRepo> repos) {
  kesh::MutexLock lock(state_->mu);
  state_->insts.push_back({account, id, std::move(repos)});
}
// Stored under the exact spelling but looked up without regard to case, so two spellings make two
// entries and the first in map order answers.
void FakeGitHubAPI::SetPermission(const std::string& full_name, const std::string& login, const std::string& word) {
  kesh::MutexLock lock(state_->mu);
  state_->perms[{full_name, login}] = word;
}
void FakeGitHubAPI::SetTokenExpiry(std::string text) {
  kesh::MutexLock lock(state_->mu);
  state_->token_expiry = std::move(text);
}
void FakeGitHubAPI::SetAnswer(const std::string& path, int status, std::string body) {
  kesh::MutexLock lock(state_->mu);
  state_->answers[path] = {status, std::move(body)};
}
void FakeGitHubAPI::ClearAnswer(const std::string& path) {
  kesh::MutexLock lock(state_->mu);
  state_->answers.erase(path);
}
// Affects requests that arrive afterwards; one already sleeping keeps its old delay, and a zero
// duration ends the waiting.
void FakeGitHubAPI::SetDelay(const std::string& path, Duration d) {
  kesh::MutexLock lock(state_->mu);
  state_->delays[path] = d;
}
// Includes requests met by a scripted answer or a 404, since counting comes before routing. A path
// never asked for gives 0 and adds no entry.
int FakeGitHubAPI::Count(const std::string& path) const {
  kesh::MutexLock lock(state_->mu);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}
int FakeGitHubAPI::TotalCount() const {
  kesh::MutexLock lock(state_->mu);
  int n = 0;
  for (const auto& [p, c] : state_->counts) n += c;
  return n;
}
std::vector<std::string> FakeGitHubAPI::BadJWTs() const {
  kesh::MutexLock lock(state_->mu);
  return state_->bad_jwts;
}
// In order: every bearer JWT received on the app routes, and every user and installation token
// issued.
std::vector<std::string> FakeGitHubAPI::Secrets() const {
  kesh::MutexLock lock(state_->mu);
  return state_->secrets;
}
std::vector<std::string> FakeGitHubAPI::FormAccepts() const {
  kesh::MutexLock lock(state_->mu);
  return state_->form_accepts;
}

}  // namespace kesh::teamsvc::testing
