"""pgbench with 16 clients over a table that mixes short values, 1 MiB
values stored out of line uncompressed, and compressed ones (pglz and lz4),
calling pmd5, pmd5_bytea and pmd5_int8 with each value's parameter:

- pgbench reports no error and no aborted client;
- every result (each transaction writes its results to a table) equals
  pmd5-batch's digest of that value;
- the peak memory (VmHWM in /proc) of every backend that served pgbench
  stays within 64 MiB of an idle backend's.

  load_test.py [--seconds S] [--clients N] [--build DIR]
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server import crashes, extension_server  # noqa: E402

MIB = 1 << 20
SCRIPT = r"""\set id random(1, :rows)
INSERT INTO results
  SELECT id, pmd5(d, p), pmd5_bytea(t, p), pmd5_int8(d, p) FROM load WHERE id = :id;
"""


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def values():
    """(bytes, parameter, storage) for each row: printable ASCII, so that
    the same bytes are a text too and pmd5-batch takes each as one record
    (no NUL); random ones do not compress."""
    generator = random.Random(27)
    words = [bytes(generator.randrange(97, 123)
                   for _ in range(generator.randrange(1, 10)))
             for _ in range(500)]
    rows = []
    for _ in range(200):
        rows.append((bytes(generator.randrange(32, 127) for _ in
                           range(generator.randrange(0, 120))),
                     generator.randrange(1 << 32), "short"))
    for _ in range(8):
        rows.append((bytes(generator.choices(range(32, 127), k=MIB)),
                     generator.randrange(1 << 32), "out of line"))
    for storage in ("pglz", "lz4"):
        for _ in range(6):
            salad = b" ".join(generator.choice(words) for _ in range(200_000))
            rows.append((salad[:MIB], generator.randrange(1 << 32), storage))
    return rows


def oracle(batch, rows):
    """pmd5-batch's digest of each row, one call per parameter."""
    digests = []
    for data, parameter, _ in rows:
        result = subprocess.run([batch, "-z", format(parameter, "x")],
                                input=data + b"\0", capture_output=True,
                                check=True)
        digests.append(result.stdout.decode().strip())
    return digests


class PeakMemory:
    """Samples VmHWM of the server's client backends until stopped: the
    high-water mark only grows, so the last sample of each is its peak
    within one sampling period."""

    def __init__(self, postmaster):
        self.postmaster = postmaster
        self.peaks = {}
        self.running = True
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while self.running:
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/status") as status:
                        fields = dict(line.split(":", 1) for line in status)
                    with open(f"/proc/{pid}/cmdline", "rb") as command:
                        name = command.read()
                except OSError:
                    continue
                if (int(fields["PPid"]) == self.postmaster and
                        b"[local]" in name and "VmHWM" in fields):
                    peak = int(fields["VmHWM"].split()[0]) * 1024
                    self.peaks[pid] = max(peak, self.peaks.get(pid, 0))
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peaks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--build", default="build/release")
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    batch = os.environ.get("PMD5_BATCH",
                           os.path.join(arguments.build, "pmd5-batch"))
    rows = values()
    digests = oracle(batch, rows)
    with extension_server(["shared_buffers=16MB", "max_connections=40"],
                          arguments.build) as server:
        try:
            server.query("CREATE EXTENSION pmd5;\n"
                         "CREATE TABLE load (id int PRIMARY KEY, d bytea, "
                         "t text, p bigint);\n"
                         "CREATE TABLE results (id int, hex text, digest bytea, "
                         "first bigint);")
            for index, (data, parameter, storage) in enumerate(rows, 1):
                # Random bytes do not compress: stored out of line as they
                # are. Each compressed value gets its method first.
                method = "lz4" if storage == "lz4" else "pglz"
                server.query(
                    f"ALTER TABLE load ALTER d SET COMPRESSION {method}, "
                    f"ALTER t SET COMPRESSION {method};\n"
                    f"INSERT INTO load VALUES ({index}, '\\x{data.hex()}', "
                    f"convert_from('\\x{data.hex()}', 'UTF8'), {parameter});")
            stored = server.query(
                "SELECT count(*) FILTER (WHERE pg_column_size(d) >= "
                f"{MIB} AND pg_column_compression(d) IS NULL), "
                "count(*) FILTER (WHERE pg_column_compression(d) = 'pglz' AND "
                "pg_column_compression(t) = 'pglz'), "
                "count(*) FILTER (WHERE pg_column_compression(d) = 'lz4' AND "
                "pg_column_compression(t) = 'lz4') FROM load;").strip()
            expect(stored == "8|6|6", f"values stored as meant: {stored}")
            idle = int(server.query(
                "SELECT substring(pg_read_file('/proc/self/status') "
                "from 'VmHWM:\\s+(\\d+)')::bigint * 1024;").strip())
            script = os.path.join(server.folder, "load.sql")
            with open(script, "w") as file:
                file.write(SCRIPT)
            os.chmod(script, 0o644)
            # Under setpriv the process the test started execs postgres.
            memory = PeakMemory(server.process.pid)
            try:
                bench = subprocess.run(
                    [os.path.join(server.bindir, "pgbench"), "-n",
                     "-c", str(arguments.clients), "-j", "2",
                     "-T", str(arguments.seconds), "-D", f"rows={len(rows)}",
                     "-f", script, "-h", server.socket, "-U", server.user,
                     "postgres"], capture_output=True, text=True,
                    timeout=arguments.seconds + 300)
            finally:
                peaks = memory.stop()
            print(bench.stdout[-1500:])
            expect(bench.returncode == 0 and "aborted" not in bench.stderr,
                   f"pgbench failed ({bench.returncode}):\n{bench.stderr[-3000:]}")
            got = server.query(
                "SELECT id, hex, encode(digest, 'hex'), first, count(*) "
                "FROM results GROUP BY 1, 2, 3, 4 ORDER BY 1;").split()
            total = 0
            seen = set()
            for line in got:
                index, hex_digest, digest, first, count = line.split("|")
                want = digests[int(index) - 1]
                expect(hex_digest == want and digest == want and
                       int(first) == int.from_bytes(bytes.fromhex(want[:8 * 2]),
                                                    "big", signed=True),
                       f"row {index}: {hex_digest} {digest} {first}, "
                       f"expected {want}")
                total += int(count)
                seen.add(rows[int(index) - 1][2])
            expect(seen == {"short", "out of line", "pglz", "lz4"},
                   f"kinds of values met: {seen}")
            expect(len(peaks) >= arguments.clients,
                   f"{len(peaks)} backends sampled")
            peak = max(peaks.values())
            print(f"pgbench: {total} results checked; backends' peak memory "
                  f"{peak / MIB:.1f} MiB, an idle backend's {idle / MIB:.1f} "
                  f"MiB")
            expect(peak - idle <= 64 * MIB,
                   f"a backend's peak memory {peak / MIB:.1f} MiB, an idle "
                   f"one's {idle / MIB:.1f} MiB")
            died = crashes(server.server_log())
            expect(not died, "backends lost:\n" + "\n".join(died[:20]))
        except BaseException:
            print(server.server_log()[-4000:], file=sys.stderr)
            raise
    print("pgbench: all good")


if __name__ == "__main__":
    main()
