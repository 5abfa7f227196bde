#include "Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "AtomicFile.h"
#include "FileIo.h"
#include "Sealing.h"
#include "StreamTesting.h"
#include "Temporaries.h"

namespace xiuling {

namespace {

using namespace sealing;
namespace fmt = format;
using Fault = TEncode::Fault;

// What one thread reads, seals or opens, and writes at a time.
constexpr std::uint64_t kBatchBytes = std::uint64_t{4} << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

StreamOutcome SourceFault(Fault fault, int error = 0) { return {fault, error, false}; }

// An offset in a file, for the positional reads and writes every thread shares a descriptor with.
std::int64_t At(std::uint64_t offset) { return static_cast<std::int64_t>(offset); }
StreamOutcome DestinationFault(int error) { return {Fault::System, error, true}; }

// The file read, with what it was like when opened.
class Source {
public:
    ~Source() {
        if (fd >= 0) close(fd);
    }
    StreamOutcome Open(FilePlace place, const StreamJob& job) {
        fd = OpenRegularFileAt(place.dir, place.name, st, !job.found || job.followFoundLink);
        if (fd < 0) {
            StreamOutcome failed = errno == EINVAL ? SourceFault(Fault::NotAFile) : SourceFault(Fault::System, errno);
            failed.opening = true;
            return failed;
        }
        if (job.found && (st.st_dev != job.foundDevice || st.st_ino != job.foundInode))
            return SourceFault(Fault::System, 0);  // replaced since it was found
        return {};
    }
    // As it was at the start, and nothing past its end.
    bool Unchanged() const { return UnchangedSince(fd, st, static_cast<std::uint64_t>(st.st_size)); }

