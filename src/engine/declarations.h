#pragma once
// Which agents are declared on this machine: the `.kesh/agent.toml` files
// that govern the folders the registry's sessions work in, folded to one
// declaration per agent (a repository's primary checkout wins), the five
// built-in agents placed in every repository the machine works in, and which
// declarations the registry still records have really ended. An answer that
// cannot be settled never ends a declaration.
//
// Threads: everything here runs inside the scan, one thread at a time. The
// free functions keep no state; PrimaryMemo has no lock of its own.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "gitenv/run.h"
#include "hooks/checkouts.h"
#include "hooks/declarations.h"
#include "registry/model.h"
#include "wire/topics_flowcharts.h"

namespace kesh::engine {

// How long a primary-checkout answer holds while the checkout's git state is
// unchanged; entries not looked up for twice as long are dropped.
inline constexpr Duration kPrimaryTTL = 15 * kMinute;
// The one deadline both git runs of IsPrimaryCheckout share.
inline constexpr std::chrono::milliseconds kPrimaryCheckoutDeadline{3000};

// A working repository, and the working repository of a folder (none
// outside a checkout): the same names as the engine's options give them.
using RepositoryRef = wire::RepositoryRef;
using ResolveRepositoryFn = std::function<std::optional<RepositoryRef>(const std::string& folder)>;

// Whether a path lies in, or links into, a privacy-protected folder this
// process keeps out of; empty answers no.
using KeepOutFn = std::function<bool(const std::string& path)>;

// ---- Declaration ends --------------------------------------------------------

struct ScopeAnswer {
  std::string scope;
  bool known = false;
};

// What the file rule needs from the file system and git, replaceable whole.
struct DeclarationSeams {
  // The names a declarations file declares, or the read or parse failure
  // (a missing file fails with Code::kNotFound).
  std::function<Result<std::vector<std::string>>(const std::string& path)> names;
  // The agent scope of the repository holding a folder; not known when no
  // repository was found.
  std::function<ScopeAnswer(const std::string& folder)> scope;
  // Whether the declaration of name in a declarations file stands.
  std::function<hooks::Standing(const std::string& path, const std::string& name)> stands;
};

// The seams over one standing pass: its Names and Stands, and the scope of
// resolve's repository (known only when one is found; an empty resolve
// knows none). The pass must outlive the seams.
DeclarationSeams PassSeams(hooks::StandingPass& pass, ResolveRepositoryFn resolve);

struct OnDisk {
  bool present = false;
  bool known = false;
};

// Whether the file at declared_in still declares the agent id: a missing
// file, a removed entry or an entry that now yields another id is absent and
// known; a kept-out path, an unreadable file, an unknown scope for a scoped
// id or a checkout that cannot be told is not known.
OnDisk DeclarationOnDisk(const std::string& id, const std::string& declared_in,
                         const DeclarationSeams& seams, const KeepOutFn& keep_out);

// The file declarations st records that the scan did not produce again
// and that have ended: agent id → the declared-in path recorded.
std::map<std::string, std::string> FileEndingAnswers(const registry::State& st,
                                                     std::span<const hooks::Declaration> produced,
                                                     const DeclarationSeams& seams,
                                                     const KeepOutFn& keep_out);

// What keeps a built-in's declaration alive through one scan.
struct BuiltInHold {
  bool all = false;                  // the rulebook plugin folder is not known
  std::set<std::string> unplaced;    // roots not resolved in this scan
  std::map<std::string, std::vector<std::string>> roots;  // id → roots of the last scan
  bool kept_out = false;             // this scan passed a protected folder over

