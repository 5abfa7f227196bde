#include "FileCommands.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "AtomicFile.h"
#include "Errors.h"
#include "UserStore.h"

namespace {

// The source of an encryption, open for reading. Opened without blocking, so
// that a pipe or device chosen as the source is refused instead of waited on.
class SourceFile {
public:
    explicit SourceFile(const QString& name)
        : fd_(open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0 || fstat(fd_, &st_) != 0 || !S_ISREG(st_.st_mode)) {
            if (fd_ >= 0) close(fd_);
            throw EFOpenError(name);
        }
    }
    ~SourceFile() { close(fd_); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    std::int64_t Size() const { return st_.st_size; }
    bool IsSameFileAs(const QString& name) const {
        struct stat other {};
        return stat(QFile::encodeName(name).constData(), &other) == 0 && other.st_dev == st_.st_dev &&
               other.st_ino == st_.st_ino;
    }
    void ReadAll(char* into) const {
        if (!xiuling::ReadFully(fd_, into, static_cast<std::uint64_t>(Size()))) throw EReadError();
    }

private:
    int fd_;
    struct stat st_ {};
};

}  // namespace

void PrepareFileEngine(TEncode& engine, std::int8_t level, const char* baseKey) {
    engine.Level = level;  // sign-extended
    engine.Mode = 31;
    std::memset(engine.Key, 0, sizeof engine.Key);
    std::memcpy(engine.Key, baseKey, strnlen(baseKey, kBaseKeyBytes));
}

bool SealFile(TEncode& engine, const QString& from, const QString& to) {
    const SourceFile source(from);
    // Writing over the source would destroy it before it was read: refuse before anything is written.
    if (source.IsSameFileAs(to)) return false;
    // The engine's own room for the plaintext: enciphered in place, one file's size of memory.
    char* buffer = engine.PlainBuffer(source.Size());
    if (buffer == nullptr) return false;
    source.ReadAll(buffer);
    return engine.RunEnCodeTo(buffer, source.Size()) && engine.SaveToFile(QFile::encodeName(to).constData());
}

bool OpenSealedFile(TEncode& engine, const QString& from, const QString& to) {
    return engine.LoadToFile(QFile::encodeName(from).constData()) && engine.DiEncode2() &&
           xiuling::WriteFileAtomically(QFile::encodeName(to).constData(), engine.Data,
                                        static_cast<std::uint64_t>(engine.Size));
}