    int fd = -1;
    struct stat st {};
};

// A file of one batch gains nothing from threads: it is read, ciphered and
// written in one step, and its destination is quick to prepare.
bool OneBatch(const Header& h) { return h.length <= kBatchBytes; }

// Derives the key on a helper thread while `meanwhile` runs here: the
// destination is being prepared during the slowest step of all.
template <typename Meanwhile>
bool DeriveWhile(const char* text, const Header& h, CipherKey& key, Meanwhile meanwhile) {
    bool derived = false;
    std::thread helper;
    try {
        if (!OneBatch(h))
            helper = std::thread([&] {
                const AlternateSignalStack stack;  // a fault here still removes the temporaries
                derived = DeriveKey(text, h, key);
            });
    } catch (...) {
        // no thread to be had: one after the other
    }
    if (!helper.joinable()) derived = DeriveKey(text, h, key);
    meanwhile();
    if (helper.joinable()) helper.join();
    return derived;
}

void (*gReserveHook)(std::uint64_t) = nullptr;
void (*gBatchHook)(std::uint64_t) = nullptr;

bool Cancelled(const StreamJob& job) { return job.cancel != nullptr && job.cancel->load(std::memory_order_relaxed); }

// Takes the room the destination will need up front: a full disk shows before
// any work, and the writes that follow find their pages allocated.
int Reserve(int fd, std::uint64_t size) {
    if (size == 0) return 0;
    if (gReserveHook != nullptr) gReserveHook(size);
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// One pass over every chunk of a file, spread over threads: each takes the next
// batch of chunks, reads it, seals or opens it in its own buffer and writes it,
// so that reading, the cipher and writing overlap across threads.
class Pass {
public:
    struct Plan {
        const Header* header;
        const std::uint8_t* headerBytes;  // associated data of every chunk
        const CipherKey* key;
        const std::atomic<bool>* cancel;  // may be null
        bool seal;
        int in, out;
        std::uint64_t inBody, outBody;  // where the chunk bytes start in each file
        std::uint64_t tags;             // where the tags start: in `out` when sealing, in `in` when opening
    };

    explicit Pass(const Plan& plan)
        : plan_(plan),
          chunk_(std::uint64_t{1} << plan.header->chunkShift),
          count_(ChunkCount(plan.header->length, plan.header->chunkShift)),
          perBatch_(std::max<std::uint64_t>(1, kBatchBytes / chunk_)) {}

    StreamOutcome Run(unsigned threadsWanted, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
        const std::uint64_t length = plan_.header->length;
        const bool oneBatch = OneBatch(*plan_.header);
        std::function<void()> report;
        if (progress && !oneBatch) report = [&] { progress(done_, length); };
        SpreadOverThreads(oneBatch ? 1 : ThreadsFor(threadsWanted, count_, length), [this] { Work(); }, report,
                          kProgressEvery);
        if (progress && failure_.Ok()) progress(done_, length);
        return failure_;
    }

private:
    // Takes the next batch until none is left or another thread failed.
    void Work() {
        const std::uint64_t room = std::min(perBatch_ * chunk_, std::max<std::uint64_t>(plan_.header->length, 1));
        std::unique_ptr<std::uint8_t[]> buffer;
        std::unique_ptr<std::uint8_t[]> tags;
        StreamOutcome outcome;
        try {
            buffer.reset(new std::uint8_t[room]);
            tags.reset(new std::uint8_t[perBatch_ * fmt::kTagSize]);
        } catch (...) {
            outcome = SourceFault(Fault::NoMemory);
        }
        ChunkCipher cipher(*plan_.key, plan_.seal, plan_.headerBytes);
        for (std::uint64_t batch; outcome.Ok() && !stop_ && (batch = next_++) * perBatch_ < count_;) {
            if (plan_.cancel != nullptr && plan_.cancel->load(std::memory_order_relaxed)) {
                outcome = SourceFault(Fault::Cancelled);
                break;
            }
            outcome = Batch(batch * perBatch_, std::min(count_, (batch + 1) * perBatch_), buffer.get(), tags.get(), cipher);
        }
        if (buffer) OPENSSL_cleanse(buffer.get(), room);  // plaintext went through it either way
        if (outcome.Ok()) return;
        std::lock_guard lock(mutex_);
        // Batches are taken in order and each is finished, so every chunk before
        // the first damaged one is checked: the lowest damaged chunk is the one to tell.
        const bool earlier = outcome.fault == Fault::KeyOrContent && failure_.fault == Fault::KeyOrContent &&
                             outcome.chunk < failure_.chunk;
        if (failure_.Ok() || earlier) failure_ = outcome;
        stop_ = true;
    }

    StreamOutcome Batch(std::uint64_t first, std::uint64_t end, std::uint8_t* buffer, std::uint8_t* tags,
                        ChunkCipher& cipher) {
        const Header& h = *plan_.header;
        const std::uint64_t offset = first * chunk_;
        const std::uint64_t bytes = std::min(h.length - offset, (end - first) * chunk_);
        const std::uint64_t tagBytes = (end - first) * fmt::kTagSize;
        if (!ReadFully(plan_.in, buffer, bytes, At(plan_.inBody + offset)) ||
            (!plan_.seal && !ReadFully(plan_.in, tags, tagBytes, At(plan_.tags + first * fmt::kTagSize))))
            return SourceFault(Fault::System, errno);  // errno 0: the file ended early, so it changed
        for (std::uint64_t i = first; i < end; ++i) {
            const std::uint64_t at = (i - first) * chunk_;
            const std::size_t n = static_cast<std::size_t>(std::min(chunk_, bytes - at));
            if (!cipher.Run(i, i + 1 == count_, buffer + at, buffer + at, n,
                            tags + (i - first) * fmt::kTagSize)) {
                if (plan_.seal) return SourceFault(Fault::Unusable);
                StreamOutcome damaged = SourceFault(Fault::KeyOrContent);
                damaged.chunk = i;
                damaged.offset = plan_.inBody + i * chunk_;
                return damaged;
            }
        }
        const bool writes = plan_.out >= 0;  // a check writes nothing
        if (writes && (!WriteFully(plan_.out, buffer, bytes, At(plan_.outBody + offset)) ||
                       (plan_.seal && !WriteFully(plan_.out, tags, tagBytes, At(plan_.tags + first * fmt::kTagSize)))))
            return DestinationFault(errno);
        done_ += bytes;
        if (gBatchHook != nullptr) gBatchHook(offset);
        return {};
    }

    const Plan plan_;
    const std::uint64_t chunk_, count_, perBatch_;
    std::atomic<std::uint64_t> next_{0}, done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards failure_
    StreamOutcome failure_;
};

// A source that says it is empty may be a file under /proc that is not: read
// it to its end, then seal it whole, in place in the engine's own room.
StreamOutcome SealUnsized(Source& source, FilePlace to, const StreamJob& job) {
    WipedBytes plain;
    if (const int error = ReadToEnd(source.fd, plain); error != 0) return SourceFault(Fault::System, error);
    if (!UnchangedSince(source.fd, source.st, plain.Size())) return SourceFault(Fault::System, 0);
    if (Cancelled(job)) return SourceFault(Fault::Cancelled);
    TEncode engine;
    engine.SetTuning(job.tuning);
    engine.Mode = fmt::kMode;
    engine.Level = job.level;
    CopyText(engine.Key, sizeof engine.Key, job.key);
    const auto length = static_cast<std::int64_t>(plain.Size());
    char* room = engine.PlainBuffer(length);
    if (room == nullptr) return SourceFault(engine.LastFault(), engine.LastErrno());
    plain.CopyTo(room);
    if (!engine.RunEnCodeTo(room, length)) return SourceFault(engine.LastFault(), engine.LastErrno());
    if (!engine.SaveToFile(to.dir, to.name, job.destination)) return DestinationFault(engine.LastErrno());
    if (job.progress) job.progress(plain.Size(), plain.Size());
    return {};
}

}  // namespace

StreamOutcome SealStream(FilePlace from, FilePlace to, const StreamJob& job) {
    if (job.key == nullptr || !KeyUsable(job.key) || !TuningAccepted(job.tuning) || from.name == nullptr ||
        to.name == nullptr)
        return SourceFault(Fault::Unusable);
    Source source;
    if (StreamOutcome opened = source.Open(from, job); !opened.Ok()) return opened;
    if (source.st.st_size == 0) return SealUnsized(source, to, job);

    Header h;
    h.chunkShift = job.tuning.chunkShift;
    h.kdf = job.tuning.kdf;
    h.level = job.level;
    h.length = static_cast<std::uint64_t>(source.st.st_size);
    if (h.length > fmt::kMaxLength || RAND_bytes(h.salt, sizeof h.salt) != 1) return SourceFault(Fault::Unusable);
    std::uint8_t header[fmt::kHeaderSize];
    EncodeHeader(h, header);

    CipherKey key;
    AtomicFile out;
    int error = 0;
    const bool derived = DeriveWhile(job.key, h, key, [&] {
        error = out.Open(to.dir, to.name, job.destination);
        if (error == 0) error = Reserve(out.Descriptor(), FileSizeFor(h.length, h.chunkShift));
    });
    if (error != 0) return DestinationFault(error);
    if (!derived) return SourceFault(Fault::NoMemory);

    if (Cancelled(job)) return SourceFault(Fault::Cancelled);
    Pass pass({.header = &h,
               .headerBytes = header,
               .key = &key,
               .cancel = job.cancel,
               .seal = true,
               .in = source.fd,
               .out = out.Descriptor(),
               .inBody = 0,
               .outBody = fmt::kHeaderSize,
               .tags = fmt::kHeaderSize + h.length});
    if (StreamOutcome run = pass.Run(job.tuning.threads, job.progress); !run.Ok()) return run;
    if (!source.Unchanged()) return SourceFault(Fault::System, 0);
    if (!WriteFully(out.Descriptor(), header, sizeof header, 0)) return DestinationFault(errno);
    if ((error = out.Commit()) != 0) return DestinationFault(error);
    return {};
}

namespace {

// The header is every chunk's associated data, so the first chunk's tag proves
// it, its length included, under this key. Nothing may be reserved or written
// for a header that is not proven: a forged length would take the disk.
StreamOutcome ProveHeader(int fd, const Header& h, const std::uint8_t* header, const CipherKey& key) {
    const std::uint64_t bytes = std::min(std::uint64_t{1} << h.chunkShift, h.length);
    std::unique_ptr<std::uint8_t[]> chunk;
    try {
        chunk.reset(new std::uint8_t[std::max<std::uint64_t>(bytes, 1)]);
    } catch (...) {
        return SourceFault(Fault::NoMemory);
    }
    std::uint8_t tag[fmt::kTagSize];
    if (!ReadFully(fd, chunk.get(), bytes, At(fmt::kHeaderSize)) ||
        !ReadFully(fd, tag, sizeof tag, At(fmt::kHeaderSize + h.length)))
        return SourceFault(Fault::System, errno);  // errno 0: the file ended early, so it changed
    ChunkCipher cipher(key, false, header);
    const bool opened = cipher.Run(0, ChunkCount(h.length, h.chunkShift) == 1, chunk.get(), chunk.get(),
                                   static_cast<std::size_t>(bytes), tag);
    OPENSSL_cleanse(chunk.get(), bytes);
    if (opened) return {};
    StreamOutcome damaged = SourceFault(Fault::KeyOrContent);
    damaged.offset = fmt::kHeaderSize;
    return damaged;
}

// Opens `from` into `to`, or, without `to`, only checks it.
StreamOutcome OpenOrCheck(FilePlace from, const FilePlace* to, const StreamJob& job) {
    if (job.key == nullptr || !KeyUsable(job.key) || from.name == nullptr) return SourceFault(Fault::Unusable);
    Source source;
    if (StreamOutcome opened = source.Open(from, job); !opened.Ok()) return opened;

    // The header first: its fields bound everything that follows.
    std::uint8_t header[fmt::kHeaderSize];
    Header h;
    int error = 0;
    if (const Fault fault = ReadHeader(source.fd, static_cast<std::uint64_t>(source.st.st_size), header, h, error);
        fault != Fault::None)
        return SourceFault(fault, error);
    if (!LevelOpens(h.level, job.level)) return SourceFault(Fault::LevelTooHigh);

    CipherKey key;
    AtomicFile out;
    const bool derived = DeriveWhile(job.key, h, key, [&] {
        if (to != nullptr) error = out.Open(to->dir, to->name, job.destination);
    });
    if (error != 0) return DestinationFault(error);
    if (!derived) return SourceFault(Fault::NoMemory);
    if (to != nullptr) {
        if (StreamOutcome proven = ProveHeader(source.fd, h, header, key); !proven.Ok()) return proven;
        if ((error = Reserve(out.Descriptor(), h.length)) != 0) return DestinationFault(error);
    }

    if (Cancelled(job)) return SourceFault(Fault::Cancelled);
    Pass pass({.header = &h,
               .headerBytes = header,
               .key = &key,
               .cancel = job.cancel,
               .seal = false,
               .in = source.fd,
               .out = to != nullptr ? out.Descriptor() : -1,  // a check writes nothing
               .inBody = fmt::kHeaderSize,
               .outBody = 0,
               .tags = fmt::kHeaderSize + h.length});
    if (StreamOutcome run = pass.Run(job.tuning.threads, job.progress); !run.Ok()) return run;
    if (!source.Unchanged()) return SourceFault(Fault::System, 0);
    if (to != nullptr && (error = out.Commit()) != 0) return DestinationFault(error);
    return {};
}

}  // namespace

void SetReserveHookForTesting(void (*hook)(std::uint64_t bytes)) { gReserveHook = hook; }
void SetBatchHookForTesting(void (*hook)(std::uint64_t offset)) { gBatchHook = hook; }

StreamOutcome OpenStream(FilePlace from, FilePlace to, const StreamJob& job) {
    if (to.name == nullptr) return SourceFault(Fault::Unusable);
    return OpenOrCheck(from, &to, job);
}

StreamOutcome VerifyStream(FilePlace from, const StreamJob& job) { return OpenOrCheck(from, nullptr, job); }

}  // namespace xiuling
