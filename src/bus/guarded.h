#pragma once
// Shared state behind a lock that marks itself broken when an exception escapes
// while the lock is held; later users see `poisoned()` and skip their step (or
// report the "corrompido" text their caller defines) instead of trusting
// half-changed data.
#include <exception>
#include <mutex>

namespace nv::app {

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(Guarded& g) : g_(&g), lk_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
    Access(Access&& o) noexcept : g_(o.g_), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) { o.g_ = nullptr; }
    ~Access() {
      if (g_ && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
    }
    bool poisoned() const { return g_->poisoned_; }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Access lock() { return Access(*this); }

 private:
  std::mutex mu_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace nv::app
