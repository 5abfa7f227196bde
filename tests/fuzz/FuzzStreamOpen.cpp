// Feeds arbitrary bytes, as a file on disk, to the streaming opener, and a
// refusal leaves nothing at the destination. Where they are not of version 3
// the whole-file engine, with the same key and level, must agree: both
// refuse, or both open to the same plaintext; version 3 it refuses on loading,
// as a version it does not open. The same bytes read in order, as from a
// pipe, open as the file does where the file is of version 2 or 3 (version 1
// never opens from a pipe); of version 3 a pipe and the file checked in place
// are refused with the same fault at the same chunk, and a refused stream has
// given out nothing, or only whole chunks of what the file holds.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "FileFormat.h"
#include "SessionKeys.h"
#include "Stream.h"
#include "TEncode.h"

namespace {

std::string ReadAll(int fd) {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// The bytes read in order from the start of `in`, as from a pipe (the engine
// only reads a stream, so a memory file rewound serves as well and costs less
// than a pipe made for each input); what came out written to a memory file.
struct Piped {
    xiuling::StreamOutcome outcome;
    std::string out;
};
Piped OpenInOrder(int in, xiuling::StreamJob job) {
    job.tuning.threads = 1;  // an input fits one batch: more threads would only be made and ended
    static const int out = memfd_create("xiuling-fuzz-stream-out", MFD_CLOEXEC);
    static bool written = false;  // by the input before: emptied only then
    if (out < 0 || (written && (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0)) || lseek(in, 0, SEEK_SET) != 0)
        std::abort();
    const xiuling::StreamOutcome o =
        xiuling::OpenStream(xiuling::FilePlace::Stream(in), xiuling::FilePlace::Stream(out), job);
    Piped piped{o, ReadAll(out)};
    written = !piped.out.empty();
    return piped;
}

// What a run left as `name` in the folder `dir`, read and removed; nothing when it left no file.
std::optional<std::string> TakeFile(int dir, const char* name) {
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) std::abort();
        return std::nullopt;
    }
    std::string content = ReadAll(fd);
    close(fd);
    unlinkat(dir, name, 0);
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A folder for the input, as a file of its own "in", and for the destination "out", both named in the
    // folder's handle (which costs far less than a path, let alone a name under /proc); gone when the run ends.
    static const struct Folder {
        Folder() {
            char name[] = "/dev/shm/xiuling-fuzz-XXXXXX";
            if (mkdtemp(name) == nullptr) return;
            path = name;
            dir = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            fd = openat(dir, "in", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        ~Folder() {
            if (fd >= 0) unlinkat(dir, "in", 0);
            if (!path.empty()) rmdir(path.c_str());
            if (dir >= 0) close(dir);
        }
        std::string path;
        int dir = -1, fd = -1;
    } scratch;
    const int fd = scratch.fd;
    static std::size_t held = 0;
    if (fd < 0 || (size < held && ftruncate(fd, static_cast<off_t>(size)) != 0) ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    held = size;
    const xiuling::FilePlace from(scratch.dir, "in"), to(scratch.dir, "out");

    // Fuzzing builds stretch the key at its cheapest: the session is made once.
    static const std::shared_ptr<const xiuling::SessionKeys> keys = xiuling::SessionKeys::FromBaseKey("fuzz key", 3);
    if (!keys) std::abort();
    xiuling::StreamJob job;
    job.keys = keys.get();
    const xiuling::StreamOutcome fromFile = xiuling::OpenStream(from, to, job);
    const bool streamed = fromFile.Ok();
    const std::optional<std::string> left = TakeFile(scratch.dir, "out");
    if (streamed != left.has_value()) std::abort();  // a refusal writes nothing, an opening its file
    const std::string plain = left.value_or(std::string());

    namespace fmt = xiuling::format;
    const auto named = [&](std::uint16_t version) {
        return size >= fmt::kHeadSize && data[fmt::kOffVersion] == version && data[fmt::kOffVersion + 1] == 0;
    };
    const bool versionThree = named(fmt::kVersion3) && std::memcmp(data, fmt::kMagic, sizeof fmt::kMagic) == 0;
    TEncode engine;
    engine.Mode = 31;
    engine.Level = 3;
    std::strcpy(engine.Key, "fuzz key");
    const bool whole = engine.LoadFromDescriptor(fd) && engine.DiEncode2();
    if (versionThree) {
        if (whole || engine.LastFault() != xiuling::Fault::UnsupportedVersion) std::abort();
    } else {
        if (whole != streamed) std::abort();
        if (whole && plain != std::string(engine.Data, static_cast<std::size_t>(engine.Size))) std::abort();
    }

    const Piped piped = OpenInOrder(fd, job);
    const bool pipeOpened = piped.outcome.Ok();
    // Versions 2 and 3 follow each chunk with its tag: they open from a pipe as from a file; version 1 never does.
    if (pipeOpened != (streamed && (named(fmt::kVersion2) || named(fmt::kVersion3)))) std::abort();
    if (pipeOpened && piped.out != plain) std::abort();
    if (versionThree) {
        // Checked in place, the file is refused where it does not open, and with the fault a pipe tells, at the
        // same chunk. (The opener proves a file's first and last chunks before the rest, so it may tell a file
        // damaged inside and cut at its end as cut.) A size no run of chunks makes the file tells from its size,
        // before any key; a pipe learns its size at its end only, so it may first find the key wrong.
        const xiuling::StreamOutcome checked = xiuling::VerifyStream(from, job);
        if (checked.Ok() != streamed) std::abort();
        const bool sizeRefused = checked.fault == xiuling::Fault::Incomplete && checked.offset == 0;
        const xiuling::Fault f = piped.outcome.fault;
        if (sizeRefused ? f != xiuling::Fault::Incomplete && f != xiuling::Fault::KeyOrContent
                        : f != checked.fault || piped.outcome.chunk != checked.chunk || piped.outcome.offset != checked.offset)
            std::abort();
    }
    if (!pipeOpened && piped.outcome.partialOutput != !piped.out.empty()) std::abort();
    // What a refused pipe gave out checked out: whole chunks of the file it would have been.
    if (!pipeOpened && !piped.out.empty()) {
        const std::size_t chunk = std::size_t{1} << data[fmt::kOffChunkShift];
        if (piped.out.size() % chunk != 0) std::abort();
    }
    return 0;
}
