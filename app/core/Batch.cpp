#include "Batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "AtomicFile.h"
#include "BatchTesting.h"
#include "Errors.h"
#include "FileCommands.h"
#include "FileFormat.h"
#include "FileIo.h"
#include "Temporaries.h"
#include "UniqueFd.h"
#include "WorkerPool.h"

namespace {

// As many files at once as there are cores, but no more than the signal
// handler has room for: each worker's writer names at most one temporary at a
// time, and the slots left over are for the rest of the program.
constexpr unsigned kMaxWorkers = xiuling::kTemporarySlots / 2;

void (*gPlannedHook)() = nullptr;

QString Shown(const std::string& path) { return DisplayName(QByteArray::fromStdString(path)); }

// The verb of messages about what `command` does: "加密失败：F：原因".
QString Verb(CommandId command) { return QString::fromUtf8(RowOf(command).verb); }

using FileId = std::pair<dev_t, ino_t>;
FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Opens the folder `name` in `at` for looking up names: readable where it may
// be, else as a path (a folder we may enter and write but not list).
int OpenFolderAt(int at, const char* name, int flags) {
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd >= 0 || errno != EACCES) return fd;
    return openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
}

// Whether the file `name` in `at` begins as a sealed file does.
bool LooksSealedAt(int at, const char* name, bool followLink) {
    const xiuling::UniqueFd fd(
        openat(at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    char magic[sizeof xiuling::format::kMagic];
    struct stat st {};
    return fd.Get() >= 0 && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
           xiuling::ReadFully(fd.Get(), magic, sizeof magic, 0) == xiuling::ReadResult::Whole &&
           std::memcmp(magic, xiuling::format::kMagic, sizeof magic) == 0;
}

// ---- Folders, reached by their handles ----

// A folder met while planning, in a source tree or in the target: where it
// hangs in its tree, and which folder it was.
struct Folder {
    int parent = -1;   // -1: a root (the target, or a folder named on the command line)
    std::string name;  // its name in its parent; a root's path as it was named
    FileId id{};
    std::string shown;  // its whole path, for messages
    int heldFd = -1;    // a root held open for the whole command (the target)
    bool made = false;  // made by the plan in the target
};

// What is done to a folder that is no longer the folder planned.
QString FolderGoneText(const std::string& shown, int error) {
    if (error == ELOOP || error == ENOTDIR || error == ESTALE || error == ENOENT)
        return QStringLiteral("文件夹 %1 已被移走或换成了别的文件（符号链接不跟随）").arg(Shown(shown));
    return QStringLiteral("无法打开文件夹 %1：%2").arg(Shown(shown), SystemErrorText(error));
}

// Reaches the folders of a plan one name at a time, from a root down, afresh
// for every file: the target through the handle held for the whole command, a
// source folder named on the command line by its path. No link is followed
// below a root, and every folder must still be the one planned and where it
// was planned, so a folder swapped for a link, or moved, before a file of it
// is begun is neither written into nor read from. Holds one handle, so a tree
// of any depth needs no more.
class FolderCursor {
public:
    explicit FolderCursor(const std::vector<Folder>& folders) : folders_(folders) {}
    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;

    // The folder `index`, open and borrowed until the next call; -1 with the errno.
    int Reach(int index) {
        std::vector<int> chain;  // from `index` up to its root
        for (int f = index; f != -1; f = folders_[f].parent) chain.push_back(f);
        const Folder& root = folders_[chain.back()];
        if (int err = Open(root.heldFd >= 0 ? root.heldFd : AT_FDCWD, root.heldFd >= 0 ? "." : root.name.c_str(), 0, root))
            return Fail(err);
        for (auto f = chain.rbegin() + 1; f != chain.rend(); ++f)
            if (int err = Open(fd_.Get(), folders_[*f].name.c_str(), O_NOFOLLOW, folders_[*f])) return Fail(err);
        return fd_.Get();
    }

private:
    // Opens `name` in `at` in place of the folder held: 0 when it is the folder planned, else the errno.
    int Open(int at, const char* name, int flags, const Folder& folder) {
        const int fd = OpenFolderAt(at, name, flags);
        const int error = errno;
        fd_.Reset(fd);
        struct stat st {};
        if (fd < 0) return error;
        if (fstat(fd, &st) != 0) return errno;
        return IdOf(st) == folder.id ? 0 : ESTALE;
    }
    int Fail(int error) {
        fd_.Reset();
        errno = error;
        return -1;
    }

    const std::vector<Folder>& folders_;
    xiuling::UniqueFd fd_;
};

// One file to seal, open, check or upgrade: its source and destination (none
// for a check, the source itself for an upgrade), each a name in a folder of the plan or, named on the command line, a
// path; and the file as it was found.
struct Job {
    CommandId command = CommandId::Encrypt;  // what is done to it
    int fromFolder = -1;                     // -1: `from` is a path named on the command line
    std::string from;
    int toFolder = -1;  // -1: nothing is written
    std::string to;
    std::string fromShown, toShown;
    std::uint64_t size = 0;
    FileId id{};
    bool existing = false;  // the destination exists: checked once every source is known
    FileId existingId{};
};

// Why a destination that exists was kept.
QString ExistsText(const BatchOptions& options) {
    return options.offerForce ? QStringLiteral("已存在，未覆盖（-f 覆盖）") : QStringLiteral("已存在，未覆盖");
}

}  // namespace

// The files a command will work on, found before any of them is written (the
// folders they go to are made as they are found), with what cannot be done and
// what is skipped told as it is found. Every tree is walked by folder handles
// (FolderCursor), so its depth is not bounded by the length of a path.
struct Planner {
    Planner(const BatchOptions& options, BatchListener& listener) : options_(options), listener_(listener) {}
    Planner(const Planner&) = delete;
    Planner& operator=(const Planner&) = delete;

    // False, with the reason told, when the target folder cannot take the files.
    // It is opened once, as named (a link to it is the user's choice), and held.
    bool OpenTarget() {
        if (!HasTarget()) return true;
        const std::string& target = options_.target;
        xiuling::UniqueFd fd(OpenFolderAt(AT_FDCWD, target.c_str(), 0));
        struct stat st {};
        if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
            const int error = errno;
            ++failed;
            listener_.Failed(QStringLiteral("%1：%2").arg(
                Shown(target), error == ENOTDIR ? QStringLiteral("目标不是文件夹")
                                                : QStringLiteral("目标文件夹：%1").arg(SystemErrorText(error))));
            return false;
        }
        targetFd_ = std::move(fd);
        folders.push_back({-1, target, IdOf(st), Trimmed(target), targetFd_.Get()});
        targetId_ = IdOf(st);
        return true;
    }

    void StopWhen(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    bool Stopped() const { return cancel_ != nullptr && cancel_->load(); }

    // A file or folder named on the command line; links to it are followed, as
    // the shell's user meant it. One named twice is done once.
    void Add(const std::string& source) {
        struct stat st {};
        const CommandId named = CommandFor(AT_FDCWD, source.c_str(), true);
        if (stat(source.c_str(), &st) != 0) return Fail(named, source, SystemErrorText(errno));
        // Named twice: done once, and said where the second name differs.
        if (const auto [first, added] = named_.emplace(IdOf(st), source); !added) {
            if (first->second != source) SecondName(named, source, first->second);
            return;
        }
        if (S_ISREG(st.st_mode)) {
            sources_.insert(IdOf(st));
            Job job{named, -1, source, kTarget, {}, source, {}, static_cast<std::uint64_t>(st.st_size), IdOf(st)};
            return AddJob(std::move(job), BaseName(source));
        }
        if (!S_ISDIR(st.st_mode)) return Fail(named, source, SystemErrorText(EINVAL));
        if (Form() == CommandForm::Checked) return Fail(named, source, SystemErrorText(EISDIR));
        if (!options_.recursive) return Fail(named, source, QStringLiteral("这是一个目录（处理文件夹请用 -r）"));
        const std::string name = BaseName(source);
        if (name.empty()) return Fail(named, source, QStringLiteral("无法确定这个文件夹的名字"));
        AddTree(source, name, st);
    }

    // Decides the destinations that exist, once every source is known: a
    // source of this command is never replaced, even with -f (writing it first
    // would destroy what another job is to read); any other is replaced only with -f.
    void SettleExistingDestinations() {
        std::vector<Job> kept;
        for (Job& job : jobs) {
            if (job.existing && sources_.count(job.existingId) != 0)
                Fail(job.command, job.fromShown,
                     QStringLiteral("目标 %1 也是本次命令的源文件，不能覆盖").arg(Shown(job.toShown)));
            else if (job.existing && !options_.force)
                Skip(job.toShown, ExistsText(options_));
            else
                kept.push_back(std::move(job));
        }
        jobs = std::move(kept);
    }

    // Whether the file of `st` is a source of this command (named, or found in a source tree).
    bool IsSource(const struct stat& st) const { return sources_.count(IdOf(st)) != 0; }

    void Fail(CommandId command, const std::string& path, const QString& reason) {
        ++failed;
        listener_.Failed(QStringLiteral("%1失败：%2：%3").arg(Verb(command), Shown(path), reason));
    }
    void Skip(const std::string& path, const QString& what) {
        ++skipped;
        listener_.Skipped(QStringLiteral("跳过：%1：%2").arg(Shown(path), what));
    }
    // A second name of a file already on the way. Replaced where it is, the first name becomes a file of its own
    // and this one keeps the old content: for rekey, whose point is that the old key opens nothing any more, that
    // is a failure to be told, not a file dealt with.
    void SecondName(CommandId command, const std::string& path, const std::string& first) {
        if (const char* fails = RowOf(command).secondNameFails)
            return Fail(command, path, QString::fromUtf8(fails).arg(Shown(first)));
        Skip(path, QStringLiteral("与 %1 是同一个文件，只处理一次").arg(Shown(first)));
    }

    std::vector<Folder> folders;  // the target first, where there is one
    std::vector<Job> jobs;
    int failed = 0, skipped = 0;

private:
    static constexpr int kTarget = 0;
    static constexpr int kNoFolder = -1;
    xiuling::UniqueFd targetFd_;  // the target, held for the whole command

    // Whether files are written into a target folder: not where they are only checked, or sealed again in place.
    bool HasTarget() const { return Form() == CommandForm::SourceAndDestination; }
    // Each file by its first bytes is encrypted or decrypted: a source and a destination.
    CommandForm Form() const {
        return options_.command ? RowOf(*options_.command).form : CommandForm::SourceAndDestination;
    }

    // What is done to the file `name` in `at`: by the command, or by the file's first bytes.
    CommandId CommandFor(int at, const char* name, bool followLink) const {
        if (options_.command) return *options_.command;
        return LooksSealedAt(at, name, followLink) ? CommandId::Decrypt : CommandId::Encrypt;
    }
    // The command of messages about a folder or a target: the batch's, or where each file goes by its first
    // bytes, encrypt.
    CommandId FolderCommand() const { return options_.command.value_or(CommandId::Encrypt); }

    // A path without the slashes at its end, which would double in the paths shown below it.
    static std::string Trimmed(std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    }
    // The last component of a path as the user named it; "." and ".." by the folder they stand for.
    static std::string BaseName(const std::string& named) {
        const std::string path = Trimmed(named);
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == "." || name == ".." || name == "/") {
            char real[PATH_MAX];
            if (realpath(path.c_str(), real) == nullptr) return {};
            const std::string resolved = real;
            name = resolved.substr(resolved.rfind('/') + 1);
        }
        return name;
    }
    int AddFolder(int parent, const std::string& name, const struct stat& st) {
        const std::string shown = parent < 0 ? Trimmed(name) : folders[parent].shown + "/" + name;
        folders.push_back({parent, name, IdOf(st), shown, -1});
        return static_cast<int>(folders.size()) - 1;
    }

    // Names the destination of `job`, whose source is called `name`, in its
    // folder (open as `toFd` for a tree, the target otherwise), and plans it.
    void AddJob(Job job, const std::string& name, int toFd = -1) {
        constexpr std::size_t kSuffixBytes = sizeof kSealedSuffix - 1;
        const CommandForm form = RowOf(job.command).form;
        if (form == CommandForm::Checked) {
            job.toFolder = kNoFolder;
            jobs.push_back(std::move(job));
            return;
        }
        if (form == CommandForm::InPlace) {
            // Replaced where it is, so once: a file met again (two folders that overlap, a second hard link) is not
            // replaced under the first while it is read.
            job.toFolder = kNoFolder;
            job.toShown = job.fromShown;
            if (const auto [first, added] = inPlace_.emplace(job.id, job.fromShown); !added)
                return SecondName(job.command, job.fromShown, first->second);
            jobs.push_back(std::move(job));
            return;
        }
        // Whether taking the suffix away leaves a name.
        const std::string stripped = name.size() > kSuffixBytes ? name.substr(0, name.size() - kSuffixBytes) : "";
        const bool suffixed = name.size() > kSuffixBytes &&
                              name.compare(name.size() - kSuffixBytes, kSuffixBytes, kSealedSuffix) == 0 &&
                              stripped != "." && stripped != "..";
        if (RowOf(job.command).writesSealed) {
            job.to = name + kSealedSuffix;
        } else if (!suffixed && options_.nameUnsuffixed) {
            job.to = name + kOpenedMark;
        } else {
            if (name.size() < kSuffixBytes || name.compare(name.size() - kSuffixBytes, kSuffixBytes, kSealedSuffix) != 0)
                return Fail(job.command, job.fromShown, QStringLiteral("文件名不以 .xiuling 结尾，解密后的名字无从得知"));
            if (name.size() == kSuffixBytes)
                return Fail(job.command, job.fromShown, QStringLiteral("文件名只有后缀 .xiuling，解密后的名字无从得知"));
            job.to = name.substr(0, name.size() - kSuffixBytes);
            if (job.to == "." || job.to == "..")
                return Fail(
                    job.command, job.fromShown,
                    QStringLiteral("文件名去掉后缀 .xiuling 后是 %1，不能用作文件名").arg(QString::fromStdString(job.to)));
        }
        const Folder& folder = folders[job.toFolder];
        job.toShown = folder.shown + "/" + job.to;
        const int dirFd = toFd >= 0 ? toFd : folder.heldFd;
        // Nothing is written through a link in the target: the user never named one there.
        struct stat existing {};
        if (fstatat(dirFd, job.to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(existing.st_mode))
                return Fail(job.command, job.fromShown,
                            QStringLiteral("目标 %1 是符号链接，不跟随").arg(Shown(job.toShown)));
            job.existing = true;
            job.existingId = IdOf(existing);
        }
        // Two sources of one name would end in one destination, the second replacing the first.
        if (!destinations_.emplace(folder.id, job.to).second)
            return Fail(job.command, job.fromShown,
                        QStringLiteral("目标 %1 已是本次命令中另一个文件的目标").arg(Shown(job.toShown)));
        jobs.push_back(std::move(job));
    }

    // The copy of a source folder in the target folder `parent` (open as
    // `parentFd`): made owner-only where it is new; one that exists must be a
    // folder itself, never a link that would lead the files elsewhere. Its
    // index, or -1 with the failure told.
    int TargetFolder(int parent, int parentFd, const std::string& name, const std::string& from) {
        const std::string shown = folders[parent].shown + "/" + name;
        const bool made = mkdirat(parentFd, name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
            Fail(FolderCommand(), from,
                 QStringLiteral("无法创建目标文件夹 %1：%2").arg(Shown(shown), SystemErrorText(errno)));
            return -1;
        }
        const xiuling::UniqueFd fd(OpenFolderAt(parentFd, name.c_str(), O_NOFOLLOW));
        struct stat st {};
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
            Fail(FolderCommand(), from,
                 errno == ENOTDIR || errno == ELOOP
                     ? QStringLiteral("目标 %1 已存在，且不是文件夹（符号链接不跟随）").arg(Shown(shown))
                     : QStringLiteral("无法打开目标文件夹 %1：%2").arg(Shown(shown), SystemErrorText(errno)));
            return -1;
        }
        const int index = AddFolder(parent, name, st);
        folders[index].made = made;
        return index;
    }

    // A folder named on the command line and everything in it, walked one
    // folder at a time, each reached by its handle.
    // Without a target (upgrade) the files are worked on where they are: no copy is made.
    void AddTree(const std::string& path, const std::string& name, const struct stat& st) {
        if (IdOf(st) == targetId_) return Skip(path, QStringLiteral("这是目标文件夹本身"));
        const int sourceRoot = AddFolder(-1, path, st);
        const int targetRoot = HasTarget() ? TargetFolder(kTarget, folders[kTarget].heldFd, name, path) : kNoFolder;
        if (HasTarget() && targetRoot < 0) return;
        FolderCursor sources(folders), targets(folders);
        std::vector<std::pair<int, int>> pending{{sourceRoot, targetRoot}};
        while (!pending.empty() && !Stopped()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            const int fromFd = sources.Reach(from);
            if (fromFd < 0) {
                Fail(FolderCommand(), folders[from].shown, FolderGoneText(folders[from].shown, errno));
                continue;
            }
            const int toFd = to != kNoFolder ? targets.Reach(to) : kNoFolder;
            if (to != kNoFolder && toFd < 0) {
                Fail(FolderCommand(), folders[from].shown, FolderGoneText(folders[to].shown, errno));
                continue;
            }
            std::vector<std::pair<int, int>> below;
            for (const std::string& entry : Names(fromFd, folders[from].shown)) {
                const std::string shown = folders[from].shown + "/" + entry;
                struct stat found {};
                if (fstatat(fromFd, entry.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
                    Fail(FolderCommand(), shown, SystemErrorText(errno));
                } else if (S_ISREG(found.st_mode)) {
                    sources_.insert(IdOf(found));
                    Job job{CommandFor(fromFd, entry.c_str(), false),  from,       entry, to, {}, shown, {},
                            static_cast<std::uint64_t>(found.st_size), IdOf(found)};
                    AddJob(std::move(job), entry, toFd);
                } else if (S_ISDIR(found.st_mode)) {
                    if (IdOf(found) == targetId_) {
                        Skip(shown, QStringLiteral("这是目标文件夹本身"));
                    } else if (!HasTarget()) {
                        below.emplace_back(AddFolder(from, entry, found), kNoFolder);
                    } else if (const int copy = TargetFolder(to, toFd, entry, shown); copy >= 0) {
                        below.emplace_back(AddFolder(from, entry, found), copy);
                    }
                } else {
                    Skip(shown, S_ISLNK(found.st_mode)    ? QStringLiteral("符号链接，不跟随")
                                : S_ISFIFO(found.st_mode) ? QStringLiteral("管道，不读取")
                                : S_ISSOCK(found.st_mode) ? QStringLiteral("套接字，不读取")
                                                          : QStringLiteral("设备，不读取"));
                }
            }
            pending.insert(pending.end(), below.rbegin(), below.rend());  // in order of their names
        }
    }

    // The names in the folder open as `fd`, sorted, without "." and "..", nor the writer's temporaries: a file
    // being written by another command, or what a killed one left, which the next write into the folder removes.
    std::vector<std::string> Names(int fd, const std::string& shown) {
        std::vector<std::string> names;
        xiuling::UniqueFd listFd(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* list = listFd.Valid() ? fdopendir(listFd.Get()) : nullptr;
        if (list == nullptr) {
            Fail(FolderCommand(), shown, SystemErrorText(errno));
            return names;
        }
        listFd.Release();  // the list's now
        while (const dirent* entry = readdir(list)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && !xiuling::IsWritersTemporary(fd, name.c_str())) names.push_back(name);
        }
        closedir(list);
        std::sort(names.begin(), names.end());
        return names;
    }

    const BatchOptions& options_;
    BatchListener& listener_;
    const std::atomic<bool>* cancel_ = nullptr;
    FileId targetId_{};
    std::map<FileId, std::string> named_;  // and the name it was first given under
    std::set<FileId> sources_;
    std::set<std::pair<FileId, std::string>> destinations_;  // folder and name
    std::map<FileId, std::string> inPlace_;                  // replaced where it is, and the name it was planned under
};

