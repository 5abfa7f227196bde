// What the desktop hears of the window's jobs: a notification when one ends
// while the window is not in front, and the progress on the launcher entry.
// A bus of the test's own stands in for the session bus, with a notification
// service that records what it is told and a listener for the launcher entry.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QVariantMap>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DesktopNotices.h"
#include "Events.h"
#include "FormFixture.h"
#include "ProgressWindow.h"
#include "StreamTesting.h"

using namespace testing_support;

namespace {

// A bus with nothing on it that could be started for a name: only what the test puts there answers.
// (No raw string: moc would not read the classes after one.)
constexpr char kBusConfig[] = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:path=@DIR@/bus</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n";

// Stands in for the desktop's notification service.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice {
        std::string appName, icon, summary, body, desktopEntry;
    };
    std::vector<Notice> notices;
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup")};

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& appName, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int) {
        notices.push_back({appName.toStdString(), icon.toStdString(), summary.toStdString(), body.toStdString(),
                           hints.value(QStringLiteral("desktop-entry")).toString().toStdString()});
        return static_cast<uint>(notices.size());
    }
};

// Hears the launcher entry's updates, as a dock does.
class LauncherListener : public QObject {
    Q_OBJECT

public:
    std::vector<std::pair<QString, QVariantMap>> updates;

public slots:
    void Update(const QString& uri, const QVariantMap& properties) { updates.emplace_back(uri, properties); }
};

std::atomic<bool> gHeld{false}, gLetGo{true};
void HoldBatches(std::uint64_t) {
    gHeld = true;
    while (!gLetGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class DesktopNoticesTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh --tests)";
        WriteFile(
            busDir / "bus.conf",
            QString::fromLatin1(kBusConfig).replace(QStringLiteral("@DIR@"), QString::fromStdString(busDir.path())).toStdString());
        bus.start(daemon, {QStringLiteral("--config-file=") + QString::fromStdString(busDir / "bus.conf"),
                           QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(bus.waitForReadyRead(10000)) << bus.readAllStandardError().toStdString();
        address = QString::fromUtf8(bus.readLine()).trimmed();

        QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fake-notifications"));
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QDBusConnection dock = QDBusConnection::connectToBus(address, QStringLiteral("dock"));
        ASSERT_TRUE(dock.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                 QStringLiteral("Update"), &launcher, SLOT(Update(QString, QVariantMap))));
        // Answered only once the bus has taken the match above: no update sent later can miss it.
        ASSERT_EQ(dock.call(QDBusMessage::createMethodCall(
                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")))
                      .type(),
                  QDBusMessage::ReplyMessage);
        TDesktopNotices::UseBusForTesting(address);

        WriteUsers({{"Admin", "123", 3}});
        Start();
        QApplication::setQuitOnLastWindowClosed(false);  // the window is hidden and shown again
    }
    void TearDown() override {
        xiuling::SetBatchHookForTesting(nullptr);
        gLetGo = true;
        form.reset();
        TDesktopNotices::UseBusForTesting(QString());  // none again, as for every other test
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("dock"));
        if (bus.state() != QProcess::NotRunning) {
            bus.terminate();
            bus.waitForFinished(10000);
        }
        FormTest::TearDown();
    }

    // Runs the event loop until the service has been told `count` notices; the last of them.
    const FakeNotifications::Notice* NoticeNumber(std::size_t count) {
        EXPECT_TRUE(ProcessEventsUntil([&] { return notifications.notices.size() >= count; }));
        return notifications.notices.size() >= count ? &notifications.notices[count - 1] : nullptr;
    }

    // The offscreen platform, to which a window it hid never lost the focus,
    // activates it no more when it is shown again: the focus goes by `other` first.
    void BringToFront(QWidget& window) {
        other.show();
        other.activateWindow();
        ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::activeWindow() == &other; }));
        if (&window == &other) return;
        other.hide();
        window.showNormal();
        window.activateWindow();
        ASSERT_TRUE(ProcessEventsUntil([&] { return QApplication::activeWindow() == &window; }));
    }

    // Holds the next job until its progress window is up and active.
    void HoldUntilTheProgressWindowShows() {
        gHeld = false;
        gLetGo = false;
        xiuling::SetBatchHookForTesting(HoldBatches);
        QTimer::singleShot(0, form.get(), [this] {
            EXPECT_TRUE(ProcessEventsUntil([&] {
                auto* progress = form->findChild<TProgressWindow*>();
                return gHeld && progress != nullptr && QApplication::activeWindow() == progress;
            }));
            gLetGo = true;
        });
    }

    QWidget other;  // another window in front, as another program's would be
    TempDir busDir;
    QProcess bus;
    QString address;
    FakeNotifications notifications;
    LauncherListener launcher;
};

// Only a job that ends while the window is not in front is told to the
// desktop; the box is shown either way. The last job, with the window hidden,
// comes after all the others on the bus: any notice sent before it has arrived by then.
TEST_F(DesktopNoticesTest, AJobIsToldOnlyWhenTheWindowIsNotInFront) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool told;
    } states[] = {
        {"hidden", [&] { form->hide(); }, true},
        {"minimised",
         [&] {
             BringToFront(*form);
             form->showMinimized();
         },
         true},
        {"behind another window", [&] { BringToFront(other); }, true},
        {"in front", [&] { BringToFront(*form); }, false},
        {"in front, under its progress window",
         [&] {
             BringToFront(*form);
             HoldUntilTheProgressWindowShows();
         },
         false},
    };
    std::vector<std::string> expected;
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.arrange();
        const std::string file = dir / (std::string(state.name) + ".txt");
        WriteFile(file, state.name);
        EXPECT_EQ(Encrypt(file, file + ".xiuling"), "加密成功");
        xiuling::SetBatchHookForTesting(nullptr);
        if (state.told) expected.push_back(file);
    }
    other.hide();
    form->hide();
    WriteFile(dir / "last", "last");
    EXPECT_EQ(Encrypt(dir / "last", dir / "last.xiuling"), "加密成功");
    expected.push_back(dir / "last");
    ASSERT_NE(NoticeNumber(expected.size()), nullptr);
    std::vector<std::string> told;
    for (const auto& notice : notifications.notices) {
        told.push_back(notice.body);
        EXPECT_EQ(notice.summary, "加密成功");
        EXPECT_EQ(notice.appName, "岫翎文件数据加密");
        EXPECT_EQ(notice.icon, "xiuling");
        EXPECT_EQ(notice.desktopEntry, "xiuling");
    }
    EXPECT_EQ(told, expected);
}

