// Observable models on the main actor: a model announces every assignment of
// a published property, equal values included, so a view redraws whenever
// the model's code assigns, whether or not the value changed.
//
// `ObservableModel` is the announcement hub a model owns (or inherits);
// `Published<T>` is one property of it. An assignment first announces to
// the model's will-change observers (they still read the old value), then
// stores, then tells the property's own observers the new value. Observers
// are removed when their `Observation` goes. Main actor only; no locks.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace riduve {

// Ends an observation when destroyed (or reset). Move-only.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Observation() { reset(); }
  Observation(Observation&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Observation& operator=(Observation&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// A list of callbacks that tolerates callbacks adding or removing
// observers (of this list too) while it notifies. An observation must not
// outlive the list.
template <class... Args>
class ObserverList {
 public:
  Observation add(std::function<void(Args...)> callback) {
    const std::size_t id = next_++;
    (*entries_)[id] = std::make_shared<std::function<void(Args...)>>(std::move(callback));
    return Observation([entries = std::weak_ptr(entries_), id] {
      if (auto list = entries.lock()) list->erase(id);
    });
  }
  // Calls every observer present when the call began and still present when
  // its turn comes, in the order they were added.
  void notify(const Args&... args) const {
    const auto snapshot = *entries_;
    for (const auto& [id, callback] : snapshot) {
      if (entries_->contains(id)) (*callback)(args...);
    }
  }
  bool empty() const { return entries_->empty(); }

 private:
  using Entries = std::map<std::size_t, std::shared_ptr<std::function<void(Args...)>>>;
  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
  std::size_t next_ = 0;
};

class ObservableModel {
 public:
  // Called before any published property of the model stores a value.
  Observation observeWillChange(std::function<void()> callback) { return willChange_.add(std::move(callback)); }
  void announceWillChange() const { willChange_.notify(); }

 private:
  ObserverList<> willChange_;
};

template <class T>
class Published {
 public:
  Published(const ObservableModel& owner, T initial) : owner_(&owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like the value it holds
  const T* operator->() const { return &value_; }

  // Announces, stores, then tells this property's observers; also when
  // `value` equals what is stored. Anything T can be assigned from.
  template <class U>
  void set(U&& value) {
    owner_->announceWillChange();
    value_ = std::forward<U>(value);
    observers_.notify(value_);
  }
  template <class U>
  Published& operator=(U&& value) {
    set(std::forward<U>(value));
    return *this;
  }

  // Called after each assignment with the stored value.
  Observation observe(std::function<void(const T&)> callback) { return observers_.add(std::move(callback)); }

 private:
  const ObservableModel* owner_;
  T value_;
  ObserverList<T> observers_;
};

}  // namespace riduve
