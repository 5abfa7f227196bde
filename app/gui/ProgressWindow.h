#pragma once
// The window a file job shows over the main window: what it does, a bar,
// the bytes done of all, the speed and the time left, and 取消. Escape and its
// close button cancel too.

#include <QDialog>
#include <QElapsedTimer>

#include "FileJob.h"

class QLabel;
class QProgressBar;
class QPushButton;

class TProgressWindow : public QDialog {
    Q_OBJECT

public:
    // `what`: "正在加密 文件夹/文件名" and the like; `title`: the same, shorter ("正在加密 文件名").
    TProgressWindow(const QString& what, const QString& title, QWidget* parent);

    // Shows how far the job is.
    void Show(const JobProgress& progress);
    // The job is putting its file in place: too late to cancel, so 取消 goes.
    void SetFinishing();

    QLabel* What;
    QProgressBar* Bar;
    QLabel* Done;   // bytes done of all, speed, time left
    QLabel* Files;  // many files: how many are done of how many
    QPushButton* CancelButton;

signals:
    void cancelRequested();
    void progressShown(quint64 doneBytes, quint64 totalBytes);

public slots:
    void reject() override;  // Escape, the close button, 取消: the job is asked to stop

private:
    QElapsedTimer started_;
    bool finishing_ = false;
};

// A number of bytes as people read it: "3.2 GiB".
QString BytesText(std::uint64_t bytes);
// A time still to go as people read it: "42 秒", "3 分 20 秒", "1 小时 5 分".
QString TimeLeftText(double seconds);
