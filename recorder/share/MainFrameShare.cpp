// The frame's sharing flows: the log-on request, the upload and mail dialogs
// after the log-on answer, the mail hand-over, the completion dialog and the
// error report.
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <filesystem>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "engine/net/CXMLParser.h"
#include "engine/net/UploadParameters.h"
#include "engine/net/VideoSite.h"
#include "engine/net/WebService.h"
#include "platform/Text.h"
#include "recorder/CMainFrame.h"
#include "recorder/share/KivexService.h"
#include "recorder/share/ShareChecks.h"
#include "recorder/share/ShareDialogs.h"

namespace {

// The frame's property naming where the running share goes (true: the video site).
constexpr const char* kShareToVideoSite = "lumoraShareToVideoSite";

}  // namespace

void CMainFrame::logonRequest(bool mail) {
    mailTitle_.clear();
    if (!connected()) return;
    mailMode_ = mail;
    if (uploadRunning_) {
        post(2, 33, 0, 0, 0, 0, text(285));
        return;
    }
    CConfig& c = deps_.config;
    if (c.kiosk) {
        CKioskPrompt prompt(deps_.texts);
        if (prompt.exec() != QDialog::Accepted) return;
        kioskAccount_ = {c.youtubeUsername, c.youtubePwd};
        prompt.apply(c);
    }
    if (operationInProgress_) {
        resetKioskAccount();
        return;
    }
    operationInProgress_ = true;
    notifyText(text(287));
    engineCommand(codes::cmd::LogOn, 0, 0, 0, 0, net::logonForm(c.username, c.logonPwd, true));
}

void CMainFrame::resetKioskAccount() {
    CConfig& c = deps_.config;
    if (!c.kiosk) return;
    c.username = CConfig::kNoUser;
    c.logonPwd = CConfig::kNoPassword;
    // The visitor's account was for one share; the owner's stays in the settings.
    if (kioskAccount_) {
        c.youtubeUsername = kioskAccount_->first;
        c.youtubePwd = kioskAccount_->second;
        kioskAccount_.reset();
    }
}

