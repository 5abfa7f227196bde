#include "FileJob.h"

#include <QEventLoop>
#include <QMetaObject>

#include "Temporaries.h"

TFileJob::TFileJob(std::function<void(TFileJob&)> work, QObject* parent) : QObject(parent) {
    const auto job = [this, work = std::move(work)] {
        work(*this);
        finished_ = true;
        QMetaObject::invokeMethod(
            this, [this] { emit finished(); }, Qt::QueuedConnection);
    };
    thread_ = xiuling::StartThread(job);
    if (!thread_.joinable()) job();  // no thread to be had: done here, the window waiting, rather than not at all
}

TFileJob::~TFileJob() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

void TFileJob::SetProgress(std::uint64_t doneBytes, std::uint64_t totalBytes, std::size_t doneFiles, std::size_t files) {
    totalBytes_ = totalBytes;
    files_ = files;
    doneFiles_ = doneFiles;
    doneBytes_ = doneBytes;
}

JobProgress TFileJob::Progress() const { return {doneBytes_, totalBytes_, doneFiles_, files_}; }

void TFileJob::Wait() {
    QEventLoop loop;
    connect(this, &TFileJob::finished, &loop, &QEventLoop::quit);
    if (!finished_) loop.exec();
    // The signal may still be on its way: the work is over either way.
}
