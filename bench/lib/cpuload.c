/* CPU load for bench/run: how this machine runs two busy threads against
 * one, measured in the same rounds as the mounts of one host, so that a
 * ratio of mounts can be read against what the machine itself gives.
 *
 *   cpuload UNITS THREADS
 *
 * THREADS threads share one counter of UNITS work units, as the load
 * generator's clients share their requests; a unit hashes a 64 KiB buffer
 * of the thread's own (in its cache, as a worker's data is) a few times:
 * about the CPU time one 4 KiB upload takes its worker here.
 *
 * Prints one line: units=N seconds=S sum=X (the sum keeps the work from
 * being optimised away).
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define BUFFER_BYTES 65536
#define PASSES_PER_UNIT 18
#define MAX_THREADS 64

static long units;
static atomic_long next_unit;
static atomic_uint_fast64_t total;

static void* work(void* arg) {
    (void)arg;
    static _Thread_local uint64_t buffer[BUFFER_BYTES / 8];
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < BUFFER_BYTES / 8; i++) buffer[i] = i * 0x9E3779B97F4A7C15ull;
    while (atomic_fetch_add(&next_unit, 1) < units) {
        for (int pass = 0; pass < PASSES_PER_UNIT; pass++)
            for (size_t i = 0; i < BUFFER_BYTES / 8; i++) {
                h = (h ^ buffer[i]) * 1099511628211ull;
                buffer[i] += h >> 29;
            }
    }
    atomic_fetch_add(&total, h);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: cpuload UNITS THREADS\n");
        return 2;
    }
    units = atol(argv[1]);
    int threads = atoi(argv[2]);
    if (units < 1 || threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "cpuload: UNITS must be at least 1, THREADS 1 to %d\n", MAX_THREADS);
        return 2;
    }
    pthread_t t[MAX_THREADS];
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < threads; i++)
        if (pthread_create(&t[i], NULL, work, NULL) != 0) {
            fprintf(stderr, "cpuload: cannot start a thread\n");
            return 1;
        }
    for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("units=%ld seconds=%.6f sum=%llx\n", units,
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9,
           (unsigned long long)atomic_load(&total));
    return 0;
}
