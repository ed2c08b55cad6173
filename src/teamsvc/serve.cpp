#include "teamsvc/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/strconv.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/url.h"
#include "buildinfo/buildinfo.h"
#include "platform/procfs.h"
#include "http/server.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/github.h"
#include "teamsvc/handler.h"
#include "teamsvc/limits.h"
#include "teamsvc/logger.h"
#include "teamsvc/mailers.h"
#include "teamsvc/refusal.h"
#include "teamsvc/schema.h"
#include "teamsvc/service.h"
#include "teamsvc/sweep.h"

namespace kesh::teamsvc {
namespace {

using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

struct StrFlag {
  std::string_view name;
  std::string TeamServeArgs::*dst;
  std::string_view env;
  std::string_view what;
};

// In the order flags are tried.
constexpr StrFlag kFlags[] = {
    {"db", &TeamServeArgs::db, "DATABASE_URL", "the team database: a file path, or postgres://…"},
    {"addr", &TeamServeArgs::addr, "KESH_TEAM_ADDR", "an address, like :7788"},
    {"env", &TeamServeArgs::env, "KESH_TEAM_ENV", "a word: prod, staging, or whatever this machine is"},
    {"public-host", &TeamServeArgs::public_host, "PUBLIC_HOST", "the host the join page is reachable on"},
    {"mailer", &TeamServeArgs::mailer, "KESH_TEAM_MAILER", "postmark or dir"},
    {"mail-dir", &TeamServeArgs::mail_dir, "KESH_TEAM_MAIL_DIR", "a directory to write messages into"},
    {"mail-from", &TeamServeArgs::mail_from, "MAIL_FROM", "the address invitations come from"},
    {"forge", &TeamServeArgs::forge, "KESH_TEAM_FORGE", "github or fake"},
    {"forge-file", &TeamServeArgs::forge_file, "KESH_TEAM_FORGE_FILE", "the fake forge's permissions JSON"},
    {"log", &TeamServeArgs::log_format, "KESH_TEAM_LOG", "json or text"},
    {"max-machines-per-person", &TeamServeArgs::max_machines_per_person, kEnvMachinesPerPerson,
     "a whole number of machines"},
    {"max-machines-per-team", &TeamServeArgs::max_machines_per_team, kEnvMachinesPerTeam,
     "a whole number of machines"},
    {"max-board-bytes", &TeamServeArgs::max_board_bytes, kEnvBoardBytes, "a whole number of bytes"},
};

constexpr size_t kMaxKeyFile = 1 << 20;

std::string envTrimmed(const EnvReader& getenv, std::string_view name) {
  std::optional<std::string> v = getenv(name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// An IPv4 loopback address must be a whole dotted address in 127.0.0.0/8:
// "127.0.0.1.example.com" is a name anywhere.
bool loopbackAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string_view host = addr.substr(0, colon == std::string_view::npos ? addr.size() : colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// A GitHub address from the environment: empty for GitHub's own; the App's
// JWT and tokens go there, so only https:// or http:// on this machine's
// loopback.
Result<std::string> githubBase(const EnvReader& getenv, std::string_view name) {
  const std::string v = envTrimmed(getenv, name);
  if (v.empty()) return v;
  // A user part would make "http://127.0.0.1@example.com" reach another host.
  const std::optional<ParsedURL> u = ParseURL(v);
  bool ok = false;
  if (u && !u->has_user && !u->host.empty()) {
    if (v.starts_with("https://")) {
      ok = true;
    } else if (v.starts_with("http://")) {
      const std::string& host = u->host;
      const size_t colon = host.rfind(':');
      ok = loopbackAddr(colon == std::string::npos || host.ends_with(']') ? host + ":0" : host);
    }
  }
  if (!ok)
    return Fail(Refuse(fmt::format(
        "{} is {}, and it must be an https:// address or an http:// one on this machine's loopback, because the "
        "GitHub App's tokens are sent there.",
        name, Quote(v))));
  return v;
}

// The SQLite file's serving lock: a second serving process on the same file
// would contend with the first for its one writer, so it is refused. The
// lock is an flock on a file beside the database, held by the descriptor
// until the process ends (a kill -9 frees it with the process).
Result<int> holdSqliteServing(const std::string& path) {
  const std::string lock_path = path + ".serve-lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(Refuse(fmt::format("the serving lock {} could not be opened: {}", lock_path, ErrnoText(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Refuse(fmt::format("the serving lock {} is not a regular file.", lock_path)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Fail(Refuse(fmt::format(
          "another `kesh team serve` is already serving the SQLite database {}, and SQLite keeps the team service "
          "to one process. To run several, keep the team database on PostgreSQL (--db postgres://…) and start "
          "each process with the same address.",
          path)));
    return Fail(Refuse(fmt::format("the serving lock {} could not be taken: {}", lock_path, ErrnoText(err))));
  }
  return fd;
}

// The process holding an flock on the file (device and inode), from
// /proc/locks; 0 when none is found. A line reads "1: FLOCK  ADVISORY
// WRITE <pid> <major hex>:<minor hex>:<inode> 0 EOF"; a waiter's line has
// "->" after its number and is passed over.
pid_t flockHolderOnce(const struct stat& st);
pid_t flockHolder(const struct stat& st) {
  // The kernel hands /proc/locks out a page at a time, counting lines from
  // the top at each page, so a lock taken or freed elsewhere between two
  // pages can hide a line from one reading: a few readings find it.
  for (int i = 0; i < 5; ++i)
    if (const pid_t pid = flockHolderOnce(st); pid > 0) return pid;
  return 0;
}

pid_t flockHolderOnce(const struct stat& st) {
  Result<std::string> text = ReadFileBounded("/proc/locks", 1 << 22);
  if (!text) return 0;
  for (std::string_view line : Split(*text, "\n")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    const std::vector<std::string> id = Split(f[5], ":");
    if (id.size() != 3) continue;
    Result<int64_t> maj = ParseInt(id[0], 16), min = ParseInt(id[1], 16), ino = ParseInt(id[2]);
    if (!maj || !min || !ino || static_cast<uint64_t>(*maj) != major(st.st_dev) ||
        static_cast<uint64_t>(*min) != minor(st.st_dev) || static_cast<uint64_t>(*ino) != st.st_ino)
      continue;
    if (Result<int64_t> pid = ParseInt(f[4]); pid && *pid > 0) return static_cast<pid_t>(*pid);
  }
  return 0;
}

// The lock on the SQLite file itself, held for the process's life: a hard
// link, a bind mount or any other name of the same file meets it, where a
// lock beside the given name is another file for each name. flock does not
// touch the POSIX locks SQLite takes on the same file.
Result<int> holdSqliteFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Refuse(fmt::format("the SQLite database {} could not be opened: {}", path, ErrnoText(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Refuse(fmt::format("the SQLite database {} is not a regular file.", path)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK)
    return Fail(Refuse(fmt::format("the SQLite database {} could not be locked: {}", path, ErrnoText(err))));
  std::string first = "another `kesh team serve`";
  if (const pid_t holder = flockHolder(st); holder > 0) {
    first += fmt::format(" (process {}", holder);
    const std::vector<std::string> argv = platform::ProcCmdline(holder);
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--db") first += fmt::format(", started with --db {}", argv[i + 1]);
    first += ")";
  }
  return Fail(Refuse(fmt::format(
      "{} is already serving the SQLite database {} under another name (the same file, by a hard link or "
      "another path), and SQLite keeps the team service to one process. To run several, keep the team database on "
      "PostgreSQL (--db postgres://…) and start each process with the same address.",
      first, path)));
}

}  // namespace

ServeSeams RealServeSeams() {
  ServeSeams s;
  s.getenv = [](std::string_view name) { return kesh::Getenv(name); };
  s.out = [](std::string_view t) { (void)WriteAll(STDOUT_FILENO, t); };
  s.err = [](std::string_view t) { (void)WriteAll(STDERR_FILENO, t); };
  s.take_signals = [] { return -1; };
  return s;
}

void TeamServeUsage(const std::function<void(std::string_view)>& out) {
  out(R"(kesh team serve [--db <path|postgres://…>] [--addr :7788] [--migrate] [--sweep]

The team service: each machine checks in one summary per team and gets the
team's board back. Every setting can come from the environment instead; a set
variable WINS over the matching flag.

  --db <path|postgres://…>   the team database: an SQLite file, or PostgreSQL (DATABASE_URL)
  --addr <addr>              the address to listen on (KESH_TEAM_ADDR). Default :7788
  --migrate                  bring the schema up to date and exit 0; safe to run twice
  --sweep                    delete what has outlived its retention, print the counts and
                             exit 0; the running service does this every hour
  --env <word>               the environment's name, only reported (KESH_TEAM_ENV)
  --public-host <host>       the host the join page is reachable on (PUBLIC_HOST)
  --mailer postmark|dir      how invitations are mailed (KESH_TEAM_MAILER)
  --mail-dir <folder>        the folder the directory mailer writes into (KESH_TEAM_MAIL_DIR)
  --mail-from <address>      the address invitations come from (MAIL_FROM)
  --forge github|fake        who answers questions about write access (KESH_TEAM_FORGE)
  --forge-file <file>        the fake forge's permissions JSON (KESH_TEAM_FORGE_FILE)
  --log json|text            the log's format on standard output (KESH_TEAM_LOG)
  --max-machines-per-person <n>  machines one person may sign in; default 32
                             (KESH_TEAM_MAX_MACHINES_PER_PERSON)
  --max-machines-per-team <n>    machines on one team's board; default 512
                             (KESH_TEAM_MAX_MACHINES_PER_TEAM)
  --max-board-bytes <n>      the most bytes of one team's board; default 16777216, at most
                             33554432, what a machine takes in (KESH_TEAM_MAX_BOARD_BYTES)

The GitHub forge needs GITHUB_APP_ID, GITHUB_CLIENT_ID and one of
GITHUB_APP_PRIVATE_KEY or GITHUB_APP_PRIVATE_KEY_FILE.

  On a laptop, with nothing to configure:

  kesh team serve --db /tmp/team.db --addr 127.0.0.1:7788 \
      --forge fake --forge-file perms.json --mailer dir --mail-dir /tmp/mail
)");
}

std::pair<TeamServeArgs, std::string> ParseTeamServeArgs(const std::vector<std::string>& args) {
  TeamServeArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--migrate") {
      a.migrate = true;
      continue;
    }
    if (arg == "--sweep") {
      a.sweep = true;
      continue;
    }
    bool taken = false;
    for (const StrFlag& f : kFlags) {
      const std::string dashed = "--" + std::string(f.name);
      if (arg == dashed) {
        if (i + 1 >= args.size()) return {a, fmt::format("{} needs {}.", dashed, f.what)};
        a.*f.dst = args[++i];
        taken = true;
        break;
      }
      if (arg.starts_with(dashed + "=")) {
        a.*f.dst = arg.substr(dashed.size() + 1);
        taken = true;
        break;
      }
    }
    if (!taken) {
      if (arg.size() > 1 && arg[0] == '-') a.unknown_flag = arg;
      return {a, fmt::format("`{}` is not a `kesh team serve` flag.", arg)};
    }
  }
  return {a, ""};
}

