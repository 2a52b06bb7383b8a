// Times the multipart walk with its file parts over a spooled body: one
// file part of 256 MiB, and 1,000 file parts of 64 KiB each. The spool file
// is written once; each iteration walks it and stores the parts again.
// The walk's own share of the first, the search for the closing boundary
// line over the part's data, is timed alone as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "records.h"
#include "text.h"
#include "upload/line_reader.h"
#include "upload/multipart.h"

namespace {

std::string gRoot;

void SetUpPrefix() {
    if (!gRoot.empty()) return;
    char templ[] = "/var/tmp/brimly-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    gRoot = templ;
    setenv("BRIMLY_PREFIX", gRoot.c_str(), 1);
    std::filesystem::create_directories(gRoot + "/drive_c/windows");
    std::filesystem::create_directories(gRoot + "/drive_c/temp/out");
    memset(&gSettings, 0, sizeof gSettings);
    TextCopy(gSettings.TargetDir, "c:\\temp\\out");
    TextCopy(gSettings.PrefixFiles, "yes");
    TextCopy(gSettings.Prefix, "b");
    TextCopy(gSettings.RejectExt, "none");
    TextCopy(gSettings.InitFilePath, "C:\\windows\\brimly.ini");
}

// Writes a body of parts file parts of partBytes pseudo-random bytes each
// (CR LF pairs and boundary-like text included) as the spool file.
std::string WriteSpool(const char* name, int parts, size_t partBytes) {
    std::string path = gRoot + "/drive_c/temp/" + name;
    if (std::filesystem::exists(path)) return path;
    FILE* out = fopen(path.c_str(), "wb");
    std::string block(partBytes, '\0');
    uint32_t x = 12345;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (size_t at = 4096; at + 16 < partBytes; at += 65521) memcpy(&block[at], "\r\n--AaB03\r\n", 11);
    fputs("--AaB03x\r\n", out);
    for (int i = 0; i < parts; ++i) {
        fprintf(out,
                "Content-Disposition: form-data; name=\"f%d\"; filename=\"part%d.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n",
                i, i);
        fwrite(block.data(), 1, block.size(), out);
        fputs(i + 1 < parts ? "\r\n--AaB03x\r\n" : "\r\n--AaB03x--\r\n", out);
    }
    fclose(out);
    return path;
}

void WalkSpool(benchmark::State& state, const std::string& spoolPath, int parts, size_t partBytes) {
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(gRoot + "/drive_c/temp/out");
        std::filesystem::create_directories(gRoot + "/drive_c/temp/out");
        memset(&gUpload, 0, sizeof gUpload);
        state.ResumeTiming();
        FILE* spool = FileOpen(spoolPath.c_str(), "rb");
        PartResult result = ReadMultipartForm(nullptr, spool);
        FileClose(spool);
        if (result != 0) state.SkipWithError("the walk failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * parts * static_cast<int64_t>(partBytes));
}

void BM_OneFilePart256MiB(benchmark::State& state) {
    SetUpPrefix();
    std::string spool = WriteSpool("one.brm", 1, 256u << 20);
    WalkSpool(state, spool, 1, 256u << 20);
}

// The reader from the part's data on to the line that closes it, nothing
// stored: the read of the spool and the search.
void BM_FindClosingLine256MiB(benchmark::State& state) {
    SetUpPrefix();
    std::string path = WriteSpool("one.brm", 1, 256u << 20);
    FILE* spool = FileOpen(path.c_str(), "rb");
    char head[512];  // the boundary line and the part's headers
    size_t got = fread(head, 1, sizeof head, spool);
    const char* blank = static_cast<const char*>(memmem(head, got, "\r\n\r\n", 4));
    if (blank == nullptr) abort();
    const int64_t dataStart = blank + 4 - head;
    for (auto _ : state) {
        LineReader reader;
        if (!LineReaderOpen(&reader, spool, dataStart)) abort();
        int64_t at = 0;
        if (!FindLineStartingWith(&reader, LINE_MAX_BYTES, TEXT_LIT("--AaB03x"), &at)) state.SkipWithError("no line");
        if (at != dataStart + (256 << 20) + 2) state.SkipWithError("not the closing line");
        LineReaderClose(&reader);
    }
    FileClose(spool);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 20));
}

void BM_ThousandParts64KiB(benchmark::State& state) {
    SetUpPrefix();
    std::string spool = WriteSpool("many.brm", 1000, 64u << 10);
    WalkSpool(state, spool, 1000, 64u << 10);
}

BENCHMARK(BM_OneFilePart256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FindClosingLine256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ThousandParts64KiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gRoot.empty()) std::filesystem::remove_all(gRoot);
    return 0;
}
