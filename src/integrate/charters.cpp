/*
 * Puts the contract block into charter files, brings it up to date and takes it out again. Each
 * operation reads the whole text, classifies its first block by digest against the known shipped
 * blocks, builds the new text in memory and writes it at most once. Blocks whose digest is known
 * are changed without a question, while edited ones need a yes from the caller's callback. Digests
 * are taken with line breaks normalised, and new text follows the line breaks of the file. Hooks
 * and extra shipped blocks are process-wide state behind one mutex.
 */
#include "integrate/charters.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "charterblock/charterblock.h"
#include "integrate/backup.h"
#include "integrate/linediff.h"

namespace kesh::integrate {

namespace {

// The current block, as its one file holds it, compiled in.
constexpr char kCurrentBlockFile[] = {
#include "integrate/contract_v9.inc"
};
// The length is the array's own size, not the result of a search for a terminating zero.
constexpr std::string_view kCurrentBlock(kCurrentBlockFile, sizeof kCurrentBlockFile);
constexpr std::string_view kCurrentName = "v9";

constexpr std::string_view kStampPrefix = "<!-- kesh:contract:sha256 ";
constexpr std::string_view kVersionPrefix = "<!-- kesh:contract:";
constexpr size_t kMaxCharterBytes = 4 << 20;

// Digests go through this first, so a charter saved with "\r\n" breaks still matches a block
// shipped with "\n".
std::string Lf(std::string_view s) { return ReplaceAll(s, "\r\n", "\n"); }

struct Contract {
  std::string body;
  std::string version;
  std::string hash;
};

// The block is rebuilt from its own text at start: the stamp is the digest
// of the lines above it, so an edit of the prose cannot ship a stale stamp.
const Contract& TheContract() {
  // A function-local static is built once, on the first call, and the language makes that safe
  // between threads. Later calls return the same object, so references to its strings stay valid
  // while the program runs.
  static const Contract contract = [] {
    Contract c;
    // The block text must contain a stamp line, with the version line directly below it; the cuts
    // that follow depend on that layout.
    const size_t at = kCurrentBlock.find(kStampPrefix);
    const std::string_view head = kCurrentBlock.substr(0, at);
    std::string_view rest = kCurrentBlock.substr(at);
    // Drops the old stamp line, break included. If no break is found, npos + 1 wraps to 0 and
    // nothing is removed.
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    c.body = fmt::format("{}{}{} -->\n{}", head, kStampPrefix, Sha256Hex(Lf(head)).substr(0, 12),
                         rest);
    std::string_view version_line = rest.substr(0, rest.find('\n'));
    // For a line "<!-- kesh:contract:vN -->" this leaves "vN -->", and the trims below reduce it
    // to "vN".
    version_line.remove_prefix(kVersionPrefix.size());
    c.version = std::string(TrimSpace(TrimSuffix(TrimSpace(version_line), "-->")));
    // The final break is left out because the body ends in one while a block found in a file is
    // hashed only up to the end of its span. Hashing it here would keep an installed block from
    // matching.
    c.hash = internal::BlockHash(TrimSuffix(c.body, "\n"));
    return c;
  }();
  return contract;
}

struct Settable {
  std::mutex mu;
  CharterHooks hooks;                            // guarded by mu
  std::vector<internal::ShippedBlock> extra;     // guarded by mu
};

Settable& TheSettable() {
  static Settable s;
  return s;
}

// Returns a copy, so a hook runs after the lock is released. The mutex is not recursive: a hook
// called under it that came back here would deadlock.
CharterHooks Hooks() {
  Settable& s = TheSettable();
  std::lock_guard lock(s.mu);
  return s.hooks;
}

// Every shipped block in file-name order.
std::vector<internal::ShippedBlock> Shipped() {
  std::vector<internal::ShippedBlock> out{{std::string(kCurrentName), std::string(kCurrentBlock)}};
  {
    // The lock covers only the copying of the extras; sorting works on the local list.
    Settable& s = TheSettable();
    std::lock_guard lock(s.mu);
    out.insert(out.end(), s.extra.begin(), s.extra.end());
  }
  // The names are compared with ".md" added because that can change the order: "v1-a.md" comes
  // before "v1.md", though "v1" alone comes before "v1-a". The sort is stable, so the current
  // block stays ahead of an extra with the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.name + ".md" < b.name + ".md"; });
  return out;
}

// The digest of a shipped text's block.
std::string ShippedHash(const internal::ShippedBlock& b) {
  charterblock::Bounds s = charterblock::Span(b.text);
  // The empty result cannot match in Known, since a real digest is never empty.
  if (!s.ok) return "";
  return internal::BlockHash(std::string_view(b.text).substr(
      static_cast<size_t>(s.begin), static_cast<size_t>(s.end - s.begin)));
}

// Known means the block equals a shipped one apart from line breaks, so replacing or removing it
// loses none of the owner's words. The current block counts as known too.
bool Known(std::string_view block) {
  const std::string h = internal::BlockHash(block);
  if (h == TheContract().hash) return true;
  for (const auto& b : Shipped())
    if (ShippedHash(b) == h) return true;
  return false;
}

// A single "\r\n" anywhere makes the whole text count as that style, so a file with mixed breaks
// gets "\r\n" in what is added.
std::string_view LineBreak(std::string_view text) {
  return Contains(text, "\r\n") ? "\r\n" : "\n";
}

// The text passed in must use bare "\n" breaks: an existing "\r\n" would turn into "\r\r\n".
std::string InStyle(std::string_view text, std::string_view nl) {
  return nl == "\n" ? std::string(text) : ReplaceAll(text, "\n", nl);
}

// Takes off one break at most, so a blank line the owner left after a block survives: "\n\nB"
// becomes "\nB".
std::string_view LessOneBreak(std::string_view s) {
  if (HasPrefix(s, "\r\n")) return s.substr(2);
  if (HasPrefix(s, "\n")) return s.substr(1);
  return s;
}

// A complete block found at or after from, in offsets of the whole text.
struct Found {
  bool any = false;  // a begin marker
  bool ok = false;   // and its end marker
  // Both stay 0 unless ok is set, so test ok before using them.
  size_t start = 0, end = 0;
};

// The search sees only the tail of the text, so its offsets are moved back: with from = 100 and a
// block at 20 in the tail, start is 120. from must not exceed the text's size, or substr throws.
Found NextBlock(std::string_view text, size_t from) {
  charterblock::Bounds b = charterblock::Span(text.substr(from));
  Found f;
  f.any = b.begin >= 0;
  f.ok = b.ok;
  if (f.ok) {
    f.start = from + static_cast<size_t>(b.begin);
    f.end = from + static_cast<size_t>(b.end);
  }
  return f;
}

// All breaks before the block go, but only one after it, and one break joins the two sides:
// "A\n\n[block]\n\nB" becomes "A\n\nB". With nothing after the block the result ends without a
// break, and callers put one back where it is wanted.
std::string RemoveBlock(std::string_view text, size_t start, size_t end, std::string_view nl) {
  std::string_view after = LessOneBreak(text.substr(end));
  std::string out(TrimRight(text.substr(0, start), "\r\n"));
  if (!after.empty()) {
    out.append(nl);
    out.append(after);
  }
  return out;
}

// Drops the copies of known blocks after from; edited copies stay.
std::string DropOwnBlocksAfter(std::string text, size_t from, std::string_view nl) {
  while (from < text.size()) {
    Found f = NextBlock(text, from);
    if (!f.ok) break;
    // An edited copy is stepped over whole, so the search continues behind it without changing it.
    if (!Known(std::string_view(text).substr(f.start, f.end - f.start))) {
      from = f.end;
      continue;
    }
    // Noted before the removal, because taking out a block at the very end also takes the breaks
    // before it.
    const bool ended = HasSuffix(text, "\n");
    std::string next = RemoveBlock(text, f.start, f.end, nl);
    if (ended && !HasSuffix(next, "\n")) next.append(nl);
    from = TrimRight(std::string_view(next).substr(0, f.start), "\r\n").size();
    text = std::move(next);
  }
  return text;
}

// The contract body brings its own final break, so one break after the old block is dropped to
// avoid a growing gap. Only the text behind the block is searched for further copies; what stands
// before it is kept byte for byte.
std::string ReplaceBlock(std::string_view text, size_t start, size_t end, std::string_view nl) {
  std::string out(text.substr(0, start));
  out += InStyle(TheContract().body, nl);
  return out + DropOwnBlocksAfter(std::string(LessOneBreak(text.substr(end))), 0, nl);
}

std::string EditAgainstShipped(std::string_view block) {
  std::string closest = LineDiff("", block, 0);
  std::string name;
  size_t best = 0;
  for (const auto& b : Shipped()) {
    // With no context lines asked for, the number of lines in the diff serves as the distance
    // between the two blocks.
    std::string d = LineDiff(b.text, block, 0);
    const size_t n = static_cast<size_t>(std::count(d.begin(), d.end(), '\n'));
    // The first block is taken unconditionally, as best starts at 0. On a tie the later one in
    // Shipped's order wins.
    if (name.empty() || n <= best) {
      closest = std::move(d);
      name = b.name;
      best = n;
    }
  }
  const std::string v = ContractVersion();
  if (name.empty()) return closest + "\n" + fmt::format("(Yes replaces the whole block with Kesh's {} block.)", v);
  return closest + "\n" +
         fmt::format("(+ your lines, - lines of Kesh's {} block you took out. Yes replaces the "
                     "whole block with Kesh's {} block.)",
                     name, v);
}

// Whether the person agreed to replace (to non-empty) or remove an edited
// block; sets the flags of a refusal.
bool ConfirmEdited(CharterResult& r, const CharterAsk& ask, std::string_view block,
                   std::string_view to) {
  // Without a callback nobody was asked, so only edited is set. After a no, declined is set as
  // well, and callers can tell the two apart.
  if (!ask) {
    r.edited = true;
    return false;
  }
  // An empty target means removal, so the whole block is shown as going away. Otherwise the diff
  // is against the closest shipped block, which brings out the owner's own changes.
  const std::string shown = to.empty() ? LineDiff(block, "", 0) : EditAgainstShipped(block);
  if (ask(shown)) return true;
  r.edited = true;
  r.declined = true;
  return false;
}

CharterResult Started(const std::string& path) {
  CharterResult r;
  r.path = path;
  r.agent = std::string(TrimSuffix(path::Base(path), ".md"));
  return r;
}

kesh::Result<std::string> ReadCharter(const std::string& path) {
  return fs::Real().Read(path, kMaxCharterBytes);
}

void Write(CharterResult& r, const std::string& text, bool updated, bool note) {
  // On failure wrote stays false and the hook is not called, so the hook hears only of text that
  // was written.
  if (auto w = RewriteOwnersFile(r.path, text); !w) {
    r.err = w.error();
    return;
  }
  r.wrote = true;
  r.updated = updated;
  if (!note) return;
  if (auto written = Hooks().written) written(r.path, ContractVersion());
}

}  // namespace

namespace internal {

std::string BlockHash(std::string_view block) { return Sha256Hex(Lf(block)); }

ScopedExtraShipped::ScopedExtraShipped(std::vector<ShippedBlock> extra) {
  Settable& s = TheSettable();
  std::lock_guard lock(s.mu);
  s.extra = std::move(extra);
}

// Empties the list instead of restoring an earlier one, so these scopes must not overlap.
ScopedExtraShipped::~ScopedExtraShipped() {
  Settable& s = TheSettable();
  std::lock_guard lock(s.mu);
  s.extra.clear();
}

}  // namespace internal

std::string ContractVersion() { return TheContract().version; }

const std::string& CharterBody() { return TheContract().body; }

std::vector<std::string> FindCharters(const std::vector<std::string>& repos) {
  // The set gives sorted output and one entry per file, even when several repos link to the same
  // charter.
  std::set<std::string> found;
  for (const std::string& repo : repos) {
    const std::string dir = path::Join(repo, ".claude", "agents");
    auto entries = fs::Real().List(dir);
    // A repo whose agents folder cannot be listed is skipped, and the others are still searched.
    if (!entries) continue;
    for (const fs::DirEntry& e : *entries) {
      if (e.dir || !HasSuffix(e.name, ".md")) continue;
      std::string p = path::Join(dir, e.name);
      // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
      // When it fails, as on a dangling link, the joined path is kept.
      std::unique_ptr<char, decltype(&free)> real(::realpath(p.c_str(), nullptr), &free);
      found.insert(real ? std::string(real.get()) : std::move(p));
    }
  }
  return {found.begin(), found.end()};
}

std::pair<CharterVerdict, std::string> ClassifyText(std::string_view text) {
  charterblock::Bounds b = charterblock::Span(text);
  // A missing begin marker is tested first, because ok is false in that case too and the text
  // would otherwise pass for broken.
  if (b.begin < 0) return {CharterVerdict::kCharterAbsent, ""};
  if (!b.ok) return {CharterVerdict::kCharterBroken, ""};
  std::string block(text.substr(static_cast<size_t>(b.begin), static_cast<size_t>(b.end - b.begin)));
  const std::string h = internal::BlockHash(block);
  // This has to come before the Known test, which also accepts the current block and would report
  // it as older.
  if (h == TheContract().hash) return {CharterVerdict::kCharterCurrent, std::move(block)};
  if (Known(block)) return {CharterVerdict::kCharterOlder, std::move(block)};
  return {CharterVerdict::kCharterEdited, std::move(block)};
}

std::pair<CharterVerdict, std::optional<Error>> ClassifyCharter(const std::string& path) {
  auto text = ReadCharter(path);
  // The verdict here only fills the pair; look at the error before trusting it.
  if (!text) return {CharterVerdict::kCharterAbsent, text.error()};
  return {ClassifyText(*text).first, std::nullopt};
}

CharterResult InstallCharter(const std::string& path, const CharterAsk& ask) {
  CharterResult r = Started(path);
  // This runs before the file is read, so a refused path leads neither to a question nor to a
  // write.
  if (auto must = Hooks().must_be_writable) {
    if (auto ok = must(path); !ok) {
      r.err = ok.error();
      return r;
    }
  }
  auto read = ReadCharter(path);
  if (!read) {
    r.err = read.error();
    return r;
  }
  const std::string& text = *read;
  auto [verdict, block] = ClassifyText(text);
  r.verdict = verdict;
  const std::string_view nl = LineBreak(text);
  charterblock::Bounds b = charterblock::Span(text);
  // These offsets mean something only when the verdict came with a complete block. The absent and
  // broken cases below do not use them.
  const auto start = static_cast<size_t>(b.begin);
  const auto end = static_cast<size_t>(b.end);
  switch (verdict) {
    case CharterVerdict::kCharterAbsent: {
      // Trailing breaks are trimmed and two added, so one blank line separates the block from the
      // prose: "A\n\n\n" becomes "A\n\n[block]".
      std::string next(TrimRight(text, "\r\n"));
      next.append(nl);
      next.append(nl);
      next += InStyle(TheContract().body, nl);
      Write(r, next, false, true);
      break;
    }
    case CharterVerdict::kCharterCurrent: {
      std::string next = DropOwnBlocksAfter(text, end, nl);
      // Unchanged text is not written, so a repeated install leaves the file alone and does not
      // call the written hook.
      if (next == text) {
        r.present = true;
      } else {
        Write(r, next, true, true);
      }
      break;
    }
    case CharterVerdict::kCharterOlder:
      Write(r, ReplaceBlock(text, start, end, nl), true, true);
      break;
    case CharterVerdict::kCharterEdited:
      if (ConfirmEdited(r, ask, block, TheContract().body)) {
        Write(r, ReplaceBlock(text, start, end, nl), true, true);
      }
      break;
    // Without an end marker there is no telling where the owner's text resumes, so nothing is
    // changed and the error is handed back.
    case CharterVerdict::kCharterBroken:
      r.present = true;
      r.err = Error(Code::kFailedPrecondition, std::string(kErrNoEndMarker));
      break;
  }
  return r;
}

CharterResult UninstallCharter(const std::string& path, const CharterAsk& ask) {
  CharterResult r = Started(path);
  auto read = ReadCharter(path);
  if (!read) {
    r.err = read.error();
    return r;
  }
  std::string text = std::move(*read);
  r.verdict = ClassifyText(text).first;
  if (r.verdict == CharterVerdict::kCharterAbsent || r.verdict == CharterVerdict::kCharterBroken)
    return r;
  const std::string_view nl = LineBreak(text);
  bool removed = false;
  size_t from = 0;
  while (from < text.size()) {
    Found f = NextBlock(text, from);
    if (!f.ok) break;
    // This view points into text, so it must not be used once text is replaced further down.
    const std::string_view block = std::string_view(text).substr(f.start, f.end - f.start);
    // Each edited block gets its own question. A refused one stays and the search continues behind
    // it, so one run can both remove blocks and report edited.
    if (!Known(block) && !ConfirmEdited(r, ask, block, "")) {
      from = f.end;
      continue;
    }
    std::string next = RemoveBlock(text, f.start, f.end, nl);
    from = TrimRight(std::string_view(next).substr(0, f.start), "\r\n").size();
    text = std::move(next);
    removed = true;
  }
  // With nothing removed the file is not rewritten, and the flags of a refusal still reach the
  // caller.
  if (!removed) return r;
  // One line break ends what remains, as it did before the block was added.
  if (!text.empty() && !HasSuffix(text, "\n")) text.append(nl);
  // The written hook is not called here, since after a removal there is no installed version to
  // report.
  Write(r, text, false, false);
  return r;
}

std::string WithoutContract(std::string_view text) { return charterblock::Strip(text); }

std::string OlderChartersNotice(int n) {
  // An empty string tells the caller that there is nothing to say.
  if (n <= 0) return "";
  if (n == 1) {
    return "1 charter still carries an older Kesh block — run `kesh integrate install` in a "
           "terminal to bring it up to date";
  }
  return fmt::format(
      "{} charters still carry an older Kesh block — run `kesh integrate install` in a terminal "
      "to bring them up to date",
      n);
}

ScopedCharterHooks::ScopedCharterHooks(CharterHooks hooks) {
  Settable& s = TheSettable();
  std::lock_guard lock(s.mu);
  s.hooks = std::move(hooks);
}

// Goes back to no hooks, not to those set before, so these scopes must not overlap either.
ScopedCharterHooks::~ScopedCharterHooks() {
  Settable& s = TheSettable();
  std::lock_guard lock(s.mu);
  s.hooks = CharterHooks{};
}

}  // namespace kesh::integrate
