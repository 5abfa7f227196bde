#include "FileCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AtomicFile.h"
#include "Errors.h"
#include "FileIo.h"
#include "Stream.h"

namespace {

// Sealing a file onto itself would put its ciphertext in place of the only plaintext: refused before anything
// is written, under any name or link.
bool SameFile(const struct stat& source, int dir, const QByteArray& name) {
    struct stat other {};
    return fstatat(dir, name.constData(), &other, 0) == 0 && other.st_dev == source.st_dev &&
           other.st_ino == source.st_ino;
}

bool Fail(FileCommandFailure* why, const QByteArray& file, const QString& reason, bool atDestination = false,
          int error = 0, TEncode::Fault fault = TEncode::Fault::Unusable) {
    if (why != nullptr) *why = {file, reason, atDestination, error, fault, false};
    return false;
}

// The source of an encryption, open for reading; a pipe or device chosen as
// the source is refused instead of waited on.
class SourceFile {
public:
    explicit SourceFile(const QByteArray& name) : name_(name), fd_(xiuling::OpenRegularFile(name.constData(), st_)) {
        if (fd_ < 0) throw EFOpenError(name, errno);
    }
    ~SourceFile() { close(fd_); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Reads the whole file into the engine's own room for it and answers its
    // length. The size the file reports is only a first guess: files under
    // /proc say 0 and hold more. A file that changes while it is read, grows
    // past its size or shrinks, throws EReadError.
    std::int64_t ReadInto(TEncode& engine, char** buffer) const {
        const auto said = static_cast<std::uint64_t>(st_.st_size);
        if (said > 0) {
            char* room = engine.PlainBuffer(static_cast<std::int64_t>(said));
            if (room == nullptr) return -1;
            const std::uint64_t got = ReadUpTo(room, said);
            Unchanged(got);
            if (got == said) {
                *buffer = room;
                return static_cast<std::int64_t>(got);
            }
            xiuling::WipedBytes shorter;  // the file said more than it holds: keep what it holds
            shorter.Append(room, got);
            return Place(engine, shorter, buffer);
        }
        xiuling::WipedBytes all;
        if (const int error = xiuling::ReadToEnd(fd_, all); error != 0) throw EReadError(name_, error);
        Unchanged(all.Size());
        return Place(engine, all, buffer);
    }

    bool IsSameFileAs(const QByteArray& name) const { return SameFile(st_, AT_FDCWD, name); }

private:
    std::int64_t Place(TEncode& engine, const xiuling::WipedBytes& pieces, char** buffer) const {
        char* room = engine.PlainBuffer(static_cast<std::int64_t>(pieces.Size()));
        if (room == nullptr) return -1;
        pieces.CopyTo(room);
        *buffer = room;
        return static_cast<std::int64_t>(pieces.Size());
    }
    std::uint64_t ReadUpTo(char* into, std::uint64_t size) const {
        const std::int64_t got = xiuling::ReadUpTo(fd_, into, size);
        if (got < 0) throw EReadError(name_, errno);
        return static_cast<std::uint64_t>(got);
    }
    // The file as it was when opened, ending after the `length` bytes read.
    void Unchanged(std::uint64_t length) const {
        if (!xiuling::UnchangedSince(fd_, st_, length)) throw EReadError(name_, 0);
    }

    QByteArray name_;
    struct stat st_ {};
    int fd_;
};

}  // namespace

void PrepareFileEngine(TEncode& engine, std::int8_t level, const char* baseKey) {
    engine.Level = level;  // sign-extended
    engine.Mode = xiuling::format::kMode;
    CopyText(engine.Key, sizeof engine.Key, baseKey);  // BaseKey always fits: it has the same room
}

namespace {

const QString kSameFile = QStringLiteral("目标文件就是源文件");

xiuling::StreamJob JobFor(const TEncode& engine, const StreamFileOptions& options) {
    const FoundFile* found = options.found;
    xiuling::StreamJob job;
    job.key = engine.Key;
    job.level = engine.Level;
    job.tuning = engine.GetTuning();
    job.progress = options.progress;
    job.cancel = options.cancel;
    if (found != nullptr) {
        job.found = true;
        job.foundDevice = found->device;
        job.foundInode = found->inode;
        job.followFoundLink = found->followSourceLink;
        job.destination.links = xiuling::AtomicFile::Links::Refuse;
        job.destination.existing =
            found->replaceExisting ? xiuling::AtomicFile::Existing::Replace : xiuling::AtomicFile::Existing::Keep;
        job.destination.mayReplace = found->mayReplace;
    }
    return job;
}

// Where the source and the destination of a job are.
xiuling::FilePlace SourceOf(const QByteArray& from, const StreamFileOptions& options) {
    if (options.fromStream >= 0) return xiuling::FilePlace::Stream(options.fromStream);
    return {options.found != nullptr ? options.found->sourceFolder : AT_FDCWD, from.constData()};
}
xiuling::FilePlace DestinationOf(const QByteArray& to, const StreamFileOptions& options) {
    if (options.toStream >= 0) return xiuling::FilePlace::Stream(options.toStream);
    return {options.found != nullptr ? options.found->destinationFolder : AT_FDCWD, to.constData()};
}

bool Report(const xiuling::StreamOutcome& outcome, const QByteArray& from, const QByteArray& to,
            FileCommandFailure* why) {
    if (outcome.Ok()) return true;
    const int error = outcome.fault == TEncode::Fault::System ? outcome.error : 0;
    Fail(why, outcome.atDestination ? to : from, EngineFaultText(outcome.fault, outcome.error), outcome.atDestination,
         error, outcome.fault);
    if (why != nullptr) {
        why->opening = outcome.opening;
        why->partialOutput = outcome.partialOutput;
    }
    return false;
}

}  // namespace

bool StreamSealFile(const TEncode& engine, const QByteArray& from, const QByteArray& to,
                    const StreamFileOptions& options, FileCommandFailure* why) {
    const xiuling::FilePlace source = SourceOf(from, options), destination = DestinationOf(to, options);
    struct stat st {};
    if (!source.IsStream() && !destination.IsStream() && fstatat(source.dir, source.name, &st, 0) == 0 &&
        SameFile(st, destination.dir, to))
        return Fail(why, to, kSameFile, true);
    return Report(xiuling::SealStream(source, destination, JobFor(engine, options)), from, to, why);
}

bool StreamOpenSealedFile(const TEncode& engine, const QByteArray& from, const QByteArray& to,
                          const StreamFileOptions& options, FileCommandFailure* why) {
    return Report(
        xiuling::OpenStream(SourceOf(from, options), DestinationOf(to, options), JobFor(engine, options)),
        from, to, why);
}

bool StreamVerifyFile(const TEncode& engine, const QByteArray& from, const StreamFileOptions& options,
                      FileCommandFailure* why) {
    const xiuling::StreamOutcome outcome = xiuling::VerifyStream(SourceOf(from, options), JobFor(engine, options));
    if (outcome.fault == TEncode::Fault::KeyOrContent && outcome.chunk > 0)
        return Fail(why, from,
                    QStringLiteral("第 %1 块已损坏（在文件中的偏移为 %2 字节）").arg(outcome.chunk + 1).arg(outcome.offset),
                    false, 0, outcome.fault);
    return Report(outcome, from, from, why);
}

bool SealFile(TEncode& engine, const QByteArray& from, const QByteArray& to, FileCommandFailure* why) {
    const SourceFile source(from);
    if (source.IsSameFileAs(to)) return Fail(why, to, kSameFile);
    // The engine's own room for the plaintext: enciphered in place, one file's size of memory.
    char* buffer = nullptr;
    const std::int64_t length = source.ReadInto(engine, &buffer);
    if (length < 0) return Fail(why, from, EngineFaultText(engine.LastFault(), engine.LastErrno()));
    if (!engine.RunEnCodeTo(buffer, length)) return Fail(why, from, EngineFaultText(engine.LastFault(), engine.LastErrno()));
    if (!engine.SaveToFile(to.constData()))
        return Fail(why, to, EngineFaultText(engine.LastFault(), engine.LastErrno()), true, engine.LastErrno());
    return true;
}

bool OpenSealedFile(TEncode& engine, const QByteArray& from, const QByteArray& to, FileCommandFailure* why) {
    if (!engine.LoadToFile(from.constData()) || !engine.DiEncode2())
        return Fail(why, from, EngineFaultText(engine.LastFault(), engine.LastErrno()));
    const int error = xiuling::WriteFileAtomically(to.constData(), engine.Data, static_cast<std::uint64_t>(engine.Size));
    engine.Clear();  // the plaintext lives no longer than its one use
    if (error != 0) return Fail(why, to, SystemErrorText(error), true, error);
    return true;
}
