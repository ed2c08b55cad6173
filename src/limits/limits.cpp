/*
 * Reads the usage cache out of Claude Code's settings file and refreshes it by running a child.
 * ReadClaude loads the text, MemberText cuts out the one member that matters, and the JSON decoder
 * turns that into a Cached, whose parts move into the returned Claude. Refresh finds the
 * executable, runs it under a timeout and judges the reply; after a good reply CacheNote goes back
 * through ReadClaude to see whether the cache can be read. Nothing is kept between calls.
 */
#include "limits/limits.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cmath>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "runtimes/failure.h"

namespace kesh::limits {
namespace cachefile {

// The part of Claude Code's settings file that is read.
struct Utilization {
  std::optional<ClaudeWindow> FiveHour;
  std::optional<ClaudeWindow> SevenDay;
  std::vector<ClaudeLimit> Limits;
};
KESH_JSON_RECORD(Utilization,
    KESH_F(FiveHour, "five_hour"),
    KESH_F(SevenDay, "seven_day"),
    KESH_F(Limits, "limits"));

struct Cached {
  // A double because the file may hold a fraction, such as 1781000000123.7. A missing key leaves
  // 0, which ReadClaude takes as no cache.
  double FetchedAtMs = 0;
  Utilization Usage;
};
KESH_JSON_RECORD(Cached,
    KESH_F(FetchedAtMs, "fetchedAtMs"),
    KESH_F(Usage, "utilization"));

constexpr std::string_view kMember = "cachedUsageUtilization";

// The settings file holds all of Claude Code's state, often tens of
// megabytes; the bound only keeps a runaway file from being swallowed.
constexpr size_t kMaxSettingsBytes = size_t{512} << 20;

// The exact spelling is tried first; the fallback lets CachedUsageUtilization match too.
bool KeyMatches(std::string_view key) {
  if (key == kMember) return true;
  return EqualFold(key, kMember);
}

// The member's JSON text; empty when the file has none (or it is null).
// The whole document is walked, so a file that is not JSON is refused even
// when the member comes first; only the member itself is decoded. The text
// is read with room for the parser's padding: growing a file of tens of
// megabytes by it would copy the whole file.
Result<std::string> MemberText(std::string& text) {
  namespace ond = simdjson::ondemand;
  // The JSON ends at the old size, so that is taken before the text grows. The parser gets both
  // numbers: the length to parse and the larger buffer it may read into. The caller's string stays
  // longer afterwards.
  const size_t size = text.size();
  text.resize(size + simdjson::SIMDJSON_PADDING);
  ond::parser parser;
  std::string out;
  auto fail = [](simdjson::error_code e) {
    return Fail(Code::kInvalidArgument, simdjson::error_message(e));
  };
  ond::document doc;
  if (auto e = parser.iterate(text.data(), size, text.size()).get(doc)) return fail(e);
  ond::object obj;
  if (auto e = doc.get_object().get(obj)) return fail(e);
  for (auto field : obj) {
    std::string_view key;
    // Unescaping lets a key written with JSON escapes match as well. The key has to be taken
    // before the value, since the parser moves forward through the text.
    if (auto e = field.unescaped_key().get(key)) return fail(e);
    ond::value v;
    if (auto e = field.value().get(v)) return fail(e);
    if (!KeyMatches(key)) continue;
    // A later duplicate replaces an earlier one, as the JSON reader does.
    ond::json_type type;
    if (auto e = v.type().get(type)) return fail(e);
    if (type == ond::json_type::null) {
      // A null after an earlier object wipes that object, so the result is again empty.
      out.clear();
      continue;
    }
    std::string_view raw;
    if (type == ond::json_type::object) {
      ond::object member;
      if (auto e = v.get_object().get(member)) return fail(e);
      // raw points into text, hence the copy into out below.
      if (auto e = member.raw_json().get(raw)) return fail(e);
    } else {
      return Fail(Code::kInvalidArgument,
                  fmt::format("json: cannot unmarshal {} into Go struct field .{}",
                              type == ond::json_type::array ? "array" : "scalar", kMember));
    }
    out.assign(raw);
  }
  // In bounds after the root value is done: something follows it.
  if (!doc.current_location().error()) return Fail(Code::kInvalidArgument, "invalid character after top-level value");
  return out;
}

// Works on the spelling alone and never looks at the disk: "/h/./sub/../" becomes "/h" even if sub
// does not exist, and symbolic links are not resolved. A lone "/" keeps its slash.
std::string CleanDir(std::string_view p) {
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Says why a refresh that printed its report may still not vouch for the cache file; empty when
// there is no such reason. The folder check comes first, because reading a cache the child may not
// write to would prove nothing.
std::string CacheNote(const runtimes::Choice& ran, const std::string& cache) {
  std::string config;
  for (const std::string& kv : runtimes::ChildEnv(ran)) {
    // 18 is the length of "CLAUDE_CONFIG_DIR=". When the variable occurs twice, the last one
    // counts.
    if (kv.starts_with("CLAUDE_CONFIG_DIR=")) config = kv.substr(18);
  }
  // A blank value counts as unset and skips the folder check.
  config = std::string(TrimSpace(config));
  if (!config.empty()) {
    const std::string parent = std::filesystem::path(cache).parent_path().string();
    // A bare file name has an empty parent, which stands for the current folder.
    if (CleanDir(config) != CleanDir(parent.empty() ? "." : parent)) {
      return "the usage report printed, but this child's configuration is under " + config +
             " (CLAUDE_CONFIG_DIR), so " + cache + " may not be the cache it writes — " +
             "this refresh cannot speak to that file's age";
    }
  }
  // This proves that a cache can be read, not that it is newer than before the run.
  auto read = ReadClaude(cache);
  if (!read) return "the usage report printed, but " + cache + " could not be read here: " + read.error().text();
  return "";
}

}  // namespace cachefile

std::string ClaudeLimit::ModelName() const {
  if (Scope && Scope->Model) return Scope->Model->DisplayName;
  return "";
}

std::optional<Time> ClaudeLimit::Resets() const { return ParseReset(ResetsAt); }

std::optional<Time> ParseReset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// The pointer leads into Obs, so it is good only while this object lives and Obs is unchanged. If
// both limits have the same length, the primary wins.
const codextx::Limit* Codex::Window(int64_t minutes) const {
  if (!Obs) return nullptr;
  const codextx::RateLimits& l = Obs->Limits;
  if (l.Primary && l.Primary->WindowMinutes == minutes) return &*l.Primary;
  if (l.Secondary && l.Secondary->WindowMinutes == minutes) return &*l.Secondary;
  return nullptr;
}

bool PublishesDollarLimits(const Claude* c) {
  if (c == nullptr) return false;
  // Tests whether a figure is present, not its value, so a limit or use of 0 dollars counts.
  for (const auto* w : {&c->FiveHour, &c->SevenDay})
    if (*w && ((*w)->LimitDollars || (*w)->UsedDollars)) return true;
  return false;
}

bool PublishesDollarLimits(const Codex* c) {
  return c != nullptr && c->Obs && c->Obs->Limits.PublishesDollars();
}

std::string RefreshResult::Failure() const {
  std::string text = Err ? Err->text() : "unknown error";
  if (runtimes::Found(Ran)) return runtimes::Where(Ran) + ": " + text;
  return text;
}

Result<Claude> ReadClaude(const std::string& path) {
  // The spare room lets MemberText append its padding without moving the text.
  KESH_ASSIGN_OR_RETURN(std::string text, ReadFileBoundedWithSpare(path, cachefile::kMaxSettingsBytes,
                                                                   simdjson::SIMDJSON_PADDING));
  auto member = cachefile::MemberText(text);
  if (!member) return Fail(Wrap(std::move(member).error(), "unparseable " + path));
  cachefile::Cached cached;
  // Without a member there is nothing to decode; FetchedAtMs stays 0 and the check below answers
  // kNoCache.
  if (!member->empty()) {
    auto decoded = json::Decode<cachefile::Cached>(*member);
    if (!decoded) return Fail(Wrap(std::move(decoded).error(), "unparseable " + path));
    cached = std::move(*decoded);
  }
  const int64_t ms = static_cast<int64_t>(std::trunc(cached.FetchedAtMs));
  if (ms == 0) return Fail(Code::kNotFound, std::string(kNoCache));
  Claude c;
  c.ObservedAt = FromUnixMilli(ms);
  c.Limits = std::move(cached.Usage.Limits);
  c.FiveHour = std::move(cached.Usage.FiveHour);
  c.SevenDay = std::move(cached.Usage.SevenDay);
  return c;
}

RefreshResult Refresh(const Context& ctx, Duration timeout, const runtimes::SeenSessions* sessions,
                      const Cache& cache, runtimes::Children* children, const Calls& calls) {
  RefreshResult r;
  r.Attempted = true;
  // The resolver gets this one instant, also through opts.Now, so its time does not move while it
  // works.
  const Time now = Now();
  if (calls.resolve_claude) {
    r.Ran = calls.resolve_claude(sessions, now);
  } else {
    runtimes::Options opts;
    opts.Now = [now] { return now; };
    r.Ran = runtimes::Resolve("claude", sessions, opts);
  }
  if (!runtimes::Found(r.Ran)) {
    r.Err = Error(Code::kFailedPrecondition, runtimes::Absent(r.Ran));
    return r;
  }
  r.BinaryFound = true;

  auto [child_ctx, cancel] = WithTimeout(ctx, timeout);
  const Time began = Now();
  runtimes::ClaudeCall call;
  if (calls.run_claude) {
    call = calls.run_claude(child_ctx, children, r.Ran);
  } else {
    runtimes::ClaudeRun run;
    run.Prompt = "/usage";
    run.Purpose = "usage";
    run.Children = children;
    call = runtimes::RunClaude(child_ctx, r.Ran, run);
  }
  cancel();
  r.Took = Now() - began;
  // Copied before the outcome is judged, so a failed run still reports its session, turns and
  // cost.
  r.SessionID = call.Envelope.SessionID;
  r.NumTurns = call.Envelope.NumTurns;
  r.CostUSD = call.Envelope.TotalCostUSD;
  if (!call.Err) {
    r.Err = call.Err.error();
    return r;
  }
  const std::string said(TrimSpace(runtimes::Said(call.Envelope)));
  // Checked before the empty text, so a silent reply marked as an error is not reported as
  // printing no usage.
  if (call.Envelope.IsError) {
    r.Err = runtimes::ChildFailure(Error(Code::kUnavailable, "claude -p \"/usage\" reported is_error"),
                                   said);
    return r;
  }
  if (said.empty()) {
    r.Err = Error(Code::kFailedPrecondition, std::string(kPrintedNoUsage));
    return r;
  }
  // A note does not undo success: OK stays true even when the cache cannot be vouched for.
  r.OK = true;
  r.Note = cachefile::CacheNote(r.Ran, cache.Path);
  return r;
}

}  // namespace kesh::limits
