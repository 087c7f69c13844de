#include "darsk/rt/notify.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace darsk::rt {

void Notify::poke() {
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) {
      poked_ = true;
      return;
    }
    waiter = std::exchange(waiter_, nullptr);
  }
  waiter();
}

bool Notify::try_consume() {
  std::lock_guard lock(mutex_);
  return std::exchange(poked_, false);
}

void Notify::arm(std::move_only_function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (!poked_) {
      waiter_ = std::move(resume);
      return;
    }
    poked_ = false;
  }
  resume();
}

boost::asio::awaitable<void> Notify::wait() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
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
