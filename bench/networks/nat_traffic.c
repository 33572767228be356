/* HTTP/1.0 over TCP for the NAT benchmark, static so that it runs in any container.
 *   nat_traffic serve PORT BIG_BYTES    answers GET /big with BIG_BYTES zero bytes, anything else
 *                                       with a short body; one connection at a time
 *   nat_traffic get ADDRESS PORT PATH COUNT
 *                                       COUNT requests one after another, each on a connection
 *                                       of its own; prints "<bytes> <seconds>" */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Plays both ends of a plain HTTP/1.0 exchange: one role answers requests in an endless loop, the
   other fetches a path repeatedly and times it. The end of a response is marked by closing the
   connection, which the client waits for. Both roles use this buffer, as the source of zero bytes
   when serving and as scratch space when fetching. */
static char buffer[1 << 20];

static int serve(int port, long long big) {
  int listener = socket(AF_INET, SOCK_STREAM, 0), on = 1;
  /* Lets the server bind again soon after a restart, while old connections on the port are still
     in TIME_WAIT. */
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_ANY)};
  if (bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 128) != 0) {
    perror("listen");
    return 1;
  }
  memset(buffer, 0, sizeof buffer);
  for (;;) {
    int c = accept(listener, NULL, NULL);
    if (c < 0) continue;
    char request[4096];
    size_t got = 0;
    /* A request can arrive in pieces, so the search covers all bytes so far. One byte stays free
       for the terminator that strstr needs. */
    while (got < sizeof request - 1) {
      ssize_t n = read(c, request + got, sizeof request - 1 - got);
      if (n <= 0) break;
      got += (size_t)n;
      request[got] = 0;
      if (strstr(request, "\r\n\r\n")) break;
    }
    request[got] = 0;
    /* The ninth character is the space after the path, so /bigger does not match. */
    int isBig = strncmp(request, "GET /big ", 9) == 0;
    long long length = isBig ? big : 3;
    char head[128];
    int h = snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Length: %lld\r\n\r\n%s", length, isBig ? "" : "ok\n");
    if (write(c, head, (size_t)h) == h) {
      for (long long left = isBig ? big : 0; left > 0;) {
        /* write() may take less than asked, so left falls by what was really sent. */
        ssize_t n = write(c, buffer, left < (long long)sizeof buffer ? (size_t)left : sizeof buffer);
        if (n <= 0) break;
        left -= n;
      }
    }
    close(c);
  }
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int get(const char* address, int port, const char* path, int count) {
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(port)};
  if (inet_pton(AF_INET, address, &at.sin_addr) != 1) return 2;
  char request[512];
  int r = snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, address);
  long long total = 0;
  double start = now();
  for (int i = 0; i < count; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr*)&at, sizeof at) != 0) {
      perror("connect");
      return 1;
    }
    if (write(s, request, (size_t)r) != r) return 1;
    /* Reads until the server closes and counts headers too: the short answer adds 41 bytes, 38 of
       header and 3 of body. */
    for (ssize_t n; (n = read(s, buffer, sizeof buffer)) > 0;) total += n;
    close(s);
  }
  printf("%lld %.6f\n", total, now() - start);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "serve") == 0) return serve(atoi(argv[2]), atoll(argv[3]));
  if (argc == 6 && strcmp(argv[1], "get") == 0) return get(argv[2], atoi(argv[3]), argv[4], atoi(argv[5]));
  fprintf(stderr, "usage: nat_traffic serve PORT BIG_BYTES | get ADDRESS PORT PATH COUNT\n");
  return 2;
}
