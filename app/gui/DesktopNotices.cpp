#include "DesktopNotices.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <algorithm>

namespace {

const QString kProgramName = QStringLiteral("岫翎文件数据加密");
const QString kIconName = QStringLiteral("xiuling");      // installed with the package
const QString kDesktopEntry = QStringLiteral("xiuling");  // xiuling.desktop, the menu entry
const QString kLauncherUri = QStringLiteral("application://xiuling.desktop");
const QString kLauncherPath = QStringLiteral("/com/canonical/unity/launcherentry/xiuling");

// Docks redraw on every update: a few a second are plenty for a bar.
constexpr int kProgressEveryMs = 250;
// A notification service that does not answer within this is as none; nothing waits for it meanwhile.
constexpr int kAnswerWithinMs = 5000;

QDBusMessage NotificationsCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                          QStringLiteral("/org/freedesktop/Notifications"),
                                          QStringLiteral("org.freedesktop.Notifications"), method);
}

// Services that take markup in the body read "&" and "<" as its own; the
// quotes are left, as not every one of them knows their entities.
QString MarkupEscaped(QString text) {
    return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

void SendLauncherUpdate(QDBusConnection bus, const QVariantMap& properties) {
    QDBusMessage update = QDBusMessage::createSignal(kLauncherPath, QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    update << kLauncherUri << properties;
    bus.send(update);
}

bool gBusReplaced = false;
QString gTestBusName;  // the connection a test gave; empty: none

}  // namespace

TDesktopNotices::TDesktopNotices(QWidget* window) : window_(window) {
    connect(&tick_, &QTimer::timeout, this, &TDesktopNotices::ShowProgress);
}

TDesktopNotices::~TDesktopNotices() { Unfollow(); }

void TDesktopNotices::Follow(TFileJob& job) {
    job_ = &job;
    inFrontAtEnd_.reset();
    // Seen as the work ends, while its progress window is still up: hiding
    // that leaves no window of the program active until the desktop says which is.
    connect(&job, &TFileJob::finished, this, [this] { inFrontAtEnd_ = InFront(); });
    // The job is gone once the window has done with it, however it ended.
    connect(&job, &QObject::destroyed, this, &TDesktopNotices::Unfollow);
    tick_.start(kProgressEveryMs);
}

void TDesktopNotices::ShowProgress() {
    if (!job_) return Unfollow();
    const QDBusConnection bus = Bus();
    if (!bus.isConnected()) return tick_.stop();
    const JobProgress progress = job_->Progress();
    const double done =
        progress.totalBytes == 0 ? 0.0 : std::min(1.0, static_cast<double>(progress.doneBytes) / progress.totalBytes);
    if (done == shown_) return;
    shown_ = done;
    SendLauncherUpdate(bus, {{QStringLiteral("progress"), done}, {QStringLiteral("progress-visible"), true}});
}

void TDesktopNotices::Unfollow() {
    tick_.stop();
    job_ = nullptr;
    if (shown_ < 0) return;
    shown_ = -1;
    const QDBusConnection bus = Bus();
    if (bus.isConnected()) SendLauncherUpdate(bus, {{QStringLiteral("progress-visible"), false}});
}

void TDesktopNotices::Ended(const QString& summary, const QString& body) {
    // A job over before the window waited on it showed no progress window: as the window is now, then.
    const bool inFront = inFrontAtEnd_.value_or(InFront());
    inFrontAtEnd_.reset();
    if (inFront) return;  // the box says it where it is seen
    const QDBusConnection bus = Bus();
    if (!bus.isConnected()) return;
    // Asked first whether the body is read as markup, so that a name is shown as it is either way.
    auto* asking = new QDBusPendingCallWatcher(
        bus.asyncCall(NotificationsCall(QStringLiteral("GetCapabilities")), kAnswerWithinMs), this);
    connect(asking, &QDBusPendingCallWatcher::finished, this, [bus, summary, body](QDBusPendingCallWatcher* answer) {
        answer->deleteLater();
        const QDBusPendingReply<QStringList> capabilities = *answer;
        if (capabilities.isError()) return;  // no notification service: nobody to tell
        const bool markup = capabilities.value().contains(QStringLiteral("body-markup"));
        QDBusMessage notify = NotificationsCall(QStringLiteral("Notify"));
        notify << kProgramName << quint32{0} << kIconName << summary << (markup ? MarkupEscaped(body) : body)
               << QStringList() << QVariantMap{{QStringLiteral("desktop-entry"), kDesktopEntry}} << qint32{-1};
        bus.send(notify);
    });
}

// In front: the window or one of its own windows (the progress window, a box)
// is the active one, and the window is neither hidden nor minimised.
bool TDesktopNotices::InFront() const {
    if (!window_->isVisible() || window_->isMinimized()) return false;
    for (const QWidget* active = QApplication::activeWindow(); active != nullptr; active = active->parentWidget())
        if (active->window() == window_) return true;
    return false;
}

QDBusConnection TDesktopNotices::Bus() {
    if (gBusReplaced) return QDBusConnection(gTestBusName);
    // No bus in the environment and none where the user's session keeps it:
    // none is started for us (as the bus library would try), as nobody would listen on it.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (runtime.isEmpty() || !QFileInfo::exists(QFile::decodeName(runtime) + QStringLiteral("/bus"))))
        return QDBusConnection(QString());
    return QDBusConnection::sessionBus();
}

void TDesktopNotices::UseBusForTesting(const std::optional<QString>& address) {
    if (!gTestBusName.isEmpty()) QDBusConnection::disconnectFromBus(gTestBusName);
    gTestBusName.clear();
    gBusReplaced = address.has_value();
    if (!address || address->isEmpty()) return;
    static int connections = 0;
    gTestBusName = QStringLiteral("xiuling-notices-%1").arg(++connections);
    QDBusConnection::connectToBus(*address, gTestBusName);
}
