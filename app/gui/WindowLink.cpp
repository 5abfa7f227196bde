#include "WindowLink.h"

#include <QByteArray>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Errors.h"
#include "FileIo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[] = "XIULINGH";  // then the action, a count, then each name: a length and its bytes
constexpr qsizetype kHead = sizeof kMagic - 1 + 1 + 4;
constexpr qsizetype kMaxMessage = qsizetype{1} << 20;  // more names than a file manager hands over
constexpr char kHeard = '\x01';

// A client that has not said all within this time is let go. Beyond this many
// at once, starts wait in the kernel's queue until one is done.
constexpr int kClientMs = 5000;
constexpr int kMostClients = 8;
constexpr int kBacklog = 64;

// How long a second start keeps trying: a busy window lets a silent client go
// within kClientMs, so twice that sees a slot come free; where nothing
// listens at all, only the moment between a window's lock and its listening.
constexpr auto kBusyWait = std::chrono::milliseconds(2 * kClientMs);
constexpr auto kAbsentWait = std::chrono::milliseconds(2000);
constexpr auto kRetry = std::chrono::milliseconds(100);

constexpr char kFolderSocket[] = ".xiuling-window";

QString Shown(const QByteArray& path) { return DisplayName(path); }

// The user's runtime folder, where it is the user's own and closed to others.
xiuling::UniqueFd OpenRuntimeFolder(QByteArray* path) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return {};
    xiuling::UniqueFd fd(open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return {};
    *path = runtime;
    return fd;
}

// A folder where only the user can make a file, and the socket's name there.
struct Place {
    xiuling::UniqueFd folder;
    QByteArray shown;  // the folder's path, for messages
    QByteArray name;
};

