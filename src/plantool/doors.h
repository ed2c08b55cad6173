#pragma once
// The one road by which the owner's verbs over plans and explorations reach
// the machine's work store: a door opens the store (the process's writable
// one, or a fresh read-only handle), narrows it to the record kind, runs the
// verb's body under a 10 s deadline, prints one text or one error line and
// gives the exit status, and pokes the daemon after a successful write.
//
// The doors are fixed at start and never changed; a run is one thread.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "work/verbs.h"

namespace kesh::work {
class PlanStore;
class ExploreStore;
}  // namespace kesh::work

namespace kesh::plantool {

// A usage error a body finds only once the store is open: the door prints
// its text after the verb words and exits 2.
inline constexpr Sentinel kErrUsage{"usage", Code::kInvalidArgument};
Error errUsage(std::string text);

// How a verb opens the work store. `close` may be empty; `mapErr` is
// applied to the body's error before it is reported.
struct storeDoor {
  std::function<Result<std::shared_ptr<work::Store>>(const config::Config&)> open;
  std::function<void(work::Store&)> close;
  std::function<Error(Error)> mapErr;
};

// The record kind a verb works on: the sentence printed when the opened
// store does not keep it, the line printed for the body's error, and how
// the store is narrowed to it (null: not kept).
template <class T>
struct recordDoor {
  std::string remote;
  std::function<std::string(const Error&)> errText;
  std::function<T*(work::Store&)> narrow;
};

// A verb's body: the text it prints (with its own final line feed).
template <class T>
using doorBody =
    std::function<Result<std::string>(const Context& ctx, const config::Config& cfg, work::Store& store, T& narrowed)>;
// What a read-only verb answers when the machine has no work store at all.
using absentFn = std::function<Result<std::string>()>;

// The process's one writable store, never closed by the door.
const storeDoor& writingDoor();
// A fresh read-only handle, closed when the door is done; a missing table
// or column reads as the not-yet-brought-up-to-date sentence.
const storeDoor& readOnlyDoor();
const recordDoor<work::PlanStore>& planDoor();
const recordDoor<work::ExploreStore>& exploreDoor();

// A Refusal's sentence; the no-such-plan sentence for the store's not-found
// error; else the work tool's error text.
std::string planErrorText(const Error& err);

// Reports a body's result: a usage error (exit 2) or any other error (exit
// 1) as one line on err after `verb` and ": "; a text on out, unchanged,
// after a poke of the daemon when `write` (exit 0).
template <class T>
int putAnswer(const recordDoor<T>& door, const config::Config& cfg, std::string_view verb, std::FILE* out,
              std::FILE* err, bool write, const Result<std::string>& answer);

// The common path: open, narrow, run the body under a fresh 10 s context,
// map and report its error, close.
template <class T>
int withStoreDoor(const recordDoor<T>& door, const storeDoor& sd, const config::Config& cfg, std::string_view verb,
                  std::FILE* out, std::FILE* err, bool write, const doorBody<T>& body);

// withStoreDoor through writingDoor with the loaded configuration.
template <class T>
int withStore(const recordDoor<T>& door, std::string_view verb, std::FILE* out, std::FILE* err, bool write,
              const doorBody<T>& body);

// With no retired shared-board setting and no work.db, reports what
// `absent` gives and opens (and creates) nothing; else withStoreDoor
// through readOnlyDoor, writing nothing.
template <class T>
int withStoreReadOnly(const recordDoor<T>& door, std::string_view verb, std::FILE* out, std::FILE* err,
                      const absentFn& absent, const doorBody<T>& body);
// The same with a configuration the caller loaded.
template <class T>
int withStoreReadOnlyAt(const recordDoor<T>& door, const config::Config& cfg, std::string_view verb,
                        std::FILE* out, std::FILE* err, const absentFn& absent, const doorBody<T>& body);

namespace internal {
// The configuration the entries load; default config::Load. Tests replace it.
std::function<config::Config()>& configLoader();
}  // namespace internal

}  // namespace kesh::plantool
