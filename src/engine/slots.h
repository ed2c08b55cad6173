#pragma once
// Typed slots: the inputs a feature keeps in a record the engine shares
// (the fast inputs), one value per type, each type owned and named by the
// feature that declares it. The engine holds the slots and copies them with
// the record; it never knows their types.
//
//   struct ArrivalInputs { ... };                 // in the feature's folder
//   f.slots.Set(std::make_shared<const ArrivalInputs>(...));
//   if (const ArrivalInputs* in = f.slots.Get<ArrivalInputs>()) ...
//
// Values are shared and immutable: a copy of the slots shares them, and a
// slot is only ever given a new value, never changed in place. Not safe for
// concurrent use: read and written under the lock of the record holding it.

#include <map>
#include <memory>

namespace kesh::engine {

class Slots {
 public:
  // The value of type T; nullptr when none is set.
  template <class T>
  const T* Get() const {
    auto it = values_.find(KeyOf<T>());
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }
  template <class T>
  std::shared_ptr<const T> Share() const {
    auto it = values_.find(KeyOf<T>());
    return it == values_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
  }
  // Sets the value of type T; a null pointer clears it.
  template <class T>
  void Set(std::shared_ptr<const T> value) {
    if (value) {
      values_[KeyOf<T>()] = std::move(value);
    } else {
      values_.erase(KeyOf<T>());
    }
  }
  bool empty() const { return values_.empty(); }

 private:
  // One address per type, the same in every translation unit.
  template <class T>
  static const void* KeyOf() {
    static const char key = 0;
    return &key;
  }

  std::map<const void*, std::shared_ptr<const void>> values_;
};

}  // namespace kesh::engine