void CMainFrame::logonAnswered(const std::string& answerPath) {
    KivexService service;
    if (!service.readFile(answerPath, deps_.config.uploadURL)) {
        log(2, "The log-on answer could not be read: " + service.error());
        operationInProgress_ = false;
        resetKioskAccount();
        return;
    }
    notifyText(text(289));
    if (discardPending_ && !currentRecording_.empty() && inWorkFolder(currentRecording_)) {
        std::error_code ec;
        std::filesystem::remove(currentRecording_, ec);
        currentRecording_.clear();
        discardPending_ = false;
    }
    const QString latest = hasCurrentRecording() ? QString::fromStdString(currentRecording_) : QString();
    auto lengthOf = [this](const QString& file) {
        std::int32_t length = 0, width = 0, height = 0;
        if (!client_.videoSize(file.toStdString(), length, width, height)) return -1;
        return static_cast<int>(length);
    };
    net::UploadParameters p;
    bool ok = false;
    if (retryJob_) {
        // The person asked to send the cut-off job again: what they chose then holds.
        const net::UploadParameters job = std::move(*retryJob_);
        retryJob_.reset();
        std::error_code ec;
        ok = std::filesystem::is_regular_file(job.lumFilename, ec);
        if (!ok) {
            log(2, "The recording of the unfinished upload is gone: " + job.lumFilename);
            forgetUploadRetry();
        }
        p.lumFilename = job.lumFilename;
        p.lumTitle = job.lumTitle;
        p.lumDescription = job.lumDescription;
        p.lumTags = job.lumTags;
        p.lumSharing = job.lumSharing;
        p.lumInvite = job.lumInvite.empty() ? "2" : job.lumInvite;
        p.LumMail = job.LumMail;
        if (p.LumMail) mailTitle_ = QString::fromStdString(p.lumTitle);
    } else if (mailMode_) {
        CShareFileDialog dlg(true, deps_.texts, deps_.config, latest, {});
        ok = dlg.exec() == QDialog::Accepted;
        if (ok) {
            const auto r = dlg.result();
            p.lumFilename = r.file.toStdString();
            p.lumTitle = r.title.toStdString();
            p.lumTags = "LumMail";
            p.lumSharing = "0";
            p.lumInvite = "2";
            p.LumMail = true;
            mailTitle_ = r.title;
        }
    } else {
        setManagerState(gui::Busy);
        CShareFileDialog dlg(false, deps_.texts, deps_.config, latest, lengthOf);
        ok = dlg.exec() == QDialog::Accepted;
        setManagerState(states_.previousState());
        if (ok) {
            const auto r = dlg.result();
            p.lumFilename = r.file.toStdString();
            p.lumTitle = r.title.toStdString();
            p.lumDescription = r.description.toStdString();
            p.lumTags = r.tags.toStdString();
            p.lumInvite = "2";
        }
    }
    if (ok) {
        // Without a video site account (the placeholders the first-run wizard
        // leaves) the recording goes to the web service alone: the placeholders are
        // never sent to the site.
        const bool videoSite = net::isVideoSiteAccount(deps_.config.youtubeUsername, deps_.config.youtubePwd);
        p.youtubeUpload = videoSite;
        p.uploadURL = videoSite ? service.uploadYouTubeUrl() : service.uploadUrl();
        // Kept for the completion dialog, which tells where the recording went.
        setProperty(kShareToVideoSite, videoSite);
        // The engine reads its own settings, which never hold a visitor's account:
        // it travels with this one job (the file is private and read once).
        if (kioskAccount_ && videoSite) {
            p.youtubeUsername = deps_.config.youtubeUsername;
            p.youtubePwd = deps_.config.youtubePwd;
        }
        const std::string file = net::writeUploadParametersFile(deps_.config.workFolder(), p);
        if (file.empty()) {
            log(2, "The upload parameters could not be written");
            operationInProgress_ = false;
            post(2, 33, 0, 0, 0, 0, text(288));
        } else {
            uploadRunning_ = true;
            uploadInterrupted_ = false;
            keepUploadForRetry(p);
            engineCommand(codes::cmd::Upload, 0, 0, 0, 0, file);
        }
    } else {
        operationInProgress_ = false;
        post(10, 37);
    }
    resetKioskAccount();
}

void CMainFrame::logonFailed() {
    retryJob_.reset();
    uploadRunning_ = false;
    operationInProgress_ = false;
    post(10, 37);
    post(2, 33, 0, 0, 0, 0, text(288));
    resetKioskAccount();
}

void CMainFrame::shareFinished(int kind, const QString& address) {
    if (kind == 1) {
        // The text came from the network: only a web address goes to the browser.
        const QUrl url(address, QUrl::StrictMode);
        if (url.isValid() && (url.scheme() == "http" || url.scheme() == "https")) QDesktopServices::openUrl(url);
        else log(2, "Not an address to open: " + address.toStdString());
    } else if (kind == 2) {
        const QString title = mailTitle_.isEmpty() ? text(282) : mailTitle_;
        const std::string link = sharecheck::mailLink(title.toStdString(), text(283).toStdString(), address.toStdString());
        log(5, link);
        try {
            // The desktop's mail program, as xdg-email would pick it.
            if (!QProcess::startDetached("xdg-email", {QString::fromStdString(link)})) {
                log(2, "ShellExecuteEx error 2");
                post(2, 33, 0, 0, 0, 0, text(284));
            }
        } catch (...) {
            log(2, "Unexpected exception launching email client");
            post(2, 33, 0, 0, 0, 0, text(284));
        }
    } else if (kind == 3) {
        CUploadCompleteDlg(deps_.texts, address, true).exec();
    }
}

void CMainFrame::uploadCompleted(const QString& address) {
    // A mail share hands its address to the mail program instead (message 41),
    // and an error report has none.
    if (mailMode_ || address.isEmpty()) return;
    // Modeless, so that the engine's next messages are not held behind it; the
    // frame keeps the last one until the next upload or its own end.
    uploadDone_ = std::make_unique<CUploadCompleteDlg>(deps_.texts, address, property(kShareToVideoSite).toBool());
    uploadDone_->show();
    uploadDone_->raise();
    uploadDone_->activateWindow();
}