TeamServeArgs EnvWins(TeamServeArgs a, const EnvReader& getenv) {
  for (const StrFlag& f : kFlags)
    if (std::string v = envTrimmed(getenv, f.env); !v.empty()) a.*f.dst = std::move(v);
  if (a.addr.empty()) a.addr = ":7788";
  if (a.mailer.empty()) a.mailer = a.mail_dir.empty() ? "postmark" : "dir";
  if (a.forge.empty()) a.forge = a.forge_file.empty() ? "github" : "fake";
  return a;
}

Result<std::string> GithubKey(const EnvReader& getenv) {
  if (std::optional<std::string> pem = getenv("GITHUB_APP_PRIVATE_KEY"); pem && !blank(*pem)) return *pem;
  if (std::string path = envTrimmed(getenv, "GITHUB_APP_PRIVATE_KEY_FILE"); !path.empty()) {
    Result<std::string> text = ReadFileBounded(path, kMaxKeyFile);
    if (!text)
      return Fail(Wrap(text.error(), fmt::format("the GitHub App private key at {} could not be read", path)));
    return text;
  }
  return Fail(Refuse(
      "the team service needs the Skeld App's private key: set GITHUB_APP_PRIVATE_KEY to the PEM, or "
      "GITHUB_APP_PRIVATE_KEY_FILE to a file holding it. Without it the service cannot ask GitHub who may write "
      "to a repository, and every membership decision it makes is that question"));
}

