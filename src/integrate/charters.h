#pragma once
// The contract block in agent charters: a marked block in each charter of
// an allowed repository that tells the agent to load the rulebook first.
// Finds a repository's charters, tells the state of a charter's block,
// writes or updates it, asks a person before replacing or removing a block
// somebody edited, and takes it out again. Blocks the program has shipped
// are known by their digest; any other block counts as edited. Everything
// outside the block belongs to the charter's author and stays as it was.
//
// Charters are rewritten in place (they keep their mode and links). Every
// call reads the file afresh; the block texts are fixed at start. Safe for
// concurrent use on different files.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kesh::integrate {

// The state of a charter's first block.
enum class CharterVerdict {
  kCharterAbsent = 0,   // no begin marker
  kCharterCurrent = 1,  // the block the program writes
  kCharterOlder = 2,    // a block an earlier release wrote
  kCharterEdited = 3,   // a complete block matching no shipped text
  kCharterBroken = 4,   // a begin marker with no end marker after it
};

// What one install or removal did to one charter.
struct CharterResult {
  std::string path;   // as given
  std::string agent;  // the file name less a final ".md"
  CharterVerdict verdict = CharterVerdict::kCharterAbsent;  // before anything was done
  bool wrote = false;
  bool present = false;   // the current block was there already, or a broken one
  bool updated = false;   // a block was replaced or later copies dropped
  bool edited = false;    // an edited block was met and left
  bool declined = false;  // the person said no to replacing or removing it
  std::optional<Error> err;
};

// Shows a person the text and answers whether they said yes. Empty means
// nobody can be asked.
using CharterAsk = std::function<bool(const std::string& shown)>;

inline constexpr std::string_view kErrNoEndMarker =
    "the Kesh block has no end marker — it was edited by hand; remove it and re-run, or leave "
    "it as it is";

// "v9".
std::string ContractVersion();
// The whole block the program writes, final "\n" included.
const std::string& CharterBody();

// The ".md" files (folders left out) of each <repo>/.claude/agents, links
// resolved, each once, sorted. Folders that cannot be listed are passed over.
std::vector<std::string> FindCharters(const std::vector<std::string>& repos);

// The state of text's first block and, when complete, its text from begin
// marker to end marker.
std::pair<CharterVerdict, std::string> ClassifyText(std::string_view text);
// Errors: the read's, with kCharterAbsent.
std::pair<CharterVerdict, std::optional<Error>> ClassifyCharter(const std::string& path);

CharterResult InstallCharter(const std::string& path, const CharterAsk& ask);
CharterResult UninstallCharter(const std::string& path, const CharterAsk& ask);

// text without its contract block.
std::string WithoutContract(std::string_view text);

// The sentence for n charters still carrying an older block; "" for n <= 0.
std::string OlderChartersNotice(int n);

// Set by the verbs that write charters for the length of their run. A
// refusal of must_be_writable stops an install before the charter is read;
// written hears of every charter an install wrote.
struct CharterHooks {
  std::function<Status(const std::string& path)> must_be_writable;
  std::function<void(const std::string& path, const std::string& version)> written;
};

// Sets the hooks while it lives and empties them on the way out.
class ScopedCharterHooks {
 public:
  explicit ScopedCharterHooks(CharterHooks hooks);
  ~ScopedCharterHooks();
  ScopedCharterHooks(const ScopedCharterHooks&) = delete;
  ScopedCharterHooks& operator=(const ScopedCharterHooks&) = delete;
};

namespace internal {

// One block text a release shipped: its version name ("v9") and the whole
// block with its final line break.
struct ShippedBlock {
  std::string name;
  std::string text;
};
// For tests: blocks added to the shipped ones (known and offered as
// closest) while it lives.
class ScopedExtraShipped {
 public:
  explicit ScopedExtraShipped(std::vector<ShippedBlock> extra);
  ~ScopedExtraShipped();
  ScopedExtraShipped(const ScopedExtraShipped&) = delete;
  ScopedExtraShipped& operator=(const ScopedExtraShipped&) = delete;
};

// The SHA-256 of text with every "\r\n" read as "\n", in hex.
std::string BlockHash(std::string_view block);

}  // namespace internal

}  // namespace kesh::integrate