// `name` in the open folder, as a path short enough for a socket address whatever the folder's own path.
bool AddressIn(const Place& place, const QByteArray& name, sockaddr_un* address) {
    const QByteArray path = QByteArray(xiuling::ProcFd(place.folder.Get()).path) + '/' + name;
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (static_cast<std::size_t>(path.size()) >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

// Where the window of the installation in `folder` may listen, the first
// first: the runtime folder, under a name of the installation's identity;
// the installation folder itself. Nothing when that cannot be used, and `why` says so.
std::vector<Place> PlacesOf(const QString& folder, QString* why) {
    const QByteArray path = QFile::encodeName(folder);
    xiuling::UniqueFd own(open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!own.Valid() || fstat(own.Get(), &st) != 0) {
        *why = QStringLiteral("无法打开安装目录 %1：%2").arg(Shown(path), SystemErrorText(errno));
        return {};
    }
    if (xiuling::OwnershipOf(st) != xiuling::Ownership::Private) {
        *why = QStringLiteral("安装目录 %1 不只属于当前用户").arg(Shown(path));
        return {};
    }
    std::vector<Place> places;
    QByteArray runtimePath;
    if (xiuling::UniqueFd runtime = OpenRuntimeFolder(&runtimePath); runtime.Valid()) {
        const QByteArray name = "xiuling-window-" + QByteArray::number(static_cast<quint64>(st.st_dev), 16) + '-' +
                                QByteArray::number(static_cast<quint64>(st.st_ino), 16);
        places.push_back({std::move(runtime), runtimePath, name});
    }
    places.push_back({std::move(own), path, kFolderSocket});
    return places;
}

// Removes `name` from the folder where it is a socket: one left by a window that was killed.
void RemoveSocket(int folder, const QByteArray& name) {
    struct stat st {};
    if (fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        unlinkat(folder, name.constData(), 0);
}

// Whether the other end of `fd` runs as this user.
bool SameUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

QByteArray MessageOf(const QStringList& files, HandedAction action) {
    QByteArray message(kMagic, sizeof kMagic - 1);
    message.append(static_cast<char>(action));
    char number[4];
    qToLittleEndian<quint32>(static_cast<quint32>(files.size()), number);
    message.append(number, 4);
    for (const QString& file : files) {
        const QByteArray name = QFile::encodeName(file);
        qToLittleEndian<quint32>(static_cast<quint32>(name.size()), number);
        message.append(number, 4).append(name);
    }
    return message;
}

// What one client sends, taken in as it comes.
class Message {
public:
    enum class State { More, Whole, Bad };
    State Feed(const QByteArray& bytes) {
        buffer_ += bytes;
        if (total_ += bytes.size(); total_ > kMaxMessage) return State::Bad;
        if (count_ < 0) {
            if (buffer_.size() < kHead) return State::More;
            if (!buffer_.startsWith(kMagic)) return State::Bad;
            const auto action = static_cast<unsigned char>(buffer_[sizeof kMagic - 1]);
            if (!IsHandedAction(action)) return State::Bad;
            action_ = static_cast<HandedAction>(action);
            count_ = qFromLittleEndian<quint32>(buffer_.constData() + kHead - 4);
            buffer_.remove(0, kHead);
        }
        while (names_.size() < count_) {
            if (buffer_.size() < 4) return State::More;
            const quint32 length = qFromLittleEndian<quint32>(buffer_.constData());
            if (length > kMaxMessage) return State::Bad;
            if (buffer_.size() < 4 + static_cast<qsizetype>(length)) return State::More;
            names_ << QFile::decodeName(buffer_.mid(4, length));
            buffer_.remove(0, 4 + length);
        }
        return State::Whole;
    }
    const QStringList& Names() const { return names_; }
    HandedAction Action() const { return action_; }

private:
    QByteArray buffer_;
    qsizetype total_ = 0;
    qint64 count_ = -1;
    HandedAction action_ = HandedAction::ByContent;
    QStringList names_;
};

// How one try at handing a message over ended.
enum class Outcome { Heard, Busy, Absent };

// Connects to the window's socket in `place`, sends the message and waits for
// its answer until `deadline`. Giving up, it shuts the window out before it
// looks a last time, so that the window either answered already or takes nothing.
Outcome Exchange(const Place& place, const QByteArray& message, Clock::time_point deadline) {
    xiuling::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    if (!fd.Valid() || !AddressIn(place, place.name, &address)) return Outcome::Absent;
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno == EAGAIN ? Outcome::Busy : Outcome::Absent;  // a full queue, or nobody listening there
    if (!SameUser(fd.Get())) return Outcome::Absent;
    qsizetype sent = 0;
    for (;;) {
        if (sent < message.size()) {
            const ssize_t n =
                send(fd.Get(), message.constData() + sent, static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (errno != EAGAIN && errno != EINTR) return Outcome::Busy;  // let go unheard: a window closing
        } else {
            char answer = 0;
            const ssize_t n = recv(fd.Get(), &answer, 1, 0);
            if (n == 1) return answer == kHeard ? Outcome::Heard : Outcome::Busy;
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Outcome::Busy;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd.Get(), static_cast<short>(sent < message.size() ? POLLOUT : POLLIN), 0};
        poll(&p, 1, static_cast<int>(left));
    }
    shutdown(fd.Get(), SHUT_RDWR);
    char answer = 0;
    return recv(fd.Get(), &answer, 1, MSG_DONTWAIT) == 1 && answer == kHeard ? Outcome::Heard : Outcome::Busy;
}

}  // namespace

TWindowLink::TWindowLink(QObject* parent) : QObject(parent) {}

TWindowLink::~TWindowLink() { Close(); }

bool TWindowLink::Listen(const QString& folder, QString* why) {
    Close();
    QString problem;
    std::vector<Place> places = PlacesOf(folder, &problem);
    const auto fail = [&](const QString& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    if (places.empty()) return fail(problem);
    Place& place = places.front();
    // Left by a window that was killed while it listened in the installation folder: the lock is ours now.
    if (places.size() > 1) RemoveSocket(places.back().folder.Get(), kFolderSocket);
    // Made under a name of its own and renamed over the old one once it listens, so that it appears ready.
    const QByteArray fresh = place.name + ".new";
    RemoveSocket(place.folder.Get(), fresh);
    const int dir = place.folder.Get();
    xiuling::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    bool bound = false;
    if (!fd.Valid() || !AddressIn(place, fresh, &address) ||
        !(bound = bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ||
        fchmodat(dir, fresh.constData(), 0600, 0) != 0 || listen(fd.Get(), kBacklog) != 0 ||
        renameat(dir, fresh.constData(), dir, place.name.constData()) != 0) {
        const int error = errno;
        if (bound) unlinkat(dir, fresh.constData(), 0);
        return fail(QStringLiteral("无法在 %1 建立本地套接字：%2").arg(Shown(place.shown), SystemErrorText(error)));
    }
    struct stat st {};
    fstatat(dir, place.name.constData(), &st, AT_SYMLINK_NOFOLLOW);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    folder_ = std::move(place.folder);
    name_ = place.name;
    listening_ = std::move(fd);
    notifier_ = std::make_unique<QSocketNotifier>(listening_.Get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TWindowLink::Accept);
    return true;
}

void TWindowLink::Close() {
    notifier_.reset();
    if (listening_.Valid()) {
        struct stat st {};
        if (fstatat(folder_.Get(), name_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
            st.st_ino == inode_)
            unlinkat(folder_.Get(), name_.constData(), 0);
        listening_.Reset();
    }
    folder_.Reset();
    for (QLocalSocket* client : findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly)) client->abort();
}

void TWindowLink::ClientEnded() {
    --clients_;
    if (notifier_) notifier_->setEnabled(true);
}

void TWindowLink::Accept() {
    while (clients_ < kMostClients) {
        xiuling::UniqueFd fd(accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors, say: look again in a while rather than spin on the waiting start.
                notifier_->setEnabled(false);
                QTimer::singleShot(200, this, [this] {
                    if (notifier_ && clients_ < kMostClients) notifier_->setEnabled(true);
                });
            }
            return;
        }
        if (!SameUser(fd.Get())) continue;
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd.Get())) {
            delete socket;
            continue;
        }
        fd.Release();
        ++clients_;
        connect(socket, &QObject::destroyed, this, &TWindowLink::ClientEnded);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kClientMs, socket, [socket] { socket->abort(); });
        auto message = std::make_shared<Message>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, message] {
            switch (message->Feed(socket->readAll())) {
                case Message::State::More: return;
                case Message::State::Bad: return socket->abort();
                case Message::State::Whole: break;
            }
            // Taken only where the start still waits to hear so: one that gave up has shut its end, and the send fails.
            const bool told =
                send(static_cast<int>(socket->socketDescriptor()), &kHeard, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            socket->abort();
            if (told) emit filesReceived(message->Names(), message->Action());
        });
    }
    notifier_->setEnabled(false);  // as many as it speaks to at once: ClientEnded takes the next
}

bool TWindowLink::Send(const QString& folder, const QStringList& files, HandedAction action, QString* why) {
    const auto fail = [why](const QString& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    const QByteArray message = MessageOf(files, action);
    if (message.size() > kMaxMessage) return fail(QStringLiteral("文件名合计超过 1 MiB"));
    QString problem;
    const std::vector<Place> places = PlacesOf(folder, &problem);
    if (places.empty()) return fail(problem);
    const Clock::time_point start = Clock::now();
    bool busy = false;
    for (;;) {
        // Where this start's environment would have it, and where the window's might.
        for (const Place& place : places) {
            switch (Exchange(place, message, start + kBusyWait)) {
                case Outcome::Heard: return true;
                case Outcome::Busy: busy = true; break;
                case Outcome::Absent: break;
            }
        }
        if (Clock::now() - start >= (busy ? kBusyWait : kAbsentWait)) break;
        std::this_thread::sleep_for(kRetry);
    }
    if (!busy) return fail(QStringLiteral("它没有在接收文件"));
    return fail(
        QStringLiteral("它在 %1 秒内没有接收").arg(std::chrono::duration_cast<std::chrono::seconds>(kBusyWait).count()));
}
