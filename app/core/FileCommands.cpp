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
    return fstatat(dir, name.constData(), &other, 0) == 0 && other.st_dev == source.st_dev && other.st_ino == source.st_ino;
}

bool Fail(FileCommandFailure* why, const QByteArray& file, const QString& reason, bool atDestination = false,
          int error = 0, xiuling::Fault fault = xiuling::Fault::Unusable) {
    if (why != nullptr) *why = {file, reason, atDestination, error, fault, false};
    return false;
}

}  // namespace

namespace {

const QString kSameFile = QStringLiteral("目标文件就是源文件");

xiuling::StreamJob JobFor(const xiuling::SessionKeys& keys, const StreamFileOptions& options) {
    const FoundFile* found = options.found;
    xiuling::StreamJob job;
    job.keys = &keys;
    job.tuning = options.tuning;
    job.progress = options.progress;
    job.cancel = options.cancel;
    job.race = options.race;
    job.destination.createMode = options.createMode;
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

bool Report(const xiuling::StreamOutcome& outcome, const QByteArray& from, const QByteArray& to, FileCommandFailure* why) {
    if (outcome.Ok()) return true;
    const int error = outcome.fault == xiuling::Fault::System ? outcome.error : 0;
    Fail(why, outcome.atDestination ? to : from, EngineFaultText(outcome.fault, outcome.error), outcome.atDestination,
         error, outcome.fault);
    if (why != nullptr) {
        why->opening = outcome.opening;
        why->partialOutput = outcome.partialOutput;
    }
    return false;
}

// Where a standard stream is one end, whether both ends are one regular file
// (`< f >> f`): what is written would be read back as input.
bool StreamIsTheOtherEnd(const xiuling::FilePlace& source, const xiuling::FilePlace& destination) {
    if (!source.IsStream() && !destination.IsStream()) return false;
    const auto status = [](const xiuling::FilePlace& place, struct stat& st) {
        return place.IsStream() ? fstat(place.fd, &st) == 0 : fstatat(place.dir, place.name, &st, 0) == 0;
    };
    struct stat in {};
    struct stat out {};
    return status(source, in) && status(destination, out) && S_ISREG(in.st_mode) && S_ISREG(out.st_mode) &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

bool StreamSealFile(const xiuling::SessionKeys& keys, const QByteArray& from, const QByteArray& to,
                    const StreamFileOptions& options, FileCommandFailure* why) {
    const xiuling::FilePlace source = SourceOf(from, options), destination = DestinationOf(to, options);
    struct stat st {};
    if (!source.IsStream() && !destination.IsStream() && fstatat(source.dir, source.name, &st, 0) == 0 &&
        SameFile(st, destination.dir, to))
        return Fail(why, to, kSameFile, true);
    if (StreamIsTheOtherEnd(source, destination)) return Fail(why, to, kSameFile, true);
    return Report(xiuling::SealStream(source, destination, JobFor(keys, options)), from, to, why);
}

bool StreamOpenSealedFile(const xiuling::SessionKeys& keys, const QByteArray& from, const QByteArray& to,
                          const StreamFileOptions& options, FileCommandFailure* why) {
    const xiuling::FilePlace source = SourceOf(from, options), destination = DestinationOf(to, options);
    // A named destination is replaced whole once the source is read, as `decrypt f f` does; standard
    // output is written while the source is still read.
    if (destination.IsStream() && StreamIsTheOtherEnd(source, destination)) return Fail(why, to, kSameFile, true);
    return Report(xiuling::OpenStream(source, destination, JobFor(keys, options)), from, to, why);
}

bool CheckSealedFile(const xiuling::SessionKeys& keys, const QByteArray& from, FileCommandFailure* why) {
    xiuling::StreamJob job;
    job.keys = &keys;
    return Report(xiuling::CheckHeader({AT_FDCWD, from.constData()}, job), from, from, why);
}

namespace {

// A file read whole, nothing else written from it: past the first chunk the key was right, so the damage is named.
bool ReportWhole(const xiuling::StreamOutcome& outcome, const QByteArray& file, FileCommandFailure* why) {
    if (outcome.fault == xiuling::Fault::KeyOrContent && outcome.chunk > 0)
        return Fail(why, file,
                    QStringLiteral("第 %1 块已损坏（在文件中的偏移为 %2 字节）").arg(outcome.chunk + 1).arg(outcome.offset),
                    false, 0, outcome.fault);
    return Report(outcome, file, file, why);
}

}  // namespace

bool StreamVerifyFile(const xiuling::SessionKeys& keys, const QByteArray& from, const StreamFileOptions& options,
                      FileCommandFailure* why) {
    return ReportWhole(xiuling::VerifyStream(SourceOf(from, options), JobFor(keys, options)), from, why);
}

namespace {

// Seals `file` again under the job's seal keys, unless `current` counts it as
// needing none: that file is left alone, as Fault::AlreadyCurrent.
xiuling::StreamOutcome ResealUnlessCurrent(xiuling::FilePlace file, const xiuling::StreamJob& job,
                                           bool (*current)(const xiuling::SealedState&)) {
    xiuling::SealedState state;
    xiuling::StreamOutcome outcome = xiuling::SealedStateOf(file, job, state);
    if (!outcome.Ok()) return outcome;
    if (current(state)) {
        outcome.fault = xiuling::Fault::AlreadyCurrent;
        return outcome;
    }
    return xiuling::ResealStream(file, job);
}

}  // namespace

bool StreamUpgradeFile(const xiuling::SessionKeys& keys, const QByteArray& file, const StreamFileOptions& options,
                       FileCommandFailure* why) {
    // Any file in the newest version, under whatever keys: an upgrade changes the version, not the keys.
    const auto current = [](const xiuling::SealedState& state) { return state.newestVersion; };
    return ReportWhole(ResealUnlessCurrent(SourceOf(file, options), JobFor(keys, options), current), file, why);
}

bool StreamRekeyFile(const xiuling::SessionKeys& oldKeys, const xiuling::SessionKeys& keys, const QByteArray& file,
                     const StreamFileOptions& options, FileCommandFailure* why) {
    xiuling::StreamJob job = JobFor(oldKeys, options);
    job.sealKeys = &keys;
    const auto current = [](const xiuling::SealedState& state) { return state.sealKeysOpen; };
    const xiuling::StreamOutcome outcome = ResealUnlessCurrent(SourceOf(file, options), job, current);
    // The new keys were tried first: a key that does not open it is the old one.
    if (outcome.fault == xiuling::Fault::KeyOrContent && outcome.chunk == 0)
        return Fail(why, file, QStringLiteral("旧的基础数也打不开：文件不是在它之下加密的，或已被改动"), false, 0,
                    outcome.fault);
    if (outcome.fault == xiuling::Fault::AlreadyCurrent)
        return Fail(why, file, QStringLiteral("已在新的基础数之下"), false, 0, outcome.fault);
    return ReportWhole(outcome, file, why);
}
