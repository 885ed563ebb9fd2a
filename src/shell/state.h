#pragma once

// Shared state handed to handlers by type: one value per type, registered
// before the application runs.

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace shell {

class StateRegistry {
 public:
  // False when a value of this type is registered already; the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
