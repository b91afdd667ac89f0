// Preloaded before libfaketime into a process under test, so that timed waits keep their real
// length while the wall clock is faked.
//
// libfaketime (0.9.10) fakes CLOCK_REALTIME and translates the deadlines of the waits it knows,
// but not those of C11 cnd_timedwait (librdkafka's threads) nor of pthread_cond_clockwait, and
// it shifts the deadlines of pthread_cond_timedwait on a CLOCK_MONOTONIC condition variable as
// if they were faked wall-clock times (with FAKETIME_DONT_FAKE_MONOTONIC=1 they are not). A
// wrong deadline lies hours in the past (the thread spins) or in the future (it hangs). Here
// every such wait is routed straight to the C library: a wall-clock deadline is moved from the
// faked clock onto the real one, a monotonic deadline is passed on unchanged.
//
// Monotonic clocks are read here straight from the kernel, never through libfaketime. Besides
// keeping them real, that lets an allocator which reads one while it sets itself up (jemalloc
// does, on the first malloc) run before libfaketime is ready: through libfaketime the read
// would re-enter libfaketime's own set-up, whose dlsym calls malloc.
//
// REQUIRES: LD_PRELOAD lists this library before libfaketime, and FAKETIME_DONT_FAKE_MONOTONIC=1.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

typedef int (*CndTimedwait)(cnd_t*, mtx_t*, const struct timespec*);
typedef int (*CondTimedwait)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
typedef int (*CondClockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
typedef int (*ClockGettime)(clockid_t, struct timespec*);
typedef int (*CondInit)(pthread_cond_t*, const pthread_condattr_t*);

static CndTimedwait libc_cnd_timedwait;
static CondTimedwait libc_cond_timedwait;
static CondClockwait libc_cond_clockwait;

// Looks up `name`@`version` (any version when null) in `handle` and stores its address in the
// function pointer at `target`, as a pointer-sized store (ISO C has no cast from an object
// pointer to a function pointer). Looking up a symbol that exists allocates nothing.
static void FindSymbol(void* handle, const char* name, const char* version, void* target) {
  void* symbol = version == NULL ? dlsym(handle, name) : dlvsym(handle, name, version);
  if (symbol == NULL) {
    fprintf(stderr, "faketime shim: %s@%s not found\n", name, version == NULL ? "any" : version);
    abort();
  }
  __atomic_store_n((void**)target, symbol, __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void FindLibc(void) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (libc == NULL) {
    fprintf(stderr, "faketime shim: libc.so.6 not loaded\n");
    abort();
  }
  FindSymbol(libc, "cnd_timedwait", "GLIBC_2.34", &libc_cnd_timedwait);
  FindSymbol(libc, "pthread_cond_timedwait", "GLIBC_2.3.2", &libc_cond_timedwait);
  FindSymbol(libc, "pthread_cond_clockwait", "GLIBC_2.34", &libc_cond_clockwait);
}

// The definition that comes after this library (libfaketime's), looked up on first use: these
// may be called before the constructors have run.
static void FindNext(const char* name, const char* version, void* target) {
  if (__atomic_load_n((void**)target, __ATOMIC_ACQUIRE) == NULL) {
    FindSymbol(RTLD_NEXT, name, version, target);
  }
}

static ClockGettime faked_clock_gettime;
static CondInit next_cond_init;

// Monotonic clocks come straight from the kernel; the wall clock from libfaketime.
int clock_gettime(clockid_t clock, struct timespec* now) {
  if (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE) {
    return (int)syscall(SYS_clock_gettime, clock, now);
  }
  FindNext("clock_gettime", NULL, &faked_clock_gettime);
  return faked_clock_gettime(clock, now);
}

// A condition variable with default attributes is made here, as the static initialiser makes
// it: the waits on it are routed to the C library below, so libfaketime need not track it, and
// an allocator that makes one while it sets itself up (jemalloc does) must not start
// libfaketime's set-up, which allocates, from inside its own. Others go on to libfaketime.
int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  if (attr == NULL) {
    const pthread_cond_t initial = PTHREAD_COND_INITIALIZER;
    *cond = initial;
    return 0;
  }
  FindNext("pthread_cond_init", "GLIBC_2.3.2", &next_cond_init);
  return next_cond_init(cond, attr);
}

static int64_t Nanoseconds(const struct timespec* t) {
  return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec;
}

// `deadline` on the faked wall clock, as the same distance from now on the real one.
static struct timespec RealDeadline(const struct timespec* deadline) {
  struct timespec faked_now, real_now;
  clock_gettime(CLOCK_REALTIME, &faked_now);              // through libfaketime
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &real_now);  // the kernel's own
  int64_t real = Nanoseconds(deadline) - Nanoseconds(&faked_now) + Nanoseconds(&real_now);
  if (real < 0) real = 0;
  struct timespec out = {.tv_sec = real / 1000000000, .tv_nsec = real % 1000000000};
  return out;
}

// glibc (2.25 and later) marks a condition variable made for CLOCK_MONOTONIC in bit 1 of
// __wrefs; the bit never changes after initialisation.
static int IsMonotonic(pthread_cond_t* cond) {
  return (__atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED) & 2) != 0;
}

int cnd_timedwait(cnd_t* cond, mtx_t* mutex, const struct timespec* deadline) {
  struct timespec real = RealDeadline(deadline);
  return libc_cnd_timedwait(cond, mutex, &real);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  if (IsMonotonic(cond)) return libc_cond_timedwait(cond, mutex, deadline);
  struct timespec real = RealDeadline(deadline);
  return libc_cond_timedwait(cond, mutex, &real);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
  if (clock != CLOCK_REALTIME) return libc_cond_clockwait(cond, mutex, clock, deadline);
  struct timespec real = RealDeadline(deadline);
  return libc_cond_clockwait(cond, mutex, clock, &real);
}