namespace {

// Tells the listener one thing at a time, and the progress of the whole
// between: the bytes of files done and of those under way.
class BatchReporter {
public:
    BatchReporter(BatchListener& listener, std::size_t files, std::uint64_t totalBytes)
        : listener_(listener), inFlight_(files, 0), totalBytes_(totalBytes), files_(files) {}

    template <typename Say>
    void Tell(Say say) {
        std::lock_guard lock(mutex_);
        say(listener_);
    }
    // File `file` (its index in the plan) has `done` bytes done so far.
    void FileProgress(std::size_t file, std::uint64_t done) {
        std::lock_guard lock(mutex_);
        inFlightBytes_ += done - inFlight_[file];
        inFlight_[file] = done;
        Report(false);
    }
    void FileFinished(std::size_t file, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        inFlightBytes_ -= inFlight_[file];
        inFlight_[file] = 0;
        doneBytes_ += size;
        ++filesDone_;
        Report(true);
    }

private:
    // At most a few times a second, or now when a file has finished.
    void Report(bool now) {
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - reported_ < std::chrono::milliseconds(100)) return;
        reported_ = time;
        listener_.Progress(std::min(doneBytes_ + inFlightBytes_, totalBytes_), totalBytes_, filesDone_, files_);
    }

    std::mutex mutex_;
    BatchListener& listener_;
    std::vector<std::uint64_t> inFlight_;  // of each file
    std::uint64_t totalBytes_, doneBytes_ = 0, inFlightBytes_ = 0;
    std::size_t files_, filesDone_ = 0;
    std::chrono::steady_clock::time_point reported_{};
};

}  // namespace

