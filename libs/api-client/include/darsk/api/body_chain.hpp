// BodyChain: a bounded chain of buffers that carries a streamed download's body from the thread
// that receives it to the one that writes it out, so that a slow disk holds back that one
// transfer and never the thread every other request of the client runs on.
//
// The receiver appends each piece with `offer`. A piece that does not fit under the capacity is
// refused with Full and not kept: the receiver pauses its transfer and offers the same piece again
// once the room callback has run. The writer takes buffers with `take`, which blocks; taking one
// frees its room and, when an offer was refused since, runs the room callback once, on the
// writer's thread. The chain therefore never holds more than its capacity (an empty chain takes
// any piece, so that a piece larger than the whole capacity cannot wedge the transfer; curl hands
// over at most 16 KiB at a time).
//
// A writer that must not hold a thread while the link is slow (one on a shared blocking pool)
// uses `try_take` instead, and waits for the ready callback between tries: it runs whenever a
// block may have become takeable or the chain has ended or stopped.
//
// Ends: the receiver's `end` says the body is complete; the writer then takes what is held and
// finds the end. `stop`, from either side, abandons the body: what is held is dropped, later
// offers answer Closed, the writer's take returns at once, and a receiver that waits for room is
// called back so that it hears it. Whichever of end or stop comes first decides `complete`; a
// stop after the writer has taken everything changes nothing.
//
// Thread safety: one receiver and one writer, each on a thread of its own, may use the chain at
// once; every member may be called from any thread. The room callback is set before the first
// offer and not changed afterwards; it must not block (it runs on the writer's thread, or on the
// thread that stops the chain); so must the ready callback, set before the writer's first try.
// A chain serves one download.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "darsk/rt/thread_annotations.hpp"

namespace darsk::api {

class BodyChain {
 public:
  // A few MiB in flight keep a fast link busy while the disk catches up, at a bounded cost.
  static constexpr std::size_t kDefaultCapacity = std::size_t{4} << 20;
  // The writer takes the body in blocks of this size (the last one may be shorter), so a disk
  // write is a large one even when the link delivers 16 KiB at a time.
  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

  enum class Offer {
    Taken,   // the piece is in the chain
    Full,    // not taken: offer it again after the room callback
    Closed,  // the chain was stopped, or the piece could not be held: give up the transfer
  };

  // `capacity` below one block is raised to one block.
  explicit BodyChain(std::size_t capacity = kDefaultCapacity);
  BodyChain(const BodyChain&) = delete;
  BodyChain& operator=(const BodyChain&) = delete;

  // The receiver's side.
  void set_room_callback(std::function<void()> on_room);
  Offer offer(std::span<const std::uint8_t> piece) EXCLUDES(mutex_);
  // False when the chain was stopped first: the body did not reach the writer whole.
  bool end() EXCLUDES(mutex_);

  // Either side.
  void stop() EXCLUDES(mutex_);

  // The writer's side: the next block of the body, in order; none once there is nothing more to
  // take (then `complete` tells whether the body ended or was abandoned). Blocks while the chain
  // is empty and neither ended nor stopped. A block is handed out when it is full, or, once the
  // body has ended or the receiver waits for room, as it is.
  std::optional<std::vector<std::uint8_t>> take() EXCLUDES(mutex_);
  // The same without waiting: none when no block is ready yet or none will come (`done`).
  std::optional<std::vector<std::uint8_t>> try_take() EXCLUDES(mutex_);
  void set_ready_callback(std::function<void()> on_ready);
  // True once nothing more will come: the body ended and was all taken, or the chain stopped.
  bool done() const EXCLUDES(mutex_);

  // True when the body ended and every byte of it was taken.
  bool complete() const EXCLUDES(mutex_);
  // The bytes the chain holds now, and the most it ever held.
  std::size_t held() const EXCLUDES(mutex_);
  std::size_t peak_held() const EXCLUDES(mutex_);
  // How many offers were refused with Full.
  std::size_t refusals() const EXCLUDES(mutex_);
  std::size_t capacity() const { return capacity_; }

 private:
  enum class State { Open, Ended, Stopped };

  bool ready() const REQUIRES(mutex_);
  // Hands out the front block, or none (noting the end once everything was taken). Sets
  // `waiting` when the receiver is to be called back.
  std::optional<std::vector<std::uint8_t>> take_ready(bool& waiting) REQUIRES(mutex_);
  void notify_writer();

  const std::size_t capacity_;
  // Set before the first offer, read-only afterwards; no lock needed to call it.
  std::function<void()> on_room_;
  std::function<void()> on_ready_;

  mutable rt::Mutex mutex_;
  std::condition_variable changed_;  // signalled when a block fills, the body ends or stops
  std::deque<std::vector<std::uint8_t>> blocks_ GUARDED_BY(mutex_);
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::size_t peak_held_ GUARDED_BY(mutex_) = 0;
  State state_ GUARDED_BY(mutex_) = State::Open;
  bool receiver_waits_ GUARDED_BY(mutex_) = false;  // an offer was refused with Full
  bool all_taken_ GUARDED_BY(mutex_) = false;       // the writer found the end
  std::size_t refusals_ GUARDED_BY(mutex_) = 0;
};

}  // namespace darsk::api
