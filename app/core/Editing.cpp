#include "Editing.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "AtomicFile.h"
#include "EditingTesting.h"
#include "Errors.h"
#include "FileIo.h"
#include "Secret.h"
#include "Stream.h"
#include "UniqueFd.h"

namespace editing {

namespace {

using xiuling::SessionKeys;
using xiuling::UniqueFd;

const char kRecordName[] = ".xiuling-edit";
const char kFolderPrefix[] = "edit-";
const QByteArray kSealedSuffix = QByteArrayLiteral(".xiuling");

const QString kNeedsLogin = QStringLiteral("请先以能打开它的用户登陆");
const QString kNoRecord = QStringLiteral("编辑记录已丢失，只能丢弃");
const QString kRecordMismatch = QStringLiteral("编辑记录与加密文件不符，只能丢弃");

bool OnMemory(const char* path) {
    struct statfs fs {};
    if (statfs(path, &fs) != 0) return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Whether the block device at `device` (its folder in /sys/dev/block or /sys/block) is, or lies on, a
// dm-crypt mapping, or is zram: what is swapped there does not reach a disk in the clear. A logical
// volume on LUKS, as Debian's installer makes one, is a mapping whose slave is the crypt one.
bool EncryptedDevice(const QByteArray& device, int depth = 0) {
    QFile uuid(QString::fromUtf8(device + "/dm/uuid"));
    if (uuid.open(QIODevice::ReadOnly) && uuid.readAll().startsWith("CRYPT-")) return true;
    QFile uevent(QString::fromUtf8(device + "/uevent"));
    if (uevent.open(QIODevice::ReadOnly) && uevent.readAll().contains("DEVNAME=zram")) return true;
    if (depth >= 8) return false;
    // A partition's disk, then the devices a mapping is made of; every one of them must be encrypted.
    QDir slaves(QString::fromUtf8(device + "/slaves"));
    const QStringList names = slaves.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (names.isEmpty()) return false;
    for (const QString& name : names)
        if (!EncryptedDevice(QFile::encodeName(slaves.filePath(name)), depth + 1)) return false;
    return true;
}

}  // namespace

namespace testing {

bool SomeSwapUnencrypted(const char* swapsPath, const char* sysDevBlock) {
    QFile swaps(QString::fromUtf8(swapsPath));
    if (!swaps.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> lines = swaps.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {  // the first line names the columns
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 2 || fields[0].isEmpty()) continue;
        // Names with blanks are written with \040.
        const QByteArray name = QByteArray(fields[0]).replace("\\040", " ");
        struct stat st {};
        if (stat(name.constData(), &st) != 0) return true;
        const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
        const QByteArray folder =
            QByteArray(sysDevBlock) + '/' + QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
        if (!EncryptedDevice(folder)) return true;
    }
    return false;
}

}  // namespace testing

namespace {

bool SomeSwapUnencrypted() { return testing::SomeSwapUnencrypted("/proc/swaps", "/sys/dev/block"); }

// Makes `path` a folder of this user's alone, or says why it cannot be one.
bool OwnFolder(const QByteArray& path, QString* why) {
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = QStringLiteral("无法建立文件夹 %1：%2").arg(DisplayName(path), SystemErrorText(errno));
        return false;
    }
    struct stat st {};
    if (lstat(path.constData(), &st) != 0) {
        if (why) *why = QStringLiteral("无法使用文件夹 %1：%2").arg(DisplayName(path), SystemErrorText(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        if (why) *why = QStringLiteral("文件夹 %1 不是只属于当前用户的文件夹").arg(DisplayName(path));
        return false;
    }
    return true;
}

bool MakeParents(const QByteArray& path) {
    for (qsizetype at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1)) {
        if (mkdir(path.left(at).constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The start time of process `pid` (field 22 of /proc/PID/stat), 0 where it is gone.
std::uint64_t StartTimeOf(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');  // the name may hold blanks and parentheses
    if (close < 0) return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Fields from the third on: the start time is the 22nd, the 20th here.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

std::int64_t Ns(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

SealedIdentity IdentityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, std::int64_t(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
}

std::optional<SealedIdentity> CurrentIdentity(const QByteArray& file) {
    struct stat st {};
    if (stat(file.constData(), &st) != 0) return std::nullopt;
    return IdentityOf(st);
}

// The SHA-256 of what `fd` holds, read from its start; empty where it cannot be read.
QByteArray DigestOf(int fd) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[65536];
    for (std::int64_t at = 0;;) {
        const std::int64_t got = xiuling::ReadUpTo(fd, buffer, sizeof buffer, at);
        if (got < 0) return {};
        if (got == 0) break;
        hash.addData(QByteArrayView(buffer, got));
        at += got;
    }
    xiuling::Wipe(buffer);
    return hash.result();
}

// The SHA-256 of the plaintext of the sealed `file`, opened in memory alone; empty where it does not open.
QByteArray DigestOfSealed(const SessionKeys& keys, const QByteArray& file) {
    UniqueFd memory(memfd_create("xiuling-edit", MFD_CLOEXEC));
    if (!memory.Valid()) return {};
    StreamFileOptions options;
    options.toStream = memory.Get();
    FileCommandFailure why;
    if (!StreamOpenSealedFile(keys, file, file, options, &why)) return {};
    QByteArray digest = DigestOf(memory.Get());
    if (ftruncate(memory.Get(), 0) != 0) return {};
    return digest;
}

// The keys of `level` alone, from a session that holds them; null where it does not.
std::shared_ptr<const SessionKeys> KeysOfLevel(const SessionKeys& session, int level) {
    std::uint8_t key[xiuling::format::kLevelKeySize];
    if (!session.LevelKey(level, key)) return nullptr;
    auto keys = SessionKeys::FromLevelKey(level, key);
    xiuling::Wipe(key);
    return keys;
}

// Whether `file` is a sealed file at `level` or below: what an edit sealing at `level` may replace. A record
// that names another kind of file, or a file of a higher level, is none of our edits'.
bool SealedAtMost(const SessionKeys& keys, const QByteArray& file, int level) {
    xiuling::StreamJob job;
    job.keys = &keys;
    xiuling::SealedState state;
    return xiuling::SealedStateOf({AT_FDCWD, file.constData()}, job, state).Ok() &&
           SessionKeys::KeyLevelOf(state.level) <= level;
}

QByteArray Escaped(const QByteArray& bytes) { return bytes.toPercentEncoding(); }

bool Failed(FileCommandFailure* why, const QByteArray& file, const QString& reason, int error = 0) {
    if (why) {
        *why = {};
        why->file = file;
        why->reason = reason;
        why->error = error;
        why->fault = error != 0 ? xiuling::Fault::System : xiuling::Fault::Unusable;
    }
    return false;
}

// Overwrites every regular file under the folder `dir` (not following links, not leaving its file system) with
// zeros, flushed where `flush`, and removes everything in it. A file with links outside the folder is only
// unlinked here: its content is someone else's too. 0, or the errno of the first thing that could not be removed.
int WipeInside(int dir, bool flush, std::map<std::pair<dev_t, ino_t>, nlink_t>& linksInside, bool counting) {
    UniqueFd walk(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!walk.Valid()) return errno;
    DIR* listing = fdopendir(walk.Release());
    if (listing == nullptr) return errno;
    int first = 0;
    struct stat folder {};
    fstat(dir, &folder);
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != folder.st_dev) {
                if (!counting && first == 0) first = EBUSY;
                continue;
            }
            UniqueFd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.Valid()) {
                if (!counting && first == 0) first = errno;
                continue;
            }
            const int inside = WipeInside(sub.Get(), flush, linksInside, counting);
            if (!counting && first == 0) first = inside;
            if (!counting && unlinkat(dir, name, AT_REMOVEDIR) != 0 && first == 0) first = errno;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (counting) {
                ++linksInside[{st.st_dev, st.st_ino}];
                continue;
            }
            auto& left = linksInside[{st.st_dev, st.st_ino}];
            if (left > 0 && st.st_nlink <= left && st.st_size > 0) {
                const auto same = [&st](int fd) {
                    struct stat now {};
                    return fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
                           now.st_ino == st.st_ino && now.st_nlink <= st.st_nlink;
                };
                UniqueFd file(openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                // A read-only one (a backup keeps its original's mode) is ours alone and about to go: made
                // writable, through what the name held when looked at, never through a link put there since.
                if (!file.Valid() && errno == EACCES && st.st_uid == geteuid()) {
                    const UniqueFd held(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
                    if (held.Valid() && same(held.Get()) && chmod(xiuling::ProcFd(held.Get()).path, S_IRUSR | S_IWUSR) == 0)
                        file.Reset(openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                }
                // The name may have been given another file since it was counted, one linked from outside.
                if (file.Valid() && same(file.Get())) {
                    static const char zeros[65536] = {};
                    for (std::int64_t at = 0; at < st.st_size;) {
                        const std::uint64_t piece = std::min<std::uint64_t>(sizeof zeros, st.st_size - at);
                        if (!xiuling::WriteFully(file.Get(), zeros, piece, at)) break;
                        at += std::int64_t(piece);
                    }
                    if (flush) fdatasync(file.Get());
                }
                left = 0;  // once is enough for every name of it
            }
        }
        if (!counting && unlinkat(dir, name, 0) != 0 && first == 0) first = errno;
    }
    closedir(listing);
    return first;
}

int WipeFolder(const QByteArray& path, bool flush) {
    UniqueFd dir(open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) return errno == ENOENT ? 0 : errno;
    std::map<std::pair<dev_t, ino_t>, nlink_t> linksInside;
    WipeInside(dir.Get(), flush, linksInside, true);
    if (const int failed = WipeInside(dir.Get(), flush, linksInside, false); failed != 0) return failed;
    dir.Reset();
    return rmdir(path.constData()) == 0 ? 0 : errno;
}

// The name the plaintext takes in the edit's folder: the sealed file's own, without ".xiuling".
QByteArray PlainNameOf(const QByteArray& sealedFile) {
    QByteArray name = sealedFile.mid(sealedFile.lastIndexOf('/') + 1);
    if (name.endsWith(kSealedSuffix) && name.size() > kSealedSuffix.size()) name.chop(kSealedSuffix.size());
    // Never the record's name, nor one the writer takes for its own temporaries.
    if (name.startsWith(".xiuling-")) name.prepend('_');
    return name;
}

// The n-th name beside the sealed file for a conflict: 名（冲突）.xiuling, 名（冲突）（2）.xiuling, …
QByteArray ConflictName(const QByteArray& sealedFile, int n) {
    const qsizetype slash = sealedFile.lastIndexOf('/');
    QByteArray name = sealedFile.mid(slash + 1);
    // A conflict's own file stands for the sealed file it came from.
    if (name.endsWith(kSealedSuffix)) name.chop(kSealedSuffix.size());
    const qsizetype mark = name.indexOf("（冲突）");
    if (mark > 0) name.truncate(mark);
    QByteArray result = sealedFile.left(slash + 1) + name + "（冲突）";
    if (n > 1) result += "（" + QByteArray::number(n) + "）";
    return result + kSealedSuffix;
}

struct Record {
    QByteArray sealedFile, plainName;
    SealedIdentity identity;
    int level = 0;
    pid_t pid = 0;
    std::uint64_t start = 0;
};

QByteArray RecordText(const Record& r) {
    QByteArray text = "xiuling-edit 1\n";
    text += "sealed " + Escaped(r.sealedFile) + '\n';
    text += "plain " + Escaped(r.plainName) + '\n';
    text += "identity " + QByteArray::number(quint64(r.identity.device)) + ' ' +
            QByteArray::number(quint64(r.identity.inode)) + ' ' + QByteArray::number(r.identity.size) + ' ' +
            QByteArray::number(r.identity.modifiedNs) + ' ' + QByteArray::number(r.identity.changedNs) + '\n';
    text += "level " + QByteArray::number(r.level) + '\n';
    text += "holder " + QByteArray::number(r.pid) + ' ' + QByteArray::number(r.start) + '\n';
    return text;
}

std::optional<Record> ReadRecord(int dir) {
    UniqueFd fd(openat(dir, kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
    QByteArray text(st.st_size, '\0');
    if (xiuling::ReadUpTo(fd.Get(), text.data(), text.size(), 0) != st.st_size) return std::nullopt;
    const QList<QByteArray> lines = text.split('\n');
    if (lines.value(0) != "xiuling-edit 1") return std::nullopt;
    Record r;
    int seen = 0;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.split(' ');
        bool ok = true;
        if (f[0] == "sealed" && f.size() == 2) {
            r.sealedFile = QByteArray::fromPercentEncoding(f[1]);
            seen |= 1;
        } else if (f[0] == "plain" && f.size() == 2) {
            r.plainName = QByteArray::fromPercentEncoding(f[1]);
            seen |= 2;
        } else if (f[0] == "identity" && f.size() == 6) {
            bool a = true, b = true, c = true, d = true, e = true;
            r.identity = {dev_t(f[1].toULongLong(&a)), ino_t(f[2].toULongLong(&b)), f[3].toLongLong(&c),
                          f[4].toLongLong(&d), f[5].toLongLong(&e)};
            ok = a && b && c && d && e;
            seen |= 4;
        } else if (f[0] == "level" && f.size() == 2) {
            r.level = f[1].toInt(&ok);
            ok = ok && r.level >= 0 && r.level <= 3;
            seen |= 8;
        } else if (f[0] == "holder" && f.size() == 3) {
            bool a = true;
            r.pid = pid_t(f[1].toInt(&a));
            r.start = f[2].toULongLong(&ok);
            ok = ok && a;
            seen |= 16;
        }
        if (!ok) return std::nullopt;
    }
    const bool usable = seen == 31 && r.sealedFile.startsWith('/') && !r.plainName.isEmpty() && !r.plainName.contains('/') &&
                        r.plainName != "." && r.plainName != ".." && r.plainName != kRecordName;
    if (!usable) return std::nullopt;
    return r;
}

}  // namespace

std::optional<EditPlace> FindEditPlace(QString* why) {
    EditPlace place;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        place.root = QByteArray(runtime) + "/xiuling";
    } else if (OnMemory("/dev/shm")) {
        place.root = "/dev/shm/xiuling-" + QByteArray::number(getuid());
    } else {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        QByteArray base = cache != nullptr && cache[0] == '/' ? QByteArray(cache)
                          : home != nullptr && home[0] == '/' ? QByteArray(home) + "/.cache"
                                                              : QByteArray();
        if (base.isEmpty()) {
            if (why) *why = QStringLiteral("找不到可以用来编辑的文件夹");
            return std::nullopt;
        }
        place.root = base + "/xiuling/edits";
        MakeParents(place.root);
    }
    if (!OwnFolder(place.root, why)) return std::nullopt;
    place.onMemory = OnMemory(place.root.constData());
    place.swapUnencrypted = SomeSwapUnencrypted();
    QStringList warning;
    if (!place.onMemory) warning << EditPlaceNotInMemoryText(place.root);
    if (place.swapUnencrypted) warning << SwapUnencryptedText();
    place.warning = warning.join(QLatin1Char('\n'));
    return place;
}

QString EditPlaceNotInMemoryText(const QByteArray& root) {
    return QStringLiteral("编辑用的文件夹 %1 不在内存中：解密后的内容会写到磁盘上。").arg(DisplayName(root));
}

QString ConflictText(const QByteArray& sealedFile, const QByteArray& written) {
    return QStringLiteral("%1 在打开后被别人改动过，没有覆盖它：编辑的内容另存为 %2")
        .arg(DisplayName(sealedFile), DisplayName(written));
}

QString SwapUnencryptedText() { return QStringLiteral("系统的交换空间没有加密：解密后的内容可能会被换出到磁盘上。"); }

std::unique_ptr<Edit> Edit::Begin(const EditPlace& place, std::shared_ptr<const SessionKeys> keys,
                                  const QByteArray& sealedFile, FileCommandFailure* why) {
    if (!keys) {
        Failed(why, sealedFile, kNeedsLogin);
        return nullptr;
    }
    struct stat st {};
    if (stat(sealedFile.constData(), &st) != 0) {
        Failed(why, sealedFile, SystemErrorText(errno), errno);
        if (why) why->opening = true;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        Failed(why, sealedFile, QStringLiteral("不是普通文件"));
        return nullptr;
    }
    // Sealed again under the name that leads to it now, whatever link led there.
    char* real = realpath(sealedFile.constData(), nullptr);
    if (real == nullptr) {
        Failed(why, sealedFile, SystemErrorText(errno), errno);
        return nullptr;
    }
    const QByteArray path(real);
    std::free(real);
    if (!CheckSealedFile(*keys, path, why)) {
        if (why) why->file = sealedFile;
        return nullptr;
    }
    xiuling::StreamJob job;
    job.keys = keys.get();
    xiuling::SealedState state;
    if (const xiuling::StreamOutcome read = xiuling::SealedStateOf({AT_FDCWD, path.constData()}, job, state); !read.Ok()) {
        Failed(why, sealedFile, EngineFaultText(read.fault, read.error), read.error);
        return nullptr;
    }

    std::unique_ptr<Edit> edit(new Edit);
    edit->level_ = SessionKeys::KeyLevelOf(state.level);
    edit->keys_ = KeysOfLevel(*keys, edit->level_);
    edit->sealedFile_ = path;
    edit->onMemory_ = place.onMemory;
    if (!edit->keys_) {
        Failed(why, sealedFile, kNeedsLogin);
        return nullptr;
    }
    const std::optional<SealedIdentity> identity = CurrentIdentity(path);
    if (!identity) {
        Failed(why, sealedFile, SystemErrorText(errno), errno);
        return nullptr;
    }
    edit->identity_ = *identity;

    QByteArray folder = place.root + '/' + kFolderPrefix + "XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        Failed(why, place.root, QStringLiteral("无法建立编辑用的文件夹：%1").arg(SystemErrorText(errno)), errno);
        if (why) why->atDestination = true;
        return nullptr;
    }
    edit->folder_ = folder;
    edit->lockFd_ = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (edit->lockFd_ < 0 || flock(edit->lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        rmdir(folder.constData());
        Failed(why, folder, SystemErrorText(error), error);
        return nullptr;
    }
    testing::Step("folder");
    edit->plainFile_ = folder + '/' + PlainNameOf(path);
    // The record comes first: whatever a kill leaves from here on is found as an edit.
    if (!edit->SaveRecord(why)) {
        WipeFolder(folder, !place.onMemory);
        return nullptr;
    }
    StreamFileOptions options;
    options.createMode = 0600;
    if (!StreamOpenSealedFile(*keys, path, edit->plainFile_, options, why)) {
        if (why) why->file = why->atDestination ? edit->plainFile_ : sealedFile;
        WipeFolder(folder, !place.onMemory);
        return nullptr;
    }
    UniqueFd plain(open(edit->plainFile_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    edit->lastSealedDigest_ = plain.Valid() ? DigestOf(plain.Get()) : QByteArray();
    testing::Step("plain");
    return edit;
}

Edit::~Edit() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool Edit::UseKeys(const std::shared_ptr<const SessionKeys>& keys) {
    if (!keys) return false;
    auto mine = KeysOfLevel(*keys, level_);
    if (!mine) return false;
    keys_ = std::move(mine);
    return true;
}

bool Edit::RaiseLevel(int level, const std::shared_ptr<const SessionKeys>& keys) {
    if (level < level_ || level > 3 || !keys) return false;
    auto mine = KeysOfLevel(*keys, level);
    if (!mine) return false;
    keys_ = std::move(mine);
    if (level != level_) {
        level_ = level;
        lastSealedDigest_.clear();  // what was sealed at the lower level is sealed again at this one
        SaveRecord(nullptr);
    }
    return true;
}

bool Edit::SaveRecord(FileCommandFailure* why) {
    Record r;
    r.sealedFile = sealedFile_;
    r.plainName = plainFile_.mid(plainFile_.lastIndexOf('/') + 1);
    r.identity = identity_;
    r.level = level_;
    r.pid = getpid();
    r.start = StartTimeOf(r.pid);
    const QByteArray text = RecordText(r);
    xiuling::AtomicFile::Options options;
    options.createMode = 0600;
    options.links = xiuling::AtomicFile::Links::Refuse;
    if (const int error = xiuling::WriteFileAtomically(lockFd_, kRecordName, text.constData(), text.size(), options);
        error != 0)
        return Failed(why, folder_ + '/' + kRecordName, SystemErrorText(error), error);
    return true;
}

SealOutcome Edit::Seal() {
    SealOutcome out;
    const auto fail = [&](const QByteArray& file, const QString& reason, int error = 0) {
        out.kind = SealOutcome::Kind::Failed;
        Failed(&out.why, file, reason, error);
        return out;
    };
    if (finished_) return out;
    if (!hasRecord_) return fail(folder_, kNoRecord);
    if (!keys_) return fail(sealedFile_, kNeedsLogin);

    UniqueFd plain(open(plainFile_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!plain.Valid() && errno == ENOENT) return out;  // between the program's remove and its rename
    struct stat before {};
    if (!plain.Valid() || fstat(plain.Get(), &before) != 0) return fail(plainFile_, SystemErrorText(errno), errno);
    if (!S_ISREG(before.st_mode)) return fail(plainFile_, QStringLiteral("不是普通文件"));
    const QByteArray digest = DigestOf(plain.Get());
    if (digest.isEmpty()) return fail(plainFile_, SystemErrorText(errno), errno);
    if (digest == lastSealedDigest_) return out;

    StreamFileOptions options;
    FoundFile found;
    found.device = before.st_dev;
    found.inode = before.st_ino;
    options.found = &found;

    const std::optional<SealedIdentity> now = CurrentIdentity(sealedFile_);
    bool conflict = !now || !(*now == identity_);
    // Changed since, but to this very content: a seal of ours whose record a kill cut short.
    if (conflict && now && DigestOfSealed(*keys_, sealedFile_) == digest) {
        identity_ = *now;
        lastSealedDigest_ = digest;
        SaveRecord(nullptr);
        return out;
    }
    if (!conflict && !SealedAtMost(*keys_, sealedFile_, level_)) return fail(sealedFile_, kRecordMismatch);
    QByteArray target = sealedFile_;
    bool sealed = false;
    testing::Step("sealing");
    if (!conflict) {
        found.replaceExisting = true;
        const SealedIdentity expected = identity_;
        found.mayReplace = [expected](const struct stat& existing) { return IdentityOf(existing) == expected; };
        if (StreamSealFile(*keys_, plainFile_, target, options, &out.why)) {
            sealed = true;
        } else if (out.why.error == EEXIST) {
            conflict = true;  // replaced by someone else a moment ago
        } else {
            out.kind = SealOutcome::Kind::Failed;
            return out;
        }
    }
    if (conflict) {
        found.replaceExisting = false;
        found.mayReplace = nullptr;
        for (int n = 1; n <= 1000 && !sealed; ++n) {
            target = ConflictName(sealedFile_, n);
            out.why = {};
            if (StreamSealFile(*keys_, plainFile_, target, options, &out.why)) {
                sealed = true;
            } else if (out.why.error != EEXIST) {
                out.kind = SealOutcome::Kind::Failed;
                return out;
            }
        }
        if (!sealed) return fail(target, SystemErrorText(EEXIST), EEXIST);
    }
    testing::Step("sealed");
    out.why = {};
    out.kind = conflict ? SealOutcome::Kind::Conflict : SealOutcome::Kind::Sealed;
    out.written = target;
    sealedFile_ = target;
    if (const std::optional<SealedIdentity> after = CurrentIdentity(target)) identity_ = *after;
    // Where the program saved again while this seal read, what was sealed is not known to be `digest`: the next
    // seal seals whatever is there then.
    struct stat afterPlain {};
    const bool plainSame = stat(plainFile_.constData(), &afterPlain) == 0 && xiuling::SameFileState(before, afterPlain);
    lastSealedDigest_ = plainSame ? digest : QByteArray();
    lastSealedMs_ = QDateTime::currentMSecsSinceEpoch();
    SaveRecord(nullptr);
    return out;
}

namespace {

// Whether one of the NUL-separated arguments in `cmdlinePath` is `folder` or a name in it.
bool NamesAmongArguments(const QByteArray& cmdlinePath, const QByteArray& folder) {
    QFile file(QString::fromUtf8(cmdlinePath));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray inside = folder + '/';
    for (const QByteArray& argument : file.readAll().split('\0'))
        if (argument == folder || argument.startsWith(inside)) return true;
    return false;
}

}  // namespace

std::vector<QString> Edit::ProgramsUsingIt() const {
    std::vector<QString> names;
    const QByteArray inside = folder_ + '/';
    const auto leadsIn = [&](const QByteArray& link) {
        char target[4096];
        const ssize_t n = readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0) return false;
        const QByteArray where(target, n);
        return where == folder_ || where.startsWith(inside);
    };
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return names;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == self) continue;
        const QByteArray base = "/proc/" + QByteArray(entry->d_name);
        // A program started on the file (as xdg-open starts one) names it among its arguments, though it may
        // hold nothing open between its saves.
        bool using_ = leadsIn(base + "/cwd") || NamesAmongArguments(base + "/cmdline", folder_);
        if (DIR* fds = using_ ? nullptr : opendir((base + "/fd").constData())) {
            while (const dirent* fd = readdir(fds)) {
                if (fd->d_name[0] != '.' && leadsIn(base + "/fd/" + fd->d_name)) {
                    using_ = true;
                    break;
                }
            }
            closedir(fds);
        }
        if (!using_) continue;
        QFile comm(QString::fromUtf8(base + "/comm"));
        names.push_back(comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QString::number(pid));
    }
    closedir(proc);
    return names;
}

SealOutcome Edit::Finish(bool discard) {
    SealOutcome out;
    if (finished_) return out;
    if (!discard) {
        out = Seal();
        if (out.kind == SealOutcome::Kind::Failed) return out;
    }
    if (const int error = WipeFolder(folder_, !onMemory_); error != 0) {
        const SealOutcome sealed = out;
        out.kind = SealOutcome::Kind::Failed;
        Failed(&out.why, folder_, QStringLiteral("无法删除编辑用的文件夹：%1").arg(SystemErrorText(error)), error);
        out.written = sealed.written;
        return out;
    }
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    finished_ = true;
    return out;
}

std::vector<std::unique_ptr<Edit>> FindLeftEdits(const EditPlace& place, const std::shared_ptr<const SessionKeys>& keys) {
    std::vector<std::unique_ptr<Edit>> left;
    UniqueFd root(open(place.root.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.Valid()) return left;
    DIR* listing = fdopendir(dup(root.Get()));
    if (listing == nullptr) return left;
    while (const dirent* entry = readdir(listing)) {
        if (std::strncmp(entry->d_name, kFolderPrefix, sizeof kFolderPrefix - 1) != 0) continue;
        struct stat st {};
        if (fstatat(root.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != getuid())
            continue;
        UniqueFd dir(openat(root.Get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.Valid() || flock(dir.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // held by a live edit
        struct stat opened {};
        if (fstat(dir.Get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_uid != getuid()) continue;
        std::unique_ptr<Edit> edit(new Edit);
        edit->folder_ = place.root + '/' + entry->d_name;
        edit->onMemory_ = place.onMemory;
        const std::optional<Record> record = ReadRecord(dir.Get());
        if (record) {
            // A holder that is still running but lost its lock is not one of ours to take.
            if (record->pid != getpid() && record->start != 0 && StartTimeOf(record->pid) == record->start) continue;
            edit->sealedFile_ = record->sealedFile;
            edit->plainFile_ = edit->folder_ + '/' + record->plainName;
            edit->identity_ = record->identity;
            edit->level_ = record->level;
            edit->keys_ = keys ? KeysOfLevel(*keys, edit->level_) : nullptr;
        } else {
            edit->hasRecord_ = false;
        }
        edit->lockFd_ = dir.Release();
        if (edit->hasRecord_) {
            edit->SaveRecord(nullptr);  // held by this process now
            // Left unchanged since its last seal: a seal of it writes nothing.
            if (edit->keys_ && CurrentIdentity(edit->sealedFile_) == std::optional(edit->identity_))
                edit->lastSealedDigest_ = DigestOfSealed(*edit->keys_, edit->sealedFile_);
        }
        left.push_back(std::move(edit));
    }
    closedir(listing);
    return left;
}

}  // namespace editing
