// Preloaded into boardsim by the whole-files test: counts the calls that put a file's bytes in
// place (write, writev, pwrite, fsync, fdatasync, rename; standard input, output and error left
// out) and kills the process with SIGKILL at the call BOARDSIM_KILL_AT_CALL names, before the
// call runs, as a kill at that moment would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long kill_at = -1;
static long calls = 0;

static void Count(void) {
  if (kill_at < 0) {
    const char *at = getenv("BOARDSIM_KILL_AT_CALL");
    kill_at = at ? atol(at) : 0;
  }
  if (kill_at > 0 && ++calls == kill_at) raise(SIGKILL);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buffer, size_t bytes) {
  if (fd > 2) Count();
  return REAL(write)(fd, buffer, bytes);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
  if (fd > 2) Count();
  return REAL(writev)(fd, parts, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t bytes, off_t at) {
  if (fd > 2) Count();
  return REAL(pwrite)(fd, buffer, bytes, at);
}

int fsync(int fd) {
  Count();
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  Count();
  return REAL(fdatasync)(fd);
}

int rename(const char *from, const char *to) {
  Count();
  return REAL(rename)(from, to);
}