// Each ending names what the job was on and how it went, as its box does; a
// name is shown as it is, escaped where the service reads markup.
TEST_F(DesktopNoticesTest, EachEndingNamesTheFileOrTheCountAndHowItWent) {
    WriteFile(dir / "a.txt", "file a");
    WriteFile(dir / "R&D <1>.txt", "file r");
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    const std::string sealed = dir / "a.txt.xiuling", damaged = dir / "damaged.xiuling";
    const std::string out = dir / "out";
    const struct {
        const char* what;
        std::function<void()> run;
        std::string summary, body;
        bool markup = true;
    } endings[] = {
        {"encrypted", [&] { Encrypt(dir / "a.txt", sealed); }, "加密成功", dir / "a.txt"},
        {"decrypted", [&] { Decrypt(sealed, dir / "back"); }, "解密成功", sealed},
        {"not decrypted",
         [&] {
             std::string bytes = ReadFile(sealed);
             bytes.back() ^= 1;
             WriteFile(damaged, bytes);
             Decrypt(damaged, dir / "back");
         },
         "解密失败", damaged},
        {"source missing (error box)", [&] { Encrypt(dir / "missing", dir / "m.xiuling"); }, "加密失败", dir / "missing"},
        {"a name with markup in it", [&] { Encrypt(dir / "R&D <1>.txt", dir / "r1.xiuling"); }, "加密成功",
         dir / "R&amp;D &lt;1&gt;.txt"},
        {"the same, to a service without markup", [&] { Encrypt(dir / "R&D <1>.txt", dir / "r2.xiuling"); }, "加密成功",
         dir / "R&D <1>.txt", false},
        {"many files",
         [&] {
             platform.folderAnswers = {QString::fromStdString(out)};
             form->OpenFiles({QString::fromStdString(dir / "a.txt"), QString::fromStdString(sealed)});
         },
         "完成 2 个，失败 0 个，跳过 0 个", "2 个文件或文件夹，放到 " + out},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        notifications.capabilities = ending.markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
        const std::size_t boxes = platform.messages.size() + platform.errors.size();
        ending.run();
        EXPECT_EQ(platform.messages.size() + platform.errors.size(), boxes + 1);  // the box stays
        const FakeNotifications::Notice* notice = NoticeNumber(&ending - endings + 1);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->summary, ending.summary);
        EXPECT_EQ(notice->body, ending.body);
    }
}

// While a job runs the launcher entry shows how far it is, and stops showing it when the job ends.
TEST_F(DesktopNoticesTest, TheLauncherEntryShowsAJobsProgressUntilItEnds) {
    WriteFile(dir / "big", RandomBytes(16 << 20, 5));
    gHeld = false;
    gLetGo = false;
    xiuling::SetBatchHookForTesting(HoldBatches);
    QTimer::singleShot(0, form.get(), [this] {
        EXPECT_TRUE(ProcessEventsUntil([&] { return gHeld && !launcher.updates.empty(); }));
        gLetGo = true;
    });
    EXPECT_EQ(Encrypt(dir / "big", dir / "big.xiuling"), "加密成功");
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return !launcher.updates.empty() && !launcher.updates.back().second.value("progress-visible").toBool();
    }));
    ASSERT_GE(launcher.updates.size(), 2u);
    double before = 0;
    for (std::size_t i = 0; i < launcher.updates.size(); ++i) {
        const auto& [uri, properties] = launcher.updates[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(uri, "application://xiuling.desktop");
        if (i + 1 == launcher.updates.size()) break;  // the last only hides it
        EXPECT_TRUE(properties.value("progress-visible").toBool());
        const double progress = properties.value("progress").toDouble();
        EXPECT_GE(progress, before);
        EXPECT_LE(progress, 1.0);
        before = progress;
    }
}

// With no bus, or a bus with no notification service on it, a job ends as
// ever, with its box and nothing else.
TEST_F(DesktopNoticesTest, WithoutABusOrAServiceAJobEndsWithItsBox) {
    form->hide();
    const struct {
        const char* what;
        std::function<void()> arrange;
    } desktops[] = {
        {"no bus", [&] { TDesktopNotices::UseBusForTesting(QString::fromStdString("unix:path=" + (dir / "no-bus"))); }},
        {"no service",
         [&] {
             TDesktopNotices::UseBusForTesting(address);
             ASSERT_TRUE(QDBusConnection(QStringLiteral("fake-notifications"))
                             .unregisterService(QStringLiteral("org.freedesktop.Notifications")));
         }},
    };
    WriteFile(dir / "a.txt", "file a");
    for (const auto& desktop : desktops) {
        SCOPED_TRACE(desktop.what);
        desktop.arrange();
        EXPECT_EQ(Encrypt(dir / "a.txt", dir / "a.txt.xiuling"), "加密成功");
        EXPECT_TRUE(platform.errors.empty());
    }
}

}  // namespace

#include "DesktopNoticesTest.moc"
