// Every job is the same loop on its own thread: take the inputs' next chunk
// of records (one job at a time), digest it, and write its lines once every
// chunk before it has been written. Chunks are numbered as they are read, so
// the output is in input order whichever job is quicker. Each job owns one
// chunk buffer and one output buffer, and nothing else is allocated: a job
// whose output buffer fills writes it out when its turn comes, and goes on.
#include "batch/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "batch/records.h"

namespace pmd5 {
namespace {

constexpr std::size_t chunk_capacity = std::size_t{256} << 10;
// Room for a chunk's lines down to 16-byte records: a job whose buffer fills
// must wait for the chunks before its own to be written.
constexpr std::size_t output_capacity = std::size_t{512} << 10;

long read_fd(void* context, unsigned char* buffer, std::size_t capacity) {
  const int fd = *static_cast<const int*>(context);
  for (;;) {
    const ssize_t count = read(fd, buffer, capacity);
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

// The inputs, read one chunk at a time by whichever job asks next.
struct inputs {
  const char* const* names;
  std::size_t count;
  std::size_t next = 0;  // the next name to open
  const char* name = nullptr;
  int fd = -1;
  record_reader reader{};
  bool all_readable = true;
};

struct runner {
  batch_options options;
  std::mutex read_mutex;
  inputs in;
  std::size_t chunks_read = 0;

  std::mutex write_mutex;
  std::condition_variable turn_changed;
  std::size_t turn = 0;  // the chunk whose lines go out next
  std::atomic<bool> output_failed{false};
  int output_error = 0;
};

void close_input(inputs& in) {
  if (in.reader.error != 0) {
    report(in.name, in.reader.error);
    in.all_readable = false;
  }
  if (in.fd != STDIN_FILENO) {
    close(in.fd);
  }
  in.fd = -1;
}

// Opens the next input that can be opened; false when none is left.
bool open_next(runner& r) {
  inputs& in = r.in;
  while (in.next < in.count) {
    const char* name = in.names[in.next++];
    const bool standard_input = std::strcmp(name, "-") == 0;
    in.name = standard_input ? "standard input" : name;
    in.fd = standard_input ? STDIN_FILENO : open(name, O_RDONLY);
    if (in.fd >= 0) {
      in.reader = make_record_reader({read_fd, &in.fd}, chunk_capacity,
                                     r.options.delimiter, r.options.parameter);
      return true;
    }
    report(in.name, errno);
    in.all_readable = false;
  }
  return false;
}

// Fills c with the next chunk of the inputs and numbers it; false once the
// inputs are done or the output has failed.
bool read_chunk(runner& r, chunk& c, std::size_t& number) {
  const std::lock_guard<std::mutex> lock(r.read_mutex);
  while (!r.output_failed) {
    if (r.in.fd < 0 && !open_next(r)) {
      return false;
    }
    if (next_chunk(r.in.reader, c)) {
      number = r.chunks_read++;
      return true;
    }
    close_input(r.in);
  }
  return false;
}

struct job_output {
  runner* run;
  std::size_t number;  // of the chunk the lines belong to
};

// Writes the lines once it is their chunk's turn; the turn passes on only
// with the chunk's last lines.
void write_in_turn(runner& r, std::size_t number, line_sink& sink, bool last) {
  std::unique_lock<std::mutex> lock(r.write_mutex);
  r.turn_changed.wait(lock, [&] { return r.turn == number; });
  if (!r.output_failed && !write_all(sink.buffer, sink.size)) {
    r.output_error = errno;
    r.output_failed = true;
  }
  sink.size = 0;
  if (last) {
    ++r.turn;
    r.turn_changed.notify_all();
  }
}

void flush_in_turn(void* context, line_sink& sink) {
  const auto& target = *static_cast<job_output*>(context);
  write_in_turn(*target.run, target.number, sink, false);
}

void run_job(runner& r, unsigned char* chunk_buffer,
             char* output) {  // NOLINT(readability-non-const-parameter)
  chunk c{};
  c.bytes = chunk_buffer;
  job_output target{&r, 0};
  line_sink sink{output, output_capacity, 0, flush_in_turn, &target};
  while (read_chunk(r, c, target.number)) {
    digest_chunk(c, r.options.delimiter, r.options.parameter, sink);
    write_in_turn(r, target.number, sink, true);
  }
}

}  // namespace

batch_status run_batch(const batch_options& options, const char* const* names,
                       std::size_t name_count) {
  // A pipe to the next program holds 64 KiB by default; a larger one wakes
  // the reader fewer times. Where it cannot grow, nothing else changes.
  static_cast<void>(fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20));

  runner r;
  r.options = options;
  r.in.names = names;
  r.in.count = name_count;
  const std::size_t jobs = options.jobs;
  // Left uninitialised, so that pages no chunk uses are never touched.
  const auto chunk_space =
      std::make_unique_for_overwrite<unsigned char[]>(jobs * chunk_capacity);
  const auto output_space =
      std::make_unique_for_overwrite<char[]>(jobs * output_capacity);

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < jobs; ++i) {
    threads.emplace_back(run_job, std::ref(r), &chunk_space[i * chunk_capacity],
                         &output_space[i * output_capacity]);
  }
  run_job(r, chunk_space.get(), output_space.get());
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (r.in.fd >= 0) {
    close_input(r.in);
  }

  if (r.output_failed) {
    report("standard output", r.output_error);
    return batch_write_failed;
  }
  return r.in.all_readable ? batch_success : batch_input_failed;
}

}  // namespace pmd5
