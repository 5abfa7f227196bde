// The socket a running window hears second starts on, from the side of
// whoever may connect to it: it lives where only its user can make a file,
// only its own user is heard, a message may come in pieces, a busy window
// makes a start wait rather than lose its files, and a start that gave up
// waiting keeps them.

#include <gtest/gtest.h>

#include <QApplication>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Events.h"
#include "TestSupport.h"
#include "WindowLink.h"

using namespace testing_support;

namespace {

// The message a second start sends: the magic, the action, a count, each name as a length and its bytes.
std::string MessageOf(const std::vector<std::string>& names, char action = 0) {
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    std::string m = "XIULINGH" + std::string(1, action) + le32(static_cast<std::uint32_t>(names.size()));
    for (const std::string& n : names) m += le32(static_cast<std::uint32_t>(n.size())) + n;
    return m;
}

// The name the window of the installation in `folder` had in the abstract namespace, and in a runtime folder.
std::string IdentityName(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return {};
    char name[96];
    std::snprintf(name, sizeof name, "xiuling-window-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return name;
}

// A client of our own, by plain system calls, connected to the socket at `path`.
int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Send(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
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

// Leaves a socket at `path` that nobody listens on, as a window that was killed does.
void LeaveStaleSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
}

// The sockets of this process bound in the abstract namespace.
std::set<std::string> AbstractSocketsOfOurs() {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skip, inode, path;
        for (int i = 0; i < 6; ++i) fields >> skip;
        fields >> inode >> path;
        if (inodes.count(inode) != 0 && !path.empty() && path[0] == '@') names.insert(path);
    }
    return names;
}

class WindowLinkTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
        runtimeSet.Set(runtime.path().c_str());
        QObject::connect(&window, &TWindowLink::filesReceived, [this](const QStringList& files, HandedAction action) {
            heard.push_back(files);
            actions.push_back(action);
        });
    }
    QString Folder() const { return QString::fromStdString(installation.path()); }
    std::string InRuntime() const { return runtime / IdentityName(installation.path()); }
    std::string InFolder() const { return installation / ".xiuling-window"; }
    // Hands `files` over as a second start does, the window's events running meanwhile.
    bool SendAsASecondStart(const QStringList& files, HandedAction action = HandedAction::ByContent,
                            const QString& folder = {}) {
        std::atomic<bool> done{false};
        bool sent = false;
        std::thread second([&] {
            sent = TWindowLink::Send(folder.isEmpty() ? Folder() : folder, files, action);
            done = true;
        });
        ProcessEventsUntil([&] { return done.load(); });
        second.join();
        return sent;
    }

    const KeptEnvironment runtimeSet{"XDG_RUNTIME_DIR"};
    TempDir installation, runtime;
    TWindowLink window;
    std::vector<QStringList> heard;
    std::vector<HandedAction> actions;
};

// In the user's runtime folder when it is the user's own and closed to
// others, else in the installation folder, however long its name; a socket
// left by a killed window is replaced; never the abstract namespace; only the
// user may connect; gone once the window stops listening.
TEST_F(WindowLinkTest, TheSocketLivesWhereOnlyItsUserCanMakeIt) {
    std::string deep = installation / std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    deep += "/" + std::string(60, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    TempDir open;  // 0755: others may look in
    const struct {
        const char* what;
        std::optional<std::string> runtime;
        bool inRuntime;
        std::string folder;
    } cases[] = {
        {"an own runtime folder", runtime.path(), true, installation.path()},
        {"no runtime folder", std::nullopt, false, installation.path()},
        {"a runtime folder others may enter", open.path(), false, installation.path()},
        {"a runtime folder not named by its full path", "run", false, installation.path()},
        {"a folder name beyond a socket address", std::nullopt, false, deep},
    };
    const std::set<std::string> abstractBefore = AbstractSocketsOfOurs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtimeSet.Set(c.runtime ? c.runtime->c_str() : nullptr);
        const std::string where = c.inRuntime ? runtime / IdentityName(c.folder) : c.folder + "/.xiuling-window";
        if (where.size() < sizeof sockaddr_un{}.sun_path) LeaveStaleSocket(where);
        if (!c.inRuntime) LeaveStaleSocket(runtime / IdentityName(c.folder));  // taken for a stale one too
        ASSERT_TRUE(window.Listen(QString::fromStdString(c.folder)));
        struct stat st {};
        ASSERT_EQ(lstat(where.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(Exists(c.folder + "/.xiuling-window"), !c.inRuntime);  // one place only: the other is cleared
        EXPECT_EQ(AbstractSocketsOfOurs(), abstractBefore);

        heard.clear();
        EXPECT_TRUE(SendAsASecondStart({"/tmp/a"}, HandedAction::ByContent, QString::fromStdString(c.folder)));
        EXPECT_EQ(heard, std::vector<QStringList>{{"/tmp/a"}});
        window.Close();
        EXPECT_FALSE(Exists(where));
        std::remove((runtime / IdentityName(c.folder)).c_str());
    }
}

// A message is taken in as it comes, byte by byte if need be, with what the
// files are for; one that is not ours is hung up on; and the program's own
// sending side is heard, with no files too (to bring the window to the front).
TEST_F(WindowLinkTest, AMessageInPiecesIsHeardOnceWholeWithItsAction) {
    ASSERT_TRUE(window.Listen(Folder()));
    const std::string message = MessageOf({"/tmp/一", "/tmp/two"}, 2);
    const int fd = Connect(InRuntime());
    ASSERT_GE(fd, 0);
    for (const char c : message) {
        ASSERT_EQ(write(fd, &c, 1), 1);
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    EXPECT_EQ(Answer(fd), std::string(1, '\x01'));
    close(fd);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (QStringList{QStringLiteral("/tmp/一"), QStringLiteral("/tmp/two")}));
    EXPECT_EQ(actions[0], HandedAction::Decrypt);

    for (const std::string& foreign : {std::string("GET / HTTP/1.0\r\n\r\n"), MessageOf({"/tmp/x"}, 3)}) {
        const int stranger = Connect(InRuntime());
        ASSERT_TRUE(Send(stranger, foreign));
        EXPECT_EQ(Answer(stranger), "");
        close(stranger);
    }
    EXPECT_EQ(heard.size(), 1u);

    EXPECT_TRUE(SendAsASecondStart({"/tmp/三"}, HandedAction::Encrypt));
    EXPECT_TRUE(SendAsASecondStart({}));
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[1], QStringList{QStringLiteral("/tmp/三")});
    EXPECT_EQ(actions[1], HandedAction::Encrypt);
    EXPECT_EQ(heard[2], QStringList{});
    EXPECT_EQ(actions[2], HandedAction::ByContent);
}

// Eight silent clients at once take every place the window speaks in: a
// second start waits, and hands its files over once they are let go.
TEST_F(WindowLinkTest, ABusyWindowTakesTheFilesOnceAPlaceIsFree) {
    ASSERT_TRUE(window.Listen(Folder()));
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(Connect(InRuntime()));
        ASSERT_GE(silent.back(), 0);
    }
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(SendAsASecondStart({"/tmp/ninth"}));
    EXPECT_EQ(heard, std::vector<QStringList>{{"/tmp/ninth"}});
    for (const int fd : silent) {
        EXPECT_EQ(Answer(fd), "");  // let go within the few seconds a client has
        close(fd);
    }
}

