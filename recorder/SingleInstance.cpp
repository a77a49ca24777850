/*
 * Keeps one recorder per user. claim() takes an exclusive, non-blocking flock on a lock file in
 * the runtime folder. When it wins, it listens on a local socket beside that file, and serve()
 * answers each connection's lines, passing OPEN to onOpen and FACE to onFace. A later process
 * whose claim() fails calls the static handOver(), which sends one OPEN line and waits for the
 * reply. The lock lasts while lockFd_ stays open.
 */
#include "recorder/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QLocalSocket>

#include "platform/Folders.h"

namespace {

// An empty folder means the platform's runtime folder; if that is empty as well, callers see no
// folder at all.
std::string folderOr(const std::string& folder) {
    return folder.empty() ? platform::runtimeDir() : folder;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    // The loop drains every queued connection, since several clients may be waiting by the time
    // the slot runs.
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) serve(s);
    });
}

SingleInstance::~SingleInstance() {
    server_.close();
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the flock
}

bool SingleInstance::claim(const std::string& folder) {
    const std::string dir = folderOr(folder);
    if (dir.empty()) {
        // No private runtime folder: nobody else can be found either, so run.
        error_ = "no runtime folder";
        return true;
    }
    const std::string lockPath = dir + "/" + kLockName;
    // Mode 0600 keeps the file to this user, and O_CLOEXEC keeps child processes from holding the
    // lock.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        error_ = "cannot open the instance lock";
        return true;  // as with a mutex that cannot be made: carry on as the first
    }
    // LOCK_NB makes a held lock fail at once instead of waiting, so a second start learns
    // immediately that it is not first.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    socketPath_ = QString::fromStdString(dir + "/" + kSocketName);
    // A socket file left by a recorder that died; the lock proves nobody serves it.
    QLocalServer::removeServer(socketPath_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // A listen failure still returns true: this process holds the lock and runs as the first, only
    // without the socket.
    if (!server_.listen(socketPath_)) error_ = server_.errorString();
    return true;
}

void SingleInstance::serve(QLocalSocket* socket) {
    socket->setParent(this);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        while (socket->canReadLine()) {
            QByteArray line = socket->readLine(kMaxLine);
            if (line.endsWith('\n')) line.chop(1);
            QByteArray reply;
            if (line == "PROBE") {
                reply = "ME";
            } else if (line.startsWith("OPEN")) {
                reply = "ME";
                // A bare "OPEN" gives an empty command line, and "OPEN x" skips the space, so
                // mid(5) yields "x".
                const QString commandLine = QString::fromUtf8(line.mid(line.size() > 4 ? 5 : 4));
                if (onOpen) onOpen(commandLine);
            } else if (line == "FACE") {
                reply = onFace ? onFace() : QByteArray("{}");
            } else {
                reply = "?";
            }
            socket->write(reply + "\n");
            socket->flush();
        }
        // Bytes with no newline are never consumed by canReadLine(), so a connection holding more
        // than kMaxLine of them is cut.
        if (socket->bytesAvailable() > kMaxLine) socket->abort();
    });
}

bool SingleInstance::handOver(const QString& commandLine, const std::string& folder, int timeoutMs) {
    const std::string dir = folderOr(folder);
    if (dir.empty()) return false;
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(dir + "/" + kSocketName));
    if (!s.waitForConnected(timeoutMs)) return false;
    QByteArray line = "OPEN " + commandLine.toUtf8();
    line.replace('\n', ' ');  // one request is one line
    s.write(line + "\n");
    if (!s.waitForBytesWritten(timeoutMs)) return false;
    while (!s.canReadLine())
        if (!s.waitForReadyRead(timeoutMs)) return false;
    // trimmed() drops the newline; any other reply, such as "?", counts as no running instance.
    return s.readLine().trimmed() == "ME";
}
