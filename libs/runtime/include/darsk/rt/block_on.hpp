// block_on: runs one coroutine on the runtime's asynchronous workers and waits, on the calling
// thread, for its value. For program entry points and tests; never call it from a runtime thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "darsk/rt/runtime.hpp"

namespace darsk::rt {

template <class T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace darsk::rt