void CMainFrame::errorReport() {
    const QString error = pad_ ? pad_->message() : QString();
    CUploadErrorInfoDlg dlg(deps_.texts, error);
    if (dlg.exec() != QDialog::Accepted) return;
    net::UploadParameters p;
    p.infoUpload = true;
    p.secure = true;
    p.errorMessage = error.toStdString();
    p.UserComment = dlg.comment().toStdString();
    p.ReplyTo = dlg.replyTo().toStdString();
    p.logonURL = deps_.config.uploadURL;
    p.resourcePath = "/app/service/establishsession";
    p.lumTitle = "error";
    p.responseFilename = workpaths::join(deps_.config.workFolder(), "EIResponse.XML");
    const std::string file = net::writeUploadParametersFile(deps_.config.workFolder(), p);
    if (file.empty()) {
        log(2, "The error report could not be written");
        return;
    }
    engineCommand(codes::cmd::Upload, 0, 0, 0, 0, file);
    engineCommand(codes::cmd::SetDetailedState, gui::Ready);
}

// ---- an upload cut short -------------------------------------------------------

std::string CMainFrame::uploadRetryPath() const { return workpaths::join(deps_.config.workFolder(), "UploadRetry.xml"); }

void CMainFrame::keepUploadForRetry(const net::UploadParameters& sent) {
    // What the person chose, never an account: a retry logs on afresh.
    net::UploadParameters p;
    p.lumFilename = sent.lumFilename;
    p.lumTitle = sent.lumTitle;
    p.lumDescription = sent.lumDescription;
    p.lumTags = sent.lumTags;
    p.lumSharing = sent.lumSharing;
    p.lumInvite = sent.lumInvite;
    p.LumMail = sent.LumMail;
    p.youtubeUpload = sent.youtubeUpload;
    const std::string folder = deps_.config.workFolder();
    const std::string written = net::writeUploadParametersFile(folder, p);
    std::error_code ec;
    if (written.empty() || (std::filesystem::rename(written, uploadRetryPath(), ec), ec)) {
        log(2, "The upload could not be noted for a retry");
        if (!written.empty()) std::filesystem::remove(written, ec);
    }
}

void CMainFrame::forgetUploadRetry() {
    std::error_code ec;
    std::filesystem::remove(uploadRetryPath(), ec);
}

void CMainFrame::uploadEnded(int action, int detail) {
    if (action == codes::msg::UploadCompleted) forgetUploadRetry();
    if (action == codes::msg::VideoSiteError) {
        uploadInterrupted_ = detail == codes::msg::kUploadInterrupted;
        // An upload the service or the network refused was seen failing; only one
        // the engine's stop cut short is offered again.
        if (!uploadInterrupted_) forgetUploadRetry();
    }
    if (action == codes::msg::UploadWorkerDone) {
        if (!uploadInterrupted_) forgetUploadRetry();
        uploadInterrupted_ = false;
    }
}

void CMainFrame::offerUploadRetry() {
    if (uploadRunning_ || operationInProgress_ || retryJob_) return;
    const std::string record = uploadRetryPath();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(record, ec)) return;
    net::UploadParameters p;
    if (!net::CXMLParser::parseUploadParameters(record, p) || !std::filesystem::is_regular_file(p.lumFilename, ec)) {
        log(3, "The unfinished upload's record or recording is gone; nothing to send again");
        forgetUploadRetry();
        return;
    }
    const QString name = p.lumTitle.empty() ? QFileInfo(QString::fromStdString(p.lumFilename)).fileName()
                                            : QString::fromStdString(p.lumTitle);
    askQuestion(RetryUploadQuestion, text(904).arg(name));
}

void CMainFrame::retryUpload() {
    net::UploadParameters p;
    if (!net::CXMLParser::parseUploadParameters(uploadRetryPath(), p)) {
        forgetUploadRetry();
        return;
    }
    log(3, "Sending the unfinished upload again: " + p.lumFilename);
    const bool mail = p.LumMail;
    retryJob_ = std::move(p);
    logonRequest(mail);
    // logonRequest clears nothing of the job; when it could not start, the record stays
    // for the next offer.
    if (!operationInProgress_) retryJob_.reset();
}
