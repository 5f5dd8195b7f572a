"""A throwaway PostgreSQL server for the extension's tests and benchmark.

The system's server finds extensions only in its own sharedir and pkglibdir,
which it derives from the real path of its executable. A copy of the
postgres executable in a temporary tree, beside links to every file of the
system's share and lib folders and to the built extension, finds the
extension there, and nothing is installed into the machine's /usr. The
cluster lives in the same folder, with its socket there and no TCP port;
under root it runs as nobody.
"""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time


class Server:
    def __init__(self, bindir, pkglibdir, sharedir, extension_files, settings=()):
        self.bindir = bindir
        self.folder = tempfile.mkdtemp(prefix="pmd5-postgresql-")
        self.process = None
        try:
            self._start(pkglibdir, sharedir, extension_files, settings)
        except BaseException:
            self.stop()
            raise

    def _start(self, pkglibdir, sharedir, extension_files, settings):
        root = os.path.join(self.folder, "root")
        # The server finds its folders relative to its own bindir, as the
        # build set them: keep the same layout inside the root.
        tree_bindir = root + self.bindir
        tree_pkglibdir = root + pkglibdir
        tree_extensiondir = root + os.path.join(sharedir, "extension")
        os.makedirs(tree_bindir)
        shutil.copy2(os.path.join(self.bindir, "postgres"), tree_bindir)
        for source, target in ((pkglibdir, tree_pkglibdir),
                               (sharedir, root + sharedir)):
            os.makedirs(target, exist_ok=True)
            for name in os.listdir(source):
                if target == root + sharedir and name == "extension":
                    continue
                os.symlink(os.path.join(source, name), os.path.join(target, name))
        os.makedirs(tree_extensiondir)
        for name in os.listdir(os.path.join(sharedir, "extension")):
            os.symlink(os.path.join(sharedir, "extension", name),
                       os.path.join(tree_extensiondir, name))
        for path in extension_files:
            target = tree_pkglibdir if path.endswith(".so") else tree_extensiondir
            shutil.copy(path, target)

        self.socket = self.folder
        self.data = os.path.join(self.folder, "data")
        self.run_as = []
        self.user = pwd.getpwuid(os.getuid()).pw_name
        if os.getuid() == 0:
            # initdb and postgres refuse to run as root.
            self.user = "nobody"
            account = pwd.getpwnam(self.user)
            for path, _, names in os.walk(self.folder):
                for name in [""] + names:
                    os.lchown(os.path.join(path, name), account.pw_uid,
                              account.pw_gid)
            self.run_as = ["setpriv", "--reuid", str(account.pw_uid),
                           "--regid", str(account.pw_gid), "--clear-groups"]
        os.chmod(self.folder, 0o700)
        subprocess.run(self.run_as + [os.path.join(self.bindir, "initdb"),
                                      "-D", self.data, "-U", self.user,
                                      "--auth=trust", "--no-sync",
                                      "--encoding=UTF8", "--locale=C"],
                       check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, cwd=self.folder)
        options = ["-c", "listen_addresses=", "-c",
                   "unix_socket_directories=" + self.socket, "-c", "fsync=off"]
        for setting in settings:
            options += ["-c", setting]
        self.log = open(os.path.join(self.folder, "server.log"), "wb")
        self.process = subprocess.Popen(
            self.run_as + [os.path.join(tree_bindir, "postgres"), "-D",
                           self.data] + options,
            stdout=self.log, stderr=subprocess.STDOUT, cwd=self.folder)
        deadline = time.monotonic() + 60
        while True:
            ready = subprocess.run(
                [os.path.join(self.bindir, "pg_isready"), "-q", "-h",
                 self.socket, "-d", "postgres", "-U", self.user])
            if ready.returncode == 0:
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the server did not start:\n" +
                                   self.server_log())
            time.sleep(0.1)

    def server_log(self):
        try:
            with open(os.path.join(self.folder, "server.log"), "rb") as log:
                return log.read().decode(errors="replace")
        except OSError:
            return ""

    def psql(self, script, database="postgres", user=None, check=True):
        """Runs a psql script; returns (status, stdout, stderr)."""
        result = subprocess.run(
            [os.path.join(self.bindir, "psql"), "-X", "-q", "-A", "-t",
             "-v", "ON_ERROR_STOP=1", "-v", "VERBOSITY=verbose",
             "-h", self.socket, "-U", user or self.user, "-d", database],
            input=script.encode(), capture_output=True)
        if check and result.returncode != 0:
            raise AssertionError("psql failed:\n" + script[:2000] + "\n" +
                                 result.stderr.decode(errors="replace"))
        return (result.returncode, result.stdout.decode(),
                result.stderr.decode(errors="replace"))

    def query(self, script, **options):
        return self.psql(script, **options)[1]

    def stop(self):
        """Stops the server (fast shutdown) and removes the folder."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def extension_server(settings=(), build="build/release"):
    """A Server with the built extension, from the environment that ctest
    sets (PMD5_PG_BINDIR, PMD5_PG_PKGLIBDIR, PMD5_PG_SHAREDIR,
    PMD5_PG_EXTENSION, PMD5_PG_SOURCE), else from pg_config on PATH and
    the build folder given, for a run by hand."""
    def pg_config(option):
        return subprocess.run(["pg_config", option], capture_output=True,
                              text=True, check=True).stdout.strip()
    source = os.environ.get("PMD5_PG_SOURCE",
                            os.path.dirname(os.path.dirname(
                                os.path.abspath(__file__))))
    extension = os.environ.get(
        "PMD5_PG_EXTENSION", os.path.join(build, "sql/postgresql/pmd5.so"))
    files = [extension, os.path.join(source, "pmd5.control")] + [
        os.path.join(source, name) for name in sorted(os.listdir(source))
        if name.endswith(".sql")]
    return Server(os.environ.get("PMD5_PG_BINDIR") or pg_config("--bindir"),
                  os.environ.get("PMD5_PG_PKGLIBDIR") or pg_config("--pkglibdir"),
                  os.environ.get("PMD5_PG_SHAREDIR") or pg_config("--sharedir"),
                  files, settings)


def crashes(log):
    """The lines of a server log that say a backend died or the server
    restarted: a crash, an assertion or an out-of-memory kill."""
    signs = ("was terminated by signal", "terminated by exception",
             "TRAP:", "server process (PID", "all server processes terminated",
             "database system was interrupted", "PANIC:")
    return [line for line in log.splitlines()
            if any(sign in line for sign in signs)]
