#pragma once
// One recorder per user: a flock()-ed lock in the runtime folder says who is
// first, and the first listens on a local socket beside it. A second start asks
// that socket "are you me?" and hands over its command line; the same socket
// answers the face probe the desktop tests and the screenshot script read.
//
// Requests are single UTF-8 lines, each answered by one line:
//   PROBE               -> ME
//   OPEN <command line> -> ME        (the first instance then acts on it)
//   FACE                -> one line of JSON describing what is on screen
#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <string>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kLockName = "KIVEX-A28EB6D0-E903-42f9-995A-4280022B7E49.lock";
    static constexpr const char* kSocketName = "dorvin.sock";
    // A request line longer than this is not a command line anybody typed.
    static constexpr qint64 kMaxLine = 64 * 1024;

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first: it then holds the lock and listens.
    // False when another recorder holds the lock. folder empty: the runtime folder.
    bool claim(const std::string& folder = {});

    // Asks the running instance (the socket in folder) whether it is there and
    // hands it the command line. True when it answered "ME".
    static bool handOver(const QString& commandLine, const std::string& folder = {}, int timeoutMs = 2000);

    std::function<void(const QString&)> onOpen;  // a second start's command line
    std::function<QByteArray()> onFace;          // the face probe's answer

    QString socketPath() const { return socketPath_; }
    // Why claim() could not listen (empty when it could).
    QString error() const { return error_; }

private:
    void serve(class QLocalSocket* socket);
    QLocalServer server_;
    int lockFd_ = -1;
    QString socketPath_;
    QString error_;
};
