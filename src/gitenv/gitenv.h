#pragma once
// The environment every git child runs with (the process's own, without its
// GIT_ variables but a few harmless ones), the one classification of git
// failures callers need, and the checkout top-level look-up. Safe for
// concurrent use.

#include <string>
#include <vector>

#include "base/error.h"
#include "gitenv/run.h"

namespace kesh::gitenv {

inline constexpr Sentinel kErrNotARepository{"not a git repository", Code::kNotFound};

// The GIT_ variables passed on to git children. GIT_SSL_NO_VERIFY is
// deliberately not among them: certificate checks stay on.
inline constexpr const char* kKeptGitVars[] = {"GIT_EXEC_PATH", "GIT_TRACE", "GIT_TRACE2",
                                               "GIT_TRACE_PACKET"};

// Drops every "NAME=value" entry whose name (the text before the first "=",
// or the whole entry) has at least four characters, starts with "GIT_" and
// is not kept; everything else is passed on in order.
std::vector<std::string> Scrub(const std::vector<std::string>& entries);

// What a git child's environment holds for its transports: an allow-list
// naming none. git takes it over every protocol.* setting of the checkout,
// so no transport (and no remote helper of any name, so no program a URL
// names) starts, and a partial clone's fetch of a missing object fails
// closed instead of reaching a remote the checkout chose.
inline constexpr const char kNoTransport[] = "GIT_ALLOW_PROTOCOL=";

// The current process's environment as it is.
std::vector<std::string> ProcessEnv();

// Scrub of the current process's environment, then kNoTransport.
std::vector<std::string> Env();

// The guard every git the system runs in a checkout passes, before its
// command: the checkout's own config (written by whoever works in it) must
// not make git start a program of its choosing. No pager, no file-system
// monitor, no hooks (the hooks folder is one that holds nothing), no editor,
// no credential helper, askpass or ssh command but the plain one (and the
// plain ssh variant), no alternate-refs command (one that lists nothing), no
// transport at all (a remote helper is a program too; every protocol git
// knows is refused by name, since the checkout's own protocol.<name>.allow
// would win over protocol.allow, and kNoTransport refuses the rest), no
// signature program. Diff drivers, textconv and filters are per-command: see
// CheckoutArgv.
inline constexpr const char* kGuardArgs[] = {
    "--no-pager",
    "-c", "core.fsmonitor=false",
    "-c", "core.hooksPath=/dev/null",
    "-c", "core.editor=:",
    "-c", "sequence.editor=:",
    "-c", "core.askPass=",
    "-c", "credential.helper=",
    "-c", "core.sshCommand=ssh",
    "-c", "ssh.variant=auto",
    "-c", "core.alternateRefsCommand=true",
    "-c", "protocol.allow=never",
    "-c", "protocol.ext.allow=never",
    "-c", "protocol.fd.allow=never",
    "-c", "protocol.file.allow=never",
    "-c", "protocol.git.allow=never",
    "-c", "protocol.ssh.allow=never",
    "-c", "protocol.http.allow=never",
    "-c", "protocol.https.allow=never",
    "-c", "protocol.ftp.allow=never",
    "-c", "protocol.ftps.allow=never",
    "-c", "log.showSignature=false",
    "-c", "gpg.program=gpg",
    "-c", "gpg.ssh.program=ssh-keygen",
    "-c", "gpg.x509.program=gpgsm",
    "-c", "submodule.recurse=false",
};

// What a caller lets the checkout's configuration run, where running it is
// the call's job. Everything else stays blanked. A fetch or push runs none
// of the checkout's network programs either: ReachRemote brings the user's
// own.
enum class Allow {
  kNothing,
  // The checkout's hooks: a push whose hook is the point.
  kHooks,
};

// What CheckoutArgv puts where a command's filter settings go. git refuses
// it as an unknown option before running anything, so a command whose
// filters were not blanked fails closed.
inline constexpr const char kFiltersUnblanked[] = "--filters-of-this-checkout-could-not-be-blanked";

// program (git), the guard, "-C" folder (left out for an empty folder: the
// command's own working folder is the checkout), then args. Reads nothing.
// A command that may read working-tree files through the checkout's filter
// drivers (anything but a known read of refs, history or config) gets
// kFiltersUnblanked before its "-C": BlankFilters (RunCheckout) puts the
// checkout's filter settings in its place. A diff, log, show or blame gets
// --no-ext-diff and --no-textconv (blame: --no-textconv); a status or diff
// ignores what is dirty inside submodules (git would run itself there,
// under the submodule's own configuration).
std::vector<std::string> CheckoutArgv(const std::string& folder, const std::vector<std::string>& args,
                                      const std::string& program = "git", Allow allow = Allow::kNothing);

// For a caller that starts the child itself: CheckoutArgv, then
// BlankFilters of a command in dir with CheckoutEnv() through RunLocal.
std::vector<std::string> CheckoutArgv(const std::string& folder, const std::vector<std::string>& args,
                                      const std::string& program, Allow allow, const std::string& dir);

// When cmd.argv holds kFiltersUnblanked: reads the filter names the
// checkout's configuration holds ("git config --get-regexp", through run,
// with cmd's working folder, environment, deadline and context) and puts
// in the mark's place settings that blank each one's clean, smudge and
// process programs. The names are remembered per checkout while its git
// folder and every configuration file git reads stay unchanged (not when
// the configuration includes other files), so a steady checkout costs one
// read. When the names cannot be read, or cannot be blanked, the mark
// stays. Safe for concurrent use.
void BlankFilters(Command& cmd, const Runner& run = RunLocal);

// BlankFilters on a copy of cmd, then run of it.
// A "worktree add" that checks files out is never blanked (it checks out
// under the new worktree's configuration, which cannot be read before it
// exists): add it with --no-checkout, then check out in it. A checkout,
// switch, rebase or pull is not blanked when the configuration includes a
// file on a branch condition (the branch it moves to may include another).
Result<Output> RunCheckout(const Command& cmd, const Runner& run = RunLocal);

// Env() with GIT_OPTIONAL_LOCKS=0 (a read takes no lock the owner's git
// would wait on) and GIT_TERMINAL_PROMPT=0 (nothing asks on a terminal).
std::vector<std::string> CheckoutEnv();

// The transport git uses for url: "file" (a path or file://), "ssh" (ssh://,
// git+ssh://, or host:path), "git", "http", "https", "ftp" or "ftps".
// Fails with a sentence for a URL that names a program of its own (a
// helper's "name::", such as ext:: and fd::, or any other scheme).
Result<std::string> Transport(std::string_view url);

// What a call whose job is to fetch from (push: push to) remote may use.
struct RemoteAccess {
  // "-c" settings putting the user's own network programs in place of the
  // checkout's: the values of the system and global configuration (which
  // are the user's; the checkout's own, its includes among them, are left
  // out) for the ssh command and variant, askpass, alternate-refs command
  // and credential helpers (after the guard's reset of the helper list);
  // without a configured ssh command or askpass, the user's GIT_SSH or
  // SSH_ASKPASS. Put before the command word.
  std::vector<std::string> settings;
  // Options of the fetch (push) command putting git's own upload-pack
  // (receive-pack) in place of any program the remote names: put after the
  // command word. A push to a local path runs the receiving repository's
  // receive-pack here, under that repository's configuration: it lists no
  // alternate refs through a program.
  std::vector<std::string> args;
  // Entries for the call's environment (WithEntries): "GIT_ALLOW_PROTOCOL="
  // naming the transports of remote's URLs only, in place of kNoTransport;
  // the user's own GIT_SSH_COMMAND, GIT_SSH_VARIANT and GIT_ASKPASS; and
  // GIT_PROXY_COMMAND, the user's or empty (git takes the first
  // core.gitProxy it reads, the checkout's before any -c, unless the
  // environment names one: the user's configured proxy is not used).
  std::vector<std::string> env;
};

// Reads remote's URLs (with insteadOf applied), the checkout's upload-pack
// and receive-pack settings and the user's network settings with guarded
// git in base's folder, environment and deadline, through run; own is the
// environment the user started the call in, unscrubbed (ProcessEnv()).
// Fails with a sentence when a URL's transport is refused by Transport,
// when a local transport is allowed and any remote names its own
// upload-pack or receive-pack (a lazy fetch from it would start that
// program), or when a push goes to a local path and elsewhere at once.
Result<RemoteAccess> ReachRemote(const Command& base, const std::string& remote, bool push,
                                 const std::vector<std::string>& own, const Runner& run = RunLocal);

// env with its GIT_ALLOW_PROTOCOL entries replaced by entry.
std::vector<std::string> WithAllowEntry(std::vector<std::string> env, const std::string& entry);

// env with every entry named in entries ("NAME=value") replaced by it.
std::vector<std::string> WithEntries(std::vector<std::string> env, const std::vector<std::string>& entries);

// kErrNotARepository (wrapping err) when err is a git child's exit whose
// standard error mentions "not a git repository"; err unchanged otherwise.
Error Classify(Error err);
Status Classify(Status st);

// How long Toplevel waits for git.
inline constexpr std::chrono::milliseconds kToplevelDeadline{2000};

// The top folder of the checkout holding folder ("git <guard>
// -C folder rev-parse --show-toplevel", cleaned environment, 2 s deadline),
// trimmed; empty on any failure.
std::string Toplevel(const std::string& folder, const Runner& run = RunLocal);

}  // namespace kesh::gitenv
