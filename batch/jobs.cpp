// Every job is the same loop on its own thread: claim the inputs' next
// chunk, digest its records, and write their lines once every chunk before
// it has been written. Chunks are numbered as they are claimed, so the
// output is in input order whichever job is quicker.
//
// A regular file is claimed in parts of a fixed size, and each job reads its
// own part at its offset, so reading is shared out as well. Other inputs,
// such as pipes, can only be read in turn: a job reads the next chunk while
// it holds the claim, and a record cut by the chunk's end carries into the
// next.
//
// Failures are reported at the turn of the chunk that met them, so messages
// and lines keep the input order: records read before a failure are written,
// and nothing of that input after it.
#include "batch/jobs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/parts.h"
#include "batch/records.h"

namespace pmd5 {
namespace {

// Small enough that a job's buffers take few pages, as touching a fresh one
// is slow, and large enough that jobs claim parts seldom.
constexpr std::size_t part_size = std::size_t{128} << 10;
// A part's records end a little past the part: room for them in one chunk.
constexpr std::size_t chunk_capacity = part_size + (std::size_t{4} << 10);
// Room for a part's lines down to 8-byte records: a job whose slot fills
// must wait for the chunks before its own to be written.
constexpr std::size_t output_capacity = std::size_t{512} << 10;
// Pipes to and from the tool are made this large where the system lets them
// (1 MiB is Linux's default limit for users).
constexpr int pipe_size = 1 << 20;

long read_fd(void* context, unsigned char* buffer, std::size_t capacity) {
  const int fd = *static_cast<const int*>(context);
  for (;;) {
    const ssize_t count = read(fd, buffer, capacity);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

long read_fd_at(void* context, unsigned char* buffer, std::size_t capacity,
                std::uint64_t offset) {
  const int fd = *static_cast<const int*>(context);
  for (;;) {
    const ssize_t count =
        pread(fd, buffer, capacity, static_cast<off_t>(offset));
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

bool write_all(const char* bytes, std::size_t size) {
  while (size != 0) {
    const ssize_t count = write(STDOUT_FILENO, bytes, size);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

void report(const char* name, int error) {
  static_cast<void>(
      std::fprintf(stderr, "pmd5-batch: %s: %s\n", name, std::strerror(error)));
}

// A regular file that jobs read in parts. It stays open while a part of it
// is claimed but not yet read, or more parts are left to claim.
struct open_file {
  int fd = -1;
  std::size_t users = 0;
  std::uint64_t stream_begin = 0;
  std::uint64_t stream_end = 0;
  // A record read to its end has no other record's start before it, so
  // parts that end by here need not be read.
  std::uint64_t records_read_to = 0;
};

// What a job takes from the inputs, and answers for at its turn.
struct claim {
  std::size_t number = 0;  // the turn at which its lines go out
  std::size_t input = 0;   // which of the inputs it comes from
  const char* name = nullptr;
  int error = 0;  // a failure to report at the turn, after the lines
  // A part of a file, which the job reads itself; without one, the chunk
  // read while claiming holds the records.
  open_file* file = nullptr;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t read_to = 0;  // where the part's last record ended
};

// The input being claimed from, and the files still open.
struct inputs {
  const char* const* names;
  std::size_t count;
  std::size_t next = 0;  // the next input to open
  std::size_t index = 0;
  const char* name = nullptr;
  int fd = -1;
  open_file* file = nullptr;  // parts left to claim, from offset on
  std::uint64_t offset = 0;
  record_reader reader{};  // read in turn, when there is no file
  // Each job holds one file at most, and the inputs one more.
  open_file files[max_jobs + 1];
};

// Lines of a chunk, kept until its turn.
struct output_slot {
  char* lines;
  std::size_t size;
  claim owner;
};

struct runner {
  batch_options options;
  std::mutex claim_mutex;
  inputs in;
  std::size_t chunks_claimed = 0;

  std::mutex write_mutex;
  std::condition_variable turn_changed;
  std::size_t turn = 0;  // the chunk whose lines go out next
  // The slots of the chunks after the turn that are finished, by number
  // modulo slot_count, and a stack of free slots.
  output_slot** finished = nullptr;
  output_slot** free_slots = nullptr;
  std::size_t free_count = 0;
  std::size_t slot_count = 0;
  std::size_t failed_input = SIZE_MAX;  // whose later lines are dropped
  bool all_readable = true;
  std::atomic<bool> output_failed{false};
  int output_error = 0;
};

void release(open_file* file) {
  if (file == nullptr || --file->users != 0) {
    return;
  }
  if (file->fd != STDIN_FILENO) {
    close(file->fd);
  }
  file->fd = -1;
}

void close_input(inputs& in) {
  if (in.file != nullptr) {
    release(in.file);
    in.file = nullptr;
  } else if (in.fd != STDIN_FILENO) {
    close(in.fd);
  }
  in.fd = -1;
}

// Opens the next input. A regular file with bytes after the offset it is
// open at is read in parts, from that offset to its present size; anything
// else in turn, to its end (files in /proc, say, have a size of 0). Returns
// the error if it cannot be opened, else 0.
int open_next(runner& r) {
  inputs& in = r.in;
  in.index = in.next++;
  const char* name = in.names[in.index];
  const bool standard_input = std::strcmp(name, "-") == 0;
  in.name = standard_input ? "standard input" : name;
  in.fd = standard_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    return errno;
  }
  struct stat status {};
  const off_t start = lseek(in.fd, 0, SEEK_CUR);
  if (start >= 0 && fstat(in.fd, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size > start) {
    open_file* file = std::find_if(std::begin(in.files), std::end(in.files),
                                   [](const open_file& f) { return f.fd < 0; });
    *file = {in.fd, 1, static_cast<std::uint64_t>(start),
             static_cast<std::uint64_t>(status.st_size)};
    in.file = file;
    in.offset = file->stream_begin;
    // Leave the offset after the records, as reading them in turn would:
    // standard input named twice is then read once.
    static_cast<void>(lseek(in.fd, status.st_size, SEEK_SET));
    return 0;
  }
  // A pipe from the program before holds 64 KiB by default, which makes
  // both programs wait on each other at every few reads. Where it cannot
  // grow, or is no pipe, nothing else changes.
  static_cast<void>(fcntl(in.fd, F_SETPIPE_SZ, pipe_size));
  in.reader = make_record_reader({read_fd, &in.fd}, chunk_capacity,
                                 r.options.delimiter, r.options.parameter);
  return 0;
}

// Claims the inputs' next chunk, and lets go of the job's previous one. A
// chunk read in turn is read into c. False once the inputs are done or the
// output has failed.
bool claim_chunk(runner& r, claim& next, chunk& c) {
  const std::lock_guard<std::mutex> lock(r.claim_mutex);
  if (next.file != nullptr) {
    next.file->records_read_to =
        std::max(next.file->records_read_to, next.read_to);
  }
  release(next.file);
  next = {};
  inputs& in = r.in;
  for (;;) {
    if (r.output_failed) {
      return false;
    }
    if (in.fd < 0) {
      if (in.next == in.count) {
        return false;
      }
      next.error = open_next(r);
      if (next.error != 0) {
        break;
      }
      continue;
    }
    if (in.file != nullptr) {
      const auto part_end = [&in] {
        return std::min<std::uint64_t>(in.offset + part_size,
                                       in.file->stream_end);
      };
      while (in.offset < in.file->stream_end &&
             part_end() <= in.file->records_read_to) {
        in.offset = part_end();
      }
      if (in.offset < in.file->stream_end) {
        next.file = in.file;
        ++next.file->users;
        next.begin = in.offset;
        next.end = part_end();
        in.offset = next.end;
        break;
      }
      close_input(in);
      continue;
    }
    if (next_chunk(in.reader, c)) {
      break;
    }
    next.error = in.reader.error;
    close_input(in);
    if (next.error != 0) {
      break;
    }
  }
  next.number = r.chunks_claimed++;
  next.input = in.index;
  next.name = in.name;
  return true;
}

// Digests the records of a claimed part; returns the error of a failed
// read, after the records before it.
int digest_part(const runner& r, claim& part_claim, chunk& c, line_sink& sink) {
  open_file& file = *part_claim.file;
  stream_part part{};
  if (!open_part(part, {read_fd_at, &file.fd}, file.stream_begin,
                 part_claim.begin, part_claim.end, file.stream_end,
                 r.options.delimiter, c.bytes, chunk_capacity)) {
    return errno;
  }
  record_reader reader =
      make_record_reader({read_part, &part}, chunk_capacity,
                         r.options.delimiter, r.options.parameter);
  while (next_chunk(reader, c)) {
    digest_chunk(c, r.options.delimiter, r.options.parameter, sink);
  }
  if (reader.error == 0) {
    part_claim.read_to = part.next;
  }
  return reader.error;
}

// Writes lines whose chunk has its turn, unless their input failed earlier.
void write_lines(runner& r, const claim& owner, const char* lines,
                 std::size_t size) {
  if (owner.input != r.failed_input && !r.output_failed && size != 0 &&
      !write_all(lines, size)) {
    r.output_error = errno;
    r.output_failed = true;
  }
}

// Takes a free slot for the chunk once it is less than a slot count after
// the turn. Then slots are held by fewer chunks than that, so one is left
// for the chunk that has the turn, and it never waits for the chunks after
// it. The slot freed last is taken first: its pages are in use already, and
// touching fresh ones is slow.
output_slot& take_slot(runner& r, std::size_t number) {
  std::unique_lock<std::mutex> lock(r.write_mutex);
  r.turn_changed.wait(lock, [&] { return number - r.turn < r.slot_count; });
  return *r.free_slots[--r.free_count];
}

struct job_output {
  runner* run;
  const claim* owner;
};

// Writes the lines so far of a chunk whose slot is full, once it has its
// turn.
void flush_in_turn(void* context, line_sink& sink) {
  const auto& target = *static_cast<job_output*>(context);
  runner& r = *target.run;
  std::unique_lock<std::mutex> lock(r.write_mutex);
  r.turn_changed.wait(lock, [&] { return r.turn == target.owner->number; });
  write_lines(r, *target.owner, sink.buffer, sink.size);
  sink.size = 0;
}

// Leaves the chunk's last lines in its slot. If the chunk has its turn, this
// job writes them and those of the finished chunks after it, reporting each
// one's failure after its lines; else the job whose chunk has the turn will.
void finish_chunk(runner& r, const claim& owner, output_slot& slot,
                  std::size_t size) {
  const std::lock_guard<std::mutex> lock(r.write_mutex);
  slot.owner = owner;
  slot.size = size;
  r.finished[owner.number % r.slot_count] = &slot;
  const std::size_t first_turn = r.turn;
  for (;;) {
    output_slot*& next = r.finished[r.turn % r.slot_count];
    if (next == nullptr) {
      break;
    }
    write_lines(r, next->owner, next->lines, next->size);
    if (next->owner.error != 0 && next->owner.input != r.failed_input) {
      report(next->owner.name, next->owner.error);
      r.all_readable = false;
      r.failed_input = next->owner.input;
    }
    r.free_slots[r.free_count++] = next;
    next = nullptr;
    ++r.turn;
  }
  if (r.turn != first_turn) {
    r.turn_changed.notify_all();
  }
}

void run_job(runner& r, unsigned char* chunk_buffer) {
  chunk c{};
  c.bytes = chunk_buffer;
  claim current;
  job_output target{&r, &current};
  while (claim_chunk(r, current, c)) {
    output_slot& slot = take_slot(r, current.number);
    line_sink sink{slot.lines, output_capacity, 0, flush_in_turn, &target};
    if (current.file != nullptr) {
      current.error = digest_part(r, current, c, sink);
    } else if (current.error == 0) {
      digest_chunk(c, r.options.delimiter, r.options.parameter, sink);
    }
    finish_chunk(r, current, slot, sink.size);
  }
}

struct job_thread {
  pthread_t thread;
  runner* run;
  unsigned char* chunk_buffer;
  // Where it may run once started on one CPU; null if started anywhere.
  const cpu_set_t* cpus;
};

void* run_job_thread(void* context) {
  const auto& job = *static_cast<job_thread*>(context);
  if (job.cpus != nullptr) {
    static_cast<void>(sched_setaffinity(0, sizeof *job.cpus, job.cpus));
  }
  run_job(*job.run, job.chunk_buffer);
  return nullptr;
}

// Starts the job on a thread of its own; false if no thread can be had.
// Linux starts a thread on its creator's CPU and moves it to an idle one
// only when it next balances the load, which here took up to 4 ms of a
// 30 ms run; so the thread starts on the CPU given, and may then move.
bool start_job(job_thread& job, int first_cpu) {
  pthread_attr_t attributes;
  if (first_cpu >= 0 && pthread_attr_init(&attributes) == 0) {
    cpu_set_t first{};
    CPU_SET(first_cpu, &first);
    const bool started =
        pthread_attr_setaffinity_np(&attributes, sizeof first, &first) == 0 &&
        pthread_create(&job.thread, &attributes, run_job_thread, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
      return true;
    }
  }
  job.cpus = nullptr;
  return pthread_create(&job.thread, nullptr, run_job_thread, &job) == 0;
}

// The CPUs this process may use; extra jobs start on them in turn after
// the calling thread's own.
struct first_cpus {
  cpu_set_t allowed;
  int count;
  int current;
};

first_cpus find_first_cpus() {
  first_cpus cpus{};
  if (sched_getaffinity(0, sizeof cpus.allowed, &cpus.allowed) != 0) {
    return cpus;
  }
  cpus.count = CPU_COUNT(&cpus.allowed);
  cpus.current = sched_getcpu();
  return cpus;
}

// -1 leaves the choice to the kernel.
int first_cpu_of_job(const first_cpus& cpus, std::size_t job) {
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

batch_status run_batch(const batch_options& options, const char* const* names,
                       std::size_t name_count) {
  // A pipe to the next program holds 64 KiB by default; a larger one wakes
  // the reader fewer times. Where it cannot grow, nothing else changes.
  static_cast<void>(fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_size));

  const first_cpus cpus = find_first_cpus();
  const std::size_t jobs =
      options.jobs != 0
          ? options.jobs
          : std::clamp<std::size_t>(static_cast<std::size_t>(cpus.count), 1,
                                    max_jobs);
  runner r;
  r.options = options;
  r.in.names = names;
  r.in.count = name_count;
  // Left uninitialised, so that pages no chunk uses are never touched.
  const auto chunk_space =
      std::make_unique_for_overwrite<unsigned char[]>(jobs * chunk_capacity);
  // A job that finishes its chunk before the chunks ahead of it leaves the
  // lines in a slot and goes on with the next chunk; spare slots let it keep
  // going while another job is held up.
  r.slot_count = 2 * jobs + 2;
  const auto output_space =
      std::make_unique_for_overwrite<char[]>(r.slot_count * output_capacity);
  const auto slots = std::make_unique<output_slot[]>(r.slot_count);
  const auto finished = std::make_unique<output_slot*[]>(r.slot_count);
  const auto free_slots = std::make_unique<output_slot*[]>(r.slot_count);
  for (std::size_t i = 0; i < r.slot_count; ++i) {
    slots[i].lines = &output_space[i * output_capacity];
    free_slots[r.slot_count - 1 - i] = &slots[i];
  }
  r.finished = finished.get();
  r.free_slots = free_slots.get();
  r.free_count = r.slot_count;

  // Too few threads only make the run slower: the jobs that did start
  // share the chunks.
  std::vector<job_thread> threads(jobs - 1);
  std::size_t started = 0;
  for (; started < threads.size(); ++started) {
    job_thread& job = threads[started];
    job = {{}, &r, &chunk_space[(started + 1) * chunk_capacity], &cpus.allowed};
    if (!start_job(job, first_cpu_of_job(cpus, started + 1))) {
      break;
    }
  }
  run_job(r, chunk_space.get());
  for (std::size_t i = 0; i < started; ++i) {
    pthread_join(threads[i].thread, nullptr);
  }
  // Once the output fails, jobs stop where they are; they have let go of
  // their parts, and the input being claimed is still open.
  if (r.in.fd >= 0) {
    close_input(r.in);
  }

  if (r.output_failed) {
    report("standard output", r.output_error);
    return batch_write_failed;
  }
  return r.all_readable ? batch_success : batch_input_failed;
}

}  // namespace pmd5
