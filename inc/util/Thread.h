#ifndef KESTRO_UTIL_THREAD_H
#define KESTRO_UTIL_THREAD_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <pthread.h>

namespace kestro::concurrent {

class ThreadHandle {
public:
    enum Kind {
        kSelf = 0,    // the calling thread
        kInvalid = 1, // no thread yet
    };

    explicit ThreadHandle(Kind kind);
    ~ThreadHandle();
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    void Init(Kind kind);
    bool IsValid() const;
    // True when the calling thread is the handle's thread.
    bool IsEqual() const;

    struct Data {
        pthread_t thread;
        bool valid;
    };
    Data* data() { return data_; }

private:
    Data* data_;
};

// Base of every thread of the simulator: subclasses implement Run. The destructor neither
// stops nor joins the thread; the owner calls Join first.
class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void Run() = 0;

    void Start();
    // Starts the thread on another processor than the caller's, when the caller may run on
    // several: a caller that keeps its processor busy then neither delays the new thread's
    // start nor shares its processor with it. Once running, the thread may use every processor
    // the caller may.
    void StartAwayFromCaller();
    void Join();

    ThreadHandle& thread_handle() { return handle_; }

private:
    struct Affinity;
    static void* Entry(void* thread);
    void Launch(const pthread_attr_t* attributes);

    ThreadHandle handle_;
    // The processors the thread takes once running; null for those it was started with.
    std::unique_ptr<Affinity> affinity_;
};

class Mutex {
public:
    explicit Mutex(bool recursive = false);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool acquire();
    bool release();
    bool tryacquire();

    pthread_mutex_t* native() { return &mutex_; }

private:
    // In place: tables of locks (a page lock holds thousands) are built with every system.
    pthread_mutex_t mutex_;
};

// Holds a mutex for the lifetime of a scope.
class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) : mutex_(mutex) { mutex_.acquire(); }
    ~ScopedLock() { mutex_.release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex& mutex_;
};

class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    bool signal();
    bool broadcast();
    // Releases mutex while waiting and holds it again on return.
    bool wait(Mutex* mutex);
    // As wait, until the deadline at the latest; false once it has passed. Deadlines are on
    // the monotonic clock (see DeadlineAfter), which a change of the wall clock leaves alone.
    bool wait_until(Mutex* mutex, const timespec& deadline);
    static timespec DeadlineAfter(uint32_t milliseconds);

private:
    pthread_cond_t* condition_;
};

// A counting barrier that is reused cycle after cycle.
class Barrier {
public:
    Barrier();
    ~Barrier() = default;
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    void Init(int32_t count);
    bool Wait();

private:
    int32_t target_;
    int32_t count_;
    uint32_t generation_;
    // Declared in this order so the condition variable is destroyed before the mutex.
    Mutex mutex_;
    ConditionVariable condition_;
};

} // namespace kestro::concurrent

namespace kestro::util {

class Atomic {
public:
    // Stores value with one locked exchange and returns the previous contents.
    static uint32_t AtomicExchange(volatile uint32_t* location, uint32_t value) {
        return __atomic_exchange_n(location, value, __ATOMIC_SEQ_CST);
    }
};

template <typename T> class ThreadSafeSingleton;

// The process-wide non-recursive mutex: it serialises the creation of the global registry
// context and every shared-library operation.
template <> class ThreadSafeSingleton<concurrent::Mutex> {
public:
    static concurrent::Mutex* Instance();
};

} // namespace kestro::util

#endif
