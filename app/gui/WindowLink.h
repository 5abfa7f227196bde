#pragma once
// The way from a second start of the program to the window already running
// on the same installation: files named to it (a double-click in a file
// manager), and what they are for, go to that window instead of a second one;
// a start without files brings that window to the front. Only the user who
// runs the window may hand it files, and a program hands its files only to a
// window of its own user: each side checks the other's credentials.
//
// The socket lives where nobody else can make a file: the user's runtime
// folder when it is the user's own and closed to others, else the
// installation folder itself (which the program uses only when it is the
// user's alone); never the abstract namespace, where any local user may take
// a name first. Both sides reach it through the folder they opened and
// checked (/proc/self/fd/N/name), so a long folder name does not matter.

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <sys/types.h>

#include "HandOver.h"
#include "UniqueFd.h"

class TWindowLink : public QObject {
    Q_OBJECT

public:
    explicit TWindowLink(QObject* parent = nullptr);
    ~TWindowLink() override;
    TWindowLink(const TWindowLink&) = delete;
    TWindowLink& operator=(const TWindowLink&) = delete;

    // Listens for the installation in `folder`, whose lock the caller holds
    // (so a socket left there by a window that was killed is ours to replace);
    // false when it cannot, and `why` says so (the window works on without it).
    bool Listen(const QString& folder, QString* why = nullptr);
    // Stops listening: later starts find no window, and those not yet answered
    // are let go unheard, so that they tell their files were not opened.
    void Close();

    // Hands `files` (none: only to bring it to the front) and what they are
    // for to the window running on the installation in `folder`, waiting a
    // few seconds for one that is busy; false when no window of this user took
    // them, and `why` says why. A window answers only once it has the files,
    // and takes none from a start that gave up waiting.
    static bool Send(const QString& folder, const QStringList& files, HandedAction action = HandedAction::ByContent,
                     QString* why = nullptr);

signals:
    void filesReceived(const QStringList& files, HandedAction action);

private:
    void Accept();
    void ClientEnded();

    xiuling::UniqueFd folder_;  // where the socket is named
    QByteArray name_;
    dev_t device_ = 0;  // the socket file made, removed only if it is still that one
    ino_t inode_ = 0;
    xiuling::UniqueFd listening_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int clients_ = 0;  // speaking to it now
};
