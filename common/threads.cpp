#include "common/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pmd5 {
namespace {

struct job_thread {
  pthread_t thread;
  void (*job)(void* context, std::size_t index);
  void* context;
  std::size_t index;
  // Where it may run once started on one CPU; null if started anywhere.
  const cpu_set_t* cpus;
};

void* run_job_thread(void* context) {
  const auto& t = *static_cast<job_thread*>(context);
  if (t.cpus != nullptr) {
    static_cast<void>(sched_setaffinity(0, sizeof *t.cpus, t.cpus));
  }
  t.job(t.context, t.index);
  return nullptr;
}

// Starts the job on a thread of its own; false if no thread can be had.
// Linux starts a thread on its creator's CPU and moves it to an idle one
// only when it next balances the load, which took up to 4 ms of a 30 ms run
// of pmd5-batch; so the thread starts on the CPU given, and may then move.
bool start_job(job_thread& t, int first_cpu) {
  pthread_attr_t attributes;
  if (first_cpu >= 0 && pthread_attr_init(&attributes) == 0) {
    cpu_set_t first{};
    CPU_SET(first_cpu, &first);
    const bool started =
        pthread_attr_setaffinity_np(&attributes, sizeof first, &first) == 0 &&
        pthread_create(&t.thread, &attributes, run_job_thread, &t) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
      return true;
    }
  }
  t.cpus = nullptr;
  return pthread_create(&t.thread, nullptr, run_job_thread, &t) == 0;
}

// The CPU a job starts on, the calling thread's own for job 0 and the next
// allowed ones after it; -1 leaves the choice to the kernel.
int first_cpu_of_job(const cpu_choice& cpus, std::size_t job) {
  if (cpus.count < 2 || cpus.current < 0) {
    return -1;
  }
  int cpu = cpus.current;
  for (std::size_t steps = job % static_cast<std::size_t>(cpus.count);
       steps != 0;) {
    cpu = (cpu + 1) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &cpus.allowed)) {
      --steps;
    }
  }
  return cpu;
}

}  // namespace

bool parse_jobs(const char* text, std::size_t& jobs) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
      value == 0 || value > max_jobs) {
    return false;
  }
  jobs = value;
  return true;
}

cpu_choice find_cpus() {
  cpu_choice cpus{};
  cpus.current = -1;
  if (sched_getaffinity(0, sizeof cpus.allowed, &cpus.allowed) != 0) {
    return cpus;
  }
  cpus.count = CPU_COUNT(&cpus.allowed);
  cpus.current = sched_getcpu();
  return cpus;
}

std::size_t job_count(std::size_t asked, const cpu_choice& cpus) {
  return asked != 0 ? asked
                    : std::clamp<std::size_t>(
                          static_cast<std::size_t>(cpus.count), 1, max_jobs);
}

void run_jobs(std::size_t jobs, const cpu_choice& cpus,
              void (*job)(void* context, std::size_t index), void* context) {
  std::vector<job_thread> threads(jobs > 0 ? jobs - 1 : 0);
  std::size_t started = 0;
  for (; started < threads.size(); ++started) {
    job_thread& t = threads[started];
    t = {{}, job, context, started + 1, &cpus.allowed};
    if (!start_job(t, first_cpu_of_job(cpus, started + 1))) {
      break;
    }
  }
  job(context, 0);
  for (std::size_t i = 0; i < started; ++i) {
    pthread_join(threads[i].thread, nullptr);
  }
}

}  // namespace pmd5
