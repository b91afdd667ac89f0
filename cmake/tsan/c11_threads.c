// C11 <threads.h> calls defined as the POSIX calls they stand for, linked into every executable
// of a TSan build only.
//
// clang-14's ThreadSanitizer intercepts POSIX threads but not C11 threads. librdkafka runs on
// C11 threads, so without this its threads are unknown to TSan (which then crashes inside them)
// and its locks are invisible (which would report its hand-overs as races). glibc implements
// these calls on the POSIX ones with the same object layouts, so forwarding keeps behaviour.

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>
#include <time.h>

struct Start {
  thrd_start_t func;
  void* arg;
};

static void* Trampoline(void* p) {
  struct Start start = *(struct Start*)p;
  free(p);
  return (void*)(intptr_t)start.func(start.arg);
}

static int Result(int err) {
  switch (err) {
    case 0:
      return thrd_success;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    case ENOMEM:
    case EAGAIN:
      return thrd_nomem;
    default:
      return thrd_error;
  }
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  struct Start* start = malloc(sizeof *start);
  if (start == NULL) return thrd_nomem;
  start->func = func;
  start->arg = arg;
  int err = pthread_create(thr, NULL, Trampoline, start);
  if (err != 0) free(start);
  return Result(err);
}

int thrd_join(thrd_t thr, int* res) {
  void* value = NULL;
  int err = pthread_join(thr, &value);
  if (err == 0 && res != NULL) *res = (int)(intptr_t)value;
  return Result(err);
}

int thrd_detach(thrd_t thr) { return Result(pthread_detach(thr)); }

int mtx_init(mtx_t* mtx, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init((pthread_mutex_t*)mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  return Result(err);
}

int mtx_lock(mtx_t* mtx) { return Result(pthread_mutex_lock((pthread_mutex_t*)mtx)); }
int mtx_trylock(mtx_t* mtx) { return Result(pthread_mutex_trylock((pthread_mutex_t*)mtx)); }
int mtx_timedlock(mtx_t* restrict mtx, const struct timespec* restrict ts) {
  return Result(pthread_mutex_timedlock((pthread_mutex_t*)mtx, ts));
}
int mtx_unlock(mtx_t* mtx) { return Result(pthread_mutex_unlock((pthread_mutex_t*)mtx)); }
void mtx_destroy(mtx_t* mtx) { pthread_mutex_destroy((pthread_mutex_t*)mtx); }

int cnd_init(cnd_t* cond) { return Result(pthread_cond_init((pthread_cond_t*)cond, NULL)); }
int cnd_signal(cnd_t* cond) { return Result(pthread_cond_signal((pthread_cond_t*)cond)); }
int cnd_broadcast(cnd_t* cond) { return Result(pthread_cond_broadcast((pthread_cond_t*)cond)); }
int cnd_wait(cnd_t* cond, mtx_t* mtx) {
  return Result(pthread_cond_wait((pthread_cond_t*)cond, (pthread_mutex_t*)mtx));
}
int cnd_timedwait(cnd_t* restrict cond, mtx_t* restrict mtx, const struct timespec* restrict ts) {
  return Result(pthread_cond_timedwait((pthread_cond_t*)cond, (pthread_mutex_t*)mtx, ts));
}
void cnd_destroy(cnd_t* cond) { pthread_cond_destroy((pthread_cond_t*)cond); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once((pthread_once_t*)flag, func); }
