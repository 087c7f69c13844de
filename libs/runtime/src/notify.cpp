#include "darsk/rt/notify.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "darsk/rt/thread_annotations.hpp"


namespace darsk::rt {
namespace detail {

// The notifiers that have waited on one execution context. Shared with them, so that one
// destroyed after its context still finds it to leave.
struct PendingWaits {
  rt::Mutex mutex;
  bool shut GUARDED_BY(mutex) = false;
  std::unordered_set<Notify*> known GUARDED_BY(mutex);  // each removes itself as it goes

  void join(Notify* notify) {
    rt::MutexLock lock(mutex);
    known.insert(notify);
  }

  bool is_shut() {
    rt::MutexLock lock(mutex);
    return shut;
  }

  void leave(Notify* notify) {
    rt::MutexLock lock(mutex);
    known.erase(notify);
  }

  // The context is going away: drops every pending waiter. Dropping one unwinds its coroutine
  // through the context, which destroys the unwinding with the rest of its queued work; nothing
  // is resumed. Under the mutex a notifier is alive (its destructor leaves first); the waiters
  // are destroyed once it is released, since unwinding may destroy notifiers in turn.
  void abandon_all() {
    std::vector<std::move_only_function<void()>> dropped;
    {
      rt::MutexLock lock(mutex);
      shut = true;
      for (Notify* notify : known) {
        if (auto waiter = notify->abandon()) dropped.push_back(std::move(waiter));
      }
    }
    dropped.clear();
  }
};

namespace {

// Asio's handle on a context's pending waits: created with the first wait on the context, shut
// down with the context's other services, before the scheduler destroys what is queued.
class PendingWaitsService : public boost::asio::execution_context::service {
 public:
  using key_type = PendingWaitsService;
  static inline boost::asio::execution_context::id id;

  explicit PendingWaitsService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        waits_(std::make_shared<PendingWaits>()) {}

  const std::shared_ptr<PendingWaits>& waits() const { return waits_; }

 private:
  void shutdown() override { waits_->abandon_all(); }

  std::shared_ptr<PendingWaits> waits_;
};

}  // namespace
}  // namespace detail

Notify::~Notify() {
  if (waits_) waits_->leave(this);
}

void Notify::poke() {
  std::move_only_function<void()> waiter;
  {
    rt::MutexLock lock(mutex_);
    if (!waiter_) {
      poked_ = true;
      return;
    }
    waiter = std::exchange(waiter_, nullptr);
  }
  waiter();
}

bool Notify::try_consume() {
  rt::MutexLock lock(mutex_);
  return std::exchange(poked_, false);
}

void Notify::enroll(boost::asio::execution_context& context) {
  const auto& waits = boost::asio::use_service<detail::PendingWaitsService>(context).waits();
  if (waits_ == waits) return;
  if (waits_) waits_->leave(this);
  waits_ = waits;
  waits_->join(this);
}

void Notify::arm(std::move_only_function<void()> resume) {
  {
    rt::MutexLock lock(mutex_);
    if (!poked_) {
      waiter_ = std::move(resume);
      return;
    }
    poked_ = false;
  }
  resume();
}

std::move_only_function<void()> Notify::abandon() {
  rt::MutexLock lock(mutex_);
  return std::exchange(waiter_, nullptr);
}

boost::asio::awaitable<void> Notify::wait() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        enroll(boost::asio::query(executor, boost::asio::execution::context));
        // Too late to wait: the context is going away. Dropping the handler unwinds the
        // coroutine with the context's other work.
        if (waits_->is_shut()) return;
        // Resuming goes through the waiter's executor, so poke() never runs the waiter inline
        // (the poker may hold locks of its own).
        arm([handler = std::move(handler)]() mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace darsk::rt
