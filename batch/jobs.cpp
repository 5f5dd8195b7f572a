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
// and nothing of that input after it. A file found shorter than when it was
// opened ends likewise at the turn of the part that met its end, without a
// message, as md5sum says nothing: parts after it, which may have been read
// before the file shrank, are not written, so its lines are those of its
// first records, as reading it in turn gives, with no gap.
#include "batch/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "batch/parts.h"
#include "batch/records.h"
#include "common/io.h"
#include "common/ordered_output.h"
#include "common/threads.h"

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
  return read_some(*static_cast<const int*>(context), buffer, capacity);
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
  bool file_ended = false;    // the file ended in the part, before its size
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
  line_form form;
  std::mutex claim_mutex;
  inputs in;
  std::size_t chunks_claimed = 0;

  // Chunks take turns at writing their lines; each holds a slot until
  // then, one of slot_count, and the free ones are a stack.
  ordered_turns turns;
  output_slot** free_slots = nullptr;
  std::size_t free_count = 0;
  std::size_t slot_count = 0;
  unsigned char* chunk_space = nullptr;  // chunk_capacity bytes for each job
  // An input that failed, or a file that ended early: its later lines are
  // dropped.
  std::size_t ended_input = SIZE_MAX;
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
    digest_chunk(c, r.options.delimiter, r.form, sink);
  }
  if (reader.error == 0) {
    part_claim.read_to = part.next;
  }
  part_claim.file_ended = part.ended_early;
  return reader.error;
}

// Writes lines whose chunk has its turn, unless their input failed or ended
// earlier.
void write_lines(runner& r, const claim& owner, const char* lines,
                 std::size_t size) {
  if (owner.input != r.ended_input && !r.output_failed && size != 0 &&
      !write_all(STDOUT_FILENO, lines, size)) {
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
  const std::unique_lock<std::mutex> lock = wait_for_room(r.turns, number);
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
  const std::unique_lock<std::mutex> lock =
      wait_for_turn(r.turns, target.owner->number);
  write_lines(r, *target.owner, sink.buffer, sink.size);
  sink.size = 0;
}

// Writes a finished chunk's lines at its turn and reports its input's
// failure after them; then its slot is free again.
void write_slot(void* context, void* result) {
  runner& r = *static_cast<runner*>(context);
  output_slot& slot = *static_cast<output_slot*>(result);
  write_lines(r, slot.owner, slot.lines, slot.size);
  if (slot.owner.error != 0 && slot.owner.input != r.ended_input) {
    report(slot.owner.name, slot.owner.error);
    r.all_readable = false;
  }
  if (slot.owner.error != 0 || slot.owner.file_ended) {
    r.ended_input = slot.owner.input;
  }
  r.free_slots[r.free_count++] = &slot;
}

// Leaves the chunk's last lines in its slot. If the chunk has its turn, this
// job writes them and those of the finished chunks after it; else the job
// whose chunk has the turn will.
void finish_chunk(runner& r, const claim& owner, output_slot& slot,
                  std::size_t size) {
  slot.owner = owner;
  slot.size = size;
  finish_in_turn(r.turns, owner.number, &slot, write_slot, &r);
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
      digest_chunk(c, r.options.delimiter, r.form, sink);
    }
    finish_chunk(r, current, slot, sink.size);
  }
}

void run_job_of(void* context, std::size_t index) {
  runner& r = *static_cast<runner*>(context);
  run_job(r, &r.chunk_space[index * chunk_capacity]);
}

}  // namespace

batch_status run_batch(const batch_options& options, const char* const* names,
                       std::size_t name_count) {
  // A pipe to the next program holds 64 KiB by default; a larger one wakes
  // the reader fewer times. Where it cannot grow, nothing else changes.
  static_cast<void>(fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_size));

  const cpu_choice cpus = find_cpus();
  const std::size_t jobs = job_count(options.jobs, cpus);
  runner r;
  r.options = options;
  r.form = {options.parameter, options.buckets};
  r.in.names = names;
  r.in.count = name_count;
  // Left uninitialised, so that pages no chunk uses are never touched.
  const auto chunk_space =
      std::make_unique_for_overwrite<unsigned char[]>(jobs * chunk_capacity);
  // A job that finishes its chunk before the chunks ahead of it leaves the
  // lines in a slot and goes on with the next chunk; spare slots let it keep
  // going while another job is held up.
  r.slot_count = 2 * jobs + 2;
  start_turns(r.turns, r.slot_count);
  const auto output_space =
      std::make_unique_for_overwrite<char[]>(r.slot_count * output_capacity);
  const auto slots = std::make_unique<output_slot[]>(r.slot_count);
  const auto free_slots = std::make_unique<output_slot*[]>(r.slot_count);
  for (std::size_t i = 0; i < r.slot_count; ++i) {
    slots[i].lines = &output_space[i * output_capacity];
    free_slots[r.slot_count - 1 - i] = &slots[i];
  }
  r.chunk_space = chunk_space.get();
  r.free_slots = free_slots.get();
  r.free_count = r.slot_count;

  run_jobs(jobs, cpus, run_job_of, &r);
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
