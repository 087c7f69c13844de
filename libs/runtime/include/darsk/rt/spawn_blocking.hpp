// spawn_blocking: runs a body on a blocking pool and resumes the awaiting coroutine, on its own
// executor, with the body's result.
//
// A body that throws, or a job that its pool dropped before running it (the pool was stopped),
// completes with a JoinError carrying a text; no exception crosses the await. The texts name the
// task by its number (a process-wide count of spawned blocking tasks, from 1): "task {} was
// cancelled" (dropped unrun, or spawned on a runtime that is shutting down), "task {} panicked
// with message {}" (the exception's what() in double quotes with backslash escapes) and "task {}
// panicked" (an exception that is not a std::exception). A coroutine that stops waiting does not
// stop the job: the body still runs to its end and its result is discarded.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "darsk/rt/runtime.hpp"

namespace darsk::rt {

// Why a blocking job did not complete.
struct JoinError {
  std::string message;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// The join texts of task `task`.
std::string cancelled_text(std::uint64_t task);
std::string panicked_text(std::uint64_t task);
std::string panicked_text(std::uint64_t task, std::string_view message);

namespace detail {

// The number of the next blocking task.
std::uint64_t next_task_number();

template <class R, class Handler, class Body>
class BlockingJob {
 public:
  BlockingJob(Handler handler, Body body)
      : handler_(std::move(handler)), body_(std::move(body)), task_(next_task_number()) {}
  BlockingJob(BlockingJob&& other) noexcept
      : handler_(std::exchange(other.handler_, std::nullopt)),
        body_(std::move(other.body_)),
        task_(other.task_) {}
  BlockingJob& operator=(BlockingJob&&) = delete;

  // A job destroyed without having run was dropped by its pool, or never accepted.
  ~BlockingJob() {
    if (handler_) complete(std::unexpected(JoinError{cancelled_text(task_)}));
  }

  void operator()() { complete(run()); }

 private:
  JoinResult<R> run() {
    try {
      if constexpr (std::is_void_v<R>) {
        std::move(*body_)();
        return {};
      } else {
        return std::move(*body_)();
      }
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{panicked_text(task_, e.what())});
    } catch (...) {
      return std::unexpected(JoinError{panicked_text(task_)});
    }
  }

  void complete(JoinResult<R> result) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  std::optional<Handler> handler_;
  std::optional<Body> body_;
  std::uint64_t task_;
};

}  // namespace detail

// Runs `body` on `pool` (an executor of a blocking pool). The result type is the body's own,
// wrapped in JoinResult.
template <class Executor, class Body>
auto spawn_blocking(const Executor& pool, Body body)
    -> boost::asio::awaitable<JoinResult<std::invoke_result_t<Body&&>>> {
  using R = std::invoke_result_t<Body&&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(JoinResult<R>)>(
      [](auto handler, const Executor& ex, Body b) {
        boost::asio::post(ex, detail::BlockingJob<R, decltype(handler), Body>(std::move(handler),
                                                                              std::move(b)));
      },
      boost::asio::use_awaitable, pool, std::move(body));
}

// Runs `body` on the runtime's blocking pool. Once the runtime is shutting down, completes at
// once with the cancelled text, without running the body.
template <class Body>
auto spawn_blocking(Runtime& runtime, Body body)
    -> boost::asio::awaitable<JoinResult<std::invoke_result_t<Body&&>>> {
  using R = std::invoke_result_t<Body&&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(JoinResult<R>)>(
      [](auto handler, Runtime* rt, Body b) {
        bool posted = false;
        {
          // Refused: `job` keeps its handler and completes it with the join error as it goes.
          detail::BlockingJob<R, decltype(handler), Body> job(std::move(handler), std::move(b));
          posted = rt->post_blocking(std::move(job));
        }
        if (!posted) rt->note_refused_job();
      },
      boost::asio::use_awaitable, &runtime, std::move(body));
}

}  // namespace darsk::rt
