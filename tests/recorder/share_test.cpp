// Sharing from the recorder against the local test service, through the real
// engine: the log-on, the upload dialog filled as a person would, the upload and
// its end; the kiosk prompt that keeps no account; the dialog's checks.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <filesystem>
#include <fstream>

#include "Registry.h"
#include "Session.h"
#include "TestService.h"
#include "common/config/CConfig.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/CLogger.h"
#include "recorder/CMainFrame.h"
#include "recorder/share/KivexService.h"
#include "recorder/share/ShareChecks.h"

namespace {

// Does what a person does in the next modal dialog of that name.
class ModalFill : public QObject {
public:
    // Each 50 ms tick looks at the active modal widget and acts only when its objectName matches
    // name_. The timer also fires inside the dialog's own exec loop, so construct this before the
    // command that opens the dialog. The timer is stopped and done_ set before fill_ runs, so
    // fill_ runs once, and done() is already true while it runs.
    ModalFill(QString name, std::function<void(QWidget*)> fill) : name_(std::move(name)), fill_(std::move(fill)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || w->objectName() != name_) return;
            timer_.stop();
            done_ = true;
            fill_(w);
        });
        timer_.start(50);
    }
    // Tests poll this with QTRY to learn that the expected dialog appeared and was filled.
    bool done() const { return done_; }

private:
    QString name_;
    std::function<void(QWidget*)> fill_;
    // As a member, the timer stops when the ModalFill is destroyed at the end of the test
    // function, so a dialog that never appeared leaves no polling behind.
    QTimer timer_;
    bool done_ = false;
};

// Looks up a descendant control by objectName and aborts the whole run with qFatal when it is
// absent. Callers never receive null, and a renamed control fails at once instead of crashing
// later.
template <class W>
W* child(QWidget* top, const char* name) {
    W* w = top->findChild<W*>(name);
    if (!w) qFatal("no control %s", name);
    return w;
}

}  // namespace

// QTest runs initTestCase once, then the test slots in declaration order, then cleanupTestCase.
// The session, service, config, engine process and frame are shared by all of them. Each test that
// changes the accounts or kiosk flag sets them back for the next one.
class Sharing : public QObject {
    Q_OBJECT
    std::unique_ptr<recorder_tests::Session> session_;
    std::unique_ptr<nettest::TestService> svc_;
    std::unique_ptr<CConfig> config_;
    std::unique_ptr<CLanguageRes> texts_;
    std::unique_ptr<CMainFrame> frame_;
    // mailLog_ is the file the xdg-email script appends its arguments to. recording_ is the
    // generated video that every share uploads.
    std::string mailLog_, recording_;
    // Stays -1 until fork; afterwards the child's pid, which cleanupTestCase waits on.
    pid_t enginePid_ = -1;

    // Concatenates every .log file under base()/Kivex in directory-iteration order. The error_code
    // overload makes a missing folder yield an empty string instead of throwing.
    std::string engineLog() {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(session_->base() + "/Kivex", ec))
            if (e.path().extension() == ".log") all += nettest::readAll(e.path().string());
        return all;
    }

    // The engine's log and the recorder's own.
    std::string allLogs() {
        // Adds the .log files directly under root(), which is where CLogger was started in
        // initTestCase.
        std::string all = engineLog();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(session_->root(), ec))
            if (e.path().extension() == ".log") all += nettest::readAll(e.path().string());
        return all;
    }

    // Only visible widgets count, so a completion dialog that was closed but still exists is not
    // returned.
    static QWidget* topLevel(const char* name) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible()) return w;
        return nullptr;
    }

    // Searches base() recursively for .xml files whose names begin with "UP". rfind with position
    // 0 is a prefix test: "UP7.xml" matches and "XUP.xml" does not.
    std::vector<std::string> parameterFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(session_->base(), ec)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("UP", 0) == 0 && e.path().extension() == ".xml") out.push_back(e.path().string());
        }
        return out;
    }

    // Builds a failure message from the method and path of each request the service received, then
    // the last 4000 characters of the engine and recorder logs. For a 10000-character log, that is
    // characters 6000 to 9999.
    QString diagnosis() {
        QString out = "requests:";
        for (const auto& r : svc_->requests()) out += " " + QString::fromStdString(r.method + " " + r.path);
        std::string log = engineLog();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(session_->root(), ec))
            if (e.path().extension() == ".log") log += nettest::readAll(e.path().string());
        out += "\nlog:\n" + QString::fromStdString(log.size() > 4000 ? log.substr(log.size() - 4000) : log);
        return out;
    }

