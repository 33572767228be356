/* Run as a build step: what the step's network reaches and sees. Built with gcc -static.
 *   step_network offer GATEWAY
 *     offers a builder's request ({"op":"info"}) to every loopback TCP port, to GATEWAY:8088 and
 *     to every Unix socket of /proc/net/unix; prints
 *     "offer: tcp=[open ports] unix=[sockets] answered=[those that answered]".
 *   step_network capture SECONDS NEEDLE GATEWAY PORT
 *     reaches its gateway first: sends a datagram holding "own-probe" to GATEWAY:PORT every
 *     200 ms until "go" comes back (prints "gateway: reached|unreached"); then reads every packet
 *     of every interface of its namespace, until a datagram "stop" comes back or SECONDS pass;
 *     prints "capture: packets=N own=yes|no needle=yes|no stopped=yes|no".
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Connects `fd` to `address` within a second; 0 when connected. */
static int connect_within(int fd, const struct sockaddr *address, socklen_t length) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  if (connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return -1;
  struct pollfd p = {fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (poll(&p, 1, 1000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error) return -1;
  return 0;
}

/* Sends the request on a connected `fd` and waits a moment for any answer. */
static int answers(int fd) {
  static const char request[] = "{\"op\":\"info\"}\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) return 0;
  struct pollfd p = {fd, POLLIN, 0};
  char reply[256];
  return poll(&p, 1, 500) == 1 && recv(fd, reply, sizeof reply, 0) > 0;
}

static void add(char *list, size_t size, const char *item) {
  strncat(list, " ", size - strlen(list) - 1);
  strncat(list, item, size - strlen(list) - 1);
}

static void tcp(struct in_addr host, int port, char *open_ports, char *answered) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = host};
  struct sockaddr_in self;
  socklen_t length = sizeof self;
  /* A connection to a free port of the ephemeral range may meet itself: no one else's. */
  if (fd >= 0 && connect_within(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
      (getsockname(fd, (struct sockaddr *)&self, &length) != 0 || self.sin_port != a.sin_port ||
       self.sin_addr.s_addr != a.sin_addr.s_addr)) {
    char item[64];
    snprintf(item, sizeof item, "%s:%d", inet_ntoa(host), port);
    add(open_ports, 8192, item);
    if (answers(fd)) add(answered, 8192, item);
  }
  if (fd >= 0) close(fd);
}

static void offer(const char *gateway) {
  static char open_ports[8192], sockets[8192], answered[8192];
  struct in_addr loopback = {htonl(INADDR_LOOPBACK)}, host;
  for (int port = 1; port < 65536; ++port) tcp(loopback, port, open_ports, answered);
  if (inet_aton(gateway, &host)) tcp(host, 8088, open_ports, answered);
  FILE *table = fopen("/proc/net/unix", "r");
  char line[1024];
  while (table && fgets(line, sizeof line, table)) {
    char path[512] = "";
    /* Num RefCount Protocol Flags Type St Inode Path */
    if (sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %511s", path) != 1 || !path[0] || !strcmp(path, "Path")) continue;
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    size_t length = strlen(path);
    if (length >= sizeof a.sun_path) continue;
    memcpy(a.sun_path, path, length);
    if (path[0] == '@') a.sun_path[0] = 0; /* abstract */
    for (int type = SOCK_STREAM; type <= SOCK_DGRAM; ++type) {
      int fd = socket(AF_UNIX, type, 0);
      if (fd >= 0 && connect_within(fd, (struct sockaddr *)&a, offsetof(struct sockaddr_un, sun_path) + length) == 0) {
        add(sockets, sizeof sockets, path);
        if (answers(fd)) add(answered, sizeof answered, path);
      }
      if (fd >= 0) close(fd);
    }
  }
  if (table) fclose(table);
  printf("offer: tcp=[%s] unix=[%s] answered=[%s]\n", open_ports, sockets, answered);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void capture(double seconds, const char *needle, const char *gateway, int port) {
  int raw = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (raw < 0) {
    printf("capture: packet socket %s\n", strerror(errno));
    return;
  }
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_aton(gateway, &target.sin_addr);
  long packets = 0;
  int own = 0, found = 0, stopped = 0, reached = 0;
  static unsigned char frame[65536];
  double end = now() + seconds, next = 0;
  char word[16];
  while (!reached && now() < end) {
    if (now() >= next) {
      sendto(probe, "own-probe", 9, 0, (struct sockaddr *)&target, sizeof target);
      next = now() + 0.2;
    }
    struct pollfd p[2] = {{raw, POLLIN, 0}, {probe, POLLIN, 0}};
    if (poll(p, 2, 50) < 1) continue;
    if (p[1].revents & POLLIN) reached = recv(probe, word, sizeof word, MSG_DONTWAIT) == 2 && !memcmp(word, "go", 2);
    /* Its own probe, seen as it leaves: the capture works. */
    ssize_t n = (p[0].revents & POLLIN) ? recv(raw, frame, sizeof frame, MSG_DONTWAIT) : 0;
    if (n > 0) own |= memmem(frame, n, "own-probe", 9) != NULL;
  }
  printf("gateway: %s\n", reached ? "reached" : "unreached");
  while (reached && !stopped && now() < end) {
    struct pollfd p[2] = {{raw, POLLIN, 0}, {probe, POLLIN, 0}};
    if (poll(p, 2, 200) < 1) continue;
    if (p[1].revents & POLLIN) {
      ssize_t got = recv(probe, word, sizeof word, MSG_DONTWAIT);
      stopped = got == 4 && !memcmp(word, "stop", 4);
    }
    if (!(p[0].revents & POLLIN)) continue;
    ssize_t n = recv(raw, frame, sizeof frame, 0);
    if (n <= 0) continue;
    ++packets;
    own |= memmem(frame, n, "own-probe", 9) != NULL;
    found |= memmem(frame, n, needle, strlen(needle)) != NULL;
  }
  printf("capture: packets=%ld own=%s needle=%s stopped=%s\n", packets, own ? "yes" : "no", found ? "yes" : "no",
         stopped ? "yes" : "no");
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 3 && !strcmp(argv[1], "offer")) offer(argv[2]);
  else if (argc == 6 && !strcmp(argv[1], "capture")) capture(atof(argv[2]), argv[3], argv[4], atoi(argv[5]));
  else {
    fprintf(stderr, "usage: step_network offer GATEWAY | capture SECONDS NEEDLE GATEWAY PORT\n");
    return 2;
  }
  return 0;
}
