#pragma once
// What the desktop hears of the window's jobs, over the session bus: a job's
// progress on the launcher entry that docks and task bars read (the
// com.canonical.Unity.LauncherEntry signal), and a notification when a job
// ends while the window is not in front (org.freedesktop.Notifications).
// Where the desktop offers neither, or there is no bus, nothing is shown and
// nothing waits: every call is sent without waiting for an answer.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>

#include "FileJob.h"

class QDBusConnection;
class QWidget;

class TDesktopNotices : public QObject {
    Q_OBJECT

public:
    // `window`: the window the jobs run under; a notification goes out only when it is not in front.
    explicit TDesktopNotices(QWidget* window);
    ~TDesktopNotices() override;

    // Shows `job`'s progress on the launcher entry until the job is gone.
    void Follow(TFileJob& job);
    // A job has ended with a box to show: where the window is not in front,
    // `summary` says how it went and `body` what it was on.
    void Ended(const QString& summary, const QString& body);

    // Tests put the notices on a bus of their own (an address; empty: no bus
    // at all), so that none reaches the desktop of whoever runs them.
    static void UseBusForTesting(const std::optional<QString>& address);

private:
    void ShowProgress();
    void Unfollow();
    bool InFront() const;
    static QDBusConnection Bus();

    QWidget* window_;
    QPointer<TFileJob> job_;
    QTimer tick_;
    double shown_ = -1;  // the progress on the launcher entry; negative: none shown
    std::optional<bool> inFrontAtEnd_;
};
