// The socket a running window hears second starts on, from the side of
// whoever may connect to it: only its own user is heard, a message may come
// in pieces, and clients that hold it open without speaking are let go.

#include <gtest/gtest.h>

#include <QApplication>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WindowLink.h"

using namespace testing_support;

namespace {

bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds most = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// The message a second start sends: the magic, a count, each name as a length and its bytes.
std::string MessageOf(const std::vector<std::string>& names) {
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    std::string m = "XIULINGW" + le32(static_cast<std::uint32_t>(names.size()));
    for (const std::string& n : names) m += le32(static_cast<std::uint32_t>(n.size())) + n;
    return m;
}

// A client of our own, by plain system calls: connected to the window of the
// installation in `folder`, in the runtime folder given or, without one, in
// the abstract namespace.
int Connect(const std::string& folder, const char* runtime) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return -1;
    char name[96];
    std::snprintf(name, sizeof name, "xiuling-window-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t size = 0;
    if (runtime != nullptr) {
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", runtime, name);
        size = sizeof address;
    } else {
        std::memcpy(address.sun_path + 1, name, std::strlen(name));
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the window answered on `fd`: its one byte, or "" where it hung up
// without a word; nothing where it did neither while events were processed.
std::optional<std::string> Answer(int fd) {
    std::optional<std::string> answer;
    ProcessEventsUntil([&] {
        pollfd p{fd, POLLIN, 0};
        if (answer || poll(&p, 1, 0) <= 0) return answer.has_value();
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        answer = n == 1 ? std::string(1, c) : std::string();
        return true;
    });
    return answer;
}

class WindowLinkTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* r = std::getenv("XDG_RUNTIME_DIR")) saved_ = r;
        ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
        QObject::connect(&window, &TWindowLink::filesReceived,
                         [this](const QStringList& files) { heard.push_back(files); });
    }
    void TearDown() override {
        if (saved_) {
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    TempDir installation, runtime;
    TWindowLink window;
    std::vector<QStringList> heard;

private:
    std::optional<std::string> saved_;
};

// Where the runtime folder cannot keep others out (there is none), the
// abstract namespace is open to every user: one of another uid is not heard,
// and learns nothing.
TEST_F(WindowLinkTest, AnotherUserIsNotHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(window.Listen(QString::fromStdString(installation.path())));
    const std::string message = MessageOf({"/etc/shadow"});
    std::atomic<int> status{-1};
    std::thread other([&] {
        status = RunInChild([&] {
            DropPrivileges();
            const int fd = Connect(installation.path(), nullptr);
            if (fd < 0) return 3;
            // Hung up on without a word: at once (a loaded machine may let that come before
            // the message is sent) or after it (unread bytes make it a reset).
            const ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            if (sent < 0) return errno == EPIPE || errno == ECONNRESET ? 0 : 4;
            if (sent != static_cast<ssize_t>(message.size())) return 4;
            char c = 0;
            const ssize_t n = read(fd, &c, 1);
            return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5;
        });
    });
    EXPECT_TRUE(ProcessEventsUntil([&] { return status >= 0; }));
    other.join();
    EXPECT_EQ(status, 0);
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(heard.empty());

    const int mine = Connect(installation.path(), nullptr);  // the window's own user is heard there
    ASSERT_GE(mine, 0);
    const std::string ours = MessageOf({"/tmp/mine"});
    ASSERT_EQ(write(mine, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
    EXPECT_TRUE(ProcessEventsUntil([&] { return !heard.empty(); }));
    close(mine);
}

// A message is taken in as it comes, byte by byte if need be; one that is not
// ours is hung up on; and the program's own sending side is heard.
TEST_F(WindowLinkTest, AMessageInPiecesIsHeardOnceWhole) {
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ASSERT_TRUE(window.Listen(QString::fromStdString(installation.path())));
    const std::string message = MessageOf({"/tmp/一", "/tmp/two"});
    const int fd = Connect(installation.path(), runtime.path().c_str());
    ASSERT_GE(fd, 0);
    for (const char c : message) {
        ASSERT_EQ(write(fd, &c, 1), 1);
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    EXPECT_EQ(Answer(fd), std::string(1, '\x01'));
    close(fd);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (QStringList{QStringLiteral("/tmp/一"), QStringLiteral("/tmp/two")}));

    const int stranger = Connect(installation.path(), runtime.path().c_str());
    ASSERT_EQ(write(stranger, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    EXPECT_EQ(Answer(stranger), "");
    close(stranger);

    bool sent = false;
    std::thread second([&] { sent = TWindowLink::Send(QString::fromStdString(installation.path()), {"/tmp/三"}); });
    EXPECT_TRUE(ProcessEventsUntil([&] { return heard.size() == 2; }));
    second.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(heard.back(), QStringList{QStringLiteral("/tmp/三")});
}

// Eight clients at once at most: a ninth is hung up on; and clients that say
// nothing are let go after a few seconds, so they cannot keep the window deaf.
TEST_F(WindowLinkTest, SilentClientsCannotKeepTheWindowDeaf) {
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ASSERT_TRUE(window.Listen(QString::fromStdString(installation.path())));
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(Connect(installation.path(), runtime.path().c_str()));
        ASSERT_GE(silent.back(), 0);
    }
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    const std::string message = MessageOf({"/tmp/ninth"});
    const int ninth = Connect(installation.path(), runtime.path().c_str());
    ASSERT_GE(ninth, 0);
    ASSERT_EQ(write(ninth, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    EXPECT_EQ(Answer(ninth), "");
    close(ninth);
    EXPECT_TRUE(heard.empty());

    for (const int fd : silent) {
        EXPECT_EQ(Answer(fd), "");  // let go within the few seconds a client has
        close(fd);
    }
    const int later = Connect(installation.path(), runtime.path().c_str());
    ASSERT_EQ(write(later, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    EXPECT_EQ(Answer(later), std::string(1, '\x01'));
    close(later);
}

}  // namespace
