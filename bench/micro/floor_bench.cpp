// The floor: the least work one upload needs in this design, as the system
// calls that do it and nothing else, on the file system given by --dir.
// The host receives the request over a loopback socket and keeps the body
// (in memory up to 64 KiB, beyond that in an unlinked temporary file); the
// extension reads its INI file, makes the spool file (a body in a file
// becomes it by a link, one in memory is written out in one call), reopens
// and reads it, copies each file part from the spool to its target file in
// the kernel (copy_file_range), writes the file counter and appends a log
// line for each part; the host sends the answer, and the spool is deleted.
//
// Each operation is timed on its own; the iteration's time is their sum
// (manual time), and each operation's share is a counter in seconds per
// upload. The workloads are the benchmark's: one 4 KiB file, the form of
// 100 files of 64 KiB with 100 text fields, one file of 1 MiB, 64 MiB or
// 1 GiB. bench/run runs one workload at a time, as one more system in its
// rounds, so that the floor meets the same machine as the servers.
//
//   floor_bench --dir=DIR [--workload=NAME --uploads=N --tag=NAME] [Google Benchmark flags]
//
// The target files of one run are named TAG-u<upload>-<part>.bin; those of
// files up to 16 MiB stay in DIR/temp.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "floor_upload.h"

namespace {

const Workload kWorkloads[] = {
    {"4kib", 1, 4 * kKiB, 0, 2000}, {"form100", 100, 64 * kKiB, 100, 20}, {"1mib", 1, 1 * kMiB, 0, 20},
    {"64mib", 1, 64 * kMiB, 0, 3},  {"1gib", 1, 1024 * kMiB, 0, 1},
};

std::string gDir;
std::string gTag = "floor";  // the first part of every target's name
// The targets the last upload stored. Those over 16 MiB are deleted after it,
// as bench/run clears a large file after its run; the others stay in the
// folder as a server's uploads stay in its target directory, for the caller
// to remove: deleting them here would charge the next run for the clean-up
// on a file system that skips recently freed inodes when it makes a new one.
std::vector<std::string> gStored;
unsigned gUploads = 0;

void BM_Floor(benchmark::State& state, const Workload* w) {
    Floor f(gDir, gTag, gStored, gUploads);
    f.request = MakeRequest(*w);
    f.counterAt = WriteIni(gDir);
    if (f.counterAt == 0 || !OpenLoopback(f.client, f.server)) {
        state.SkipWithError("cannot set up the INI file or the loopback connection");
        return;
    }
    bool streamed = f.request.head.size() + f.request.bodyLength > kInMemoryBody;
    OpTimer total;
    for (auto _ : state) {
        if (streamed) sync();  // earlier uploads' dirty pages go out before the clock starts
        OpTimer t;
        // A body that fits the socket's buffer is all there before the host
        // reads it; a larger one streams while it does.
        std::thread sender(SendRequest, f.client, std::cref(f.request));
        if (!streamed) {
            sender.join();
            WaitForBytes(f.server, f.request.head.size() + f.request.bodyLength);
        }
        Upload(f, t);
        if (streamed) sender.join();
        char answer[512];
        if (recv(f.client, answer, sizeof answer, 0) <= 0 && !f.error) f.error = "no answer";
        if (f.error) {
            state.SkipWithError(f.error);
            break;
        }
        double sum = 0;
        for (int op = 0; op < kOpCount; ++op) {
            sum += t.seconds[op];
            total.seconds[op] += t.seconds[op];
        }
        state.SetIterationTime(sum);
        ++gUploads;
        if (w->files * w->fileBytes > 16 * kMiB)
            for (const std::string& path : f.stored) unlink(path.c_str());
        f.stored.clear();
    }
    for (int op = 0; op < kOpCount; ++op)
        state.counters[kOpNames[op]] = benchmark::Counter(total.seconds[op], benchmark::Counter::kAvgIterations);
    close(f.client);
    close(f.server);
}

// Takes this program's own flags out of the arguments; makes the folders.
bool TakeFlags(int& argc, char** argv, std::string& workload, int& uploads) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--dir=", 6) == 0) gDir = argv[i] + 6;
        else if (strncmp(argv[i], "--workload=", 11) == 0) workload = argv[i] + 11;
        else if (strncmp(argv[i], "--tag=", 6) == 0) gTag = argv[i] + 6;
        else if (strncmp(argv[i], "--uploads=", 10) == 0) uploads = atoi(argv[i] + 10);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    if (gDir.empty() || uploads < 0) {
        fprintf(stderr, "usage: floor_bench --dir=DIR [--workload=NAME --uploads=N --tag=NAME] [benchmark flags]\n");
        return false;
    }
    for (const char* sub : {"", "/windows", "/temp", "/tmp"}) {
        std::string path = gDir + sub;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            perror(path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string workload;
    int uploads = 0;
    if (!TakeFlags(argc, argv, workload, uploads)) return 2;
    int registered = 0;
    for (const Workload& w : kWorkloads) {
        if (!workload.empty() && workload != w.name) continue;
        benchmark::RegisterBenchmark((std::string("floor/") + w.name).c_str(), BM_Floor, &w)
            ->UseManualTime()
            ->Iterations(uploads > 0 ? uploads : w.iterations)
            ->Unit(benchmark::kMicrosecond);
        ++registered;
    }
    if (registered == 0) {
        fprintf(stderr, "floor_bench: no workload %s\n", workload.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
