#include "Stream.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "FileIo.h"
#include "Sealing.h"
#include "Secret.h"
#include "StreamTesting.h"
#include "Temporaries.h"
#include "UniqueFd.h"
#include "WorkerPool.h"

namespace xiuling {

namespace {

using namespace sealing;
namespace fmt = format;
using Fault = xiuling::Fault;

// What one thread reads, seals or opens, and writes at a time: its two buffers
// fit a core's own cache, so the bytes go from the page cache through the
// cipher and back without a trip to memory between.
constexpr std::uint64_t kBatchBytes = std::uint64_t{512} << 10;
// The buffers of all threads together, whatever the length of the stream.
constexpr std::uint64_t kBufferBudget = std::uint64_t{48} << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// Files of more than one batch that passes are writing now, in the whole process. Where there are several (a
// batch's large files side by side), each pass keeps to one thread, which reads, seals and writes its file with the
// batches in its own cache: more threads on each would only share the memory's bandwidth with the others', at more
// CPU time for every byte.
std::atomic<unsigned> gFilesBeingWritten{0};

void (*gReserveHook)(std::uint64_t) = nullptr;
void (*gBatchHook)(std::uint64_t) = nullptr;
void (*gWriteHook)(std::uint64_t, std::uint64_t) = nullptr;

StreamOutcome SourceFault(Fault fault, int error = 0) {
    StreamOutcome outcome;
    outcome.fault = fault;
    outcome.error = error;
    return outcome;
}
StreamOutcome DestinationFault(int error) {
    StreamOutcome outcome = SourceFault(Fault::System, error);
    outcome.atDestination = true;
    return outcome;
}
// Chunk `i` of the file `h` describes did not check out: which, and where it begins.
StreamOutcome DamagedChunk(const Header& h, Fault fault, std::uint64_t i) {
    StreamOutcome damaged = SourceFault(fault);
    damaged.chunk = i;
    damaged.offset = ChunkOffset(h, i);
    return damaged;
}
// How chunk `i` of `n` bytes, the file's last, that did not open is told. Where a chunk before it opened (so the
// key was right) and it is shorter than a whole one, the file is one cut inside its last chunk, as a download or
// a pipe that ended early leaves it: its bytes cannot tell that from an altered end, and a cut is what happens.
// A file's only chunk stays a key that may be the wrong one.
Fault LastChunkFault(const Header& h, Fault fault, std::uint64_t i, std::uint64_t n) {
    const bool keyProven = i > 0;
    const bool cutLooksSo = !h.Layout().lengthInHeader && n < (std::uint64_t{1} << h.chunkShift);
    return fault == Fault::KeyOrContent && keyProven && cutLooksSo ? Fault::Incomplete : fault;
}

// A read that fell short: an error, or an end that came early, so the file changed since it was measured.
StreamOutcome ReadFault(ReadResult read) {
    return read == ReadResult::EndedEarly ? SourceFault(Fault::SourceChanged) : SourceFault(Fault::System, errno);
}
// Both ranges read whole, or how the first that was not ended.
ReadResult ReadBoth(int fd, void* a, std::uint64_t aSize, std::int64_t aAt, void* b, std::uint64_t bSize, std::int64_t bAt) {
    if (bAt == aAt + static_cast<std::int64_t>(aSize)) {  // side by side: one call, most times
        iovec both[] = {{a, aSize}, {b, bSize}};
        ssize_t got;
        do got = preadv(fd, both, 2, aAt);
        while (got < 0 && errno == EINTR);
        if (got >= 0 && static_cast<std::uint64_t>(got) == aSize + bSize) return ReadResult::Whole;
    }
    const ReadResult first = ReadFully(fd, a, aSize, aAt);
    return first == ReadResult::Whole ? ReadFully(fd, b, bSize, bAt) : first;
}

// The keys a job seals with.
const SessionKeys* SealKeysOf(const StreamJob& job) { return job.sealKeys != nullptr ? job.sealKeys : job.keys; }

bool Cancelled(const StreamJob& job) { return job.cancel != nullptr && job.cancel->load(std::memory_order_relaxed); }

// An offset in a file, for the positional reads and writes every thread shares a descriptor with.
std::int64_t At(std::uint64_t offset) { return static_cast<std::int64_t>(offset); }

// The file or stream read, with what it was like when opened.
class Source {
public:
    StreamOutcome Open(FilePlace place, const StreamJob& job) {
        if (place.IsStream()) {
            fd = place.fd;
            inOrder = true;
            return {};
        }
        owned_.Reset(OpenRegularFileAt(place.dir, place.name, st, !job.found || job.followFoundLink));
        fd = owned_.Get();
        if (fd < 0) {
            StreamOutcome failed = errno == EINVAL ? SourceFault(Fault::NotAFile) : SourceFault(Fault::System, errno);
            failed.opening = true;
            return failed;
        }
        if (job.found && (st.st_dev != job.foundDevice || st.st_ino != job.foundInode))
            return SourceFault(Fault::SourceChanged);  // replaced since it was found
        return {};
    }
    // As it was at the start, and nothing past `length`. A stream cannot be asked.
    bool Unchanged(std::uint64_t length) const { return !owned_.Valid() || UnchangedSince(fd, st, length); }