Result<std::shared_ptr<Forge>> BuildForge(const TeamServeArgs& a, const EnvReader& getenv) {
  if (a.forge == "fake") {
    if (blank(a.forge_file))
      return Fail(Refuse(
          "the fake forge needs --forge-file (or KESH_TEAM_FORGE_FILE): the JSON that says who may write where"));
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<FakeForge> f, FakeForge::New(a.forge_file));
    return std::shared_ptr<Forge>(std::move(f));
  }
  if (a.forge == "github" || a.forge.empty()) {
    KESH_ASSIGN_OR_RETURN(std::string pem, GithubKey(getenv));
    const auto plain = [&](std::string_view name) { return getenv(name).value_or(""); };
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<GitHub> gh, GitHub::New(plain("GITHUB_APP_ID"), plain("GITHUB_CLIENT_ID"), pem));
    KESH_ASSIGN_OR_RETURN(std::string api, githubBase(getenv, "KESH_TEAM_GITHUB_API"));
    KESH_ASSIGN_OR_RETURN(std::string web, githubBase(getenv, "KESH_TEAM_GITHUB_WEB"));
    gh->SetBases(api, web);
    return std::shared_ptr<Forge>(std::move(gh));
  }
  return Fail(Refuse(fmt::format("`{}` is not a forge — they are `github` and `fake`", a.forge)));
}