void SetPlannedHookForTesting(void (*hook)()) { gPlannedHook = hook; }

bool LooksSealed(const char* path) { return LooksSealedAt(AT_FDCWD, path, true); }

Batch::Batch(const BatchOptions& options, BatchListener& listener)
    : options_(options), listener_(listener), planner_(std::make_unique<Planner>(options_, listener_)) {}

Batch::~Batch() = default;

bool Batch::Plan(const std::vector<std::string>& sources, const std::atomic<bool>* cancel) {
    planner_->StopWhen(cancel);
    if (!planner_->OpenTarget()) return false;
    for (const std::string& source : sources)
        if (!planner_->Stopped()) planner_->Add(source);
    planner_->SettleExistingDestinations();
    if (gPlannedHook != nullptr) gPlannedHook();
    return true;
}

std::uint64_t Batch::Bytes() const {
    std::uint64_t bytes = 0;
    for (const Job& job : planner_->jobs) bytes += job.size;
    return bytes;
}

namespace {

// Each file of a plan its own piece of work for the process's workers (WorkerPool.h); the
// chunks of a file under way are pieces of their own, so whichever thread is free works
// on whichever file has work, to the last chunk of the last one.
class PlanRun final : public xiuling::PieceWork {
public:
    PlanRun(Planner& plan, const BatchOptions& options, const xiuling::SessionKeys& keys, const xiuling::Tuning& tuning,
            const std::atomic<bool>* cancel, BatchReporter& reporter, unsigned workers)
        : plan_(plan),
          options_(options),
          keys_(keys),
          tuning_(tuning),
          cancel_(cancel),
          reporter_(reporter),
          order_(plan.jobs.size()) {
        stopped = plan.Stopped();
        failed = plan.failed;
        skipped = plan.skipped;
        // The largest files are begun first: a large one begun last would end alone, long after the others, while
        // the small ones fill the time a large one leaves free. One worker takes them as they were found.
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        if (workers > 1)
            std::stable_sort(order_.begin(), order_.end(),
                             [&](std::size_t a, std::size_t b) { return plan.jobs[a].size > plan.jobs[b].size; });
    }

