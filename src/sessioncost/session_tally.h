#pragma once
// The one pricing path of stored usage samples: each session's samples
// tallied by model inside the windows, the tokens without a model split
// over the session's segments, and the buckets priced at the price table's
// list prices with their billing basis. The session rows and the agents'
// spend both price through it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "sessioncost/session_prices.h"
#include "prices/prices.h"
#include "registry/model.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::sessioncost {

// (runtime, model); runtime is the price table's word ("claude", "codex").
using ModelKey = std::pair<std::string, std::string>;
using Buckets = std::map<ModelKey, wire::Tokens>;

// One session's samples inside the windows.
struct SessionTally {
  std::string runtime;
  Buckets week, today;
  wire::Tokens weekUnnamed, todayUnnamed;
  bool sawWeek = false;
};

// (in the week, today) of a sample whose runtime is the one given.
using WindowTest = std::function<std::pair<bool, bool>(const std::string& runtime,
                                                       const SessionSample& s)>;
using RegistrySessions = registry::SessionTable;

std::map<std::string, SessionTally> TallySamples(const std::vector<SessionSample>& samples,
                                                 const RegistrySessions& sessions,
                                                 const WindowTest& in_window);

// TallySamples one sample at a time, for a caller that reads the samples
// where they are stored. Remembers the last session and model, so a run of
// samples of one session and model costs no map look-up. Borrows sessions
// and out for its life; not safe for concurrent use.
class Tallier {
 public:
  Tallier(const RegistrySessions& sessions, std::map<std::string, SessionTally>& out)
      : sessions_(sessions), out_(out) {}
  // The runtime a sample counts under: its own, else its session's.
  const std::string& RuntimeOf(std::string_view session, std::string_view own);
  // Adds a sample of the runtime RuntimeOf gave, in the week and today as
  // the window test answered.
  void Add(std::string_view session, const std::string& runtime, std::string_view model,
           const wire::Tokens& tokens, bool week, bool today);

 private:
  const RegistrySessions& sessions_;
  std::map<std::string, SessionTally>& out_;
  std::string rt_own_, rt_;  // the last RuntimeOf's sample runtime and answer
  bool rt_set_ = false;
  SessionTally* tally_ = nullptr;  // out_'s node for session_
  std::string session_;
  std::string model_, model_rt_;  // the bucket's key
  wire::Tokens* week_ = nullptr;
  wire::Tokens* today_ = nullptr;
};
// PriceSessions from the whole-life tallies of the sessions' samples.
std::shared_ptr<const SessionPrices> PriceTallies(std::map<std::string, SessionTally> tally,
                                                  const RegistrySessions& sessions,
                                                  const prices::Table* table,
                                                  const SegmentsBySession* segments, Time now);
// The same prices added to into, which may hold other sessions' already:
// each session's price depends on its own tally, record and segments
// alone, so sessions priced in parts come out as priced together. A
// session already in into keeps its price.
void PriceTalliesInto(SessionPrices& into, std::map<std::string, SessionTally> tally,
                      const RegistrySessions& sessions, const prices::Table& table,
                      const SegmentsBySession* segments, Time now);

// Where tokens without a model go: the one segment naming the session, or
// split over several by their lengths (the leftover of the cut to the
// longest), else the session's own model, else "unknown".
Buckets SplitAcrossSegments(const std::string& tally_runtime, const registry::Session* session,
                            const std::vector<const wire::Segment*>* segments,
                            const wire::Tokens& tokens, Time now);
// Adds the split of the unnamed counts into week and today.
void ResolveTally(SessionTally& t, const registry::Session* session,
                  const std::vector<const wire::Segment*>* segments, Time now);

// A priced set of tokens.
struct Priced {
  double amount = 0;  // the sum of the rows' amounts, each rounded to cents
  wire::Tokens tokens;
  int rows = 0;
  bool verified = true;
  std::vector<std::string> runtimes;  // unique, sorted
  std::vector<std::string> unpriced;  // reasons
};
Priced PriceBuckets(const Buckets& b, const prices::Table& table);
// The table's answer for each (runtime, model) asked, kept so that pricing
// many sessions looks each model up once. Borrows the table for its life;
// not safe for concurrent use.
class PriceMemo {
 public:
  explicit PriceMemo(const prices::Table& table) : table_(table) {}
  // The row, or null with the reason Table::Cost gives.
  std::pair<const prices::Model*, const std::string*> Of(const ModelKey& key);

 private:
  struct Entry {
    ModelKey key;
    const prices::Model* row = nullptr;
    std::string reason;
  };
  const prices::Table& table_;
  std::vector<Entry> entries_;  // few: one per model the samples name
  size_t last_ = 0;
};
// PriceBuckets through the memo's answers.
Priced PriceBuckets(const Buckets& b, PriceMemo& memo);
Priced Merge(const Priced& a, const Priced& b);
// (basis, note) of the runtimes a cost came from.
std::pair<std::string, std::string> BillingFor(const std::vector<std::string>& runtimes,
                                               const BillingFn& billing);
wire::Cost Money(const Priced& p, const prices::Table& table, const BillingFn& billing);
// Half up to whole cents.
double RoundCents(double amount);

// The price table's runtime word of a registry runtime ("claude_code" is
// "claude").
std::string TallyRuntime(std::string_view rt);
std::string_view TallyRuntimeView(std::string_view rt);
bool AllZero(const wire::Tokens& t);
void AddInto(Buckets& to, const Buckets& from);

}  // namespace kesh::sessioncost