Result<std::shared_ptr<Mailer>> BuildMailer(const TeamServeArgs& a, const EnvReader& getenv) {
  if (a.mailer == "dir") {
    if (blank(a.mail_dir)) return Fail(Refuse("the directory mailer needs --mail-dir (or KESH_TEAM_MAIL_DIR)"));
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<DirMailer> m, DirMailer::New(a.mail_dir));
    return std::shared_ptr<Mailer>(std::move(m));
  }
  if (a.mailer == "postmark" || a.mailer.empty()) {
    const std::string token = envTrimmed(getenv, "POSTMARK_TOKEN");
    if (token.empty())
      return Fail(Refuse(
          "the Postmark mailer needs POSTMARK_TOKEN. For a laptop or the playground use `--mailer dir --mail-dir "
          "<folder>`, which writes one file per message"));
    if (blank(a.mail_from)) return Fail(Refuse("the Postmark mailer needs MAIL_FROM — the address invitations come from"));
    return std::shared_ptr<Mailer>(
        std::make_shared<PostmarkMailer>(Secret(token), a.mail_from, envTrimmed(getenv, "KESH_TEAM_POSTMARK_URL")));
  }
  return Fail(Refuse(fmt::format("`{}` is not a mailer — they are `postmark` and `dir`", a.mailer)));
}