    bool Next() override {
        const std::size_t i = next_++;
        if (i >= order_.size()) return false;
        if (cancel_ != nullptr && cancel_->load()) {
            stopped = true;
            return false;
        }
        WorkOn(order_[i], plan_.jobs[order_[i]]);
        return true;
    }

    std::atomic<bool> stopped{false};  // something was left undone for the cancel
    std::atomic<int> failed{0}, skipped{0}, done{0};

private:
    // The file `index` of the plan, told as it ends.
    void WorkOn(std::size_t index, const Job& job) {
        const auto fail = [&](const QString& file, const QString& reason) {
            ++failed;
            reporter_.Tell([&](BatchListener& l) {
                l.Failed(QStringLiteral("%1失败：%2：%3").arg(Verb(job.command), file, reason));
            });
        };
        FolderCursor sources(plan_.folders), targets(plan_.folders);
        FoundFile found;
        found.device = job.id.first;
        found.inode = job.id.second;
        found.followSourceLink = job.fromFolder < 0;
        found.replaceExisting = options_.force;
        // Even with -f, no source of the command is replaced: a file can be put in place meanwhile.
        found.mayReplace = [this](const struct stat& existing) { return !plan_.IsSource(existing); };
        if (job.fromFolder >= 0 && (found.sourceFolder = sources.Reach(job.fromFolder)) < 0) {
            fail(Shown(job.fromShown), FolderGoneText(plan_.folders[job.fromFolder].shown, errno));
            return reporter_.FileFinished(index, job.size);
        }
        if (job.toFolder >= 0 && (found.destinationFolder = targets.Reach(job.toFolder)) < 0) {
            fail(Shown(job.fromShown), FolderGoneText(plan_.folders[job.toFolder].shown, errno));
            return reporter_.FileFinished(index, job.size);
        }
        StreamFileOptions stream;
        stream.tuning = tuning_;
        stream.progress = [&](std::uint64_t bytes, std::uint64_t) { reporter_.FileProgress(index, bytes); };
        stream.cancel = cancel_;
        stream.found = &found;
        FileCommandFailure why;
        const QByteArray from = QByteArray::fromStdString(job.from), to = QByteArray::fromStdString(job.to);
        const bool ok = RowOf(job.command).work({keys_, options_.oldKeys.get()}, from, to, stream, &why);
        reporter_.FileFinished(index, job.size);
        if (ok) {
            ++done;
            reporter_.Tell([&](BatchListener& l) {
                l.Succeeded(QStringLiteral("%1成功：%2").arg(Verb(job.command), Shown(job.fromShown)));
            });
        } else if (why.fault == xiuling::Fault::Cancelled) {
            stopped = true;  // stopped on request: neither done nor failed, and nothing to tell
        } else if (why.fault == xiuling::Fault::AlreadyCurrent) {
            ++skipped;
            reporter_.Tell([&](BatchListener& l) {
                l.Skipped(QStringLiteral("跳过：%1：%2").arg(Shown(job.fromShown), why.reason));
            });
        } else if (why.atDestination && why.error == EEXIST && !options_.force) {
            ++skipped;  // appeared since it was planned: kept, as any existing destination
            reporter_.Tell([&](BatchListener& l) {
                l.Skipped(QStringLiteral("跳过：%1：%2").arg(Shown(job.toShown), ExistsText(options_)));
            });
        } else if (why.atDestination && why.error == ELOOP) {
            fail(Shown(job.fromShown), QStringLiteral("目标 %1 是符号链接，不跟随").arg(Shown(job.toShown)));
        } else {
            fail(Shown(why.atDestination ? job.toShown : job.fromShown), why.reason);
        }
    }