    int fd = -1;
    struct stat st {};
    bool inOrder = false;  // read in order: a stream, or a file that says it is empty (as under /proc)

private:
    UniqueFd owned_;  // a file this opened; a stream is the caller's
};

// A stream read in order, one byte ahead, so that the end is known as soon as it has come.
class StreamReader {
public:
    explicit StreamReader(int fd) : fd_(fd) {}
    ~StreamReader() { xiuling::Wipe(ahead_, filled_); }  // a sealed stream's plaintext passes here
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Up to `n` bytes, fewer only at the end: how many, or -1 with errno.
    std::int64_t Read(std::uint8_t* into, std::uint64_t n) {
        std::uint64_t got = std::min<std::uint64_t>(n, aheadEnd_ - aheadAt_);
        std::memcpy(into, ahead_ + aheadAt_, got);
        aheadAt_ += got;
        if (got < n && failed_ != 0) return errno = failed_, -1;
        const std::int64_t more = got < n && !ended_ ? ReadUpTo(fd_, into + got, n - got) : 0;
        if (more < 0) return -1;
        got += static_cast<std::uint64_t>(more);
        offset_ += got;
        if (got < n) ended_ = true;
        return static_cast<std::int64_t>(got);
    }
    // Reads once, as much as has come (up to what it can hold), when nothing is
    // ahead: the small reads that follow, a header's, need no call of their own.
    void ReadAhead() {
        if (aheadAt_ < aheadEnd_ || ended_ || failed_ != 0) return;
        aheadAt_ = aheadEnd_ = 0;
        ssize_t got;
        do got = read(fd_, ahead_, sizeof ahead_);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed_ = errno;
            return;
        }
        aheadEnd_ = static_cast<std::size_t>(got);
        filled_ = std::max(filled_, aheadEnd_);
        ended_ = got == 0;
    }
    // Whether nothing follows what was read: -1 with errno where that cannot be known.
    int AtEnd() {
        if (aheadAt_ < aheadEnd_) return 0;
        if (failed_ != 0) return errno = failed_, -1;
        if (ended_) return 1;
        aheadAt_ = aheadEnd_ = 0;
        const std::int64_t got = ReadUpTo(fd_, ahead_, 1);
        if (got < 0) return -1;
        aheadEnd_ = static_cast<std::size_t>(got);
        filled_ = std::max(filled_, aheadEnd_);
        ended_ = got == 0;
        return ended_ ? 1 : 0;
    }
    // Reads ahead as much as it can hold, or to the end: the bytes of a short stream, all
    // of it at hand; nothing where more follows (or a read failed, which the next Read tells).
    std::optional<std::uint64_t> ReadWholeIfShort() {
        std::memmove(ahead_, ahead_ + aheadAt_, aheadEnd_ - aheadAt_);
        aheadEnd_ -= aheadAt_;
        aheadAt_ = 0;
        while (!ended_ && failed_ == 0 && aheadEnd_ < sizeof ahead_) {
            const std::int64_t got = ReadUpTo(fd_, ahead_ + aheadEnd_, sizeof ahead_ - aheadEnd_);
            if (got < 0) {
                failed_ = errno;
            } else {
                ended_ = aheadEnd_ + static_cast<std::size_t>(got) < sizeof ahead_;
                aheadEnd_ += static_cast<std::size_t>(got);
                filled_ = std::max(filled_, aheadEnd_);
            }
        }
        if (!ended_ || failed_ != 0) return std::nullopt;
        return aheadEnd_;
    }
    std::uint64_t Offset() const { return offset_; }

private:
    int fd_;
    std::uint8_t ahead_[64 << 10];
    std::size_t aheadAt_ = 0, aheadEnd_ = 0;
    std::size_t filled_ = 0;  // how much of ahead_ was ever written: all there is to wipe
    bool ended_ = false;
    int failed_ = 0;
    std::uint64_t offset_ = 0;
};

// Reads the header of a sealed stream: Fault::None, or why it is none that can be opened as a stream.
Fault ReadStreamHeader(StreamReader& reader, std::uint8_t raw[fmt::kMaxHeaderSize], Header& h, int& error) {
    error = 0;
    reader.ReadAhead();
    std::int64_t got = reader.Read(raw, fmt::kHeadSize);
    if (got < 0) return error = errno, Fault::System;
    if (got < static_cast<std::int64_t>(fmt::kHeadSize))
        return BeginsAsSealed(raw, static_cast<std::size_t>(got)) ? Fault::Incomplete : Fault::NotSealed;
    const std::size_t size = HeaderSizeFromHead(raw);
    if (size == 0) return HeadFault(raw);
    if (FindVersion(static_cast<std::uint16_t>(raw[fmt::kOffVersion] | raw[fmt::kOffVersion + 1] << 8))->tagsAtTheEnd)
        return Fault::TagsAtTheEnd;
    got = reader.Read(raw + fmt::kHeadSize, size - fmt::kHeadSize);
    if (got < 0) return error = errno, Fault::System;
    if (got < static_cast<std::int64_t>(size - fmt::kHeadSize)) return Fault::Incomplete;
    return DecodeHeader(raw, h) ? Fault::None : Fault::NotSealed;
}

// Derives the file's key on a worker while `meanwhile` runs here: the
// destination is being prepared during what may be the slowest step of all
// (the older versions' scrypt). A small file gains nothing from a second
// thread, nor does a stream or no destination, which take no preparing, nor a
// file keyed by its level, whose key is two HKDFs: `alone` says so.
bool DerivesAlone(const Header& h, bool alone) { return alone || h.Layout().key == KeySource::LevelKey; }
template <typename Meanwhile>
Fault DeriveWhile(const SessionKeys& keys, const Header& h, bool alone, CipherKey& key, Meanwhile meanwhile) {
    Fault derived = Fault::None;
    const std::function<void()> derive = [&] { derived = DeriveFileKey(keys, h, key); };
    if (DerivesAlone(h, alone)) {
        derive();
        meanwhile();
    } else {
        RunAlongside(derive, meanwhile);
    }
    return derived;
}

// Takes the room the destination will need up front: a full disk shows before
// any work, and the writes that follow find their pages allocated.
// On tmpfs, whose pages are memory, that would zero every page on one thread
// before the writers fill them; its free room is asked instead.
int Reserve(int fd, std::uint64_t size) {
    if (size == 0) return 0;
    if (gReserveHook != nullptr) gReserveHook(size);
    if (size <= kBatchBytes) return 0;  // written in one call, which tells a full disk as soon
    if (struct statfs fs{}; fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        const auto room = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
        return fs.f_blocks == 0 || size <= room ? 0 : ENOSPC;  // no blocks: a tmpfs without a limit
    }
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// One pass over every chunk of a file or stream, in pieces for the process's
// workers (WorkerPool.h): each piece takes the next batch of chunks, reads it,
// seals or opens it from one buffer into another, and writes it, so that
// reading, the cipher and writing overlap across threads. A stream is read in
// order, one thread at a time; a stream destination is written in order.
class Pass final : public PieceWork {
public:
    struct Plan {
        const Header* header;  // the length only where `reader` is null
        const std::uint8_t* headerBytes;
        const CipherKey* key;
        const std::atomic<bool>* cancel;  // may be null
        bool seal;
        int in;
        StreamReader* reader;  // reads `in` in order; null: a file read at offsets
        int out;               // -1: nothing is written (a check)
        bool outInOrder;       // a stream: written in order; else a file written at offsets
        // Opening a file to seal it again in the newest version: each chunk, once
        // its tag checked out, is sealed under this header (its chunks the same as
        // `header`'s) and key, and written with its tag. Null: the plaintext is written.
        const Header* resealHeader = nullptr;
        const std::uint8_t* resealHeaderBytes = nullptr;
        const CipherKey* resealKey = nullptr;
    };

    // Batches written to a file and on their way to its disk. Each one's writeback is started soon after it is
    // written, by a thread that seals (never by the one writing), and the oldest is waited for once more than a
    // few are under way: the disk works alongside the cipher, few pages wait dirty, the flush at the end is short,
    // and the progress counts what is on the disk.
    struct UnflushedBatch {
        std::uint64_t at, bytes, plain;
    };
    using UnflushedBatches = std::deque<UnflushedBatch>;
    static constexpr std::size_t kUnflushedMost = (std::size_t{64} << 20) / kBatchBytes;
    // Batches sealed and waiting for the file's writer, beyond one per thread: enough that the writer always finds
    // the next, few enough that the threads sealing more would only wait.
    static constexpr std::size_t kQueuedMost = 2;

    explicit Pass(const Plan& plan)
        : plan_(plan),
          headerSize_(HeaderSize(*plan.header)),
          chunk_(std::uint64_t{1} << plan.header->chunkShift),
          record_(chunk_ + fmt::kTagSize),
          perBatch_(std::max<std::uint64_t>(1, kBatchBytes / chunk_)),
          count_(plan.reader != nullptr ? kUnknown : ChunkCount(plan.header->length, plan.header->chunkShift)),
          writesRecords_(plan.seal || plan.resealKey != nullptr),
          writtenHeaderSize_(plan.seal                      ? headerSize_
                             : plan.resealHeader != nullptr ? HeaderSize(*plan.resealHeader)
                                                            : 0),
          writesAtOffsets_(plan.out >= 0 && !plan.outInOrder) {}

    StreamOutcome Run(unsigned threadsWanted, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
        const bool known = plan_.reader == nullptr;
        const std::uint64_t length = known ? plan_.header->length : 0;
        // A batch's room; a small file's, or a short stream's (all of it read ahead), whole size.
        bufferBytes_ = perBatch_ * record_;
        if (known) bufferBytes_ = std::min(bufferBytes_, length + fmt::kTagSize * count_);
        const std::optional<std::uint64_t> shortStream = known ? std::nullopt : plan_.reader->ReadWholeIfShort();
        if (shortStream)
            bufferBytes_ = std::min(
                bufferBytes_, *shortStream + fmt::kTagSize * std::max<std::uint64_t>(1, *shortStream / chunk_ + 1));
        const bool oneBatch = (known && length <= kBatchBytes) || shortStream;
        // One batch has nothing to overlap its writeback with: the flush that puts the file in place does it.
        startWriteback_ = !oneBatch;
        // As many threads as there are batches, within the cap and the buffers' budget.
        std::uint64_t threads = threadsWanted != 0 ? threadsWanted : MostThreads();
        if (known) threads = std::min(threads, (count_ + perBatch_ - 1) / perBatch_);
        const std::uint64_t affordable = kBufferBudget / (2 * perBatch_ * record_);
        threads = std::min<std::uint64_t>(threads, affordable > kQueuedMost + 1 ? affordable - kQueuedMost : 1);
        threads_ = static_cast<unsigned>(threads);
        mostWorkspaces_ = threads_ + kQueuedMost;
        // One file's writes go one at a time: the threads on the pass start at two, one writing while one
        // seals, and grow while the writer finds nothing sealed (Wanted).
        if (writesAtOffsets_) wanted_ = std::min(2u, threads_);
        std::function<void()> report;
        if (progress && !oneBatch) report = [&] { progress(done_, length); };
        sideBySide_ = writesAtOffsets_ && !oneBatch;
        if (sideBySide_) ++gFilesBeingWritten;
        RunPieces(*this, oneBatch ? 1 : static_cast<unsigned>(threads), report, kProgressEvery);
        // The last of several files being written may take threads again.
        if (sideBySide_ && --gFilesBeingWritten == 1) MoreThreadsWanted();
        // The last batches on the disk, then every workspace's buffers wiped: plaintext went through both, one way
        // or the other.
        if (failure_.Ok()) {
            StartWriteback();
            if (StreamOutcome flushed = WaitUntilFlushed(unflushed_, 0); !flushed.Ok()) Fail(flushed);
        }
        for (const std::unique_ptr<Workspace>& workspace : workspaces_) {
            if (workspace->in) xiuling::Wipe(workspace->in.get(), workspace->touched);
            if (workspace->out) xiuling::Wipe(workspace->out.get(), workspace->touched);
        }
        if (progress && failure_.Ok()) progress(done_, known ? length : done_.load());
        failure_.partialOutput = !failure_.Ok() && plan_.outInOrder && wrote_;
        return failure_;
    }

    bool Over() const override {
        return stop_ || (plan_.reader == nullptr ? next_.load() * perBatch_ >= count_ : streamEnded_.load());
    }
    unsigned Wanted() const override {
        if (sideBySide_ && gFilesBeingWritten.load(std::memory_order_relaxed) > 1) return 1;
        return wanted_.load(std::memory_order_relaxed);
    }

    // What a stream turned out to hold, once the pass is over.
    std::uint64_t Length() const { return done_; }

    // One batch, on whichever thread takes it.
    bool Next() override {
        if (stop_ || (plan_.reader == nullptr && next_.load() * perBatch_ >= count_)) return false;
        // More threads on the pass than it wants now (another file began meanwhile): this one leaves.
        if (writesAtOffsets_ && inside_.fetch_add(1) >= Wanted()) {
            --inside_;
            return false;
        }
        const struct Inside {
            std::atomic<unsigned>* count;
            ~Inside() {
                if (count != nullptr) --*count;
            }
        } inside{writesAtOffsets_ ? &inside_ : nullptr};
        if (plan_.cancel != nullptr && plan_.cancel->load(std::memory_order_relaxed)) {
            Fail(SourceFault(Fault::Cancelled));
            return false;
        }
        if (StreamOutcome started = SeeToWriteback(); !started.Ok()) {
            Fail(started);
            return false;
        }
        Workspace* workspace = nullptr;
        switch (Borrow(workspace)) {
            case Borrowed::Yes: break;
            case Borrowed::NoMemory: Fail(SourceFault(Fault::NoMemory)); return false;
            case Borrowed::Leave: return false;
        }
        StreamOutcome outcome;
        Batch batch;
        const bool took = Take(batch, workspace->in.get(), outcome);
        if (took) {
            const std::uint64_t held = batch.bytes + fmt::kTagSize * batch.chunks;
            // How much of either buffer, from its start, has held plaintext, ciphertext or tags: only that much
            // is wiped at the end, so a small file or stream touches no more of them than it used. A failed read
            // may have filled any part.
            workspace->touched = outcome.Ok() ? std::max(workspace->touched, std::min(bufferBytes_, held)) : bufferBytes_;
            if (outcome.Ok())
                outcome = Cipher(batch, workspace->in.get(), workspace->out.get(), *workspace->cipher,
                                 workspace->resealer ? &*workspace->resealer : nullptr);
            if (outcome.Ok() && writesAtOffsets_) {
                Queue(batch, workspace);  // the workspace goes with the batch; a failed write is told by Fail
                workspace = nullptr;
            } else if (outcome.Ok()) {
                outcome = Write(batch, workspace->out.get());
            }
            if (outcome.Ok() && gBatchHook != nullptr) gBatchHook(batch.first * chunk_);
        }
        if (workspace != nullptr) GiveBack(workspace);
        if (!outcome.Ok()) Fail(outcome);
        return took && outcome.Ok() && !stop_;
    }

private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

    // One batch: its first chunk, how many, their plaintext bytes, whether it holds the last chunk.
    struct Batch {
        std::uint64_t first = 0, chunks = 0, bytes = 0;
        bool last = false;
    };

    // What a batch is worked on with: the buffers and the ciphers set up for
    // this file. A thread holds one while it reads and seals a batch; for a
    // file destination the batch keeps it until the writer has written it.
    // Made as they are first wanted, at most one per thread on the pass and
    // kQueuedMost more, and kept until the pass is over.
    struct Workspace {
        std::unique_ptr<std::uint8_t[]> in, out;
        std::optional<ChunkCipher> cipher, resealer;
        std::uint64_t touched = 0;
    };

    enum class Borrowed { Yes, NoMemory, Leave };
    // A workspace no other thread or batch is using: a free one, a new one, or
    // the next one the writer is done with. Where every one is taken and a
    // thread already waits for the next, this thread leaves the pass (Leave),
    // one fewer wanted on it: the writer is the slower, one more sealing would
    // only wait.
    Borrowed Borrow(Workspace*& taken) {
        std::unique_lock lock(workspacesMutex_);
        const auto mayMake = [&] {
            return made_ < std::min<std::size_t>(mostWorkspaces_, std::size_t{wanted_.load()} + kQueuedMost);
        };
        while (idle_.empty() && !mayMake()) {
            if (stop_) return Borrowed::Leave;
            if (waitingForWorkspace_) {
                if (unsigned w = wanted_.load(); w > 1) wanted_.compare_exchange_strong(w, w - 1);
                return Borrowed::Leave;
            }
            waitingForWorkspace_ = true;
            freed_.wait(lock, [&] { return !idle_.empty() || mayMake() || stop_; });
            waitingForWorkspace_ = false;
        }
        if (!idle_.empty()) {
            taken = idle_.back();
            idle_.pop_back();
            return Borrowed::Yes;
        }
        ++made_;
        lock.unlock();
        auto workspace = std::make_unique<Workspace>();
        try {
            workspace->in.reset(new std::uint8_t[bufferBytes_]);
            workspace->out.reset(new std::uint8_t[bufferBytes_]);
        } catch (...) {
            lock.lock();
            --made_;
            return Borrowed::NoMemory;
        }
        workspace->cipher.emplace(*plan_.key, plan_.seal, plan_.headerBytes, headerSize_);
        if (plan_.resealKey != nullptr)
            workspace->resealer.emplace(*plan_.resealKey, true, plan_.resealHeaderBytes, writtenHeaderSize_);
        lock.lock();
        workspaces_.push_back(std::move(workspace));
        taken = workspaces_.back().get();
        return Borrowed::Yes;
    }
    void GiveBack(Workspace* workspace) {
        {
            std::lock_guard lock(workspacesMutex_);
            idle_.push_back(workspace);
        }
        freed_.notify_one();
    }

    // Takes the next batch and, from a stream, reads it: false when there is none left.
    bool Take(Batch& batch, std::uint8_t* in, StreamOutcome& outcome) {
        if (plan_.reader == nullptr) {
            const std::uint64_t number = next_++;
            if (number * perBatch_ >= count_) return false;
            batch.first = number * perBatch_;
            batch.chunks = std::min(count_, batch.first + perBatch_) - batch.first;
            batch.last = batch.first + batch.chunks == count_;
            batch.bytes = std::min(plan_.header->length - batch.first * chunk_, batch.chunks * chunk_);
            ++reading_;
            outcome = ReadAt(batch, in);
            --reading_;
            return true;
        }
        std::lock_guard lock(readMutex_);
        if (streamEnded_ || stop_) return false;
        const std::uint64_t number = next_++;
        batch.first = number * perBatch_;
        const std::uint64_t unit = plan_.seal ? chunk_ : record_;
        ++reading_;
        const std::int64_t got = plan_.reader->Read(in, std::min(perBatch_ * unit, bufferBytes_));
        --reading_;
        const int end = got < 0 ? -1 : plan_.reader->AtEnd();
        if (got < 0 || end < 0) {
            outcome = SourceFault(Fault::System, errno);
            return true;
        }
        const auto bytes = static_cast<std::uint64_t>(got);
        batch.last = end == 1;
        streamEnded_ = batch.last;
        if (plan_.seal) {  // an empty stream is one empty chunk
            batch.chunks = bytes == 0 ? (number == 0 ? 1 : 0) : (bytes + chunk_ - 1) / chunk_;
            batch.bytes = bytes;
            if (batch.chunks == 0) return false;  // it ended with the batch before, on a chunk's edge
        } else {
            const std::uint64_t whole = bytes / record_, rest = bytes % record_;
            batch.chunks = whole + (rest > 0 ? 1 : 0);
            batch.bytes = bytes - fmt::kTagSize * batch.chunks;
            // Cut inside a tag, a stream that holds no chunk, or an empty chunk that is not a file's only one.
            if ((rest > 0 && rest < fmt::kTagSize) || batch.chunks == 0 ||
                (rest == fmt::kTagSize && batch.first + whole > 0)) {
                outcome = Damaged(Fault::Incomplete, batch.first + whole);
                return true;
            }
        }
        return true;
    }

    StreamOutcome ReadAt(const Batch& batch, std::uint8_t* in) const {
        const Header& h = *plan_.header;
        ReadResult read;
        if (plan_.seal) {
            read = ReadFully(plan_.in, in, batch.bytes, At(batch.first * chunk_));
        } else if (!h.Layout().tagsAtTheEnd) {  // records of a chunk and its tag, one after the other
            read = ReadFully(plan_.in, in, batch.bytes + fmt::kTagSize * batch.chunks, At(ChunkOffset(h, batch.first)));
        } else {
            // Tags at the end (version 1): the chunks' bytes in one place, their tags after all the ciphertext; read
            // here as the batch's ciphertext followed by its tags.
            read = ReadBoth(plan_.in, in, batch.bytes, At(ChunkOffset(h, batch.first)), in + batch.bytes,
                            fmt::kTagSize * batch.chunks, At(TagOffset(h, batch.first)));
        }
        return read == ReadResult::Whole ? StreamOutcome{} : ReadFault(read);
    }

    // `resealer`: where each chunk opened is sealed again (Plan::resealKey), else null.
    StreamOutcome Cipher(const Batch& batch, std::uint8_t* in, std::uint8_t* out, ChunkCipher& cipher, ChunkCipher* resealer) {
        const bool tagsAtTheEnd = plan_.header->Layout().tagsAtTheEnd;
        std::uint64_t plainAt = 0;
        for (std::uint64_t j = 0; j < batch.chunks; ++j) {
            const std::uint64_t i = batch.first + j;
            const bool last = batch.last && j + 1 == batch.chunks;
            const auto n = static_cast<std::size_t>(std::min(chunk_, batch.bytes - plainAt));
            // Opened where it is written: among the plaintext, or in its record when it is sealed again there.
            std::uint8_t* plain = resealer != nullptr ? out + j * record_ : out + plainAt;
            if (plan_.seal) {  // plaintext in, records out
                if (!cipher.Run(i, last, in + plainAt, out + j * record_, n, out + j * record_ + n))
                    return SourceFault(Fault::Unusable);
            } else if (tagsAtTheEnd) {
                std::uint8_t* tag = in + batch.bytes + j * fmt::kTagSize;
                if (!cipher.Run(i, last, in + plainAt, plain, n, tag)) return Damaged(Fault::KeyOrContent, i);
            } else {  // records in, plaintext out
                std::uint8_t* record = in + j * record_;
                if (const Fault fault = cipher.Open(i, last, record, plain, n, record + n); fault != Fault::None)
                    return Damaged(last ? LastChunkFault(*plan_.header, fault, i, n) : fault, i);
            }
            // The same chunk, number and flag under the new header: the file keeps its shape.
            if (resealer != nullptr && !resealer->Run(i, last, plain, plain, n, plain + n))
                return SourceFault(Fault::Unusable);
            plainAt += n;
        }
        return {};
    }

    // The bytes a batch writes: its records, or its plaintext.
    std::uint64_t BytesOut(const Batch& batch) const {
        return writesRecords_ ? batch.bytes + fmt::kTagSize * batch.chunks : batch.bytes;
    }

    // Writes a batch to a stream, in order, or to nowhere (a check).
    StreamOutcome Write(const Batch& batch, const std::uint8_t* out) {
        const std::uint64_t bytes = BytesOut(batch);
        if (plan_.out >= 0) {
            std::unique_lock lock(writeMutex_);
            const std::uint64_t number = batch.first / perBatch_;
            turn_.wait(lock, [&] { return written_ == number || stop_; });
            if (stop_) return {};  // another failed: it tells
            const bool ok = WriteFully(plan_.out, out, bytes);
            const int error = errno;
            wrote_ = wrote_ || (ok && bytes > 0);
            ++written_;
            turn_.notify_all();
            if (!ok) return DestinationFault(error);
        }
        done_ += batch.bytes;
        return {};
    }

    // A file takes its writes one at a time whatever the threads (the kernel
    // locks its inode for each), and a thread that waits for that lock spins on
    // a core. So one thread at a time writes: the first to queue a batch when
    // none is being written writes it and every batch queued meanwhile, in the
    // order they came, until none is left. The others queue theirs and go on
    // sealing the next at once, in another workspace: the writer never waits
    // for a batch while one is sealed, and no thread waits for a write.
    void Queue(const Batch& batch, Workspace* workspace) {
        const std::uint64_t at = writesRecords_ ? writtenHeaderSize_ + batch.first * record_ : batch.first * chunk_;
        std::unique_lock lock(queueMutex_);
        queued_.push_back({workspace, {at, BytesOut(batch), batch.bytes}});
        if (writing_) return;
        writing_ = true;
        while (!queued_.empty()) {
            const QueuedWrite q = queued_.front();
            queued_.pop_front();
            lock.unlock();
            bool written = false;
            if (!stop_) {  // after a failure the rest is only given back
                if (gWriteHook != nullptr) gWriteHook(q.batch.at, q.batch.bytes);
                written = WriteFully(plan_.out, q.workspace->out.get(), q.batch.bytes, At(q.batch.at));
                if (!written) Fail(DestinationFault(errno));
                if (gWriteHook != nullptr) gWriteHook(q.batch.at, 0);
            }
            GiveBack(q.workspace);
            lock.lock();
            if (written && startWriteback_) {
                toStart_.push_back(q.batch);
            } else if (written) {
                done_ += q.batch.plain;
            }
        }
        writing_ = false;
        lock.unlock();
        // The writer found nothing sealed while no thread was reading the source (more threads would only wait for
        // it with them): one more thread is wanted on the pass, if any is left to have.
        if (unsigned w = wanted_.load(); w < threads_ && reading_.load() == 0 && Wanted() == w && !Over() &&
                                         wanted_.compare_exchange_strong(w, w + 1)) {
            {
                std::lock_guard wake(workspacesMutex_);  // the next batch may have a workspace of its own
            }
            freed_.notify_one();
            MoreThreadsWanted();
        }
    }

    // Starts the writeback of the batches written since, and waits for the
    // oldest on their way to the disk while there are too many. Done by a
    // thread about to seal, one at a time (the others go on): the writer
    // only writes.
    StreamOutcome SeeToWriteback() {
        if (!startWriteback_ || !writesAtOffsets_) return {};
        std::unique_lock flushing(flushMutex_, std::try_to_lock);
        if (!flushing.owns_lock()) return {};
        StartWriteback();
        return WaitUntilFlushed(unflushed_, kUnflushedMost);
    }
    // Under flushMutex_, or once the threads have left. WaitUntilFlushed tells what fails.
    void StartWriteback() {
        UnflushedBatches started;
        {
            std::lock_guard lock(queueMutex_);
            started.swap(toStart_);
        }
        for (const UnflushedBatch& f : started) {
            sync_file_range(plan_.out, At(f.at), At(f.bytes), SYNC_FILE_RANGE_WRITE);
            unflushed_.push_back(f);
        }
    }

    // Waits until no more than `keep` batches are on their way to the disk.
    StreamOutcome WaitUntilFlushed(UnflushedBatches& unflushed, std::size_t keep) {
        constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        for (; unflushed.size() > keep; unflushed.pop_front()) {
            const UnflushedBatch& f = unflushed.front();
            // A file system that cannot say leaves it all to the flush at the end.
            if (sync_file_range(plan_.out, At(f.at), At(f.bytes), kWait) != 0 && errno != EINVAL && errno != ENOSYS &&
                errno != ESPIPE)
                return DestinationFault(errno);
            done_ += f.plain;
        }
        return {};
    }

    StreamOutcome Damaged(Fault fault, std::uint64_t chunk) const { return DamagedChunk(*plan_.header, fault, chunk); }

    void Fail(const StreamOutcome& outcome) {
        {
            std::lock_guard lock(writeMutex_);
            // Batches are taken in order and each is finished, so every chunk before
            // the first damaged one is checked: the lowest damaged chunk is the one to tell.
            const auto damage = [](const StreamOutcome& o) {
                return o.fault == Fault::KeyOrContent || o.fault == Fault::Incomplete;
            };
            const bool earlier = damage(outcome) && damage(failure_) && outcome.chunk < failure_.chunk;
            if (failure_.Ok() || earlier) failure_ = outcome;
            stop_ = true;
        }
        turn_.notify_all();
        {
            std::lock_guard lock(workspacesMutex_);  // a thread waiting for a workspace sees stop_
        }
        freed_.notify_all();
    }

    const Plan plan_;
    const std::size_t headerSize_;
    const std::uint64_t chunk_, record_, perBatch_, count_;
    const bool writesRecords_;             // chunks and their tags are written, not plaintext
    const std::size_t writtenHeaderSize_;  // the header written before them, at the end
    std::uint64_t bufferBytes_ = 0;        // of each buffer
    bool startWriteback_ = true;           // each batch written to a file is sent on to its disk at once
    const bool writesAtOffsets_;           // a file destination: its batches queued for one writer
    std::mutex workspacesMutex_;
    std::vector<std::unique_ptr<Workspace>> workspaces_;
    std::vector<Workspace*> idle_;
    std::size_t made_ = 0, mostWorkspaces_ = 1;
    unsigned threads_ = 1;               // the most on the pass
    std::atomic<unsigned> wanted_{~0u};  // threads on it now, at most (Wanted)
    std::atomic<unsigned> reading_{0};   // threads reading the source now
    std::atomic<unsigned> inside_{0};    // threads on the pass now (a file destination's)
    bool sideBySide_ = false;            // counted in gFilesBeingWritten
    bool waitingForWorkspace_ = false;
    std::condition_variable freed_;
    std::atomic<std::uint64_t> next_{0}, done_{0};
    std::atomic<bool> stop_{false};
    std::mutex readMutex_;  // a stream is read by one thread at a time
    std::atomic<bool> streamEnded_{false};
    // A batch sealed and waiting for the file's writer, with the workspace that holds it.
    struct QueuedWrite {
        Workspace* workspace;
        UnflushedBatch batch;
    };
    std::mutex queueMutex_;
    std::deque<QueuedWrite> queued_;
    bool writing_ = false;        // a thread is writing the queue
    UnflushedBatches toStart_;    // written, their writeback not started yet
    std::mutex flushMutex_;       // held by the one thread seeing to the writeback
    UnflushedBatches unflushed_;  // on their way to the disk
    std::mutex writeMutex_;       // guards failure_ and the order of writes to a stream
    std::condition_variable turn_;
    std::uint64_t written_ = 0;
    bool wrote_ = false;
    StreamOutcome failure_;
};

// Where a pass writes: a file through the one writer, a stream in order, or nothing.
struct Destination {
    AtomicFile file;
    int fd = -1;
    bool inOrder = false;
};

StreamOutcome OpenDestination(FilePlace to, const StreamJob& job, Destination& d) {
    if (to.IsStream()) {
        d.fd = to.fd;
        d.inOrder = true;
        return {};
    }
    if (const int error = d.file.Open(to.dir, to.name, job.destination)) return DestinationFault(error);
    d.fd = d.file.Descriptor();
    return {};
}

// Puts a file destination's new content in place, unless the job is stopped first: the last moment it may be.
StreamOutcome PlaceUnlessStopped(Destination& d, const StreamJob& job) {
    const int error = d.file.Commit({job.cancel, job.race});
    return error == ECANCELED ? SourceFault(Fault::Cancelled) : error != 0 ? DestinationFault(error) : StreamOutcome{};
}

// Opens chunk `i` of a file from its place, into nothing: whether it checks out.
StreamOutcome ProveChunk(int fd, const Header& h, ChunkCipher& cipher, std::uint64_t i) {
    const std::uint64_t count = ChunkCount(h.length, h.chunkShift), chunk = std::uint64_t{1} << h.chunkShift;
    const std::uint64_t bytes = std::min(chunk, h.length - i * chunk);
    std::unique_ptr<std::uint8_t[]> in, plain;
    try {
        in.reset(new std::uint8_t[std::max<std::uint64_t>(bytes, 1)]);
        plain.reset(new std::uint8_t[std::max<std::uint64_t>(bytes, 1)]);
    } catch (...) {
        return SourceFault(Fault::NoMemory);
    }
    std::uint8_t tag[fmt::kTagSize];
    if (const ReadResult read = ReadBoth(fd, in.get(), bytes, At(ChunkOffset(h, i)), tag, sizeof tag, At(TagOffset(h, i)));
        read != ReadResult::Whole)
        return ReadFault(read);
    const bool last = i + 1 == count;
    const Fault fault = cipher.Open(i, last, in.get(), plain.get(), static_cast<std::size_t>(bytes), tag);
    xiuling::Wipe(plain.get(), bytes);
    if (fault == Fault::None) return {};
    return DamagedChunk(h, last ? LastChunkFault(h, fault, i, bytes) : fault, i);
}

// The header is every chunk's associated data, so the first chunk's tag proves
// it under this key; the last chunk, its number and its flag prove where the
// file ends (version 2 stores no length: its size gives it). Nothing may be
// reserved or written before both are proven: a forged length, or a file made
// long with nothing after a real beginning, would take the disk.
StreamOutcome ProveEnds(int fd, const Header& h, const std::uint8_t* header, const CipherKey& key) {
    ChunkCipher cipher(key, false, header, HeaderSize(h));
    const std::uint64_t count = ChunkCount(h.length, h.chunkShift);
    if (StreamOutcome first = ProveChunk(fd, h, cipher, 0); !first.Ok()) return first;
    return count > 1 ? ProveChunk(fd, h, cipher, count - 1) : StreamOutcome{};
}

}  // namespace

StreamOutcome SealStream(FilePlace from, FilePlace to, const StreamJob& job) {
    const SessionKeys* sealKeys = SealKeysOf(job);
    if (sealKeys == nullptr || !ChunkShiftAccepted(job.tuning.chunkShift) ||
        (from.name == nullptr && !from.IsStream()) || (to.name == nullptr && !to.IsStream()))
        return SourceFault(Fault::Unusable);
    Source source;
    if (StreamOutcome opened = source.Open(from, job); !opened.Ok()) return opened;
    // A file that says it is empty may be one under /proc that is not: read in order, to its end.
    const bool inOrder = source.inOrder || source.st.st_size == 0;

    Header h;
    h.chunkShift = job.tuning.chunkShift;
    h.length = inOrder ? 0 : static_cast<std::uint64_t>(source.st.st_size);
    CipherKey key;
    if (h.length > fmt::kMaxLength || !PrepareLevelKeyedFile(*sealKeys, sealKeys->KeyLevel(), h, key))
        return SourceFault(Fault::Unusable);
    std::uint8_t header[fmt::kMaxHeaderSize];
    EncodeHeader(h, header);

    Destination out;
    if (StreamOutcome prepared = OpenDestination(to, job, out); !prepared.Ok()) return prepared;
    if (!out.inOrder && !inOrder) {
        if (const int error = Reserve(out.fd, FileSizeFor(h))) return DestinationFault(error);
    }
    if (Cancelled(job)) return SourceFault(Fault::Cancelled);
    // A stream takes the header first; a file at the end, where a cut-off write leaves nothing anyway.
    if (out.inOrder && !WriteFully(out.fd, header, HeaderSize(h))) return DestinationFault(errno);

    StreamReader reader(source.fd);
    Pass pass({.header = &h,
               .headerBytes = header,
               .key = &key,
               .cancel = job.cancel,
               .seal = true,
               .in = source.fd,
               .reader = inOrder ? &reader : nullptr,
               .out = out.fd,
               .outInOrder = out.inOrder});
    // A stream destination holds the header already: whatever fails now leaves it incomplete.
    const auto failed = [&](StreamOutcome outcome) {
        outcome.partialOutput = outcome.partialOutput || out.inOrder;
        return outcome;
    };
    if (StreamOutcome run = pass.Run(job.tuning.threads, job.progress); !run.Ok()) return failed(run);
    if (!source.Unchanged(inOrder ? pass.Length() : h.length)) return failed(SourceFault(Fault::SourceChanged));
    if (!out.inOrder) {
        if (!WriteFully(out.fd, header, HeaderSize(h), 0)) return DestinationFault(errno);
        if (const StreamOutcome placed = PlaceUnlessStopped(out, job); !placed.Ok()) return placed;
    }
    return {};
}

namespace {

// Opens `from` into `to`, or, without `to`, only checks it.
StreamOutcome OpenOrCheck(FilePlace from, const FilePlace* to, const StreamJob& job) {
    if (job.keys == nullptr || (from.name == nullptr && !from.IsStream())) return SourceFault(Fault::Unusable);
    Source source;
    if (StreamOutcome opened = source.Open(from, job); !opened.Ok()) return opened;

    // The header first: its fields bound everything that follows.
    std::uint8_t header[fmt::kMaxHeaderSize];
    Header h;
    int error = 0;
    StreamReader reader(source.fd);
    const Fault fault = source.inOrder
                            ? ReadStreamHeader(reader, header, h, error)
                            : ReadHeader(source.fd, static_cast<std::uint64_t>(source.st.st_size), header, h, error);
    if (fault != Fault::None) return SourceFault(fault, error);
    // Checked before any costly work.
    if (!LevelOpens(h.level, job.keys->Level())) return SourceFault(Fault::LevelTooHigh);

    CipherKey key;
    Destination out;
    StreamOutcome prepared;
    const bool alone = to == nullptr || to->IsStream() || (!source.inOrder && h.length <= kBatchBytes);
    const auto prepare = [&] {
        if (to != nullptr) prepared = OpenDestination(*to, job, out);
    };
    // Where the key takes no second thread, the destination is prepared only once the file has shown it opens:
    // one that does not costs no temporary, nor the look through the destination's folder.
    const bool prepareLater = DerivesAlone(h, alone);
    const Fault derived = prepareLater ? DeriveFileKey(*job.keys, h, key) : DeriveWhile(*job.keys, h, alone, key, prepare);
    if (!prepared.Ok()) return prepared;
    if (derived == Fault::KeyOrContent) return DamagedChunk(h, derived, 0);
    if (derived != Fault::None) return SourceFault(derived);
    const bool toFile = to != nullptr && !to->IsStream();
    if (toFile && !source.inOrder) {
        if (StreamOutcome proven = ProveEnds(source.fd, h, header, key); !proven.Ok()) return proven;
    }
    if (prepareLater) {
        prepare();
        if (!prepared.Ok()) return prepared;
    }
    if (toFile && !source.inOrder) {
        if ((error = Reserve(out.fd, h.length)) != 0) return DestinationFault(error);
    }
    if (Cancelled(job)) return SourceFault(Fault::Cancelled);

    // A stream gets nothing of a file before every chunk of it has checked out: first a check, then the writing.
    const bool checkFirst = to != nullptr && out.inOrder && !source.inOrder;
    const auto pass = [&](int fd, bool inOrder, bool second) {
        // Two passes share one progress: the check its first half, the writing its second.
        std::function<void(std::uint64_t, std::uint64_t)> progress = job.progress;
        if (checkFirst && progress)
            progress = [&job, second](std::uint64_t done, std::uint64_t total) {
                job.progress((second ? total : 0) / 2 + done / 2, total);
            };
        return Pass({.header = &h,
                     .headerBytes = header,
                     .key = &key,
                     .cancel = job.cancel,
                     .seal = false,
                     .in = source.fd,
                     .reader = source.inOrder ? &reader : nullptr,
                     .out = fd,
                     .outInOrder = inOrder})
            .Run(job.tuning.threads, progress);
    };
    if (checkFirst) {
        if (StreamOutcome check = pass(-1, false, false); !check.Ok()) return check;
        if (!source.Unchanged(FileSizeFor(h))) return SourceFault(Fault::SourceChanged);
    }
    if (StreamOutcome run = pass(to != nullptr ? out.fd : -1, out.inOrder, checkFirst); !run.Ok()) return run;
    if (!source.inOrder && !source.Unchanged(FileSizeFor(h))) return SourceFault(Fault::SourceChanged);
    if (to != nullptr && !out.inOrder) return PlaceUnlessStopped(out, job);
    return {};
}

// The name `file` still names the file read as `source` (the same device and inode).
bool StillNames(FilePlace file, bool followLink, const Source& source) {
    struct stat now {};
    return fstatat(file.dir, file.name, &now, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == source.st.st_dev && now.st_ino == source.st.st_ino;
}

// Opens the named file `file` (no stream) as `source` and reads its header,
// checked field by field and against the file's size.
StreamOutcome OpenWithHeader(FilePlace file, const StreamJob& job, Source& source,
                             std::uint8_t header[fmt::kMaxHeaderSize], Header& h) {
    if (job.keys == nullptr || file.IsStream() || file.name == nullptr) return SourceFault(Fault::Unusable);
    if (StreamOutcome opened = source.Open(file, job); !opened.Ok()) return opened;
    int error = 0;
    if (const Fault fault = ReadHeader(source.fd, static_cast<std::uint64_t>(source.st.st_size), header, h, error);
        fault != Fault::None)
        return SourceFault(fault, error);
    return {};
}

}  // namespace

StreamOutcome SealedStateOf(FilePlace file, const StreamJob& job, SealedState& state) {
    state = {};
    Source source;
    std::uint8_t header[fmt::kMaxHeaderSize];
    Header h;
    if (StreamOutcome read = OpenWithHeader(file, job, source, header, h); !read.Ok()) return read;
    state.newestVersion = h.version == fmt::kVersion;
    state.level = h.level;
    CipherKey probe;  // a level-keyed file: two HKDFs and its commitment, no chunk read
    state.sealKeysOpen = state.newestVersion && DeriveFileKey(*SealKeysOf(job), h, probe) == Fault::None;
    return {};
}

StreamOutcome ResealStream(FilePlace file, const StreamJob& job) {
    Source source;
    std::uint8_t header[fmt::kMaxHeaderSize];
    Header h;
    if (StreamOutcome read = OpenWithHeader(file, job, source, header, h); !read.Ok()) return read;
    const SessionKeys& sealUnder = *SealKeysOf(job);
    // Checked before anything is derived or written.
    if (const Fault refused = HeaderRefusal(*job.keys, h); refused != Fault::None) return SourceFault(refused);
    if (!LevelOpens(h.level, sealUnder.Level())) return SourceFault(Fault::LevelTooHigh);

    // The file itself takes the new content, through the one writer, and only
    // while its name still leads to the file being read.
    const bool followLink = !job.found || job.followFoundLink;
    StreamJob replacing = job;
    replacing.destination.links = followLink ? AtomicFile::Links::Follow : AtomicFile::Links::Refuse;
    replacing.destination.existing = AtomicFile::Existing::Replace;
    bool same = false;
    replacing.destination.mayReplace = [&](const struct stat& existing) {
        same = existing.st_dev == source.st.st_dev && existing.st_ino == source.st.st_ino;
        return same;
    };
    CipherKey key;
    Destination out;
    StreamOutcome prepared;
    const Fault derived =
        DeriveWhile(*job.keys, h, h.length <= kBatchBytes, key, [&] { prepared = OpenDestination(file, replacing, out); });
    if (!prepared.Ok()) return prepared.error == EEXIST ? SourceFault(Fault::SourceChanged) : prepared;
    if (!same) return SourceFault(Fault::SourceChanged);  // gone from its name meanwhile
    if (derived == Fault::KeyOrContent) return DamagedChunk(h, derived, 0);
    if (derived != Fault::None) return SourceFault(derived);

    // Sealed again at the level it was sealed at, within the levels that have
    // keys, chunk for chunk in its own chunk size.
    Header fresh;
    fresh.chunkShift = h.chunkShift;
    fresh.length = h.length;
    CipherKey freshKey;
    if (!PrepareLevelKeyedFile(sealUnder, SessionKeys::KeyLevelOf(h.level), fresh, freshKey))
        return SourceFault(Fault::Unusable);
    std::uint8_t freshHeader[fmt::kMaxHeaderSize];
    EncodeHeader(fresh, freshHeader);

    if (StreamOutcome proven = ProveEnds(source.fd, h, header, key); !proven.Ok()) return proven;
    if (const int error = Reserve(out.fd, FileSizeFor(fresh)); error != 0) return DestinationFault(error);
    if (Cancelled(job)) return SourceFault(Fault::Cancelled);
    Pass pass({.header = &h,
               .headerBytes = header,
               .key = &key,
               .cancel = job.cancel,
               .seal = false,
               .in = source.fd,
               .reader = nullptr,
               .out = out.fd,
               .outInOrder = false,
               .resealHeader = &fresh,
               .resealHeaderBytes = freshHeader,
               .resealKey = &freshKey});
    if (StreamOutcome run = pass.Run(job.tuning.threads, job.progress); !run.Ok()) return run;
    if (!source.Unchanged(FileSizeFor(h)) || !StillNames(file, followLink, source))
        return SourceFault(Fault::SourceChanged);
    if (!WriteFully(out.fd, freshHeader, HeaderSize(fresh), 0)) return DestinationFault(errno);
    return PlaceUnlessStopped(out, job);
}

void SetReserveHookForTesting(void (*hook)(std::uint64_t bytes)) { gReserveHook = hook; }
void SetBatchHookForTesting(void (*hook)(std::uint64_t offset)) { gBatchHook = hook; }
void SetWriteHookForTesting(void (*hook)(std::uint64_t at, std::uint64_t bytes)) { gWriteHook = hook; }

StreamOutcome OpenStream(FilePlace from, FilePlace to, const StreamJob& job) {
    if (to.name == nullptr && !to.IsStream()) return SourceFault(Fault::Unusable);
    return OpenOrCheck(from, &to, job);
}

StreamOutcome VerifyStream(FilePlace from, const StreamJob& job) { return OpenOrCheck(from, nullptr, job); }

StreamOutcome CheckHeader(FilePlace from, const StreamJob& job) {
    Source source;
    std::uint8_t header[fmt::kMaxHeaderSize];
    Header h;
    if (StreamOutcome read = OpenWithHeader(from, job, source, header, h); !read.Ok()) return read;
    if (const Fault refused = HeaderRefusal(*job.keys, h); refused != Fault::None) return SourceFault(refused);
    return {};
}

void ForgetKeysOfThisRun() { sealing::ForgetKeptKeys(); }

}  // namespace xiuling