// A start that stopped waiting before the window read its message has shut
// its end: the window takes nothing from it, since that start tells its files
// were not opened. The next one is heard.
TEST_F(WindowLinkTest, AStartThatGaveUpKeepsItsFiles) {
    ASSERT_TRUE(window.Listen(Folder()));
    const int gaveUp = Connect(InRuntime());
    ASSERT_TRUE(Send(gaveUp, MessageOf({"/tmp/late"})));
    ASSERT_EQ(shutdown(gaveUp, SHUT_RDWR), 0);
    const int next = Connect(InRuntime());
    ASSERT_TRUE(Send(next, MessageOf({"/tmp/next"})));
    EXPECT_EQ(Answer(next), std::string(1, '\x01'));
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(heard, std::vector<QStringList>{{"/tmp/next"}});
    close(gaveUp);
    close(next);
}

// Another local user can neither take the window's name first (the abstract
// name of old, a file in the installation folder) nor be heard by it.
TEST_F(WindowLinkTest, AnotherUserCanNeitherTakeTheNameNorBeHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user";
    runtimeSet.Set(nullptr);
    // The squatter binds first and holds on until its pipe closes.
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const std::string abstractName = IdentityName(installation.path());
    const std::string inFolder = InFolder();
    const pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        close(ready[0]);
        close(hold[1]);
        DropPrivileges();
        char took = 0;
        const int abstract = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
        if (bind(abstract, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())) == 0 &&
            listen(abstract, 1) == 0)
            took |= 1;
        const int file = socket(AF_UNIX, SOCK_STREAM, 0);
        address = sockaddr_un{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", inFolder.c_str());
        if (bind(file, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) took |= 2;
        if (write(ready[1], &took, 1) != 1) _exit(1);
        char c = 0;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char took = 0;
    ASSERT_EQ(read(ready[0], &took, 1), 1);
    EXPECT_EQ(took, 1);  // the abstract name was there for the taking; the folder was not

    EXPECT_TRUE(window.Listen(Folder()));
    EXPECT_TRUE(SendAsASecondStart({"/tmp/mine"}));
    EXPECT_EQ(heard, std::vector<QStringList>{{"/tmp/mine"}});
    close(hold[1]);
    close(ready[0]);
    int status = 0;
    waitpid(squatter, &status, 0);

    // Even where the socket's mode would let another user in, the window does not hear one.
    ASSERT_EQ(chmod(inFolder.c_str(), 0666), 0);
    const std::string message = MessageOf({"/etc/shadow"});
    std::atomic<int> outcome{-1};
    std::thread other([&] {
        outcome = RunInChild([&] {
            DropPrivileges();
            const int fd = Connect(inFolder);
            if (fd < 0) return 3;
            // Hung up on without a word: at once (the message may not even be sent) or after it.
            const ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            if (sent < 0) return errno == EPIPE || errno == ECONNRESET ? 0 : 4;
            char c = 0;
            const ssize_t n = read(fd, &c, 1);
            return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5;
        });
    });
    EXPECT_TRUE(ProcessEventsUntil([&] { return outcome >= 0; }));
    other.join();
    EXPECT_EQ(outcome, 0);
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
