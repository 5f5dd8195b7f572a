"""The Python module against hashlib.md5, in one process, turn about.

    PYTHONPATH=build/release/python python3 bench/python_bench.py [RUNS]

Three measures, each a ratio of pmd5's speed over hashlib's on the same
data (above 1 is faster), the median over RUNS turns (default 15) in which
the two take turns:

- one digest: pmd5.digest(k) against hashlib.md5(k).digest(), k of 16 bytes,
  calls per second in a loop of 200,000 calls;
- many digests: pmd5.digest_many(keys) against
  [hashlib.md5(k).digest() for k in keys], 1,000,000 random keys of 1 to 64
  bytes;
- a long update: pmd5.new().update(x) against hashlib.md5().update(x), x of
  64 MiB, each followed by digest().

Every result is checked against hashlib's first (parameter 0 is plain MD5).
The last column gives the minor page faults of one call of each (medians):
where first touching fresh memory is slow, as in some virtual machines,
the million result objects that both sides make can cost more than the
digests.
"""

import hashlib
import os
import random
import resource
import statistics
import sys
import time

import pmd5

CALLS = 200_000
KEYS = 1_000_000
LONG = 64 << 20


def cpu_name():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            fields = {}
            for line in cpuinfo:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
        return "%s (family %s), %d CPUs" % (
            fields["model name"], hex(int(fields["cpu family"])),
            len(os.sched_getaffinity(0)))
    except (OSError, KeyError, ValueError):
        return "unknown CPU"


def timed(function, argument):
    """Seconds and minor page faults of one call."""
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    function(argument)
    end = time.perf_counter()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    return end - start, faults


def one_pmd5(key):
    digest = pmd5.digest
    for _ in range(CALLS):
        digest(key)


def one_hashlib(key):
    md5 = hashlib.md5
    for _ in range(CALLS):
        md5(key).digest()


def many_pmd5(keys):
    pmd5.digest_many(keys)


def many_hashlib(keys):
    md5 = hashlib.md5
    [md5(k).digest() for k in keys]


def long_pmd5(data):
    h = pmd5.new()
    h.update(data)
    h.digest()


def long_hashlib(data):
    h = hashlib.md5()
    h.update(data)
    h.digest()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    generator = random.Random(20261213)
    key = generator.randbytes(16)
    keys = [generator.randbytes(generator.randint(1, 64)) for _ in range(KEYS)]
    data = generator.randbytes(LONG)

    assert pmd5.digest(key) == hashlib.md5(key).digest()
    assert pmd5.digest_many(keys) == [hashlib.md5(k).digest() for k in keys]
    long_digest = pmd5.new()
    long_digest.update(data)
    assert long_digest.digest() == hashlib.md5(data).digest()

    measures = [
        ("pmd5.digest(k), 16 B, calls/s", one_pmd5, one_hashlib, key, CALLS),
        ("pmd5.digest_many(keys), 1M keys of 1-64 B", many_pmd5,
         many_hashlib, keys, 1),
        ("pmd5.new().update(x), 64 MiB", long_pmd5, long_hashlib, data, 1),
    ]
    print("%s, Python %s, %d turns" % (
        cpu_name(), sys.version.split()[0], runs))
    print("| measure | pmd5 | hashlib.md5 | ratio | page faults |")
    print("|---|---|---|---|---|")
    for name, ours, theirs, argument, count in measures:
        ratios, our_times, their_times, faults = [], [], [], []
        for _ in range(runs):
            our_time, our_faults = timed(ours, argument)
            their_time, their_faults = timed(theirs, argument)
            our_times.append(our_time / count)
            their_times.append(their_time / count)
            ratios.append(their_time / our_time)
            faults.append((our_faults, their_faults))
        print("| %s | %s | %s | %.2fx | %d / %d |" % (
            name, shown(statistics.median(our_times)),
            shown(statistics.median(their_times)), statistics.median(ratios),
            statistics.median(f[0] for f in faults),
            statistics.median(f[1] for f in faults)))


def shown(seconds_taken):
    if seconds_taken < 1e-3:
        return "%.0f ns" % (seconds_taken * 1e9)
    return "%.1f ms" % (seconds_taken * 1e3)


if __name__ == "__main__":
    main()
