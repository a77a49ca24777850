// The frame's option dialogs: the options sheet, the first-run wizard and the
// quick picks, and what accepting or cancelling them changes.
#include <QApplication>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/CSpecialFolders.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/Log.h"
#include "platform/ScreenCastPortal.h"
#include "recorder/CHelpWizard.h"
#include "recorder/CMainFrame.h"
#include "recorder/options/COptionsSheet.h"
#include "recorder/options/Shortcuts.h"

namespace {

constexpr int kMessageAction = 33;  // a message on the pad's Message face

std::string programFile() {
    const QString p = QCoreApplication::applicationFilePath();
    return p.isEmpty() ? std::string("dorvin") : p.toStdString();
}

}  // namespace

OptionContext CMainFrame::optionContext() {
    return {deps_.config, deps_.texts, [this](int action, int p1) { post(5, action, p1); },
            [this](int command, int p1, int p2, int p3, int p4) { engineCommand(command, p1, p2, p3, p4); },
            deps_.languageFolder};
}

namespace {

// Holds a "dialog open" flag for a scope: an exception from the dialog must not
// leave it set, or the dialog could never open again.
class OpenFlag {
public:
    explicit OpenFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~OpenFlag() { flag_ = false; }
    OpenFlag(const OpenFlag&) = delete;
    OpenFlag& operator=(const OpenFlag&) = delete;

private:
    bool& flag_;
};

}  // namespace

bool CMainFrame::openOptions() {
    if (optionsOpen_) return false;
    const OpenFlag open(optionsOpen_);
    CConfig& c = deps_.config;
    const bool startupBefore = c.runFromStartup;
    const bool desktopBefore = c.desktopShortcut;
    const bool wasNew = c.newFile;
    OptionContext ctx = optionContext();
    bool accepted = false;
    if (wasNew) {
        // On Wayland only the desktop's screen sharing sees the screen.
        if (platform::waylandSession()) c.frameMode = "portal";
        COptionsSheet wizard(ctx, COptionsSheet::Kind::Wizard);
        connect(&wizard, &COptionsSheet::helpRequested, this, [this](int page) { openHelp(page); });
        accepted = wizard.exec() == QDialog::Accepted;
        if (!accepted) return false;
    } else {
        c.load();
        COptionsSheet sheet(ctx, COptionsSheet::Kind::Sheet);
        connect(&sheet, &COptionsSheet::helpRequested, this, [this](int page) { openHelp(page); });
        accepted = sheet.exec() == QDialog::Accepted;
    }
    bool result = false;
    if (!accepted) {
        c.load();
        // A skin tried on the sheet is on screen although the settings never kept it.
        if (c.skin != skinner_.currentSkin()) post(2, 52, c.skin);
        if (deps_.texts.cultureName() != c.languagePref) deps_.texts.load(c.languagePref, deps_.languageFolder);
    } else {
        result = c.save();
        optionsAccepted(startupBefore, desktopBefore, wasNew);
    }
    if (pad_) sendFace(states_.state(), {}, 0, true);
    return result;
}

void CMainFrame::optionsAccepted(bool startupBefore, bool desktopBefore, bool wasNew) {
    CConfig& c = deps_.config;
    rebuildAccelerators();
    auto& folders = CSpecialFolders::instance();
    const std::string program = programFile();
    const std::string programFolder = folders.programFolder();
    const std::string startup = folders.resolve("CSIDL_STARTUP");
    const std::string desktop = folders.resolve("CSIDL_DESKTOPDIRECTORY");
    // An unresolved name comes back as it went in: no such folder here.
    if (startup != "CSIDL_STARTUP") {
        if (c.runFromStartup && (!startupBefore || wasNew))
            shortcuts::create(startup, program, "-s", programFolder, "Lumora Recorder");
        else if (!c.runFromStartup && startupBefore)
            shortcuts::remove(startup);
    }
    if (c.desktopShortcut && (!desktopBefore || wasNew)) {
        // Asked for but impossible: the person is told rather than left looking for it.
        const bool made = desktop != "CSIDL_DESKTOPDIRECTORY" &&
                          shortcuts::create(desktop, program, {}, programFolder, "Lumora Recorder");
        if (!made) {
            const QString where = desktop != "CSIDL_DESKTOPDIRECTORY" ? QString::fromStdString(desktop)
                                                                      : QStringLiteral("XDG_DESKTOP_DIR");
            log(2, "No shortcut on the desktop: " + where.toStdString());
            post(2, kMessageAction, 0, 0, 0, 0, text(905).arg(where));
        }
    } else if (!c.desktopShortcut && desktopBefore && desktop != "CSIDL_DESKTOPDIRECTORY") {
        shortcuts::remove(desktop);
    }
    if (overlay_) overlay_->setZoomSize(c.zoomWidth, c.zoomHeight);
    postOverlay(2, 53);
    if (client_.isConnected()) engineCommand(codes::cmd::ReloadConfig);
    c.newFile = false;
}

bool CMainFrame::quickPicks() {
    CConfig& c = deps_.config;
    OptionContext ctx = optionContext();
    COptionsSheet sheet(ctx, COptionsSheet::Kind::QuickPick);
    connect(&sheet, &COptionsSheet::helpRequested, this, [this](int page) { openHelp(page); });
    if (sheet.exec() != QDialog::Accepted) {
        c.load();
        return false;
    }
    c.save();
    engineCommand(codes::cmd::ReloadConfig);
    // The zoom size may have changed here too: the overlay zooms with it from now on.
    if (overlay_) overlay_->setZoomSize(c.zoomWidth, c.zoomHeight);
    postOverlay(2, 53);
    return true;
}

QString CMainFrame::dataFolder() const {
    if (!deps_.languageFolder.empty()) return QString::fromStdString(deps_.languageFolder);
    return QString::fromStdString(CSpecialFolders::instance().dataFolder());
}

void CMainFrame::openHelp(int page) {
    if (helpOpen_) return;
    const OpenFlag open(helpOpen_);
    CHelpWizard book(dataFolder(), QString::fromStdString(deps_.texts.cultureName()), page,
                     QApplication::activeModalWidget());
    book.exec();
}
