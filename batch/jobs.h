// Runs pmd5-batch over its inputs: reads chunks of records, digests them on
// one or more threads, and writes the lines in input order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pmd5 {

struct batch_options {
  unsigned char delimiter;
  std::uint32_t parameter;
  // Digesting threads; 1 digests on the calling thread, and 0 asks for one
  // per CPU this process may run on, at most max_jobs.
  std::size_t jobs;
  // With 1 or more, lines show each digest's bucket among this many.
  std::uint64_t buckets;
};

enum batch_status : int {
  batch_success = 0,
  batch_usage = 1,
  batch_bad_parameter = 2,
  batch_write_failed = 3,
  batch_input_failed = 4,
};

// Digests every record of the named inputs in turn ("-" is standard input)
// and writes one line per record to standard output. An input that cannot
// be opened or read is reported on standard error and the others are still
// digested. Returns batch_success, batch_write_failed or batch_input_failed.
batch_status run_batch(const batch_options& options, const char* const* names,
                       std::size_t name_count);

}  // namespace pmd5
