// What happens to the files a tool reads while it runs: a FIFO that has no
// writer yet, and a file truncated under the tool. Used by the process tests
// of pmd5sum and pmd5-batch.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "process.h"

namespace pmd5::test {

// A FIFO in a folder of its own, both removed afterwards.
struct temporary_fifo {
  std::string folder;
  std::string path;

  temporary_fifo() {
    char name[] = "/tmp/pmd5-fifo-XXXXXX";
    folder = mkdtemp(name) != nullptr ? name : "/nonexistent";
    path = folder + "/fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  }
  temporary_fifo(const temporary_fifo&) = delete;
  temporary_fifo& operator=(const temporary_fifo&) = delete;
  ~temporary_fifo() {
    unlink(path.c_str());
    rmdir(folder.c_str());
  }
};

// Whether the program has not yet ended (it is left to be waited for).
inline bool still_running(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Opens the FIFO to write once a reader has it open, waiting for one a
// while, as the program may still be starting (under an emulator, say);
// -1 if none came.
inline int open_when_read(const std::string& fifo) {
  for (int tries = 0; tries < 3000; ++tries) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// For a program started on a FIFO that has no writer: checks that after a
// while it still runs and has written nothing, as it waits for a writer, as
// md5sum does. Then writes bytes into the FIFO and closes it, and returns
// what the program made of them.
inline outcome feed_waiting_reader(running_process& process,
                                   const std::string& fifo,
                                   const std::string& bytes) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(still_running(process.pid));
  pollfd output[2] = {{process.out_fd, POLLIN, 0}, {process.err_fd, POLLIN, 0}};
  EXPECT_EQ(poll(output, 2, 0), 0) << "output before the FIFO had a writer";
  const int fd = open_when_read(fifo);
  EXPECT_GE(fd, 0) << "the program never opened " << fifo;
  if (fd >= 0) {
    static_cast<void>(fcntl(fd, F_SETFL, 0));
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  return finish_process(process);
}

// The offset of the program's open file at path, from /proc; -1 when it
// has no such file open.
inline long long open_file_offset(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) {
    return -1;
  }
  long long offset = -1;
  while (const dirent* entry = readdir(folder)) {
    char target[4096];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    if (size < 0 ||
        std::string(target, static_cast<std::size_t>(size)) != path) {
      continue;
    }
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       entry->d_name);
    std::string field;
    if (info >> field && field == "pos:") {
      info >> offset;
    }
    break;
  }
  closedir(folder);
  return offset;
}

// Stops the program and waits until every thread of it has stopped; false
// when it ended first (it is left to be waited for).
inline bool stop_process(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) {
    return false;
  }
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WSTOPPED | WEXITED | WNOWAIT) == 0 &&
         info.si_code == CLD_STOPPED;
}

}  // namespace pmd5::test
