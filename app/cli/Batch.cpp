#include "Batch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Errors.h"
#include "FileCommands.h"
#include "Process.h"
#include "Temporaries.h"
#include "Terminal.h"

namespace {

constexpr char kSuffix[] = ".xiuling";

enum class Kind { Encrypt, Decrypt, Verify };

// As many files at once as there are cores, but no more than a named
// temporary file each can be registered for the signal handler (Temporaries.h).
constexpr unsigned kMaxWorkers = 32;

QString Shown(const std::string& path) { return DisplayName(Bytes(path)); }

QString Verb(Kind kind) {
    switch (kind) {
        case Kind::Encrypt: return QStringLiteral("加密");
        case Kind::Decrypt: return QStringLiteral("解密");
        case Kind::Verify: break;
    }
    return QStringLiteral("校验");
}

// One file to seal, open or check: its source as it was found, its destination (none for a check), its size.
struct Job {
    std::string from, to;
    std::uint64_t size = 0;
    FoundFile found{};
};

// Whole lines on standard output and error from several threads, and the
// progress line of the whole command between them.
class Reporter {
public:
    Reporter(bool progressShown, std::size_t workers, std::uint64_t totalBytes, std::size_t files)
        : line_(progressShown), inFlight_(workers, 0), totalBytes_(totalBytes), files_(files) {}

    void Out(const QString& text) {
        std::lock_guard lock(mutex_);
        line_.Clear();
        if (!Say(text)) outputError_ = errno;
    }
    void Err(const QString& text) {
        std::lock_guard lock(mutex_);
        line_.Clear();
        Complain(text);
    }
    void Progress(std::size_t worker, std::uint64_t done) {
        std::lock_guard lock(mutex_);
        inFlight_[worker] = done;
        Draw(false);
    }
    void Finished(std::size_t worker, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        inFlight_[worker] = 0;
        doneBytes_ += size;
        ++filesDone_;
        Draw(true);
    }
    // The errno of a result line that could not be written; 0 when all were.
    int OutputError() const { return outputError_; }

private:
    // At most a few times a second, or now when a file has finished.
    void Draw(bool now) {
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - drawn_ < std::chrono::milliseconds(250)) return;
        drawn_ = time;
        std::uint64_t done = doneBytes_;
        for (const std::uint64_t bytes : inFlight_) done += bytes;
        line_.Show(done, totalBytes_, filesDone_, files_);
    }

    std::mutex mutex_;
    ProgressLine line_;
    std::vector<std::uint64_t> inFlight_;
    std::uint64_t totalBytes_, doneBytes_ = 0;
    std::size_t files_, filesDone_ = 0;
    std::chrono::steady_clock::time_point drawn_{};
    int outputError_ = 0;
};

// The files a command will work on, found before any of them is written (the
// folders they go to are made as they are found), with what cannot be done and
// what is skipped told as it is found.
class Planner {
public:
    Planner(Kind kind, bool recursive, const std::string& target) : kind_(kind), recursive_(recursive), target_(target) {}

    // False, with the reason told, when the target folder cannot take the files.
    bool CheckTarget() {
        if (target_.empty()) return true;
        if (stat(target_.c_str(), &targetStatus_) != 0)
            return Refuse(target_, QStringLiteral("目标文件夹：%1").arg(SystemErrorText(errno)));
        if (!S_ISDIR(targetStatus_.st_mode)) return Refuse(target_, QStringLiteral("目标不是文件夹"));
        return true;
    }

    // A file or folder named on the command line; links to it are followed, as the shell's user meant it.
    void Add(const std::string& source) {
        struct stat st {};
        if (stat(source.c_str(), &st) != 0) {
            Fail(source, SystemErrorText(errno));
        } else if (S_ISREG(st.st_mode)) {
            AddFile(source, target_, BaseName(source), st, true);
        } else if (!S_ISDIR(st.st_mode)) {
            Fail(source, SystemErrorText(EINVAL));
        } else if (kind_ == Kind::Verify) {
            Fail(source, SystemErrorText(EISDIR));
        } else if (!recursive_) {
            Fail(source, QStringLiteral("这是一个目录（处理文件夹请用 -r）"));
        } else if (const std::string name = BaseName(source); name.empty()) {
            Fail(source, QStringLiteral("无法确定这个文件夹的名字"));
        } else {
            AddFolder(source, target_ + "/" + name, st);
        }
    }

