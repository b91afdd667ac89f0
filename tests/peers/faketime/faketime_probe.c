// Run by faketime_test under the fake clock: prints the local time it starts at, then how long
// (on the real monotonic clock) each kind of timed wait for 100 ms took, one line each.

#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

enum { kWaitMilliseconds = 100 };

// Asks the kernel directly, so no preloaded clock_gettime can change the measure.
static double RealSeconds(void) {
  struct timespec now;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static struct timespec Deadline(clockid_t clock) {
  struct timespec t;
  // Read through the library call, so a wall-clock deadline lies on the faked clock, as an
  // ordinary program's would.
  clock_gettime(clock, &t);
  t.tv_nsec += kWaitMilliseconds * 1000000L;
  // Carries into the seconds, as tv_nsec must stay below 1e9: 950 ms + 100 ms becomes one more
  // second and 50 ms.
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

static void Report(const char* kind, double since) {
  printf("%s %.0f\n", kind, (RealSeconds() - since) * 1000);
  // Flushed at once, so the lines already measured get out even if the next wait hangs.
  fflush(stdout);
}

int main(void) {
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  printf("start %s\n", text);

  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // The waits need the mutex held. Nothing signals the condition variables, so a wait normally
  // ends by its deadline.
  pthread_mutex_lock(&mutex);
  pthread_cond_t realtime = PTHREAD_COND_INITIALIZER;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_t monotonic;
  pthread_cond_init(&monotonic, &attr);

  double since = RealSeconds();
  struct timespec deadline = Deadline(CLOCK_REALTIME);
  pthread_cond_timedwait(&realtime, &mutex, &deadline);
  Report("pthread_cond_timedwait_realtime", since);

  since = RealSeconds();
  deadline = Deadline(CLOCK_MONOTONIC);
  pthread_cond_timedwait(&monotonic, &mutex, &deadline);
  Report("pthread_cond_timedwait_monotonic", since);

  since = RealSeconds();
  deadline = Deadline(CLOCK_REALTIME);
  // Names its clock in the call instead of taking it from the condition variable.
  pthread_cond_clockwait(&realtime, &mutex, CLOCK_REALTIME, &deadline);
  Report("pthread_cond_clockwait_realtime", since);
  pthread_mutex_unlock(&mutex);

  mtx_t c11_mutex;
  cnd_t c11_cond;
  mtx_init(&c11_mutex, mtx_plain);
  cnd_init(&c11_cond);
  mtx_lock(&c11_mutex);
  since = RealSeconds();
  deadline = Deadline(CLOCK_REALTIME);
  // The C11 wait has its own entry point in the library, so it is measured apart from the pthread
  // ones.
  cnd_timedwait(&c11_cond, &c11_mutex, &deadline);
  Report("cnd_timedwait", since);
  mtx_unlock(&c11_mutex);
  return 0;
}
