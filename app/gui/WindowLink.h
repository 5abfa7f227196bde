#pragma once
// The way from a second start of the program to the window already running
// on the same installation: files named to it (a double-click in a file
// manager) go to that window instead of a second one. Only the user who runs
// the window may hand it files, and a program hands its files only to a window
// of its own user: each side checks the other's credentials.

#include <QLocalServer>
#include <QObject>
#include <QStringList>

class TWindowLink : public QObject {
    Q_OBJECT

public:
    explicit TWindowLink(QObject* parent = nullptr);

    // Listens for the installation in `folder`, whose lock the caller holds;
    // false when it cannot (the window works on without it).
    bool Listen(const QString& folder);
    // Hands `files` to the window running on the installation in `folder`;
    // false when no window of this user heard them.
    static bool Send(const QString& folder, const QStringList& files);

signals:
    void filesReceived(const QStringList& files);

private:
    void Accept();
    QLocalServer server_;
    int clients_ = 0;  // speaking to it now
};
