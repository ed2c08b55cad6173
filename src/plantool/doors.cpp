#include "plantool/doors.h"

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "platform/words.h"
#include "poke/poke.h"
#include "work/core/additive.h"
#include "work/core/detail.h"
#include "work/explorations/explore.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "workbridge/door.h"
#include "worktool/texts.h"

namespace kesh::plantool {

namespace {

constexpr Duration kBodyDeadline = 10 * kSecond;

void putLine(std::FILE* f, std::string_view verb, std::string_view text) {
  std::string line(verb);
  line += ": ";
  line += text;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

Error errUsage(std::string text) { return Error(Code::kInvalidArgument, std::move(text)).WithSentinel(kErrUsage); }

const storeDoor& writingDoor() {
  static const storeDoor door{
      .open = [](const config::Config& cfg) -> Result<std::shared_ptr<work::Store>> {
        KESH_ASSIGN_OR_RETURN(work::SQLite * s, workbridge::OpenWorkStore(cfg));
        // The process keeps this store: the handle owns nothing.
        return std::shared_ptr<work::Store>(s, [](work::Store*) {});
      },
      .close = nullptr,
      .mapErr = [](Error e) { return e; },
  };
  return door;
}

const storeDoor& readOnlyDoor() {
  static const storeDoor door{
      .open = [](const config::Config& cfg) -> Result<std::shared_ptr<work::Store>> {
        KESH_ASSIGN_OR_RETURN(std::unique_ptr<work::SQLite> s, workbridge::OpenWorkStoreReader(cfg));
        return std::shared_ptr<work::Store>(std::move(s));
      },
      // Only this door's open makes the handle, so it is always a SQLite.
      .close = [](work::Store& s) { workbridge::CloseStore(static_cast<work::SQLite*>(&s)); },
      .mapErr = [](Error e) { return work::NotYetOpened(std::move(e)); },
  };
  return door;
}

const recordDoor<work::PlanStore>& planDoor() {
  static const recordDoor<work::PlanStore> door{
      .remote = fmt::format("plans live on a {}'s own work store in this version", platform::kWords.machine),
      .errText = planErrorText,
      .narrow = [](work::Store& s) { return s.Capabilities().plans; },
  };
  return door;
}

const recordDoor<work::ExploreStore>& exploreDoor() {
  static const recordDoor<work::ExploreStore> door{
      .remote = fmt::format("explorations live on a {}'s own work store in this version", platform::kWords.machine),
      .errText = worktool::workErrorText,
      .narrow = [](work::Store& s) { return s.Capabilities().explorations; },
  };
  return door;
}

std::string planErrorText(const Error& err) {
  if (const Refusal* r = AsRefusal(err)) return r->sentence;
  if (Is(err, work::kErrNotFound)) return "there is no such plan or task — check the id with `kesh plan list`.";
  return worktool::workErrorText(err);
}

namespace internal {
std::function<config::Config()>& configLoader() {
  static std::function<config::Config()> load = [] { return config::Load(); };
  return load;
}
}  // namespace internal

template <class T>
int putAnswer(const recordDoor<T>& door, const config::Config& cfg, std::string_view verb, std::FILE* out,
              std::FILE* err, bool write, const Result<std::string>& answer) {
  if (!answer) {
    if (Is(answer.error(), kErrUsage)) {
      putLine(err, verb, answer.error().text());
      return 2;
    }
    putLine(err, verb, door.errText(answer.error()));
    return 1;
  }
  if (write) poke::Poke(cfg.Socket);
  std::fwrite(answer->data(), 1, answer->size(), out);
  std::fflush(out);
  return 0;
}

template <class T>
int withStoreDoor(const recordDoor<T>& door, const storeDoor& sd, const config::Config& cfg, std::string_view verb,
                  std::FILE* out, std::FILE* err, bool write, const doorBody<T>& body) {
  Result<std::shared_ptr<work::Store>> opened = sd.open(cfg);
  if (!opened) {
    putLine(err, verb, worktool::workErrorText(opened.error()));
    return 1;
  }
  std::shared_ptr<work::Store> store = std::move(*opened);
  ScopeExit closer([&] {
    if (sd.close && store) sd.close(*store);
  });
  T* narrowed = store && door.narrow ? door.narrow(*store) : nullptr;
  if (narrowed == nullptr) {
    putLine(err, verb, door.remote + ".");
    return 1;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBodyDeadline);
  Result<std::string> answer = body(ctx, cfg, *store, *narrowed);
  if (!answer && sd.mapErr) answer = Fail(sd.mapErr(std::move(answer).error()));
  const int code = putAnswer(door, cfg, verb, out, err, write, answer);
  cancel();
  return code;
}

template <class T>
int withStore(const recordDoor<T>& door, std::string_view verb, std::FILE* out, std::FILE* err, bool write,
              const doorBody<T>& body) {
  const config::Config cfg = internal::configLoader()();
  return withStoreDoor(door, writingDoor(), cfg, verb, out, err, write, body);
}

template <class T>
int withStoreReadOnlyAt(const recordDoor<T>& door, const config::Config& cfg, std::string_view verb,
                        std::FILE* out, std::FILE* err, const absentFn& absent, const doorBody<T>& body) {
  if (TrimSpace(cfg.RetiredWorkServiceURL).empty() && !workbridge::WorkStoreExists(cfg))
    return putAnswer(door, cfg, verb, out, err, false, absent());
  return withStoreDoor(door, readOnlyDoor(), cfg, verb, out, err, false, body);
}

template <class T>
int withStoreReadOnly(const recordDoor<T>& door, std::string_view verb, std::FILE* out, std::FILE* err,
                      const absentFn& absent, const doorBody<T>& body) {
  return withStoreReadOnlyAt(door, internal::configLoader()(), verb, out, err, absent, body);
}

#define KESH_PLANTOOL_DOORS(T)                                                                                     \
  template int putAnswer<T>(const recordDoor<T>&, const config::Config&, std::string_view, std::FILE*, std::FILE*, \
                            bool, const Result<std::string>&);                                                     \
  template int withStoreDoor<T>(const recordDoor<T>&, const storeDoor&, const config::Config&, std::string_view,  \
                                std::FILE*, std::FILE*, bool, const doorBody<T>&);                                 \
  template int withStore<T>(const recordDoor<T>&, std::string_view, std::FILE*, std::FILE*, bool,                 \
                            const doorBody<T>&);                                                                   \
  template int withStoreReadOnlyAt<T>(const recordDoor<T>&, const config::Config&, std::string_view, std::FILE*,  \
                                      std::FILE*, const absentFn&, const doorBody<T>&);                            \
  template int withStoreReadOnly<T>(const recordDoor<T>&, std::string_view, std::FILE*, std::FILE*,               \
                                    const absentFn&, const doorBody<T>&);
KESH_PLANTOOL_DOORS(work::PlanStore)
KESH_PLANTOOL_DOORS(work::ExploreStore)
#undef KESH_PLANTOOL_DOORS

}  // namespace kesh::plantool
