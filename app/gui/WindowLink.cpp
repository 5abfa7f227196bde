#include "WindowLink.h"

#include <QByteArray>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

constexpr char kMagic[] = "XIULINGW";                  // then a count, then each name: a length and its bytes
constexpr qsizetype kMaxMessage = qsizetype{1} << 20;  // more names than a file manager hands over
constexpr int kWaitMs = 5000;
constexpr char kHeard = '\x01';

// Where the window of one installation listens: named by the folder's
// identity, in the user's own runtime folder where there is one (nobody else
// can reach it there), else in the abstract namespace, guarded by the
// credentials check alone.
struct Address {
    QString name;
    bool abstract = false;
};
std::optional<Address> AddressOf(const QString& folder) {
    struct stat st {};
    if (stat(QFile::encodeName(folder).constData(), &st) != 0) return std::nullopt;
    const QString name = QStringLiteral("xiuling-window-%1-%2").arg(st.st_dev, 0, 16).arg(st.st_ino, 0, 16);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat rt {};
    if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &rt) == 0 && S_ISDIR(rt.st_mode) &&
        rt.st_uid == geteuid() && (rt.st_mode & 077) == 0)
        return Address{QFile::decodeName(runtime) + QLatin1Char('/') + name, false};
    return Address{name, true};
}

// Whether the other end of `socket` runs as this user.
bool SameUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == geteuid();
}

// What one client sends, taken in as it comes: the magic, a count, then each
// name as a length and its bytes.
class Message {
public:
    enum class State { More, Whole, Bad };
    State Feed(const QByteArray& bytes) {
        buffer_ += bytes;
        if (total_ += bytes.size(); total_ > kMaxMessage) return State::Bad;
        const qsizetype head = sizeof kMagic - 1;
        if (count_ < 0) {
            if (buffer_.size() < head + 4) return State::More;
            if (!buffer_.startsWith(kMagic)) return State::Bad;
            count_ = qFromLittleEndian<quint32>(buffer_.constData() + head);
            buffer_.remove(0, head + 4);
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

private:
    QByteArray buffer_;
    qsizetype total_ = 0;
    qint64 count_ = -1;
    QStringList names_;
};

// A client that has not said all within this time is let go, and so is one beyond this many at once.
constexpr int kClientMs = 5000;
constexpr int kMostClients = 8;

}  // namespace

TWindowLink::TWindowLink(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, &TWindowLink::Accept);
}

bool TWindowLink::Listen(const QString& folder) {
    const std::optional<Address> address = AddressOf(folder);
    if (!address) return false;
    if (address->abstract) {
        server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    } else {
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        QLocalServer::removeServer(address->name);  // left by a window that ended badly: the lock is ours now
    }
    return server_.listen(address->name);
}

void TWindowLink::Accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (clients_ >= kMostClients || !SameUser(*socket)) {
            socket->abort();
            continue;
        }
        ++clients_;
        connect(socket, &QObject::destroyed, this, [this] { --clients_; });
        QTimer::singleShot(kClientMs, socket, [socket] { socket->abort(); });
        auto message = std::make_shared<Message>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, message] {
            switch (message->Feed(socket->readAll())) {
                case Message::State::More: return;
                case Message::State::Bad: return socket->abort();
                case Message::State::Whole: break;
            }
            socket->write(&kHeard, 1);
            socket->flush();
            socket->disconnectFromServer();
            emit filesReceived(message->Names());
        });
    }
}

bool TWindowLink::Send(const QString& folder, const QStringList& files) {
    const std::optional<Address> address = AddressOf(folder);
    if (!address) return false;
    QLocalSocket socket;
    if (address->abstract) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(address->name);
    if (!socket.waitForConnected(kWaitMs) || !SameUser(socket)) return false;
    QByteArray message(kMagic, sizeof kMagic - 1);
    char number[4];
    qToLittleEndian<quint32>(static_cast<quint32>(files.size()), number);
    message.append(number, 4);
    for (const QString& file : files) {
        const QByteArray name = QFile::encodeName(file);
        qToLittleEndian<quint32>(static_cast<quint32>(name.size()), number);
        message.append(number, 4).append(name);
    }
    if (message.size() > kMaxMessage) return false;
    socket.write(message);
    if (!socket.waitForBytesWritten(kWaitMs)) return false;
    return socket.waitForReadyRead(kWaitMs) && socket.read(1) == QByteArray(1, kHeard);
}
