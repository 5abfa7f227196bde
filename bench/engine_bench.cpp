// Times the engine on one large file against cp of the same file.
//
//   engine_bench [size in MiB = 1024] [folder = /dev/shm] [runs = 5]
//
// encrypt: SetCheckTop, read the source into the engine's PlainBuffer, RunEnCodeTo, SaveToFile
// decrypt: LoadToFile, DiEncode2, write the plaintext atomically
// The three are interleaved run by run, since the machine is noisy, and the
// medians are compared. The key derivation runs at its default cost.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "FileIo.h"
#include "PageBuffer.h"
#include "TEncode.h"

// POSIX leaves this for the program to declare; TimeCp passes it on so that cp runs in the bench's
// own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "engine_bench: %s\n", what);
    std::exit(1);
}

// Takes a copy because sorting reorders it, and needs at least one value. 3, 1, 2 gives 2; 4, 1,
// 2, 3 gives the mean of the middle two, 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The time covers starting the process and waiting for its end as well as the copying.
double TimeCp(const std::string& from, const std::string& to) {
    const auto start = Clock::now();
    pid_t pid = 0;
    const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) Fail("cannot run cp");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("cp failed");
    return Seconds(start);
}

// Both directions call this inside their timed part, so each pass starts from the same mode, level
// and key, and decryption can open what encryption wrote.
void Prepare(TEncode& engine) {
    engine.Mode = 31;
    engine.Level = 2;
    std::strcpy(engine.Key, "benchmark base key");
}

// In the order the program uses: the engine is prepared before the source is read.
struct Phases {
    double total = 0, first = 0, second = 0, third = 0;
};

// Each phase is the time since start less the phases before it: readings of 0.2, 0.9 and 1.0 s
// give 0.2, 0.7 and 0.1. The total is read from the clock once more, so it may exceed their sum by
// a hair.
Phases TimeEncrypt(TEncode& engine, const std::string& from, const std::string& to) {
    Phases p;
    const auto start = Clock::now();
    Prepare(engine);
    // Runs before the first reading of the clock, so its cost counts in the phase printed as
    // "read".
    engine.SetCheckTop();
    const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) Fail("cannot open the source");
    // The source goes straight into memory the engine hands out, and the same pointer is passed to
    // RunEnCodeTo, so the bench adds no copy of its own to the time.
    char* buffer = engine.PlainBuffer(st.st_size);
    if (buffer == nullptr ||
        xiuling::ReadFully(fd, buffer, static_cast<std::uint64_t>(st.st_size)) != xiuling::ReadResult::Whole)
        Fail("cannot read the source");
    close(fd);
    p.first = Seconds(start);
    if (!engine.RunEnCodeTo(buffer, st.st_size)) Fail("encryption failed");
    p.second = Seconds(start) - p.first;
    if (!engine.SaveToFile(to.c_str())) Fail("saving failed");
    p.third = Seconds(start) - p.first - p.second;
    p.total = Seconds(start);
    return p;
}

Phases TimeDecrypt(TEncode& engine, const std::string& from, const std::string& to) {
    Phases p;
    const auto start = Clock::now();
    Prepare(engine);
    if (!engine.LoadToFile(from.c_str())) Fail("loading failed");
    p.first = Seconds(start);
    if (!engine.DiEncode2()) Fail("decryption failed");
    p.second = Seconds(start) - p.first;
    // Zero means success here, unlike the engine calls above, which return true. Data and Size are
    // read only after DiEncode2, when they describe the plaintext.
    if (xiuling::WriteFileAtomically(to.c_str(), engine.Data, static_cast<std::uint64_t>(engine.Size)) != 0)
        Fail("writing failed");
    p.third = Seconds(start) - p.first - p.second;
    p.total = Seconds(start);
    return p;
}

void MakeSource(const std::string& path, std::size_t size) {
    // Written in pieces of 16 MiB, so memory stays small whatever the size and each count fits the
    // int RAND_bytes takes. A 40 MiB file is made of 16, 16 and 8.
    std::vector<unsigned char> piece(std::size_t{16} << 20);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create the source");
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(piece.size(), size - done);
        if (RAND_bytes(piece.data(), static_cast<int>(n)) != 1 || !xiuling::WriteFully(fd, piece.data(), n))
            Fail("cannot write the source");
        done += n;
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0, which the check below turns into the usage message; the
    // same holds for runs.
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::string folder = argc > 2 ? argv[2] : "/dev/shm";
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (mib == 0 || runs < 1) Fail("usage: engine_bench [MiB] [folder] [runs]");

    // The process id keeps the files of two benches running at once in one folder apart.
    const std::string base = folder + "/xiuling-bench-" + std::to_string(getpid());
    const std::string source = base + ".src", copy = base + ".cp", sealed = base + ".enc", opened = base + ".dec";
    MakeSource(source, mib << 20);

    TEncode engine;
    // These three results are dropped. The order matters here and in the loop: decryption reads
    // the file that encryption has just saved.
    TimeCp(source, copy);  // warm-up of each
    TimeEncrypt(engine, source, sealed);
    TimeDecrypt(engine, sealed, opened);

    // Every run overwrites the destination of the run before, as a user would.
    std::vector<double> cp;
    std::vector<Phases> enc, dec;
    for (int i = 0; i < runs; ++i) {
        cp.push_back(TimeCp(source, copy));
        enc.push_back(TimeEncrypt(engine, source, sealed));
        dec.push_back(TimeDecrypt(engine, sealed, opened));
    }
    // Compares the plaintext of the last run only, outside the timed parts, and has to come before
    // the files are removed.
    const bool same = system(("cmp -s '" + source + "' '" + opened + "'").c_str()) == 0;
    for (const auto& f : {source, copy, sealed, opened}) unlink(f.c_str());
    // Checked after the removal, so that a mismatch leaves no large files behind, and before any
    // figures are printed.
    if (!same) Fail("the deciphered file differs from the source");

    // The member pointer picks which phase to gather from the runs. Each median is taken on its
    // own, so the three phases printed need not add up to the total beside them.
    auto median = [](const std::vector<Phases>& v, double Phases::*field) {
        std::vector<double> x;
        for (const auto& p : v) x.push_back(p.*field);
        return Median(x);
    };
    // The yardstick for the "x cp" column: 1.5 s against a cp of 0.5 s prints as 3.00.
    const double c = Median(cp);
    // hardware_concurrency may return 0 where the count is unknown; at least 1 is printed.
    std::printf("file: %zu MiB in %s, median of %d runs, %u threads\n", mib, folder.c_str(), runs,
                std::max(1u, std::thread::hardware_concurrency()));
    std::printf("%-26s %8s %6s   %-32s\n", "", "seconds", "x cp", "phases (medians)");
    std::printf("%-26s %8.3f %6.2f\n", "cp", c, 1.0);
    std::printf("%-26s %8.3f %6.2f   read %.3f, encipher %.3f, save %.3f\n", "read + encipher + save",
                median(enc, &Phases::total), median(enc, &Phases::total) / c, median(enc, &Phases::first),
                median(enc, &Phases::second), median(enc, &Phases::third));
    std::printf("%-26s %8.3f %6.2f   load %.3f, decipher %.3f, write %.3f\n", "load + decipher + write",
                median(dec, &Phases::total), median(dec, &Phases::total) / c, median(dec, &Phases::first),
                median(dec, &Phases::second), median(dec, &Phases::third));
    return 0;
}