int TeamServeMain(const std::vector<std::string>& args, ServeSeams seams) {
  const ServeSeams real = RealServeSeams();
  if (!seams.getenv) seams.getenv = real.getenv;
  if (!seams.out) seams.out = real.out;
  if (!seams.err) seams.err = real.err;
  if (!seams.take_signals) seams.take_signals = real.take_signals;
  const auto fail = [&](std::string_view text) {
    seams.err(fmt::format("kesh team serve: {}\n", text));
    return 1;
  };

  if (!args.empty() && (args[0] == "-h" || args[0] == "help" || args[0] == "-help" || args[0] == "--help")) {
    TeamServeUsage(seams.out);
    return 0;
  }
  auto [parsed, message] = ParseTeamServeArgs(args);
  if (!parsed.unknown_flag.empty()) {
    static constexpr std::string_view kSwitches[] = {"--migrate", "--sweep"};
    seams.err(UnknownFlagRefusal("kesh team serve", parsed.unknown_flag, kSwitches));
    return 2;
  }
  if (!message.empty()) {
    seams.err(fmt::format("kesh team serve: {}\n", message));
    return 2;
  }
  const TeamServeArgs a = EnvWins(std::move(parsed), seams.getenv);
  if (blank(a.db)) {
    seams.err(
        "kesh team serve: there is no database to open. Set DATABASE_URL (postgres://… in the cloud) or pass --db "
        "with a file path for SQLite.\n");
    return 2;
  }
  Result<Limits> limits = ParseLimits(a.max_machines_per_person, a.max_machines_per_team, a.max_board_bytes);
  if (!limits) {
    seams.err(fmt::format("kesh team serve: {}\n", limits.error().text()));
    return 2;
  }
  if (seams.stop_after_parse && seams.stop_after_parse()) return 0;
  if (a.migrate) {
    if (Status st = Migrate(a.db, nullptr); !st) {
      seams.err(fmt::format("kesh team serve --migrate: {}\n", TeamSentence(st.error())));
      return 1;
    }
    seams.out(fmt::format("kesh team serve --migrate · schema {} · {}\n", kSchemaVersion, DescribeDB(a.db)));
    return 0;
  }
  if (a.sweep) {
    Result<SweepReport> r = SweepOnce(a.db, Now());
    if (!r) {
      seams.err(fmt::format("kesh team serve --sweep: {}\n", TeamSentence(r.error())));
      return 1;
    }
    seams.out(fmt::format("kesh team serve --sweep · {}\n  idempotency {} · login_flows {} · invites {}\n",
                          r->Sentence(), r->idempotency, r->login_flows, r->invites));
    return 0;
  }

  Result<std::shared_ptr<Forge>> forge = BuildForge(a, seams.getenv);
  if (!forge) return fail(TeamSentence(forge.error()));
  Result<std::shared_ptr<Mailer>> mailer = BuildMailer(a, seams.getenv);
  if (!mailer) return fail(TeamSentence(mailer.error()));
  int serving_lock = -1, file_lock = -1;
  if (!IsPostgres(a.db)) {
    Result<int> held = holdSqliteServing(a.db);
    if (!held) return fail(TeamSentence(held.error()));
    serving_lock = *held;
    Result<int> file = holdSqliteFile(a.db);
    if (!file) {
      ::close(serving_lock);
      return fail(TeamSentence(file.error()));
    }
    file_lock = *file;
  }
  // Closed after the service (declared before it): closing a descriptor of
  // the file drops every POSIX lock this process holds on it, SQLite's too.
  const ScopeExit release_lock([&] {
    if (serving_lock >= 0) ::close(serving_lock);
    if (file_lock >= 0) ::close(file_lock);
  });

  Options options;
  options.forge = *forge;
  options.mailer = *mailer;
  options.public_host = a.public_host;
  options.env = a.env;
  options.limits = *limits;
  std::unique_ptr<Logger> log = TeamLogger(a.log_format);
  options.on_db_file_changed = [l = log.get()](std::string_view sentence) {
    l->Error("the team database file changed under the service", {{"error", std::string(sentence)}});
  };
  Result<std::unique_ptr<Service>> opened = Service::Open(a.db, std::move(options));
  if (!opened) return fail(TeamSentence(opened.error()));
  std::unique_ptr<Service> svc = std::move(*opened);

  auto handler = std::make_shared<Handler>(*svc);
  const http::ServerOptions server_options = ServerOptionsFor(*svc);
  Result<std::unique_ptr<http::Server>> listened = http::Server::Listen(
      a.addr, [handler](http::Request& req, http::Response& res) { handler->ServeHTTP(req, res); }, server_options);
  if (!listened) return fail(fmt::format("cannot listen on {}: {}", a.addr, listened.error().text()));
  std::unique_ptr<http::Server> server = std::move(*listened);

  // Taken before the start record says the service is up, so a SIGTERM sent
  // on seeing it stops the service cleanly instead of ending the process.
  const int sigfd = seams.take_signals();
  const buildinfo::Stamp stamp = buildinfo::Current();
  log->Info("kesh team serve", {{"addr", server->addr()},
                                {"database", DescribeDB(a.db)},
                                {"schema", kSchemaVersion},
                                {"forge", a.forge},
                                {"mailer", svc->MailerName()},
                                {"env", a.env},
                                {"public_host", a.public_host},
                                {"commit", stamp.commit},
                                {"built_at", stamp.date}});
  if (std::optional<std::string> cd = seams.getenv("CREATE_DOMAINS"); cd && !blank(*cd))
    log->Info(
        "CREATE_DOMAINS is set and ignored — there is no email allow list any more; write access on a team's "
        "repositories is the gate");
  if (!loopbackAddr(a.addr)) {
    log->Warn("this service speaks plain HTTP — put TLS in front of it");
    if (a.forge == "fake") log->Warn("the fake forge signs in whoever its file confirms");
  }

  std::optional<Sweeping> sweeping;
  sweeping.emplace(*svc, *log);

  int served_pipe[2];
  if (::pipe2(served_pipe, O_CLOEXEC) != 0) return fail("cannot make a pipe for the server's end");
  Status served;
  std::thread serving([&] {
    served = server->Serve();
    (void)!::write(served_pipe[1], "x", 1);
  });

  pollfd fds[2] = {{served_pipe[0], POLLIN, 0}, {sigfd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, sigfd >= 0 ? 2 : 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  int code = 0;
  if (fds[0].revents != 0) {
    serving.join();
    if (!served) code = fail(served.error().text());
  } else {
    log->Info("kesh team serve: stopping — letting the calls in flight finish");
    Status down = server->Shutdown(15 * kSecond);
    if (!down) {
      // Calls still run on the server's threads: they keep the server, the
      // handler and the service, which are left to the process's end.
      serving.detach();
      (void)server.release();
      (void)svc.release();
      (void)log.release();
      sweeping.reset();
      return fail(down.error().text());
    }
    serving.join();
  }
  ::close(served_pipe[0]);
  ::close(served_pipe[1]);
  if (sigfd >= 0) ::close(sigfd);
  sweeping.reset();
  server.reset();
  (void)svc->Close();
  return code;
}

}  // namespace kesh::teamsvc
