// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// marks, so a member read or written without its mutex is a build error. Other compilers see
// nothing. libstdc++'s std::mutex carries no marks, hence rt::Mutex and rt::MutexLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define DARSK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DARSK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DARSK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DARSK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DARSK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DARSK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DARSK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DARSK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DARSK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) DARSK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DARSK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DARSK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace darsk::rt {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope. wait() blocks on a condition variable with the mutex released
// meanwhile and held again on return, as std::condition_variable::wait does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a stretch of work without the mutex inside the scope.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace darsk::rt
