#pragma once
// What a feature's take-inputs hook (engine/feature.h) is handed when a
// full build or a maintain pass takes newly gathered inputs: the inputs, the
// fast inputs whose slots hold the feature's last slice of them, and the
// call that marks one of its topics stale as a whole. The feature compares
// what it reads with what its slot holds, marks its own topics, and keeps
// the new slice in its slot.
//
//   struct Gathered { std::shared_ptr<const RepositoryDirs> repo_dirs; };
//   const Gathered& was = take.Held<Gathered>();
//   auto next = std::make_shared<Gathered>();
//   next->repo_dirs = take.Share(&BuildInputs::repo_dirs);
//   if (StampMoved(was.repo_dirs, *next->repo_dirs)) take.Whole("outputs");
//   take.Keep(std::move(next));
//
// A slice is shared with the gathered inputs (Share), so an input read by
// several features is held once, by pointer, by each of them.
//
// Lifetime: valid only during the hook's call, made and called with the
// engine's main mutex held. Not safe for concurrent use.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/assembly/build_inputs.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/memo.h"

namespace kesh::engine {

class InputsTake {
 public:
  // whole null: a full build, which builds every topic and marks none.
  InputsTake(std::shared_ptr<const BuildInputs> in, FastInputs& f,
             std::function<void(std::string_view)> whole)
      : in_(std::move(in)), f_(f), whole_(std::move(whole)) {}

  const BuildInputs& In() const { return *in_; }
  // A member of the gathered inputs, sharing their lifetime.
  template <class T>
  std::shared_ptr<const T> Share(T BuildInputs::*member) const {
    return std::shared_ptr<const T>(in_, &(in_.get()->*member));
  }
  FastInputs& Fast() { return f_; }
  // The slice of type G the feature's slot holds; an empty one before any.
  template <class G>
  const G& Held() const {
    static const G kNone;
    const G* held = f_.slots.Get<G>();
    return held ? *held : kNone;
  }
  // The new slice replaces the held one (so take what Held gave first).
  template <class G>
  void Keep(std::shared_ptr<G> next) {
    f_.slots.Set<G>(std::move(next));
  }
  // The topic is stale as a whole; nothing in a full build.
  void Whole(std::string_view topic) {
    if (whole_) whole_(topic);
  }

 private:
  std::shared_ptr<const BuildInputs> in_;
  FastInputs& f_;
  std::function<void(std::string_view)> whole_;
};

// Whether a gathered value differs from the held one; a null held value
// stands for the empty value.
template <class T>
bool ValueMoved(const std::shared_ptr<const T>& held, const T& now) {
  static const T empty{};
  return (held ? *held : empty) != now;
}

// Whether a gathered value's stamp (HashOf) differs from the held one's; a
// null held value stands for the empty value.
template <class T>
bool StampMoved(const std::shared_ptr<const T>& held, const T& now) {
  static const T empty{};
  return HashOf(held ? *held : empty) != HashOf(now);
}

// The standing rules view's stamp: 0 for none; moves with the document,
// the login, the read error and the uses.
uint64_t RulesFingerprint(const RulesView* rules);

// The project manager's items error gathered inputs carry.
inline std::optional<Error> MirelItemsErr(const BuildInputs& in) {
  if (!in.work) return std::nullopt;
  if (in.work->err) return in.work->err;
  return in.work->topic.ForMirelErr;
}

}  // namespace kesh::engine
