// The tools' jobs: how many threads, and on which CPUs they start.
#pragma once

#include <sched.h>

#include <cstddef>

namespace pmd5 {

// More threads than this would only cost memory: each holds its buffers.
inline constexpr std::size_t max_jobs = 64;

// Reads the N of -j N: a decimal number from 1 to max_jobs, nothing else.
bool parse_jobs(const char* text, std::size_t& jobs);

// The CPUs this process may use, and the one it runs on now.
struct cpu_choice {
  cpu_set_t allowed;
  int count;    // 0 if unknown
  int current;  // -1 if unknown
};

cpu_choice find_cpus();

// The jobs asked for, or for 0 one per CPU this process may use, from 1 to
// max_jobs.
std::size_t job_count(std::size_t asked, const cpu_choice& cpus);

// Runs job(context, i) for i from 0 to jobs - 1: job 0 on the calling
// thread, each other on a thread of its own, started on the next allowed
// CPU. Returns once all have returned. Should a thread not start, the jobs
// that did run alone: callers share work between jobs as they go, so fewer
// only make the run slower.
void run_jobs(std::size_t jobs, const cpu_choice& cpus,
              void (*job)(void* context, std::size_t index), void* context);

}  // namespace pmd5