    // Refuses the jobs whose destination is the source of another: writing it
    // first would destroy what that job was to read.
    void DropDestinationsThatAreSources() {
        std::set<std::pair<dev_t, ino_t>> sources;
        for (const Job& job : jobs) sources.emplace(job.found.device, job.found.inode);
        std::vector<Job> kept;
        for (Job& job : jobs) {
            struct stat st {};
            if (!job.to.empty() && lstat(job.to.c_str(), &st) == 0 && sources.count({st.st_dev, st.st_ino}) != 0)
                Fail(job.from, QStringLiteral("目标 %1 也是本次命令的源文件，不能覆盖").arg(Shown(job.to)));
            else
                kept.push_back(std::move(job));
        }
        jobs = std::move(kept);
    }

    std::vector<Job> jobs;
    int failed = 0, skipped = 0;

private:
    bool Refuse(const std::string& path, const QString& reason) {
        Complain(QStringLiteral("%1：%2").arg(Shown(path), reason));
        ++failed;
        return false;
    }
    void Fail(const std::string& path, const QString& reason) {
        Complain(QStringLiteral("%1失败：%2：%3").arg(Verb(kind_), Shown(path), reason));
        ++failed;
    }
    void Skip(const std::string& path, const QString& what) {
        Complain(QStringLiteral("跳过：%1：%2").arg(Shown(path), what));
        ++skipped;
    }
    // The last component of a path as the user named it; "." and ".." by the folder they stand for.
    static std::string BaseName(std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == "." || name == ".." || name == "/") {
            char real[PATH_MAX];
            if (realpath(path.c_str(), real) == nullptr) return {};
            const std::string resolved = real;
            name = resolved.substr(resolved.rfind('/') + 1);
        }
        return name;
    }

    // `named`: given on the command line, so a link to it was followed on purpose.
    void AddFile(const std::string& from, const std::string& folder, const std::string& name, const struct stat& st,
                 bool named) {
        Job job{from, {}, static_cast<std::uint64_t>(st.st_size), FoundFile{st.st_dev, st.st_ino, named}};
        constexpr std::size_t kSuffixBytes = sizeof kSuffix - 1;
        if (kind_ == Kind::Encrypt) {
            job.to = folder + "/" + name + kSuffix;
        } else if (kind_ == Kind::Decrypt) {
            if (name.size() < kSuffixBytes || name.compare(name.size() - kSuffixBytes, kSuffixBytes, kSuffix) != 0)
                return Fail(from, QStringLiteral("文件名不以 .xiuling 结尾，解密后的名字无从得知"));
            if (name.size() == kSuffixBytes)
                return Fail(from, QStringLiteral("文件名只有后缀 .xiuling，解密后的名字无从得知"));
            job.to = folder + "/" + name.substr(0, name.size() - kSuffixBytes);
        }
        if (!job.to.empty()) {
            // Nothing is written through a link in the target: the user never named one there.
            struct stat existing {};
            if (lstat(job.to.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode))
                return Fail(from, QStringLiteral("目标 %1 是符号链接，不跟随").arg(Shown(job.to)));
            // Two sources of one name would end in one destination, the second replacing the first.
            if (!destinations_.insert(job.to).second)
                return Fail(from, QStringLiteral("目标 %1 已是本次命令中另一个文件的目标").arg(Shown(job.to)));
        }
        jobs.push_back(std::move(job));
    }

    // A folder and everything in it; its copy in the target is made owner-only where it is new.
    void AddFolder(const std::string& from, const std::string& to, const struct stat& st) {
        if (st.st_dev == targetStatus_.st_dev && st.st_ino == targetStatus_.st_ino)
            return Skip(from, QStringLiteral("这是目标文件夹本身"));
        if (mkdir(to.c_str(), 0700) != 0) {
            // One that exists must be a folder itself, never a link that would lead the files elsewhere.
            const int error = errno;
            struct stat existing {};
            if (error != EEXIST)
                return Fail(from, QStringLiteral("无法创建目标文件夹 %1：%2").arg(Shown(to), SystemErrorText(error)));
            if (lstat(to.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
                return Fail(from, QStringLiteral("目标 %1 已存在，且不是文件夹（符号链接不跟随）").arg(Shown(to)));
        }
        DIR* folder = opendir(from.c_str());
        if (folder == nullptr) return Fail(from, SystemErrorText(errno));
        std::vector<std::string> names;
        for (dirent* entry; (entry = readdir(folder)) != nullptr;) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(folder);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = from + "/" + name;
            struct stat entry {};
            if (lstat(path.c_str(), &entry) != 0) {
                Fail(path, SystemErrorText(errno));
            } else if (S_ISREG(entry.st_mode)) {
                AddFile(path, to, name, entry, false);
            } else if (S_ISDIR(entry.st_mode)) {
                AddFolder(path, to + "/" + name, entry);
            } else {
                Skip(path, S_ISLNK(entry.st_mode)  ? QStringLiteral("符号链接，不跟随")
                           : S_ISFIFO(entry.st_mode) ? QStringLiteral("管道，不读取")
                           : S_ISSOCK(entry.st_mode) ? QStringLiteral("套接字，不读取")
                                                     : QStringLiteral("设备，不读取"));
            }
        }
    }

    Kind kind_;
    bool recursive_;
    std::string target_;
    struct stat targetStatus_ {};
    std::set<std::string> destinations_;
};

}  // namespace

