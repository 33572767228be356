/* Tries the calls a container may not make and prints one line a call, "<call>: <errno name>"
 * ("ok" when it succeeded). Each runs in a child of its own, so that one that moves the process
 * into a new namespace leaves the others as they were. Built with gcc -static. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* 0 or the errno; a new process a call made ends at once. */
static long new_user_clone(void) {
  long pid = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid((pid_t)pid, NULL, 0);
  return pid < 0 ? -1 : 0;
}

static long new_user_clone3(void) {
  struct clone_args args;
  memset(&args, 0, sizeof args);
  args.flags = CLONE_NEWUSER;
  args.exit_signal = SIGCHLD;
  long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid((pid_t)pid, NULL, 0);
  return pid < 0 ? -1 : 0;
}

static long new_user_unshare(void) { return syscall(SYS_unshare, CLONE_NEWUSER); }
static long join_keyring(void) { return syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "refused-calls"); }
static long add_key(void) { return syscall(SYS_add_key, "user", "refused-calls", "v", 1, KEY_SPEC_PROCESS_KEYRING); }
static long request_key(void) { return syscall(SYS_request_key, "user", "refused-calls", NULL, 0); }
static long vsock(void) { return syscall(SYS_socket, AF_VSOCK, SOCK_STREAM, 0); }
static long persona(void) { return syscall(SYS_personality, ADDR_NO_RANDOMIZE); }
static long memfd_secret(void) { return syscall(447, 0); }
/* Let through to a container; a build's step is refused it as its earlier profile refused it. */
static long vmsplice_call(void) { return syscall(SYS_vmsplice, -1, NULL, 0, 0); }
/* Numbered above every call the list names. */
static long call_470(void) { return syscall(470, 0, 0, 0); }

int main(void) {
  static const struct {
    const char *name;
    long (*call)(void);
  } calls[] = {
      {"unshare", new_user_unshare}, {"clone", new_user_clone}, {"clone3", new_user_clone3},
      {"keyctl", join_keyring},      {"add_key", add_key},      {"request_key", request_key},
      {"vsock", vsock},              {"personality", persona},  {"memfd_secret", memfd_secret},
      {"call 470", call_470},        {"vmsplice", vmsplice_call},
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(calls[i].call() < 0 ? errno : 0);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      printf("%s: failed\n", calls[i].name);
      continue;
    }
    int error = WEXITSTATUS(status);
    printf("%s: %s\n", calls[i].name, error ? strerrorname_np(error) : "ok");
  }
  return 0;
}
