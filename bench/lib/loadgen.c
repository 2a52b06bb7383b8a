/* Small-upload load generator for bench/run.
 *
 * C client threads share one request counter; each request takes the next
 * index i and uploads a 4 KiB file named TAG-iiiii.bin whose bytes are the
 * name padded with spaces to 64 bytes, then the first bytes of the block
 * file. The driver rebuilds the same names and bytes to check what each
 * server stored.
 *
 *   loadgen PORT MODE PATH REQUESTS CLIENTS TAG BLOCKFILE EXPECT [LOCATION]
 *
 * PATH may list several paths, separated by spaces: client thread k then
 * sends every request of its own to path k modulo their count (the mounts of
 * one server, say).
 *
 * MODE is "post" (a multipart form with one file field, sent to PATH) or
 * "put" (the raw bytes, sent to PATH followed by the file name). EXPECT is
 * the status every answer must carry; LOCATION, when given, must start the
 * Location header. Connections are kept alive when the server frames its
 * answer, and opened again when it closes them.
 *
 * Everything is bounded: REQUESTS in count, 120 s in all, and 30 s per
 * socket operation. Only 127.0.0.1 is ever contacted.
 *
 * Prints one line: ok=N fail=N seconds=S [error=...]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { FILE_SIZE = 4096, NAME_PAD = 64, MAX_CLIENTS = 256, MAX_PATHS = 16 };
static const double OVERALL_LIMIT_S = 120.0;
static const char BOUNDARY[] = "----brimlybench7d41c0f2a9";

static int port;
static int put_mode;
static char *paths[MAX_PATHS];
static int path_count;
static int requests;
static const char *tag;
static int expect_status;
static const char *location_prefix;
static unsigned char block[FILE_SIZE];
static atomic_int next_index;
static atomic_int ok_count;
static atomic_int fail_count;
static pthread_mutex_t err_lock = PTHREAD_MUTEX_INITIALIZER;
static char first_error[256];
static double t_start;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void note_error(const char *what, int index) {
  pthread_mutex_lock(&err_lock);
  if (!first_error[0])
    snprintf(first_error, sizeof first_error, "request %d: %s", index, what);
  pthread_mutex_unlock(&err_lock);
}

static int open_conn(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int send_all(int fd, const char *p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Finds a header's value in the header block (case-insensitive name). */
static const char *header_value(const char *head, const char *name, size_t *len) {
  size_t nl = strlen(name);
  const char *p = strstr(head, "\r\n");
  while (p && p[2] != '\r') {
    p += 2;
    if (strncasecmp(p, name, nl) == 0 && p[nl] == ':') {
      const char *v = p + nl + 1;
      while (*v == ' ' || *v == '\t') v++;
      const char *e = strstr(v, "\r\n");
      *len = e ? (size_t)(e - v) : strlen(v);
      return v;
    }
    p = strstr(p, "\r\n");
  }
  return NULL;
}

/* Reads one answer. Returns 1 if it matched the expectation, 0 if not, and
 * sets *keep to 1 when the connection may carry the next request. */
static int read_answer(int fd, int index, int *keep) {
  static __thread char buf[65536];
  size_t have = 0;
  char *end = NULL;
  *keep = 0;
  while (!end) {
    if (have >= sizeof buf - 1) { note_error("header too long", index); return 0; }
    ssize_t r = recv(fd, buf + have, sizeof buf - 1 - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) { note_error(r == 0 ? "closed before answer" : strerror(errno), index); return 0; }
    have += (size_t)r;
    buf[have] = 0;
    end = strstr(buf, "\r\n\r\n");
  }
  size_t head_len = (size_t)(end - buf) + 4;
  int status = 0;
  if (sscanf(buf, "HTTP/%*d.%*d %d", &status) != 1) { note_error("bad status line", index); return 0; }
  int http10 = strncmp(buf, "HTTP/1.0", 8) == 0;
  char saved = buf[head_len];
  buf[head_len] = 0;
  size_t vlen;
  const char *conn = header_value(buf, "Connection", &vlen);
  int closes = http10 || (conn && vlen >= 5 && strncasecmp(conn, "close", 5) == 0);
  const char *cl = header_value(buf, "Content-Length", &vlen);
  long body_len = cl ? strtol(cl, NULL, 10) : -1;
  const char *te = header_value(buf, "Transfer-Encoding", &vlen);
  int chunked = te && vlen >= 7 && strncasecmp(te, "chunked", 7) == 0;
  int good = status == expect_status;
  if (good && location_prefix) {
    const char *loc = header_value(buf, "Location", &vlen);
    if (!loc || vlen < strlen(location_prefix) ||
        strncmp(loc, location_prefix, strlen(location_prefix)) != 0)
      good = 0;
  }
  if (!good) {
    char msg[200];
    snprintf(msg, sizeof msg, "answer %.150s", buf);
    for (char *q = msg; *q; q++) if (*q == '\r' || *q == '\n') *q = ' ';
    note_error(msg, index);
  }
  buf[head_len] = saved;
  /* Drain the body so that the connection is clean for the next request. */
  size_t body_have = have - head_len;
  if (body_len >= 0) {
    while ((long)body_have < body_len) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      body_have += (size_t)r;
    }
    *keep = !closes;
  } else if (chunked) {
    /* Small bodies only: wait for the last chunk's terminator. */
    memmove(buf, buf + head_len, body_have);
    buf[body_have] = 0;
    while (body_have < 5 || memcmp(buf + body_have - 5, "0\r\n\r\n", 5) != 0) {
      if (body_have >= sizeof buf - 1) return 0;
      ssize_t r = recv(fd, buf + body_have, sizeof buf - 1 - body_have, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      body_have += (size_t)r;
    }
    *keep = !closes;
  } else {
    for (;;) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
  }
  return good;
}

