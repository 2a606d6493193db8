/*
 * Wraps POSIX threads, mutexes and condition variables, and builds a reusable barrier from the
 * last two. Both ways of starting a thread end in Launch, which passes the object to
 * pthread_create; the new thread enters through Entry and calls Run. The creating thread records
 * the result in handle_, and Join uses its valid flag to tell whether there is a thread to wait
 * for.
 */
#include "util/Thread.h"

#include <sched.h>

#include "util/Allocation.h"

namespace kestro::concurrent {

ThreadHandle::ThreadHandle(Kind kind) : data_(new Data{}) {
    Init(kind);
}

ThreadHandle::~ThreadHandle() {
    delete data_;
}

void ThreadHandle::Init(Kind kind) {
    if (kind == kSelf) {
        data_->thread = pthread_self();
        data_->valid = true;
    } else if (kind == kInvalid) {
        data_->valid = false;
    } else {
        data_->valid = true;
    }
}

bool ThreadHandle::IsValid() const {
    return data_->valid;
}

bool ThreadHandle::IsEqual() const {
    return pthread_equal(data_->thread, pthread_self()) != 0;
}

Thread::Thread() : handle_(ThreadHandle::kInvalid) {}

Thread::~Thread() = default;

// The full CPU set that Entry gives back to a thread which was created with a narrower one.
struct Thread::Affinity {
    cpu_set_t processors;
};

void* Thread::Entry(void* argument) {
    // The handle is the creator's to fill: Start writes it once pthread_create has returned,
    // and the new thread writing it too would race with that.
    auto* thread = static_cast<Thread*>(argument);
    // The creation attributes only steer where the thread first runs; widening the mask here lets
    // the scheduler move it to any CPU the creator was allowed.
    if (thread->affinity_ != nullptr) {
        pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &thread->affinity_->processors);
    }
    thread->Run();
    return nullptr;
}

void Thread::Launch(const pthread_attr_t* attributes) {
    pthread_t id;
    if (pthread_create(&id, attributes, &Thread::Entry, this) == 0) {
        // Valid as soon as creation succeeded, so that a Join right after Start waits.
        handle_.data()->thread = id;
        handle_.data()->valid = true;
    }
}

void Thread::Start() {
    // Entry would otherwise apply a mask left from an earlier StartAwayFromCaller.
    affinity_.reset();
    Launch(nullptr);
}

void Thread::StartAwayFromCaller() {
    auto allowed = std::make_unique<Affinity>();
    const int here = sched_getcpu();
    // Excluding the current CPU needs a known CPU and at least one other. With CPUs {0, 1} and the
    // caller on 0, the thread starts on {1}; with {0} alone the remaining set would be empty, so a
    // plain Start is used.
    if (sched_getaffinity(0, sizeof(cpu_set_t), &allowed->processors) != 0 || here < 0 ||
        here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed->processors) ||
        CPU_COUNT(&allowed->processors) < 2) {
        Start();
        return;
    }
    cpu_set_t others = allowed->processors;
    CPU_CLR(here, &others);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        Start();
        return;
    }
    if (pthread_attr_setaffinity_np(&attributes, sizeof(cpu_set_t), &others) == 0) {
        // Must be set before Launch, since the new thread may read it in Entry at once.
        affinity_ = std::move(allowed);
        Launch(&attributes);
    } else {
        Start();
    }
    pthread_attr_destroy(&attributes);
}

void Thread::Join() {
    if (handle_.IsValid()) {
        pthread_join(handle_.data()->thread, nullptr);
        // A thread may be joined only once; clearing the flag turns a repeated Join into a no-op.
        handle_.data()->valid = false;
    }
}

Mutex::Mutex(bool recursive) {
    if (!recursive) {
        pthread_mutex_init(&mutex_, nullptr);
        return;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex_);
}

bool Mutex::acquire() {
    return pthread_mutex_lock(&mutex_) == 0;
}
bool Mutex::release() {
    return pthread_mutex_unlock(&mutex_) == 0;
}
bool Mutex::tryacquire() {
    return pthread_mutex_trylock(&mutex_) == 0;
}

ConditionVariable::ConditionVariable()
    : condition_(static_cast<pthread_cond_t*>(util::Malloced::New(sizeof(pthread_cond_t)))) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Has to be the clock that DeadlineAfter reads, or wait_until would compare times from
    // different clocks.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition_, &attributes);
    pthread_condattr_destroy(&attributes);
}

ConditionVariable::~ConditionVariable() {
    pthread_cond_destroy(condition_);
    util::Malloced::Delete(condition_);
}

bool ConditionVariable::signal() {
    return pthread_cond_signal(condition_) == 0;
}
bool ConditionVariable::broadcast() {
    return pthread_cond_broadcast(condition_) == 0;
}
// The caller must hold the mutex; it is released during the wait and held again on return.
// Wake-ups can be spurious, so the awaited condition has to be tested in a loop.
bool ConditionVariable::wait(Mutex* mutex) {
    return pthread_cond_wait(condition_, mutex->native()) == 0;
}
timespec ConditionVariable::DeadlineAfter(uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both nanosecond parts are below one second, so one carry is enough. For 2500 ms at 700000000
    // ns, the sum of 1200000000 ns becomes 200000000 ns and the seconds rise by 3 in total.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}
// False covers a timeout too. The deadline is absolute, so waiting again after a spurious wake-up
// does not extend it.
bool ConditionVariable::wait_until(Mutex* mutex, const timespec& deadline) {
    return pthread_cond_timedwait(condition_, mutex->native(), &deadline) == 0;
}

Barrier::Barrier() : target_(0), count_(0), generation_(0), mutex_(false) {}

void Barrier::Init(int32_t count) {
    target_ = count;
}

// With a target of 3, two callers block and the third resets the count, opens a new generation and
// wakes them. Waiters compare generations rather than count_, because a released thread may enter
// the next round and raise count_ before the others have woken.
bool Barrier::Wait() {
    mutex_.acquire();
    uint32_t generation = generation_;
    ++count_;
    if (count_ >= target_) {
        count_ = 0;
        ++generation_;
        condition_.broadcast();
    } else {
        // A wake-up without a new generation is spurious: wait again.
        while (generation == generation_) {
            condition_.wait(&mutex_);
        }
    }
    mutex_.release();
    return true;
}

} // namespace kestro::concurrent

namespace kestro::util {

// The local static is built on first use, and the language makes that initialization thread-safe.
// The mutex is not recursive, so its holder must not lock it again.
concurrent::Mutex* ThreadSafeSingleton<concurrent::Mutex>::Instance() {
    static concurrent::Mutex instance(false);
    return &instance;
}

} // namespace kestro::util
