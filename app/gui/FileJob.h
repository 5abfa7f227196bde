#pragma once
// Work on files off the GUI thread, for the window: one file or many, with the
// progress a window shows and a way to stop it. The window keeps drawing
// itself and answering the desktop while the work goes on.

#include <QObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "AtomicFile.h"

struct JobProgress {
    std::uint64_t doneBytes = 0, totalBytes = 0;
    std::size_t doneFiles = 0, files = 0;  // many files: how many are done of how many; else 0
};

class TFileJob : public QObject {
    Q_OBJECT

public:
    // Starts `work` on a thread of its own.
    explicit TFileJob(std::function<void(TFileJob&)> work, QObject* parent = nullptr);
    ~TFileJob() override;  // waits for the work to end
    TFileJob(const TFileJob&) = delete;
    TFileJob& operator=(const TFileJob&) = delete;

    // Asks the work to stop; it ends within a moment, its destinations as they
    // were. False when it came too late: the destination is being put in place,
    // and the work ends as it would have.
    bool Cancel() {
        if (!race_.Stop()) return false;
        cancel_ = true;
        return true;
    }
    const std::atomic<bool>* CancelFlag() const { return &cancel_; }
    // Settles whether the cancel or the putting in place of a file came first (FileCommands.h).
    xiuling::AtomicFile::StopOrPlace* Race() { return &race_; }
    // Whether the work is putting its destination in place: too late to stop it.
    bool Finishing() const { return race_.Placing(); }

    // Set by the work as it goes (from any thread), read by the window.
    void SetProgress(std::uint64_t doneBytes, std::uint64_t totalBytes, std::size_t doneFiles = 0, std::size_t files = 0);
    JobProgress Progress() const;

    // Runs the event loop until the work has ended.
    void Wait();

signals:
    void finished();  // on the thread the job belongs to, once the work has ended

private:
    std::atomic<bool> cancel_{false}, finished_{false};
    xiuling::AtomicFile::StopOrPlace race_;
    std::atomic<std::uint64_t> doneBytes_{0}, totalBytes_{0};
    std::atomic<std::size_t> doneFiles_{0}, files_{0};
    std::thread thread_;
};