    Planner& plan_;
    const BatchOptions& options_;
    const xiuling::SessionKeys& keys_;
    const xiuling::Tuning& tuning_;
    const std::atomic<bool>* cancel_;
    BatchReporter& reporter_;
    std::vector<std::size_t> order_;  // the plan's files in the order they are begun
    std::atomic<std::size_t> next_{0};
};

}  // namespace

BatchCounts Batch::Run(const xiuling::SessionKeys& keys, const xiuling::Tuning& tuning, unsigned workersWanted,
                       const std::atomic<bool>* cancel) {
    Planner& plan = *planner_;
    const std::size_t files = plan.jobs.size();
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(
        {workersWanted != 0 ? workersWanted : xiuling::MostThreads(), kMaxWorkers, std::max<std::size_t>(files, 1)}));
    BatchReporter reporter(listener_, files, Bytes());
    PlanRun run(plan, options_, keys, tuning, cancel, reporter, workers);
    xiuling::RunPieces(run, workers);
    RemoveEmptyMadeFolders();
    return {run.done.load(), run.failed.load(), run.skipped.load(), run.stopped.load()};
}

// The folders the plan made in the target to hold files, deepest first, where none of those files went into them
// (they failed, or were never begun): a batch leaves no empty folder of its own. A folder made for an empty
// folder of a source holds what that one holds, and stays.
void Batch::RemoveEmptyMadeFolders() {
    const std::vector<Folder>& folders = planner_->folders;
    std::vector<bool> forFiles(folders.size(), false);
    for (const Job& job : planner_->jobs)
        for (int f = job.toFolder; f >= 0 && !forFiles[static_cast<std::size_t>(f)]; f = folders[f].parent)
            forFiles[static_cast<std::size_t>(f)] = true;
    FolderCursor cursor(folders);
    for (std::size_t f = folders.size(); f-- > 1;) {
        const Folder& folder = folders[f];
        if (!folder.made || folder.parent < 0 || !forFiles[f]) continue;
        const int parentFd = cursor.Reach(folder.parent);
        if (parentFd >= 0) unlinkat(parentFd, folder.name.c_str(), AT_REMOVEDIR);  // ENOTEMPTY: it holds files now
    }
}