int RunBatch(const Arguments& args, TUserStore& store) {
    const Kind kind = args.command == "encrypt" ? Kind::Encrypt : args.command == "decrypt" ? Kind::Decrypt : Kind::Verify;
    Planner plan(kind, args.recursive, args.target.value_or(std::string()));
    if (!plan.CheckTarget()) return kFailed;
    for (const std::string& source : args.files) plan.Add(source);
    plan.DropDestinationsThatAreSources();

    // Every core busy: as many files at once as there are cores, the cores left over shared within each file.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto workers =
        static_cast<unsigned>(std::min<std::size_t>({cores, kMaxWorkers, std::max<std::size_t>(plan.jobs.size(), 1)}));
    std::uint64_t totalBytes = 0;
    for (const Job& job : plan.jobs) totalBytes += job.size;
    Reporter reporter(!args.quiet && isatty(STDERR_FILENO) != 0, workers, totalBytes, plan.jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{plan.failed}, done{0};
    const auto work = [&](std::size_t worker) {
        TEncode engine;
        PrepareFileEngine(engine, store.CurrentUser->Level, BaseKey);
        TEncode::Tuning tuning = store.Encode->GetTuning();
        tuning.threads = std::max(1u, cores / workers);
        engine.SetTuning(tuning);
        for (std::size_t i; (i = next++) < plan.jobs.size();) {
            const Job& job = plan.jobs[i];
            const Progress progress = [&](std::uint64_t bytes, std::uint64_t) { reporter.Progress(worker, bytes); };
            FileCommandFailure why;
            const QByteArray from = Bytes(job.from), to = Bytes(job.to);
            const bool ok = kind == Kind::Encrypt   ? StreamSealFile(engine, from, to, progress, &why, &job.found)
                            : kind == Kind::Decrypt ? StreamOpenSealedFile(engine, from, to, progress, &why, &job.found)
                                                    : StreamVerifyFile(engine, from, progress, &why, &job.found);
            reporter.Finished(worker, job.size);
            if (ok) {
                ++done;
                reporter.Out(QStringLiteral("%1成功：%2").arg(Verb(kind), Shown(job.from)));
            } else {
                ++failed;
                reporter.Err(QStringLiteral("%1失败：%2：%3").arg(Verb(kind), DisplayName(why.file), why.reason));
            }
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back([&work, w] {
                const xiuling::AlternateSignalStack stack;  // a fault here still removes the temporaries
                work(w);
            });
        } catch (...) {
            break;  // fewer threads than cores: the others take more files each
        }
    }
    work(0);
    for (auto& helper : helpers) helper.join();

    if (kind != Kind::Verify)
        reporter.Out(QStringLiteral("完成 %1 个，失败 %2 个，跳过 %3 个").arg(done.load()).arg(failed.load()).arg(plan.skipped));
    // Results nobody could read are no success.
    if (xiuling::StandardStreamWasClosed(STDOUT_FILENO)) {
        Complain(QStringLiteral("无法写出结果：标准输出已关闭"));
        return kFailed;
    }
    if (reporter.OutputError() != 0) {
        Complain(QStringLiteral("无法写出结果：%1").arg(SystemErrorText(reporter.OutputError())));
        return kFailed;
    }
    return failed > 0 ? kFailed : 0;
}
