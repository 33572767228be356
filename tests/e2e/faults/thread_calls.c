/* statfs, fstatfs and a 2 GiB fallocate on DIR, made from the main thread or from a second one:
 * prints "statfs_mib fstatfs_mib fallocate_errno" (MiB available, 0 when it allocated).
 * Usage: thread_calls main|thread DIR */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

static const char* dir;
static char line[128];

static void* calls(void* unused) {
  (void)unused;
  struct statfs by_path, by_fd;
  char file[4096];
  snprintf(file, sizeof file, "%s/thread-calls", dir);
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (d < 0 || fd < 0 || statfs(dir, &by_path) != 0 || fstatfs(d, &by_fd) != 0) {
    snprintf(line, sizeof line, "error %s", strerror(errno));
    return NULL;
  }
  int allocated = fallocate(fd, 0, 0, 2LL << 30) == 0 ? 0 : errno;
  unlink(file);
  snprintf(line, sizeof line, "%llu %llu %d", (unsigned long long)by_path.f_bavail * by_path.f_bsize >> 20,
           (unsigned long long)by_fd.f_bavail * by_fd.f_bsize >> 20, allocated);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  dir = argv[2];
  if (strcmp(argv[1], "thread") == 0) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, calls, NULL) != 0 || pthread_join(thread, NULL) != 0) return 3;
  } else {
    calls(NULL);
  }
  puts(line);
  return 0;
}
