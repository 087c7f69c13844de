// Deterministic scheduling for the primitives' tests: coroutines run on a single-threaded
// io_context that the test drives by hand, so "this send is now waiting" is a fact, not a guess.
#pragma once

#include <boost/asio/io_context.hpp>

namespace darsk::rt::testing {

// Runs every handler that is ready, until none is.
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace darsk::rt::testing