private slots:
    // Every environment change comes before the fork, so the engine child inherits it. The HTTP
    // timeouts are set to 6000 ms, and NO_PROXY keeps requests to the local service off any proxy.
    void initTestCase() {
        session_ = std::make_unique<recorder_tests::Session>();
        for (const char* v : {"LUMORA_HTTP_CONNECT_TIMEOUT_MS", "LUMORA_HTTP_SEND_TIMEOUT_MS",
                              "LUMORA_HTTP_RECEIVE_TIMEOUT_MS"})
            ::setenv(v, "6000", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // A stand-in mail program: it writes down the link it was given.
        const std::string bin = session_->root() + "/bin";
        std::filesystem::create_directories(bin);
        mailLog_ = session_->root() + "/mail.txt";
        {
            // The script prints each argument on its own line, appended to mailLog_. A mailto link
            // passed as one argument therefore adds exactly one line.
            std::ofstream s(bin + "/xdg-email");
            s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << mailLog_ << "'\n";
        }
        // Setting owner read, write and execute replaces the file's permissions so the script can
        // run. PATH is then prefixed with its folder so this xdg-email is found first.
        std::filesystem::permissions(bin + "/xdg-email", std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);

        // TLS, as the video site always is; its certificate is trusted for this run only.
        nettest::TestService::Options o;
        o.tls = true;
        o.anonymous = true;  // for the kiosk share, which logs on without an account
        // The service's certificate path is exported next, before the engine starts, so the engine
        // can verify the TLS service.
        svc_ = std::make_unique<nettest::TestService>(session_->root() + "/svc", o);
        ::setenv("LUMORA_HTTP_CA_FILE", svc_->certificate().c_str(), 1);
        // Loads the recorder config from the session folder, then points every host at the local
        // service and stores both accounts. The config is saved so the file on disk matches before
        // the engine and frame start.
        config_ = std::make_unique<CConfig>(CConfig::Program::Recorder);
        config_->setBaseFolder(session_->base());
        config_->load();
        config_->username = "anna";
        config_->logonPwd = "secret-pw";
        config_->uploadURL = svc_->host();
        config_->youtubeAccountHost = svc_->host();
        config_->youtubeUploadHost = svc_->host();
        config_->updateHost = svc_->host();
        config_->youtubeUsername = "anna";
        config_->youtubePwd = "secret-pw";
        config_->youtubeDefault = true;
        config_->secureConnect = true;
        config_->loglevel = "12345";
        QVERIFY(config_->save());
        // Cleared after the save, so it affects only the in-memory config.
        config_->newFile = false;
        // A short recording to share.
        recording_ = session_->root() + "/demo.flv";
        // ffmpeg generates a 2-second 320x240 test pattern at 7 frames per second in flv1.
        // runQuiet's result must be 0, the exit status of a successful run.
        QCOMPARE(nettest::runQuiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=7", "-t", "2",
                                    "-c:v", "flv1", recording_}),
                 0);
        texts_ = std::make_unique<CLanguageRes>("en-US", LUMORA_DATA_DIR);
        CEngineClient::Options options;
        options.controllerProgram = HOLVAN_PATH;
        options.clientFolder = session_->base();
        // Recorder logs go to root(), where allLogs and diagnosis read them.
        CLogger::instance().start(session_->root(), "12345");
        // The engine is started here rather than by the controller, so that it gets
        // this run's certificate setting (the controller passes on only the session).
        enginePid_ = ::fork();
        // In the child, execl replaces the process with the engine. If it returns, _exit(127) ends
        // the child at once, without running the parent's atexit handlers or returning into test
        // code.
        if (enginePid_ == 0) {
            ::execl(RAVELO_PATH, RAVELO_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waiting up to 20 s for the socket file means the engine is listening before the frame
        // tries to connect.
        const std::string door = session_->root() + "/runtime/lumora/ravelo.sock";
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(door), 20000);
        // The frame keeps references to config_ and texts_, which must therefore outlive it. That
        // is why cleanupTestCase resets frame_ first.
        frame_ = std::make_unique<CMainFrame>(CMainFrame::Deps{*config_, *texts_, options});
        frame_->create({});
        // The frame's state JSON must report a connection before any test sends a command.
        QTRY_VERIFY_WITH_TIMEOUT(frame_->faceJson().contains("\"connected\":true"), 20000);
    }

    // waitpid blocks until the engine has exited, so no child process is left behind. The service
    // and session are dropped only afterwards.
    void cleanupTestCase() {
        frame_.reset();
        if (enginePid_ > 0) ::waitpid(enginePid_, nullptr, 0);  // command 18 ends it
        ::unsetenv("LUMORA_HTTP_CA_FILE");
        svc_.reset();
        session_.reset();
    }

    void uploadFromTheDialogToTheEnd() {
        // The OK click is queued with singleShot(0) so it runs after fill_ returns, from the
        // dialog's event loop. With d as context, the click is dropped if the dialog is destroyed
        // first.
        ModalFill fill("dlg350", [this](QWidget* d) {
            child<QRadioButton>(d, "rad1221")->setChecked(true);
            child<QLineEdit>(d, "edt1218")->setText(QString::fromStdString(recording_));
            child<QLineEdit>(d, "edt1002")->setText("How to trim");
            child<QLineEdit>(d, "edt1021")->setText("The trim view");
            // A balanced quoted phrase plus a plain tag, which checkTags accepts.
            child<QLineEdit>(d, "edt1027")->setText("\"trim view\", howto");
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnOK")->click(); });
        });
        // The ModalFill above already exists, so it can catch the dialog that this command opens.
        frame_->command(32820);  // F5
        QTRY_VERIFY_WITH_TIMEOUT(fill.done(), 20000);
        // The site's upload arrives with the file, and the frame ends the operation.
        QTRY_VERIFY2_WITH_TIMEOUT(!svc_->requestsTo("/feeds/api/users/").empty(), qPrintable(diagnosis()), 30000);
        // The first request to the site's upload path is the one this share sent.
        const auto up = svc_->requestsTo("/feeds/api/users/").front();
        QVERIFY(up.body.find("How to trim") != std::string::npos);
        // The request is longer than the video file alone because it also carries the entered
        // title and other fields.
        QVERIFY(up.length > std::filesystem::file_size(recording_));
        QTRY_VERIFY_WITH_TIMEOUT(engineLog().find("Lum file uploaded to YouTube") != std::string::npos, 20000);
        // The frame ends the operation and says the upload finished.
        QTRY_VERIFY2_WITH_TIMEOUT(!frame_->faceJson().contains("\"operation\":true"), qPrintable(diagnosis()), 20000);
        // The pad's status must equal language text 352 exactly.
        QTRY_COMPARE_WITH_TIMEOUT(frame_->pad()->status(), QString::fromStdU16String(texts_->text(352)), 5000);
        // The completion dialog shows where the video is, with a working copy button.
        QWidget* done = nullptr;
        // The assignment sits inside the condition, so every poll looks the dialog up again until
        // it is visible.
        QTRY_VERIFY_WITH_TIMEOUT((done = topLevel("dlg351")) != nullptr, 10000);
        QVERIFY(child<QLineEdit>(done, "edt1003")->text().contains("watch?v=abc123"));
        QVERIFY(child<QAbstractButton>(done, "btnOpen")->isEnabled());
        // btn1222 must put the video link on the system clipboard. btn1237 must then close the
        // dialog.
        child<QAbstractButton>(done, "btn1222")->click();
        QVERIFY(QApplication::clipboard()->text().contains("watch?v=abc123"));
        child<QAbstractButton>(done, "btn1237")->click();
        QTRY_VERIFY(!done->isVisible());
        // The private parameters file is gone once the engine has read it.
        QVERIFY(parameterFiles().empty());
        // No password reaches the log.
        QVERIFY(engineLog().find("secret-pw") == std::string::npos);
    }

    void mailShareHandsTheAddressToTheMailProgram() {
        // The video site's address carries a parameter of its own making: it must
        // stay inside the body, never become a field of the mail.
        svc_->answer("/feeds/api/users/",
                     "<?xml version='1.0' encoding='UTF-8'?><entry xmlns='http://www.w3.org/2005/Atom'>"
                     "<link rel='alternate' type='text/html' href='http://www.youtube.com/watch?v=abc123&amp;"
                     "attach=/etc/passwd'/></entry>",
                     201, "application/atom+xml");
        // QTest's check macros return from the function on failure. This destructor therefore
        // resets the canned answer on every exit path, so later tests do not get it.
        struct Restore {
            nettest::TestService& svc;
            ~Restore() { svc.answer("/feeds/api/users/", ""); }
        } restore{*svc_};
        // The mail log accumulates across tests, so only the bytes added after this point are
        // examined.
        const std::size_t mailBefore = nettest::readAll(mailLog_).size();
        ModalFill fill("dlg469", [this](QWidget* d) {
            child<QRadioButton>(d, "rad1221")->setChecked(true);
            child<QLineEdit>(d, "edt1218")->setText(QString::fromStdString(recording_));
            // Each of #, &, ? and = would split a mailto query if left bare.
            child<QLineEdit>(d, "edt1002")->setText("Look # & ? = see");
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnOK")->click(); });
        });
        frame_->command(32828);  // LumMail
        QTRY_VERIFY_WITH_TIMEOUT(fill.done(), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(nettest::readAll(mailLog_).size() > mailBefore, qPrintable(diagnosis()), 30000);
        // One argument, one line: no recipient, the subject and the body each encoded whole.
        const std::string link = nettest::readAll(mailLog_).substr(mailBefore);
        // Spaces become %20 and #&?= become %23 %26 %3F %3D. The XML &amp; arrives as & and is
        // re-encoded as %26 inside the body. The trailing newline comes from the script's printf.
        QCOMPARE(QString::fromStdString(link),
                 QString("mailto:?subject=Look%20%23%20%26%20%3F%20%3D%20see&body=Watch%20my%20recording%3A%20"
                         "http%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc123%26attach%3D%2Fetc%2Fpasswd"
                         "%0D%0A%0D%0A\n"));
        // Read back as a mail program does: exactly the two fields, with the texts as they were.
        const QUrlQuery fields(QUrl(QString::fromStdString(link).trimmed()));
        // Exactly two items must come back: the body keeps its own ? and & intact, and no attach
        // item appears.
        QCOMPARE(fields.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{
                     {"subject", "Look # & ? = see"},
                     {"body", "Watch my recording: http://www.youtube.com/watch?v=abc123&attach=/etc/passwd\r\n\r\n"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!frame_->faceJson().contains("\"operation\":true"), 20000);
    }

    void logonAnswerNestedTooDeeplyEndsTheShare() {
        // A hostile service's answer, 420 KB of nesting: the recorder refuses it,
        // lives on, and the next share works.
        std::string deep = "<KivexService ver=\"2\">";
        // 60000 opening and 60000 closing three- and four-character tags make about 420 KB,
        // matching the existing note.
        for (int i = 0; i < 60000; ++i) deep += "<a>";
        for (int i = 0; i < 60000; ++i) deep += "</a>";
        deep += "</KivexService>";
        svc_->answer("/app/service/login", deep);
        struct Restore {
            nettest::TestService& svc;
            ~Restore() { svc.answer("/app/service/login", ""); }
        } restore{*svc_};
        frame_->command(32820);
        // allLogs is searched, so the message counts whichever log writes it.
        QTRY_VERIFY2_WITH_TIMEOUT(allLogs().find("The log-on answer could not be read: elements nested too deeply") !=
                                      std::string::npos,
                                  qPrintable(diagnosis()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!frame_->faceJson().contains("\"operation\":true"), 20000);
        // Reset explicitly here because Restore runs only at function exit, and the next share
        // needs the service's normal log-on answer.
        svc_->answer("/app/service/login", "");
        // Reaching the upload dialog shows that log-on works again after the refusal. Cancelling
        // shares nothing.
        ModalFill cancel("dlg350", [](QWidget* d) {
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnCancel")->click(); });
        });
        frame_->command(32820);
        QTRY_VERIFY2_WITH_TIMEOUT(cancel.done(), qPrintable(diagnosis()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!frame_->faceJson().contains("\"operation\":true"), 20000);
    }

    void withoutAVideoSiteAccountTheRecordingGoesToTheWebServiceOnly() {
        // As the first-run wizard leaves the settings: the placeholders.
        config_->youtubeUsername = CConfig::kNoUser;
        config_->youtubePwd = CConfig::kNoPassword;
        QVERIFY(config_->save());
        // Whatever happens here, the next test starts with the account and no share running.
        struct Restore {
            Sharing& t;
            ~Restore() {
                (void)QTest::qWaitFor([this] { return !t.frame_->faceJson().contains("\"operation\":true"); }, 30000);
                if (QWidget* done = topLevel("dlg351")) done->close();
                t.config_->youtubeUsername = "anna";
                t.config_->youtubePwd = "secret-pw";
                t.config_->save();
            }
        } restore{*this};
        // The service keeps requests from earlier tests, so these counts are taken as baselines
        // and later checks compare deltas.
        const std::size_t siteLogons = svc_->requestsTo("/youtube/accounts/ClientLogin").size();
        const std::size_t serviceUploads = svc_->requestsTo("/app/service/upload/lum").size();
        QString note;
        // note is captured by reference. This works because the test waits for fill.done() before
        // reading note.
        ModalFill fill("dlg350", [this, &note](QWidget* d) {
            note = child<QLabel>(d, "lbl1384")->text();
            child<QRadioButton>(d, "rad1221")->setChecked(true);
            child<QLineEdit>(d, "edt1218")->setText(QString::fromStdString(recording_));
            child<QLineEdit>(d, "edt1002")->setText("No site account");
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnOK")->click(); });
        });
        frame_->command(32820);
        QTRY_VERIFY_WITH_TIMEOUT(fill.done(), 20000);
        // The dialog says where the recording goes.
        QCOMPARE(note, QString::fromStdU16String(texts_->text(122)));
        QVERIFY(note.contains("web service only"));
        // The completion dialog says it is on the web (not sent to the video site).
        QWidget* done = nullptr;
        QTRY_VERIFY2_WITH_TIMEOUT((done = topLevel("dlg351")) != nullptr, qPrintable(diagnosis()), 30000);
        QCOMPARE(child<QLabel>(done, "lbl1235")->text(), QString::fromStdU16String(texts_->text(112)));
        // The link points at the web service's address, not the video site's watch page.
        QVERIFY(child<QLineEdit>(done, "edt1003")->text().startsWith("http://lumora.test/v/"));
        child<QAbstractButton>(done, "btn1237")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!frame_->faceJson().contains("\"operation\":true"), 20000);
        // The placeholders went nowhere; the web service took the recording.
        QCOMPARE(svc_->requestsTo("/youtube/accounts/ClientLogin").size(), siteLogons);
        QCOMPARE(svc_->requestsTo("/app/service/upload/lum").size(), serviceUploads + 1);
        // Each request's path is the failure message, so a failing check names the request.
        for (const auto& r : svc_->requests()) QVERIFY2(r.body.find("zzzz") == std::string::npos, r.path.c_str());
    }

    void kioskAsksForTheAccountAndKeepsNone() {
        // The owner's stored account, which the video site would refuse: the share
        // can only succeed with the account the visitor types.
        config_->youtubeUsername = "owner";
        config_->youtubePwd = "owner-pw";
        QVERIFY(config_->save());
        config_->kiosk = true;
        const std::size_t logons = svc_->requestsTo("/youtube/accounts/ClientLogin").size();
        const std::string mailBefore = nettest::readAll(mailLog_);
        // Both ModalFills poll at once. Each reacts only to its own dialog name, so the prompt is
        // filled first and the mail dialog after it.
        ModalFill prompt("dlg369", [](QWidget* d) {
            child<QLineEdit>(d, "edt1007")->setText("anna");
            child<QLineEdit>(d, "edt1029")->setText("secret-pw");
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnOK")->click(); });
        });
        ModalFill mail("dlg469", [this](QWidget* d) {
            child<QRadioButton>(d, "rad1221")->setChecked(true);
            child<QLineEdit>(d, "edt1218")->setText(QString::fromStdString(recording_));
            child<QLineEdit>(d, "edt1002")->setText("From the library");
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnOK")->click(); });
        });
        frame_->command(32828);
        QTRY_VERIFY_WITH_TIMEOUT(prompt.done(), 20000);
        // The service takes the log-on without an account; the mail dialog follows.
        QTRY_VERIFY2_WITH_TIMEOUT(mail.done(), qPrintable(diagnosis()), 30000);
        // The visitor's account reached the video site and the share went through.
        QTRY_VERIFY2_WITH_TIMEOUT(nettest::readAll(mailLog_).size() > mailBefore.size(), qPrintable(diagnosis()),
                                  30000);
        // The subject is percent-encoded with %20 and followed by the & that starts the body
        // field.
        QVERIFY(nettest::readAll(mailLog_).find("subject=From%20the%20library&") != std::string::npos);
        const auto site = svc_->requestsTo("/youtube/accounts/ClientLogin");
        QCOMPARE(site.size(), logons + 1);
        // find returning 0 means the site log-on body begins with the visitor's typed credentials.
        QVERIFY(site.back().body.find("Email=anna&Passwd=secret-pw") == 0);
        // Nothing typed is kept: not in memory, not in the file, not in the job's file.
        QTRY_VERIFY_WITH_TIMEOUT(!frame_->faceJson().contains("\"operation\":true"), 20000);
        QCOMPARE(config_->username, std::string("nnnn"));
        QCOMPARE(config_->youtubeUsername, std::string("owner"));
        QCOMPARE(config_->youtubePwd, std::string("owner-pw"));
        // A fresh config read from disk checks the file independently of the in-memory config_.
        CConfig stored(CConfig::Program::Recorder);
        stored.setBaseFolder(session_->base());
        stored.load();
        QCOMPARE(stored.youtubeUsername, std::string("owner"));
        QCOMPARE(stored.youtubePwd, std::string("owner-pw"));
        // The share's parameters file must be gone, and the typed password must not appear in the
        // engine log.
        QVERIFY(parameterFiles().empty());
        QVERIFY(engineLog().find("secret-pw") == std::string::npos);
        config_->kiosk = false;
    }

    void kioskPromptCancelledSharesNothing() {
        config_->kiosk = true;
        const std::size_t before = svc_->requests().size();
        ModalFill prompt("dlg369", [](QWidget* d) {
            QTimer::singleShot(0, d, [d] { d->findChild<QAbstractButton*>("btnCancel")->click(); });
        });
        frame_->command(32828);
        QTRY_VERIFY_WITH_TIMEOUT(prompt.done(), 20000);
        // Absence cannot be polled for, so a fixed 500 ms wait gives a share time to send anything
        // before the request count is compared.
        QTest::qWait(500);
        QCOMPARE(svc_->requests().size(), before);
        QVERIFY(!frame_->faceJson().contains("\"operation\":true"));
        config_->kiosk = false;
    }
};

// Checks the pure sharing helpers and the log-on answer reader directly, without the engine or
// service.
class ShareChecks : public QObject {
    Q_OBJECT
private slots:
    // The length limit sits between 25 and 26 characters. "three of them" is 13 characters inside
    // balanced quotes, and a quote never closed is Unbalanced.
    void tags_data() {
        QTest::addColumn<QString>("tags");
        QTest::addColumn<int>("result");
        QTest::newRow("plain") << "a b,c" << int(sharecheck::Tags::Ok);
        QTest::newRow("quoted phrase of 13") << "\"three of them\"" << int(sharecheck::Tags::Ok);
        QTest::newRow("open quote") << "\"never closed" << int(sharecheck::Tags::Unbalanced);
        QTest::newRow("26 characters") << "abcdefghijklmnopqrstuvwxyz" << int(sharecheck::Tags::TooLong);
        QTest::newRow("25 characters") << "abcdefghijklmnopqrstuvwxy" << int(sharecheck::Tags::Ok);
    }
    // The enum is compared as int because the data column holds int.
    void tags() {
        QFETCH(QString, tags);
        QFETCH(int, result);
        QCOMPARE(int(sharecheck::checkTags(tags.toStdString())), result);
    }
    // Every expected link has no recipient. The body is the encoded prefix "Watch:" (Watch%3A%20),
    // the encoded address and an encoded CRLF CRLF.
    void mailLink_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("link");
        QTest::newRow("plain") << "Demo" << "http://x/v/1"
                               << "mailto:?subject=Demo&body=Watch%3A%20http%3A%2F%2Fx%2Fv%2F1%0D%0A%0D%0A";
        QTest::newRow("delimiters in the title")
            << "A # & ? = B" << "http://x/y?z=1"
            << "mailto:?subject=A%20%23%20%26%20%3F%20%3D%20B&body=Watch%3A%20http%3A%2F%2Fx%2Fy%3Fz%3D1%0D%0A%0D%0A";
        QTest::newRow("fields in the address")
            << "T" << "http://x/?v=1&bcc=a@b.c&attach=/etc/passwd"
            << "mailto:?subject=T&body=Watch%3A%20http%3A%2F%2Fx%2F%3Fv%3D1%26bcc%3Da%40b.c%26attach%3D%2Fetc%2Fpasswd"
               "%0D%0A%0D%0A";
        // % becomes %25, and CR LF become %0D%0A, so "Bcc: x" stays inside the subject text
        // instead of starting a new field.
        QTest::newRow("line break and percent") << "50%\r\nBcc: x" << "u"
                                                << "mailto:?subject=50%25%0D%0ABcc%3A%20x&body=Watch%3A%20u%0D%0A%0D%0A";
        // The title's UTF-8 bytes are percent-encoded one by one: Å is C3 85 and ö is C3 B6.
        QTest::newRow("UTF-8") << QString::fromUtf8("Å ö") << "u"
                               << "mailto:?subject=%C3%85%20%C3%B6&body=Watch%3A%20u%0D%0A%0D%0A";
    }
    void mailLink() {
        QFETCH(QString, title);
        QFETCH(QString, address);
        QFETCH(QString, link);
        QCOMPARE(QString::fromStdString(sharecheck::mailLink(title.toStdString(), "Watch:", address.toStdString())),
                 link);
    }
    // An answer without ver yields one community whose second access option is titled "Public".
    // Version 2 rejects Categories outside a community with the message shown. A Community whose
    // id matches the default attribute is marked default. A version 1 answer with an Id is
    // refused.
    void logonAnswers() {
        KivexService legacy;
        QVERIFY(legacy.readText("<KivexService><UploadUrl>u</UploadUrl></KivexService>", "lumora.example"));
        QCOMPARE(int(legacy.communities().size()), 1);
        QCOMPARE(QString::fromStdString(legacy.communities()[0].accessOptions[1].title), QString("Public"));
        KivexService bad;
        QVERIFY(!bad.readText("<KivexService ver=\"2\"><Categories/></KivexService>"));
        QCOMPARE(QString::fromStdString(bad.error()), QString("Invalid Xml. Categories defined outside community."));
        KivexService current;
        QVERIFY(current.readText("<KivexService ver=\"2\"><UploadYouTubeUrl>y</UploadYouTubeUrl><Communities "
                                 "default=\"7\"><Community id=\"7\" title=\"T\" uploadAllowed=\"TRUE\"><Categories>"
                                 "<Category id=\"1\" title=\"c\"/></Categories></Community></Communities>"
                                 "</KivexService>"));
        QVERIFY(current.communities()[0].isDefault && current.communities()[0].uploadAllowed);
        QCOMPARE(QString::fromStdString(current.uploadYouTubeUrl()), QString("y"));
        KivexService legacyId;
        QVERIFY(!legacyId.readText("<KivexService ver=\"1\"><Id>3</Id></KivexService>"));
    }
    // readFile fails with the nesting error, and the same object then reads an ordinary answer. A
    // refused answer therefore leaves the reader usable.
    void logonAnswerNestedTooDeeplyIsRefused() {
        // 60,000 nested elements: well under the size the engine stores, deep
        // enough to exhaust the stack of a recursive reader.
        std::string xml = "<KivexService ver=\"2\">";
        for (int i = 0; i < 60000; ++i) xml += "<a>";
        for (int i = 0; i < 60000; ++i) xml += "</a>";
        xml += "</KivexService>";
        const std::string path = QDir::tempPath().toStdString() + "/deep-logon-answer.xml";
        // The file is written in binary mode so the bytes on disk are exactly the string.
        std::ofstream(path, std::ios::binary) << xml;
        KivexService answer;
        QVERIFY(!answer.readFile(path));
        QCOMPARE(QString::fromStdString(answer.error()), QString("elements nested too deeply"));
        std::filesystem::remove(path);
        // An ordinary answer still reads after it.
        QVERIFY(answer.readText("<KivexService><UploadUrl>u</UploadUrl></KivexService>"));
        QCOMPARE(QString::fromStdString(answer.uploadUrl()), QString("u"));
    }
};

RECORDER_TEST(Sharing);
RECORDER_TEST(ShareChecks);
#include "share_test.moc"