  bool Keeps(const std::string& id, const KeepOutFn& keep_out) const;
};

struct BuiltInEnds {
  std::map<std::string, std::string> ended;  // agent id → declared-in path
  std::vector<std::string> kept;             // ids the hold kept, in id order
};

// The built-in declarations st records that the scan did not produce again:
// ended unless the hold keeps them.
BuiltInEnds BuiltInEndingAnswers(const registry::State& st,
                                 std::span<const hooks::Declaration> produced,
                                 const BuiltInHold& hold, const KeepOutFn& keep_out);

// ---- Primary checkouts -------------------------------------------------------

struct PrimaryAnswer {
  bool primary = false;
  bool known = false;
};

// Whether the declarations file lies in its repository's primary checkout,
// asked of git (argv only, cleaned environment) in the folder two levels
// above it. Not a repository: primary. A git failure: not known.
PrimaryAnswer IsPrimaryCheckout(const std::string& declared_in,
                                const gitenv::Runner& run = gitenv::RunLocal);

// The repository folder of the file followed by its git-state fingerprint;
// empty when the fingerprint cannot be made.
std::string CheckoutKey(const std::string& declared_in);

// Remembers IsPrimaryCheckout per declarations file while the checkout's key
// is unchanged and the answer younger than ttl. Not safe for concurrent use.
class PrimaryMemo {
 public:
  using AskFn = std::function<PrimaryAnswer(const std::string& declared_in)>;
  using KeyFn = std::function<std::string(const std::string& declared_in)>;

  // clock is borrowed and must outlive the memo.
  PrimaryMemo(AskFn ask, KeyFn key, const Clock& clock, Duration ttl = kPrimaryTTL);

  // A fresh remembered answer, else ask's; an unknown answer is not
  // remembered, and a remembered one stands (as known) while git cannot tell.
  PrimaryAnswer Resolve(const std::string& declared_in);
  // At most once per ttl: drops entries not looked up for twice the ttl.
  void Sweep(Time now);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    bool primary = false;
    std::string key;
    Time at;
    Time seen;
  };
  AskFn ask_;
  KeyFn key_;
  const Clock& clock_;
  Duration ttl_;
  std::map<std::string, Entry> entries_;
  Time swept_at_;
};

// ---- The scan ----------------------------------------------------------------

// One declaration per agent (equal Scope and NameKey): the first member from
// a primary checkout, else the first; the others' files go to its
// AlsoDeclaredIn, sorted. Every member is tested.
std::vector<hooks::Declaration> PreferPrimaryDeclaration(
    const std::vector<hooks::Declaration>& decls,
    const std::function<PrimaryAnswer(const std::string& declared_in)>& primary);

// The repository of a checkout root, and whether that answer is settled (a
// repository, or known to be none) or only the last attempt failing.
struct PlaceAnswer {
  std::optional<RepositoryRef> repo;
  bool settled = false;
};
using PlaceBuiltInRootFn = std::function<PlaceAnswer(const std::string& root)>;

// The scan's product, which the scan's registry step applies.
struct DeclarationScan {
  // The folded file declarations, then the built-ins'.
  std::vector<hooks::Declaration> decls;
  // Built-in agent id → the id of the repository it was first placed in.
  std::map<std::string, std::string> homes;
  // Built-in agent id → every checkout root that placed it, in walk order.
  std::map<std::string, std::vector<std::string>> roots;
  std::set<std::string> unplaced;  // roots whose repository was not settled
  bool kept_out = false;           // a protected folder was passed over
  bool no_rulebook = false;        // no built-in placed; recorded ones held
  std::shared_ptr<const registry::State> st;    // the snapshot read
  std::map<std::string, std::string> file_ends;  // ended file declarations
};

// Places the built-ins in the repository of each folder's checkout root, as
// that repository names them (held: the agent ids already declared), each
// declared once however many roots place it.
DeclarationScan DeclareBuiltIns(std::vector<hooks::Declaration> folded,
                                const std::set<std::string>& held,
                                const std::vector<std::string>& folders, hooks::StandingPass& pass,
                                const PlaceBuiltInRootFn& place, std::string_view plugin_dir);

// The engine's replaceable operations of the scan; empty means the real one.
struct DeclarationHooks {
  gitenv::Runner git;                      // IsPrimaryCheckout's runs
  PlaceBuiltInRootFn place_built_in_root;  // EngineScan::PlaceBuiltInRoot
  // The seams of the ends rule for a pass; PassSeams.
  std::function<DeclarationSeams(hooks::StandingPass&)> scan_seams;
};

}  // namespace kesh::engine
