// The host's own pieces without sockets: the command line, the URL texts,
// the static path resolution and the control block's callbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "body_store.h"
#include "extension.h"
#include "handoff.h"
#include "install_layout.h"
#include "options.h"
#include "pace.h"
#include "worker.h"
#include "static_files.h"
#include "urls.h"

namespace {

// Takes the arguments by value because argv needs writable characters that live through the call.
// The program name goes first, as in a real command line, so the options start at index 1.
bool Parse(std::vector<std::string> args, HostOptions& opts, std::string& error) {
    std::vector<char*> argv;
    static char program[] = "brimly-host";
    argv.push_back(program);
    for (std::string& a : args) argv.push_back(a.data());
    return ParseHostOptions(static_cast<int>(argv.size()), argv.data(), opts, error);
}

// Parses three command lines into fresh HostOptions: an empty one for the defaults, then two that
// between them override most of the values. A changed default has to be changed here too.
TEST(HostOptions, DefaultsAndValues) {
    HostOptions opts;
    std::string error;
    ASSERT_TRUE(Parse({}, opts, error)) << error;
    EXPECT_EQ(opts.listenAddress, "127.0.0.1");
    EXPECT_EQ(opts.listenPort, 8080);
    EXPECT_EQ(opts.prefix, "./var");
    ASSERT_EQ(opts.mounts.size(), 1u);
    EXPECT_EQ(opts.mounts[0].url, "/scripts/brimly.dll");
    EXPECT_EQ(opts.readAhead, 49152u);
    EXPECT_EQ(opts.requestTimeoutMs, 30000u);
    EXPECT_EQ(opts.maxBody, 4294967294u);
    EXPECT_TRUE(opts.bufferBodies);
    EXPECT_EQ(opts.headerTimeoutMs, 20000u);
    EXPECT_EQ(opts.minBodyRate, 1024u);
    EXPECT_EQ(opts.bodyGraceMs, 10000u);
    EXPECT_EQ(opts.maxQueue, 1024u);
    EXPECT_EQ(opts.maxConnections, 10000u);
    EXPECT_EQ(opts.drainMs, 30000u);
    EXPECT_EQ(opts.maxConnectionsPerClient, 64u);
    EXPECT_EQ(opts.maxBodiesPerClient, 16u);
    EXPECT_EQ(opts.maxHeaderMemory, 32u << 20);
    EXPECT_EQ(opts.threads, 0u);
    EXPECT_EQ(opts.accessLog, "-");
    EXPECT_EQ(opts.mounts[0].library, DefaultLibrary());
    EXPECT_EQ(opts.docroot, DefaultDocroot());
    EXPECT_TRUE(opts.passEnv.empty());
    EXPECT_TRUE(opts.trustedProxies.empty());
    EXPECT_FALSE(opts.help || opts.check || opts.version);
    // With threads left at 0 the count is chosen by IoThreadCount, so only its range can be
    // tested, not an exact number.
    unsigned io = IoThreadCount(opts);
    EXPECT_GE(io, 1u);
    EXPECT_LE(io, kDefaultMaxThreads);

    HostOptions set;
    // Mixes the two spellings, "--name value" and "--name=value", which have to give the same
    // result.
    ASSERT_TRUE(
        Parse({"--listen", "[::1]:0", "--prefix=/p", "--mount", "/a/b.dll=/lib/x.so", "--read-ahead", "0", "--max-body",
               "10", "--threads", "3", "--request-timeout-ms", "5", "--pass-env", "A_KEY", "--pass-env=B"},
              set, error))
        << error;
    // The brackets only separate an IPv6 address from its port and are not part of the stored
    // address.
    EXPECT_EQ(set.listenAddress, "::1");
    EXPECT_EQ(set.listenPort, 0);
    EXPECT_EQ(set.prefix, "/p");
    // Still one mount: the first --mount replaces the default one instead of joining it.
    ASSERT_EQ(set.mounts.size(), 1u);
    EXPECT_EQ(set.mounts[0].library, "/lib/x.so");
    EXPECT_EQ(set.readAhead, 0u);
    EXPECT_EQ(set.maxBody, 10u);
    EXPECT_EQ(set.threads, 3u);
    EXPECT_EQ(IoThreadCount(set), 3u);
    EXPECT_EQ(set.requestTimeoutMs, 5u);

    // Zero is a value of its own for the rate, the grace time and the drain time, and has to be
    // accepted rather than taken for a missing number.
    HostOptions limits;
    ASSERT_TRUE(Parse({"--request-buffering", "off", "--header-timeout-ms=7", "--min-body-rate", "0", "--body-grace-ms",
                       "0", "--max-queue", "1", "--max-connections", "2", "--drain-ms", "0"},
                      limits, error))
        << error;
    EXPECT_FALSE(limits.bufferBodies);
    EXPECT_EQ(limits.headerTimeoutMs, 7u);
    EXPECT_EQ(limits.minBodyRate, 0u);
    EXPECT_EQ(limits.bodyGraceMs, 0u);
    EXPECT_EQ(limits.maxQueue, 1u);
    EXPECT_EQ(limits.maxConnections, 2u);
    EXPECT_EQ(limits.drainMs, 0u);
    // A repeated --pass-env adds to the list, in the order given, whichever spelling each one
    // uses.
    EXPECT_EQ(set.passEnv, (std::vector<std::string>{"A_KEY", "B"}));
}

TEST(HostOptions, RefusedValues) {
    // Several numbers lie just past a limit: port 65536 is one above the highest port, and a body
    // limit of 4294967295 is one above the default of 4294967294. The two mounts "/a" and "/A"
    // collide because URLs are compared without case.
    const std::vector<std::vector<std::string>> rows = {
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "host:80"},
        {"--listen", "[::1]80"},
        {"--threads", "1025"},
        {"--read-ahead", "67108865"},
        {"--max-body", "4294967295"},
        {"--max-body", "1k"},
        {"--mount", "/x.dll"},
        {"--mount", "/=lib"},
        {"--mount", "/a/../b=lib"},
        {"--mount", "/a?b=lib"},
        {"--mount", "/a=l", "--mount", "/A=m"},
        {"--what"},
        {"--docroot"},
        {"--pass-env", "A=B"},
        {"--pass-env="},
    };
    // Each refusal must also leave a message, and on a single line.
    for (const auto& row : rows) {
        HostOptions opts;
        std::string error;
        EXPECT_FALSE(Parse(row, opts, error)) << row[0] << " " << (row.size() > 1 ? row[1] : "");
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// The exact refusal for each way a command line goes wrong.
TEST(HostOptions, RefusalsSayWhy) {
    // The messages are compared whole, so a new wording or a new limit has to be entered here as
    // well. A flag that takes no value, such as --check, is reported as unknown when it is given
    // one, and a doubled mount is named as it was spelled the second time.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } rows[] = {
        {{"--max-header-memory", "1048575"}, "--max-header-memory wants a byte count from 1048576 to 1099511627776"},
        {{"--threads=0"}, "--threads wants a number from 1 to 64"},
        {{"--min-body-rate", "-1"}, "--min-body-rate wants bytes a second from 0 to 1099511627776"},
        {{"--check=1"}, "unknown option '--check=1' (see --help)"},
        {{"-x"}, "unknown option '-x' (see --help)"},
        {{"--drain-ms"}, "option --drain-ms needs a value"},
        {{"--request-buffering=yes"}, "--request-buffering wants on or off, not 'yes'"},
        {{"--mount", "/a=l", "--mount", "/A=m"}, "--mount /A is given twice"},
        {{"--access-log="}, "--access-log wants a file, or - for standard error"},
    };
    for (const auto& row : rows) {
        HostOptions opts;
        std::string error;
        EXPECT_FALSE(Parse(row.args, opts, error)) << row.args[0];
        EXPECT_EQ(error, row.error);
    }
}

// Covers the split of a request target into path and query, then the decoding of a path, each with
// its refusals.
TEST(HostUrls, TargetsAndDecoding) {
    struct Row {
        const char* target;
        bool ok;
        const char* path;
        const char* query;
    } rows[] = {
        {"/a/b?x=1&y", true, "/a/b", "x=1&y"},
        {"/a?", true, "/a", ""},
        {"/a#frag", true, "/a", ""},
        {"http://h:1/p?q", true, "/p", "q"},
        {"http://h?q", true, "/", "q"},
        {"*", false, "", ""},
        {"", false, "", ""},
    };
    for (const Row& r : rows) {
        std::string path, query;
        EXPECT_EQ(SplitTarget(r.target, path, query), r.ok) << r.target;
        // The outputs are compared only after a success; a refusal promises nothing about them.
        if (r.ok) {
            EXPECT_EQ(path, r.path) << r.target;
            EXPECT_EQ(query, r.query) << r.target;
        }
    }
    // Refused are escapes cut short ("/%4"), escapes that are not hexadecimal, and those that
    // decode to a control byte (%00, %0A, %7f). Bytes above 0x7f pass unchanged, so "%C3%A9"
    // becomes the two UTF-8 bytes of one letter.
    struct Dec {
        const char* in;
        bool ok;
        const char* out;
    } decs[] = {{"/a%20b", true, "/a b"}, {"/%41%62", true, "/Ab"}, {"/%", false, ""},
                {"/%4", false, ""},       {"/%zz", false, ""},      {"/%00", false, ""},
                {"/%0A", false, ""},      {"/%7f", false, ""},      {"/%C3%A9", true, "/\xC3\xA9"}};
    for (const Dec& d : decs) {
        std::string out;
        EXPECT_EQ(PercentDecodePath(d.in, out), d.ok) << d.in;
        if (d.ok) {
            EXPECT_EQ(out, d.out);
        }
    }
}

TEST(HostUrls, MountAndLocation) {
    std::string info;
    // The mount is compared without case, but the rest of the path keeps the case of the request:
    // "/About" stays as it was written.
    EXPECT_TRUE(MatchMount("/scripts/brimly.dll", "/scripts/brimly.dll", info));
    EXPECT_EQ(info, "");
    EXPECT_TRUE(MatchMount("/Scripts/BRIMLY.dll/About", "/scripts/brimly.dll", info));
    EXPECT_EQ(info, "/About");
    // What follows the mount has to be nothing or a slash, or "dllx" would reach the extension
    // mounted at "dll".
    EXPECT_FALSE(MatchMount("/scripts/brimly.dllx", "/scripts/brimly.dll", info));
    EXPECT_FALSE(MatchMount("/scripts", "/scripts/brimly.dll", info));

    // A percent sign is left alone, so a location that is already encoded is not encoded twice.
    EXPECT_EQ(EncodeLocation("http://h/ok?a=1&b=c%20d"), "http://h/ok?a=1&b=c%20d");
    // With CR and LF encoded, the text stays one header value and cannot begin a Set-Cookie field
    // of its own.
    EXPECT_EQ(EncodeLocation("a\r\nSet-Cookie: x"), "a%0D%0ASet-Cookie:%20x");
    EXPECT_EQ(EncodeLocation(std::string("\x01\x7f\xff\t", 4)), "%01%7F%FF%09");
}

TEST(HostUrls, TransferCodings) {
    // Empty list elements count for nothing, so " , " is no coding at all. With "chunked" last the
    // body's end can be found, and other codings before it are merely Unsupported; a list that
    // does not end in "chunked", or names it twice, is Invalid.
    struct Row {
        const char* value;
        TransferCoding coding;
    } rows[] = {
        {"", TransferCoding::None},
        {" , ", TransferCoding::None},
        {"chunked", TransferCoding::Chunked},
        {"Chunked", TransferCoding::Chunked},
        {" chunked ,", TransferCoding::Chunked},
        {"gzip, chunked", TransferCoding::Unsupported},
        {"deflate,chunked", TransferCoding::Unsupported},
        {"gzip;q=1, chunked", TransferCoding::Unsupported},
        {"chunked, gzip", TransferCoding::Invalid},
        {"gzip", TransferCoding::Invalid},
        {"chunked, chunked", TransferCoding::Invalid},
        {"chunkedx", TransferCoding::Invalid},
    };
    for (const Row& r : rows) EXPECT_EQ(ClassifyTransferEncoding(r.value), r.coding) << "'" << r.value << "'";
}

TEST(HostHeaderRules, FoldedLinesWholeAndSplitAnywhere) {
    const struct {
        const char* text;
        bool folded;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a \t b\r\n\r\n", false},   // spaces inside a line
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", true},   // folded with a space
        {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", true},  // with a tab
        {"GET / HTTP/1.1\r\n Host: t\r\n\r\n", true},     // before the first field
        {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
        {"GET / HTTP/1.1\nX: a\n b\n\n", true},        // bare line feeds
        {"GET / HTTP/1.1\r\nX: a\r \r\n\r\n", false},  // a CR alone ends no line
    };
    for (const auto& r : rows) {
        std::string_view text(r.text);
        // This flag carries between calls whether the next byte begins a line. It starts out
        // false, since the first byte of the request follows no line end.
        bool start = false;
        EXPECT_EQ(HasFoldedLine(text, start), r.folded) << r.text;
        // In two pieces, split at every offset.
        for (size_t split = 0; split <= text.size(); ++split) {
            // Split between "X: a\r\n" and " b", neither piece shows a fold by itself: only the
            // flag left by the first call tells the second that its leading space begins a line.
            bool lineStart = false;
            bool folded = HasFoldedLine(text.substr(0, split), lineStart);
            // Once the first piece has a fold the second is not looked at, as the answer is
            // already known.
            folded = folded || HasFoldedLine(text.substr(split), lineStart);
            EXPECT_EQ(folded, r.folded) << r.text << " split at " << split;
        }
    }
}

// The deadline is the earlier of two: the last progress plus the silence time, and the start plus
// the grace time plus the time the moved bytes have earned at the given rate. The limit reported
// back tells which of them applied.
TEST(HostPace, SilenceAndRate) {
    using std::chrono::milliseconds;
    // The times are built from a fixed point instead of being read from the clock, so the results
    // are exact and nothing has to sleep.
    HostClock::time_point t0{};
    struct Row {
        long long lastMs;  // last progress, after the start
        uint64_t bytes;    // moved so far
        uint64_t rate;     // bytes a second, 0: none
        long long wantMs;  // deadline after the start
        PaceLimit limit;
    } rows[] = {
        // silence 1000 ms, grace 2000 ms
        {0, 0, 0, 1000, PaceLimit::Silence},  // no rate: silence only
        {5000, 0, 0, 6000, PaceLimit::Silence},
        {1500, 0, 1000, 2000, PaceLimit::Rate},        // nothing earned: the grace time
        {1500, 3000, 1000, 2500, PaceLimit::Silence},  // 3 s earned: silence first
        {4500, 3000, 1000, 5000, PaceLimit::Rate},     // 2 s + 3000 / 1000 B/s, before the silence
        {4000, 1500, 500, 5000, PaceLimit::Silence},   // 2 s + 3 s, silence at the same time
        {0, 1ULL << 50, 1, 1000, PaceLimit::Silence},  // a huge count earns no overflow
    };
    for (const Row& r : rows) {
        // The start, the last progress and the bytes moved, in that order; no credit has been
        // settled yet.
        TransferPace pace{t0, t0 + milliseconds(r.lastMs), r.bytes};
        PaceLimit limit;
        HostClock::time_point d = PaceDeadline(pace, 1000, 2000, r.rate, 5000, limit);
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(d - t0).count(), r.wantMs) << r.lastMs << " " << r.bytes;
        EXPECT_EQ(limit, r.limit) << r.lastMs << " " << r.bytes;
    }
}

TEST(HostPace, EarnedCreditIsCapped) {
    // silence 60 s, grace 2 s, 1000 B/s, at most 5 s of credit.
    using std::chrono::milliseconds;
    HostClock::time_point t0{};
    // With 60 s of silence allowed, the rate is the earlier limit in every case here, and the
    // check inside makes sure of it.
    auto deadlineMs = [&](const TransferPace& pace) {
        PaceLimit limit;
        HostClock::time_point d = PaceDeadline(pace, 60000, 2000, 1000, 5000, limit);
        EXPECT_EQ(limit, PaceLimit::Rate);
        return std::chrono::duration_cast<milliseconds>(d - t0).count();
    };
    // The cap counts from the last progress: 256 KiB at 1000 B/s would earn 262 s, but at 9 s the
    // deadline is 9 + 5 = 14 s. 3000 bytes earn 3 s, so the deadline is 2 + 3 = 5 s, well before
    // the cap.
    struct Row {
        long long lastMs;
        uint64_t bytes;
        long long wantMs;
    } rows[] = {
        {0, 256 * 1024, 5000},  // all at once at the start: 5 s past it, not 264 s
        {1000, 256 * 1024, 6000}, {9000, 256 * 1024, 14000}, {0, 0, 2000},  // nothing: the grace time
        {9000, 3000, 5000},                                                 // less than the cap: what the bytes earned
    };
    for (const Row& r : rows)
        EXPECT_EQ(deadlineMs(TransferPace{t0, t0 + milliseconds(r.lastMs), r.bytes}), r.wantMs) << r.lastMs;

    // 256 KiB at 1 s, then a byte every 3 s: settled at each step, the
    // credit never grows past the cap of the first progress, so the
    // trickle is cut at 6 s, not kept for four minutes.
    TransferPace pace{t0, t0 + milliseconds(1000), 256 * 1024};
    // Settling fixes the credit at what the cap allowed at this moment. Without it the next byte,
    // at 4 s, would move the deadline to 4 + 5 = 9 s.
    SettlePace(pace, 2000, 1000, 5000);
    EXPECT_EQ(deadlineMs(pace), 6000);
    // Six steps of one byte each, from 4 s to 19 s. A byte is worth 1 ms at 1000 B/s, so the
    // deadline of 6000 ms may grow by 6 ms in all and stays below 6010.
    for (long long at = 4000; at < 20000; at += 3000) {
        pace.lastProgress = t0 + milliseconds(at);
        pace.bytes += 1;
        SettlePace(pace, 2000, 1000, 5000);
        EXPECT_LT(deadlineMs(pace), 6010) << at;
    }
    // Without a rate nothing is settled.
    TransferPace none{t0, t0, 100};
    SettlePace(none, 2000, 0, 5000);
    EXPECT_EQ(none.earnedMs, 0u);
}

// Keep returns how many bytes at the front of a piece still belong to the header, and remembers
// between calls how far the blank line has come. The first answer has a second blank line in its
// body, which must not let any more bytes through.
TEST(HostHeadFilter, KeepsTheHeaderSplitAnywhere) {
    // (answer, its header)
    const std::pair<std::string, std::string> answers[] = {
        {"HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nbody\r\n\r\nmore",
         "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n"},
        {"HTTP/1.0 200 OK\nX: y\n\nbody", "HTTP/1.0 200 OK\nX: y\n\n"},
        {"HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [text, header] : answers) {
        // Whole, then split at every offset, then a byte at a time.
        for (size_t split = 0; split <= text.size(); ++split) {
            // A new filter for each split, because one that has seen the end of a header keeps
            // nothing more.
            HeadFilter f;
            std::string kept = text.substr(0, f.Keep(text.data(), split));
            // The offsets 0 and text.size() make one of the two pieces empty, which must not
            // disturb the filter's state.
            kept += text.substr(split, f.Keep(text.data() + split, text.size() - split));
            EXPECT_EQ(kept, header) << "split at " << split;
        }
        HeadFilter f;
        std::string kept;
        // For a single byte the result is 1 or 0, so each byte is either appended or dropped. Here
        // every part of the line ends comes in a call of its own.
        for (char c : text) kept.append(&c, f.Keep(&c, 1));
        EXPECT_EQ(kept, header);
    }
}

// Admit reserves a place, Push fills it with a job, and Release gives back a place that no job
// will use. A job's place is free again once the job starts running, so the bound covers what is
// reserved or waiting, not the job at work.
TEST(HostWorker, AdmissionIsBoundedAndJobsRunInOrder) {
    ExtensionWorker w(2);
    w.Start();
    EXPECT_TRUE(w.idle());
    ASSERT_TRUE(w.Admit());
    ASSERT_TRUE(w.Admit());
    EXPECT_FALSE(w.Admit());  // both places taken, neither request pushed yet
    EXPECT_FALSE(w.idle());
    // Without this the third Admit below would find both places taken.
    w.Release();  // one of them will never come
    ASSERT_TRUE(w.Admit());

    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<int> order;
    // The first job waits until the test lets it go: the second one waits in the queue.
    w.Push([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
        order.push_back(1);
    });
    w.Push([&] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(2);
    });
    // Waits up to about two seconds for the worker to take the first job; until then both jobs may
    // still count as queued.
    for (int i = 0; i < 2000 && w.queued() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(w.queued(), 1u);
    // The running one gave its place back; the queued one holds its own.
    ASSERT_TRUE(w.Admit());
    // One place belongs to the queued job and the other was just reserved, which makes two again.
    EXPECT_FALSE(w.Admit());
    // This reservation gets no job. If it were kept, the worker would wait for it after the stop
    // and the join below would not end.
    w.Release();
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex, so the change cannot fall between the job's test of the flag and
        // its going to sleep, where the notification would be lost.
        open = true;
    }
    cv.notify_all();
    // Stop(false) refuses new requests at once but lets the queued job run, which is why both
    // numbers are expected below.
    w.Stop(false);
    EXPECT_FALSE(w.Admit());
    ASSERT_TRUE(w.Join(true));
    // Read without the mutex, as the worker's thread has ended by now.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(w.idle());
}

// A worker that looks for its next job before it sleeps: with no look, one
// that sleeps at once; with a look far longer than any test, one that never
// sleeps between jobs, so that whatever it is given while it looks (a job, a
// released place, the stop) must end the look, or the test hangs.
TEST(HostWorker, LookingForWorkKeepsOrderOneAtATimeAndStops) {
    const auto kForever = std::chrono::microseconds(std::chrono::hours(1));
    const struct {
        std::chrono::microseconds spin;
        bool placeHeld;  // a place is still taken at the stop: its release ends the worker
    } cases[] = {{std::chrono::microseconds(0), false}, {kForever, false}, {kForever, true}};
    for (const auto& c : cases) {
        // Adds the case to the message of any failure below, since all of them share the same
        // lines.
        SCOPED_TRACE(std::to_string(c.spin.count()) + (c.placeHeld ? " place held" : ""));
        // The 400 jobs fit into 1000 places even if none has run yet, so a refused Admit would be
        // an error and not a full queue.
        ExtensionWorker w(1000, c.spin);
        w.Start();
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::mutex m;
        // One list for each producer: the order between the two is left to chance, and only the
        // order within each is promised.
        std::vector<int> seen[2];
        // Two producers push in turns with pauses, so that the worker finds
        // its queue empty now and then and is given jobs while it looks.
        auto produce = [&](int who) {
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(w.Admit());
                // The producer and number are copied into the job, because the loop has moved on
                // by the time it runs; the counters and lists are shared by reference.
                w.Push([&, who, i] {
                    // fetch_add returns the value before the addition, so anything but 0 means
                    // that another job is still inside.
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    {
                        std::lock_guard<std::mutex> lock(m);
                        seen[who].push_back(i);
                    }
                    inside.fetch_sub(1);
                });
                // Pauses at 0, 16, 32 and so on up to 192, thirteen times for each producer.
                if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        };
        std::thread a(produce, 0), b(produce, 1);
        a.join();
        b.join();
        if (!c.placeHeld) {
            // Done with every job, it looks for the next (or sleeps) when the stop comes.
            for (int i = 0; i < 2000 && !w.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            w.Stop(false);
        } else {
            // The stop comes during a last job while a place is still taken:
            // after the job the worker looks for work until the release.
            std::atomic<bool> go{false}, done{false};
            ASSERT_TRUE(w.Admit());
            // The job spins until it is let go, so that the stop is certain to arrive while it
            // runs.
            w.Push([&] {
                while (!go.load()) std::this_thread::yield();
                done = true;
            });
            // This place gets no job; it alone keeps the worker from ending once the job is done.
            ASSERT_TRUE(w.Admit());
            w.Stop(false);
            go = true;
            while (!done.load()) std::this_thread::yield();
            // Gives the worker time to leave the job and begin looking, so that the release
            // reaches it in the middle of a look.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            w.Release();
        }
        // With an hour's look, this returns in reasonable time only if the stop or the release
        // ended the look.
        ASSERT_TRUE(w.Join(true));
        EXPECT_EQ(overlaps.load(), 0);
        std::vector<int> all(200);
        for (int i = 0; i < 200; ++i) all[i] = i;
        EXPECT_EQ(seen[0], all);
        EXPECT_EQ(seen[1], all);
    }
}

// Stop(true) discards the queue, where Stop(false) would run it. Starting a worker that is already
// stopped is allowed, and the join shows that the discarded job's place does not hold it back.
TEST(HostWorker, AbandonDropsWhatWaits) {
    ExtensionWorker w(4);
    std::atomic<int> ran{0};
    ASSERT_TRUE(w.Admit());
    w.Push([&] { ++ran; });
    w.Stop(true);  // before the thread starts: nothing runs
    w.Start();
    ASSERT_TRUE(w.Join(true));
    EXPECT_EQ(ran.load(), 0);
}

class BodyStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X characters.
        char tmpl[] = "/tmp/brimly-bodies-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Counts the names in the folder, hidden ones included. A count that fails stays -1, which
    // becomes a huge size_t and so can never pass for an empty folder.
    size_t Entries() {
        std::string cmd = "ls -A '" + dir_ + "' | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        int n = -1;
        if (p) {
            if (fscanf(p, "%d", &n) != 1) n = -1;
            pclose(p);
        }
        return static_cast<size_t>(n);
    }
    std::string dir_;
};

TEST_F(BodyStoreTest, SmallInMemoryLargeInAnUnlinkedFile) {
    std::string body;
    // The second term shifts the pattern every 2048 bytes; without it the bytes would repeat every
    // 256, and a block stored twice or in the wrong place could go unnoticed.
    for (size_t i = 0; i < 3 * kMemoryBodyBytes + 5; ++i) body += static_cast<char>(i * 31 + (i >> 11));
    // (bytes appended, length announced): a Content-Length body and a chunked one.
    const struct {
        size_t size;
        uint64_t expected;
        bool inFile;
    } rows[] = {
        {0, 0, false},
        {kMemoryBodyBytes, kMemoryBodyBytes, false},
        {kMemoryBodyBytes + 1, kMemoryBodyBytes + 1, true},
        {kMemoryBodyBytes, UINT64_MAX, false},
        {body.size(), UINT64_MAX, true},
    };
    for (const auto& r : rows) {
        BodyStore store(dir_, r.expected);
        int err = 0;
        // Appends in pieces of 1000 bytes with a shorter last one; for the empty body Append is
        // not called at all.
        for (size_t pos = 0; pos < r.size; pos += 1000)
            ASSERT_TRUE(store.Append(body.data() + pos, std::min<size_t>(1000, r.size - pos), err)) << err;
        EXPECT_EQ(store.size(), r.size);
        EXPECT_EQ(store.inFile(), r.inFile) << r.size;
        EXPECT_EQ(Entries(), 0u);  // a file, if any, has no name
        const char* view = nullptr;
        ASSERT_TRUE(store.View(view, err)) << err;
        // Even an empty body has to give a pointer that is not null.
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(std::string(view, r.size), body.substr(0, r.size));
        // Reading begins at the first byte although the whole body was just viewed, so View must
        // not move the read position.
        std::string read;
        char buf[7000];
        long long n;
        while ((n = store.Read(buf, sizeof buf, err)) > 0) read.append(buf, static_cast<size_t>(n));
        // The loop ends on the end and on an error alike; 0 means the end, while an error would be
        // negative.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(read, body.substr(0, r.size));
    }
}

TEST_F(BodyStoreTest, StartClearsWhatAKilledHostLeft) {
    std::string left = dir_ + "/tmp";
    ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
    int fd = open((left + "/body-x").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // A subfolder as well as a file, since clearing has to cope with both.
    ASSERT_EQ(mkdir((left + "/odd").c_str(), 0700), 0);
    std::string error;
    ASSERT_TRUE(PrepareBodyDir(left, error)) << error;
    std::string cmd = "test -z \"$(ls -A '" + left + "')\"";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // A missing folder is made.
    ASSERT_TRUE(PrepareBodyDir(dir_ + "/new", error)) << error;
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/new").c_str(), &st), 0);
    // Only the permission bits are compared: the folder of request bodies is open to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class StaticResolution : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brimly-static-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0755), 0);
        Write(root_ + "/index.html", "i");
        Write(root_ + "/d/x.js", "js");
        // Lies next to the root and really exists, so that a path or link that got out would find
        // a file and return Ok instead of failing by chance.
        Write(base_ + "/outside.txt", "secret");
        ASSERT_EQ(symlink((base_ + "/outside.txt").c_str(), (root_ + "/link").c_str()), 0);
        // Opening a FIFO for reading normally waits for a writer, so a mistake here could hang the
        // host and not just give a wrong status.
        ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + base_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Returns nothing because the ASSERT macros leave the function with a plain return.
    static void Write(const std::string& path, const std::string& text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    std::string base_, root_;
};

TEST_F(StaticResolution, OnlyRegularFilesInsideTheRoot) {
    // "/d/../d/x.js" would end inside the root, yet any \"..\" is refused. "/d" is a folder
    // without an index.html, so it is NotFound, while "/" gives the one byte of its own. A null
    // type means that the type is not compared.
    struct Row {
        const char* path;
        StaticStatus status;
        unsigned long long size;
        const char* type;
    } rows[] = {
        {"/", StaticStatus::Ok, 1, "text/html; charset=utf-8"},
        {"/d/x.js", StaticStatus::Ok, 2, "text/javascript; charset=utf-8"},
        {"/d/./x.js", StaticStatus::Ok, 2, nullptr},
        {"/d/../d/x.js", StaticStatus::NotFound, 0, nullptr},
        {"/../outside.txt", StaticStatus::NotFound, 0, nullptr},
        {"/link", StaticStatus::NotFound, 0, nullptr},
        {"/fifo", StaticStatus::NotFound, 0, nullptr},
        {"/d", StaticStatus::NotFound, 0, nullptr},
        {"relative", StaticStatus::NotFound, 0, nullptr},
    };
    for (const Row& r : rows) {
        int fd = -1;
        unsigned long long size = 0;
        std::string type;
        EXPECT_EQ(OpenStaticFile(root_, r.path, fd, size, type), r.status) << r.path;
        if (r.status == StaticStatus::Ok) {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(size, r.size) << r.path;
            if (r.type) {
                EXPECT_EQ(type, r.type);
            }
            // On success the descriptor belongs to the caller.
            close(fd);
        } else {
            // No refusal may leave a descriptor behind, or a host would lose one for each bad
            // request.
            EXPECT_EQ(fd, -1);
        }
    }
}

// A body source that hands out a fixed body in pieces of at most `piece`
// bytes and counts how often it is asked, as the socket would be.
class CountingBody : public BodySource {
  public:
    CountingBody(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
    long long Read(char* dst, size_t capacity, int& err) override {
        ++reads;
        // failAt counts calls from 1, and the failing call is counted too; the default of -1
        // matches none.
        if (failAt >= 0 && reads == failAt) {
            err = ETIMEDOUT;
            return -1;
        }
        // Once the whole body is handed out this is 0, which the reader takes as the end.
        size_t n = std::min({capacity, piece_, body_.size() - pos_});
        memcpy(dst, body_.data() + pos_, n);
        pos_ += n;
        return static_cast<long long>(n);
    }
    int reads = 0;
    int failAt = -1;

  private:
    std::string body_;
    size_t piece_;
    size_t pos_ = 0;
};

// Takes whatever it is given and never fails, so a refusal in these tests comes from the control
// block's callbacks and not from the sink.
class RecordingSink : public ResponseSink {
  public:
    bool Write(const char* data, size_t n, int&) override {
        written.append(data, n);
        return true;
    }
    bool Redirect(const std::string& location, int&) override {
        redirects.push_back(location);
        return true;
    }
    std::string written;
    std::vector<std::string> redirects;
};

// Fills the request before its control block is prepared. The two X-Two headers differ only in
// case, to show how repeated fields are combined. The body and sink are kept as pointers, so they
// have to outlive the callbacks' use of them.
void Prepare(ExtensionRequest& r, CountingBody* body, RecordingSink* sink) {
    r.scriptName = "/scripts/brimly.dll";
    r.remoteAddr = "127.0.0.1";
    r.headers = {{"User-Agent", "t/1"}, {"X-Two", "a"}, {"x-two", "b"}};
    r.body = body;
    r.sink = sink;
    PrepareControlBlock(r);
}

TEST(HostControlBlock, FourByteReadsAreServedFromTheBuffer) {
    std::string body;
    for (int i = 0; i < 1 << 20; ++i) body += static_cast<char>(i * 7 + (i >> 9));
    // A piece may be as large as the whole body, so the size of each read is set by the refill and
    // not by the source.
    CountingBody source(body, 1 << 20);
    RecordingSink sink;
    ExtensionRequest r;
    Prepare(r, &source, &sink);
    std::string got;
    for (;;) {
        char buf[4];
        // Set anew in each round, because the call takes the buffer's size in this variable and
        // replaces it with the number of bytes read.
        DWORD size = sizeof buf;
        ASSERT_TRUE(r.ecb.ReadClient(r.ecb.ConnID, buf, &size));
        // The end is a success with no bytes, not a failure.
        if (size == 0) break;
        got.append(buf, size);
    }
    EXPECT_EQ(got, body);
    // One refill per 64 KiB and one more that finds the end.
    EXPECT_EQ(source.reads, static_cast<int>(body.size() / kBodyRefillBytes) + 1);
}

TEST(HostControlBlock, ReadFailureAndEnd) {
    CountingBody source("abcdefgh", 3);
    // The source gives "abc", then fails when it is asked again.
    source.failAt = 2;
    RecordingSink sink;
    ExtensionRequest r;
    Prepare(r, &source, &sink);
    char buf[8];
    DWORD size = 2;
    ASSERT_TRUE(r.ecb.ReadClient(r.ecb.ConnID, buf, &size));
    EXPECT_EQ(std::string(buf, size), "ab");
    size = 8;
    // Eight bytes are wanted but only "c" is left in the buffer. It is returned as a short read
    // without asking the source, so the failure does not cost the bytes that arrived before it.
    ASSERT_TRUE(r.ecb.ReadClient(r.ecb.ConnID, buf, &size));
    EXPECT_EQ(std::string(buf, size), "c");
    size = 8;
    // Now the buffer is empty and the source has to be asked: its error arrives in errno, and the
    // size is set to 0 so that no stale bytes are used.
    EXPECT_FALSE(r.ecb.ReadClient(r.ecb.ConnID, buf, &size));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(size, 0u);
    // A call without the connection's handle is refused.
    EXPECT_FALSE(r.ecb.ReadClient(nullptr, buf, &size));
}

TEST(HostControlBlock, ServerVariablesAndSizes) {
    CountingBody source("", 1);
    RecordingSink sink;
    ExtensionRequest r;
    Prepare(r, &source, &sink);
    char buf[64];
    DWORD size = sizeof buf;
    char name[] = "SCRIPT_NAME";
    ASSERT_TRUE(r.ecb.GetServerVariable(r.ecb.ConnID, name, buf, &size));
    EXPECT_STREQ(buf, "/scripts/brimly.dll");
    // The size includes the closing zero byte: 19 characters and one more.
    EXPECT_EQ(size, 20u);
    // One byte too few: the call fails and puts the size it needs into the variable, so the caller
    // can try again with a larger buffer.
    size = 19;
    EXPECT_FALSE(r.ecb.GetServerVariable(r.ecb.ConnID, name, buf, &size));
    EXPECT_EQ(size, 20u);
    // A null buffer of size 0 is the way to ask for the needed size alone.
    size = 0;
    EXPECT_FALSE(r.ecb.GetServerVariable(r.ecb.ConnID, name, nullptr, &size));
    EXPECT_EQ(size, 20u);
    char unknown[] = "NOT_A_VARIABLE";
    size = sizeof buf;
    EXPECT_FALSE(r.ecb.GetServerVariable(r.ecb.ConnID, unknown, buf, &size));
    // Fields whose names differ only in case are one variable, their values joined in the order of
    // arrival.
    char two[] = "HTTP_X_TWO";
    size = sizeof buf;
    ASSERT_TRUE(r.ecb.GetServerVariable(r.ecb.ConnID, two, buf, &size));
    EXPECT_STREQ(buf, "a, b");
    // Here, unlike in the single variable, repeated fields stay apart, each on a line of its own.
    char all[] = "ALL_HTTP";
    size = sizeof buf;
    ASSERT_TRUE(r.ecb.GetServerVariable(r.ecb.ConnID, all, buf, &size));
    EXPECT_STREQ(buf, "HTTP_USER_AGENT:t/1\nHTTP_X_TWO:a\nHTTP_X_TWO:b\n");
}

TEST(HostControlBlock, WritesAndRedirects) {
    CountingBody source("", 1);
    RecordingSink sink;
    ExtensionRequest r;
    Prepare(r, &source, &sink);
    // The line break is part of the test: it must reach the sink encoded, inside the one location.
    char url[] = "http://h/ok?a=1\r\nX: y";
    DWORD n = static_cast<DWORD>(strlen(url));
    ASSERT_TRUE(r.ecb.ServerSupportFunction(r.ecb.ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url, &n, nullptr));
    ASSERT_EQ(sink.redirects.size(), 1u);
    EXPECT_EQ(sink.redirects[0], "http://h/ok?a=1%0D%0AX:%20y");
    // A second redirect would be a second answer.
    EXPECT_FALSE(r.ecb.ServerSupportFunction(r.ecb.ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url, &n, nullptr));

    // A second request, because the first one already has its answer.
    ExtensionRequest raw;
    RecordingSink rawSink;
    Prepare(raw, &source, &rawSink);
    // The explicit length of 23 keeps the zero byte and the "bin" after it, which a C string would
    // lose; the bytes must therefore be written by count.
    std::string bytes("HTTP/1.0 200 OK\r\n\r\n\0bin", 23);
    DWORD len = static_cast<DWORD>(bytes.size());
    ASSERT_TRUE(raw.ecb.WriteClient(raw.ecb.ConnID, bytes.data(), &len, 0));
    EXPECT_EQ(rawSink.written, bytes);
    // The status of a raw answer is read from the start of the bytes the extension wrote itself.
    EXPECT_EQ(StatusOfRawHead(raw.rawHead), 200);
    // After raw bytes a redirect cannot follow.
    EXPECT_FALSE(raw.ecb.ServerSupportFunction(raw.ecb.ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url, &n, nullptr));
    EXPECT_TRUE(rawSink.redirects.empty());
}

}  // namespace
