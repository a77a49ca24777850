// The first start: the capture-method prompt, then the first-run wizard. Its
// "Don't ask again" holds whatever the answer, and nothing is saved before the
// wizard is accepted, so a first run given up comes back at the next start.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "Registry.h"
#include "Session.h"
#include "common/config/CConfig.h"
#include "common/lang/CLanguageRes.h"
#include "platform/DamageMirror.h"
#include "recorder/CMainFrame.h"

class FirstRun : public QObject {
    Q_OBJECT
    std::unique_ptr<recorder_tests::Session> session_;
    std::unique_ptr<CLanguageRes> texts_;

    // Starts a recorder on settings that were never saved and answers the
    // capture-method prompt (OK or Cancel, "Don't ask again" or not) and then the
    // wizard (Cancel). Returns the settings object the recorder worked on.
    std::unique_ptr<CConfig> firstStart(bool ok, bool dontAsk, QStringList* seen,
                                        const std::function<void(QWidget*, const CConfig&)>& atWizard = {}) {
        auto config = std::make_unique<CConfig>(CConfig::Program::Recorder);
        config->setBaseFolder(session_->base());
        config->load();
        if (!config->newFile) qFatal("the settings are not new");
        config->mirrorPrompt = true;
        CEngineClient::Options options;
        options.controllerProgram = HOLVAN_PATH;
        options.clientFolder = session_->base();
        auto frame = std::make_unique<CMainFrame>(CMainFrame::Deps{*config, *texts_, options});
        QSignalSpy finished(frame.get(), &CMainFrame::finished);
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w) return;
            const QString name = w->objectName();
            if (!seen->isEmpty() && seen->back() == name) return;  // answered, still closing
            seen->append(name);
            if (name == "dlg431") {
                w->findChild<QCheckBox*>("chk1377")->setChecked(dontAsk);
                if (ok) static_cast<QDialog*>(w)->accept();
                else static_cast<QDialog*>(w)->reject();
            } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
                box->accept();  // "damage tracking is not available here"
            } else if (name == "dlgWizard") {
                if (atWizard) atWizard(w, *config);
                w->findChild<QAbstractButton*>("btnCancel")->click();
            }
        });
        answer.start(50);
        frame->create({});
        answer.stop();
        [&] { QTRY_COMPARE(finished.count(), 1); }();
        frame.reset();
        return config;
    }

    std::string settingsFile() const { return session_->base() + "/Kivex/Kivex.xml"; }

private slots:
    void init() {
        session_ = std::make_unique<recorder_tests::Session>();
        texts_ = std::make_unique<CLanguageRes>("en-US", LUMORA_DATA_DIR);
        // Damage tracking switched off by the user: the prompt offers it.
        QVERIFY(platform::DamageMirror::setInstalled(false));
    }
    void cleanup() {
        texts_.reset();
        session_.reset();
    }

    void aFirstRunGivenUpAtThePromptAndTheWizardSavesNothing() {
        QStringList seen;
        auto config = firstStart(false, true, &seen);
        QCOMPARE(seen.value(0), QString("dlg431"));
        QVERIFY2(seen.contains("dlgWizard"), qPrintable(seen.join(' ')));
        QVERIFY2(!std::filesystem::exists(settingsFile()), "the settings were saved: the wizard would never come back");
        QVERIFY(!config->mirrorPrompt);  // held for the wizard to save
    }

    void dontAskAgainHoldsWithOk() {
        QStringList seen;
        auto config = firstStart(true, true, &seen);
        QCOMPARE(seen.value(0), QString("dlg431"));
        QVERIFY(!config->mirrorPrompt);
        QVERIFY(!std::filesystem::exists(settingsFile()));
    }

    // On a Wayland desktop there is no X damage tracking to offer, and the wizard
    // takes the desktop's screen sharing.
    void aWaylandSessionStartsOnThePortal() {
        const QByteArray display = qgetenv("WAYLAND_DISPLAY"), type = qgetenv("XDG_SESSION_TYPE");
        qputenv("WAYLAND_DISPLAY", "wayland-1");
        qputenv("XDG_SESSION_TYPE", "wayland");
        QStringList seen;
        std::string method;
        auto config = firstStart(true, false, &seen, [&](QWidget*, const CConfig& c) { method = c.frameMode; });
        if (display.isNull()) qunsetenv("WAYLAND_DISPLAY");
        else qputenv("WAYLAND_DISPLAY", display);
        if (type.isNull()) qunsetenv("XDG_SESSION_TYPE");
        else qputenv("XDG_SESSION_TYPE", type);
        QVERIFY2(!seen.contains("dlg431"), qPrintable(seen.join(' ')));
        QVERIFY2(seen.contains("dlgWizard"), qPrintable(seen.join(' ')));
        // What the wizard saves when accepted.
        QCOMPARE(method, std::string("portal"));
    }
};

RECORDER_TEST(FirstRun);
#include "first_run_test.moc"
