#pragma once
// The lock rules, written where the compiler can check them. Clang's
// thread-safety analysis (-Wthread-safety, run by scripts/test.sh) reads the
// attributes below: which lock guards a member, which function needs a lock
// held and which must be called without it, and the order of locks that
// nest. Other compilers see nothing of them.
//
// The analysis checks one function at a time, from what the functions it
// calls declare; a rule that spans threads or callbacks holds only as far as
// their declarations say it (see common/lock_order.hpp).
//
// The standard mutexes say nothing to the analysis, so every lock of the
// program is one of the types here. They are the standard ones with the
// attributes added, and compile to exactly the same code:
//   Mutex, SharedMutex          std::mutex, std::shared_mutex
//   LockGuard                   std::lock_guard (either mutex, exclusively)
//   SharedLockGuard             std::shared_lock, for its whole scope
//   UniqueLock                  std::unique_lock<std::mutex>: unlocks and
//                               locks again, and waits on a condition variable
// A lambda that runs under a lock its caller holds (a condition variable's
// predicate) says so: [&]() VANTORELLE_REQUIRES(mutex) { ... }.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VANTORELLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTORELLE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (or lock ranks), named `x` in diagnostics.
#define VANTORELLE_CAPABILITY(x) VANTORELLE_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define VANTORELLE_SCOPED_CAPABILITY VANTORELLE_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only while `x` is held (shared for a read).
#define VANTORELLE_GUARDED_BY(x) VANTORELLE_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded by `x`.
#define VANTORELLE_PT_GUARDED_BY(x) VANTORELLE_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the ones named, never the
// other way round (checked with -Wthread-safety-beta).
#define VANTORELLE_ACQUIRED_BEFORE(...) VANTORELLE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VANTORELLE_ACQUIRED_AFTER(...) VANTORELLE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the locks named, exclusively or at least shared.
#define VANTORELLE_REQUIRES(...) VANTORELLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTORELLE_REQUIRES_SHARED(...) VANTORELLE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks named: the function takes them, or
// something that must come before them.
#define VANTORELLE_EXCLUDES(...) VANTORELLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / lets go of the locks named (none: `this`).
#define VANTORELLE_ACQUIRE(...) VANTORELLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTORELLE_ACQUIRE_SHARED(...) VANTORELLE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTORELLE_RELEASE(...) VANTORELLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTORELLE_RELEASE_SHARED(...) VANTORELLE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTORELLE_TRY_ACQUIRE(...) VANTORELLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// From here on the caller holds the locks named (an assertion, not a lock).
#define VANTORELLE_ASSERT_CAPABILITY(...) VANTORELLE_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
// The function returns a reference to the lock named.
#define VANTORELLE_RETURN_CAPABILITY(x) VANTORELLE_THREAD_ANNOTATION(lock_returned(x))

namespace vantorelle {

class UniqueLock;

class VANTORELLE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTORELLE_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTORELLE_RELEASE() { mutex_.unlock(); }
  bool try_lock() VANTORELLE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

class VANTORELLE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VANTORELLE_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTORELLE_RELEASE() { mutex_.unlock(); }
  void lock_shared() VANTORELLE_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() VANTORELLE_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// A rank in a lock order rather than a lock: it stands for every lock of one
// class that the analysis cannot name where the rule applies (any forwarding
// socket's lock, say, from inside the sink it runs). Nothing is locked at
// run time; see common/lock_order.hpp.
class VANTORELLE_CAPABILITY("lock rank") LockRank {
 public:
  // Tells the analysis that this thread holds a lock of this rank for the
  // rest of the calling function.
  void held() const VANTORELLE_ASSERT_CAPABILITY(this) {}
};

// std::lock_guard: holds `mutex` exclusively for its scope. Given a rank
// too, the analysis takes it as held with the lock: the callbacks run under
// the lock may then require it.
template <class M>
class VANTORELLE_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mutex) VANTORELLE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  LockGuard(M& mutex, const LockRank& rank) VANTORELLE_ACQUIRE(mutex, rank) : mutex_(mutex) {
    static_cast<void>(rank);
    mutex_.lock();
  }
  ~LockGuard() VANTORELLE_RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mutex_;
};

// std::shared_lock on a SharedMutex, held for its whole scope.
class VANTORELLE_SCOPED_CAPABILITY SharedLockGuard {
 public:
  explicit SharedLockGuard(SharedMutex& mutex) VANTORELLE_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLockGuard() VANTORELLE_RELEASE() { mutex_.unlock_shared(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  SharedMutex& mutex_;
};

// std::unique_lock<std::mutex> on a Mutex: may let go before its scope ends
// and take the lock again, and a condition variable waits with it
// (native()); during a wait the analysis counts the lock as held, as the
// code after the wait may.
class VANTORELLE_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) VANTORELLE_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() VANTORELLE_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() VANTORELLE_ACQUIRE() { lock_.lock(); }
  void unlock() VANTORELLE_RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vantorelle
