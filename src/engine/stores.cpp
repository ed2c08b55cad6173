/*
 * Gives the engine its own owning wrappers around the registry, the outputs store and the blind
 * log. Calls are forwarded and their results and errors handed back unchanged. The wrappers add
 * little beyond that: a receipts adapter over the outputs store, and an awake-clock reading paired
 * with the caller's time when the blind log starts or beats.
 */
#include "engine/stores.h"

#include "blindlog/clocks.h"
#include "blindlog/log.h"
#include "engine/receipts.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "txindex/backend.h"

namespace kesh::engine {

// reg must not be null, as it is dereferenced here. The index is taken from reg_, not from the
// moved-out parameter, so reg_ has to be declared before index_.
RegistryStore::RegistryStore(std::unique_ptr<registry::Registry> reg)
    : reg_(std::move(reg)), index_(reg_->TranscriptIndex()) {}
RegistryStore::~RegistryStore() = default;

// The tail is opened from the database path, whereas OutputsStore asks its store to open one.
Result<std::unique_ptr<tail::Tail>> RegistryStore::OpenJournalTail() {
  return tail::OpenTail(reg_->DBPath());
}

Status RegistryStore::Close() { return reg_->Close(); }

void RegistryStore::SetScopeOf(std::function<std::string(const std::string&)> scope_of) {
  reg_->SetScopeOf(std::move(scope_of));
}

namespace {

// Borrows the store by reference and does not own it, so an instance must not be used after the
// store is gone. OutputsStore holds both.
class StoreReceipts : public OutputsReceipts {
 public:
  explicit StoreReceipts(outputs::Store& s) : s_(s) {}
  Result<journal::PruneCounts> PruneReceipts(Time now) override { return s_.PruneReceipts(now); }
  Result<std::optional<journal::Receipt>> Receipt(std::string_view id) override {
    return s_.Receipt(id);
  }
  Result<std::vector<journal::Receipt>> Receipts(const std::vector<std::string>& ids) override {
    return s_.Receipts(ids);
  }

 private:
  outputs::Store& s_;
};

}  // namespace

// The adapter is bound to *store_ because the parameter is already empty by then; this relies on
// store_ being declared before receipts_.
OutputsStore::OutputsStore(std::unique_ptr<outputs::Store> store)
    : store_(std::move(store)), receipts_(std::make_unique<StoreReceipts>(*store_)) {}
OutputsStore::~OutputsStore() = default;

Result<std::unique_ptr<tail::Tail>> OutputsStore::OpenJournalTail() {
  return store_->OpenJournalTail();
}

Status OutputsStore::Close() { return store_->Close(); }

BlindLogFile::BlindLogFile(const std::string& state_dir)
    : log_(std::make_unique<blindlog::Log>(state_dir)) {}
// Defaulted here, where blindlog::Log is a complete type, as destroying the owned log requires.
BlindLogFile::~BlindLogFile() = default;

void BlindLogFile::SetRetention(Duration d) { log_->SetRetention(d); }

void BlindLogFile::Stop(Time at) { log_->Stop(at); }

// The awake clock is read now: sleep between beats is measured by it, while
// the wall time is the scan's own instant.
void BlindLogFile::Beat(Time at) {
  log_->Beat(blindlog::Reading{at, blindlog::SystemClocks().Now().awake});
}

void BlindLogFile::SourceLost(std::string_view source, Time at, std::string_view reason) {
  log_->SourceLost(source, at, reason);
}

void BlindLogFile::SourceBack(std::string_view source, Time at) { log_->SourceBack(source, at); }

// Pairs the times the same way as Beat, so the awake readings of a start and of later beats come
// from the same clock and can be compared.
void BlindLogFile::Start(Time now) {
  log_->Start(blindlog::Reading{now, blindlog::SystemClocks().Now().awake});
}

// Periods, BlindSeconds, Covering and CoveringSpan pass on the caller's now and read no clock
// here, so one value given to several of them asks about the same moment.
std::vector<blindlog::Period> BlindLogFile::Periods(Time now) { return log_->Periods(now); }

int64_t BlindLogFile::BlindSeconds(Time now) { return log_->BlindSeconds(now); }

std::vector<blindlog::Period> BlindLogFile::Covering(Time t, std::string_view source, Time now) {
  return log_->Covering(t, source, now);
}

// from, to and now share one type, so the compiler won't notice if they are swapped.
std::vector<blindlog::Period> BlindLogFile::CoveringSpan(Time from, Time to,
                                                         std::string_view source, Time now) {
  return log_->CoveringSpan(from, to, source, now);
}

Time BlindLogFile::WatchingSince() { return log_->WatchingSince(); }

Duration BlindLogFile::Retention() { return log_->Retention(); }

uint64_t BlindLogFile::Fingerprint() { return log_->Fingerprint(); }

}  // namespace kesh::engine