static size_t build_request(char *out, size_t cap, int index, const char *path) {
  char name[64];
  snprintf(name, sizeof name, "%s-%05d.bin", tag, index);
  unsigned char content[FILE_SIZE];
  memset(content, ' ', NAME_PAD);
  memcpy(content, name, strlen(name));
  memcpy(content + NAME_PAD, block, FILE_SIZE - NAME_PAD);
  size_t n = 0;
  if (put_mode) {
    n = (size_t)snprintf(out, cap,
                         "PUT %s%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                         "Content-Type: application/octet-stream\r\n"
                         "Content-Length: %d\r\n\r\n",
                         path, name, port, FILE_SIZE);
    memcpy(out + n, content, FILE_SIZE);
    return n + FILE_SIZE;
  }
  char pre[512], post[128];
  int pre_n = snprintf(pre, sizeof pre,
                       "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n",
                       BOUNDARY, name);
  int post_n = snprintf(post, sizeof post, "\r\n--%s--\r\n", BOUNDARY);
  size_t body = (size_t)pre_n + FILE_SIZE + (size_t)post_n;
  n = (size_t)snprintf(out, cap,
                       "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Content-Type: multipart/form-data; boundary=%s\r\n"
                       "Content-Length: %zu\r\n\r\n",
                       path, port, BOUNDARY, body);
  memcpy(out + n, pre, (size_t)pre_n); n += (size_t)pre_n;
  memcpy(out + n, content, FILE_SIZE); n += FILE_SIZE;
  memcpy(out + n, post, (size_t)post_n); n += (size_t)post_n;
  return n;
}

static void *client(void *arg) {
  const char *path = paths[(int)(intptr_t)arg % path_count];
  char *req = malloc(FILE_SIZE + 4096);
  int fd = -1;
  for (;;) {
    int index = atomic_fetch_add(&next_index, 1);
    if (index >= requests) break;
    if (now_s() - t_start > OVERALL_LIMIT_S) {
      note_error("overall time limit reached", index);
      atomic_fetch_add(&fail_count, 1);
      continue;
    }
    size_t n = build_request(req, FILE_SIZE + 4096, index, path);
    int good = 0, keep = 0;
    for (int attempt = 0; attempt < 2 && !good; attempt++) {
      /* A kept-alive connection that the server closed meanwhile is opened
       * again once; a fresh connection gets no second try. */
      int fresh = fd < 0;
      if (fd < 0) fd = open_conn();
      if (fd < 0) { note_error("connect failed", index); break; }
      if (send_all(fd, req, n) != 0) {
        close(fd); fd = -1;
        if (fresh) { note_error("send failed", index); break; }
        continue;
      }
      good = read_answer(fd, index, &keep);
      if (!keep) { close(fd); fd = -1; }
      break;
    }
    atomic_fetch_add(good ? &ok_count : &fail_count, 1);
  }
  if (fd >= 0) close(fd);
  free(req);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 9 || argc > 10) {
    fprintf(stderr, "usage: loadgen PORT post|put PATH REQUESTS CLIENTS TAG BLOCKFILE EXPECT [LOCATION]\n");
    return 2;
  }
  port = atoi(argv[1]);
  put_mode = strcmp(argv[2], "put") == 0;
  for (char *p = strtok(argv[3], " "); p && path_count < MAX_PATHS; p = strtok(NULL, " "))
    paths[path_count++] = p;
  requests = atoi(argv[4]);
  int clients = atoi(argv[5]);
  tag = argv[6];
  expect_status = atoi(argv[8]);
  location_prefix = argc == 10 ? argv[9] : NULL;
  if (path_count < 1 || clients < 1 || clients > MAX_CLIENTS || requests < 1 || requests > 1000000) {
    fprintf(stderr, "loadgen: bad counts\n");
    return 2;
  }
  FILE *bf = fopen(argv[7], "rb");
  if (!bf || fread(block, 1, sizeof block, bf) != sizeof block) {
    fprintf(stderr, "loadgen: cannot read %s\n", argv[7]);
    return 2;
  }
  fclose(bf);
  pthread_t th[MAX_CLIENTS];
  t_start = now_s();
  for (int i = 0; i < clients; i++) pthread_create(&th[i], NULL, client, (void *)(intptr_t)i);
  for (int i = 0; i < clients; i++) pthread_join(th[i], NULL);
  double secs = now_s() - t_start;
  printf("ok=%d fail=%d seconds=%.6f", atomic_load(&ok_count), atomic_load(&fail_count), secs);
  if (first_error[0]) printf(" error=%s", first_error);
  printf("\n");
  return atomic_load(&fail_count) ? 1 : 0;
}
