/*
 * Runs an upload job in two stages that share one JobSettings through shared_ptr, so the copied
 * settings outlive whichever thread ends last. CLumUploadThread reads and deletes the parameters
 * file, keeps or drops the video site account, logs on there when asked and fills the service
 * fields from the settings, then hands the record to launch_. CFileUploaderThread sends a report,
 * a video site upload or a recording to the web service and posts the outcome. Its run() always
 * ends with UploadWorkerDone, and tells the person of an interruption only when the engine stopped
 * it before delivery.
 */
#include "engine/net/UploadThreads.h"

#include <filesystem>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CUserStats.h"
#include "engine/net/CHttpClient.h"
#include "engine/net/CReportBuilder.h"
#include "engine/net/CXMLParser.h"
#include "engine/net/VideoSite.h"
#include "engine/net/WebService.h"

using namespace codes;

namespace net {

namespace {

constexpr const char* kUploadResponseFile = "ULResponse.XML";
constexpr const char* kErrorReportResponseFile = "EIResponse.XML";

// Progress (36) at 0 % and whenever the whole percentage grows; the shared
// cancel flag (command 40) and the thread's stop request end the upload.
class UploadProgress : public IUploadObserver {
public:
    // Posts 0 % at once, so the person sees the transfer begin before the first bytes go.
    UploadProgress(NetContext& ctx, const NetThread& thread) : ctx_(ctx), thread_(thread) {
        text_ = CLanguageRes::instance().textUtf8(298);
        post(0);
    }
    // The engine's stop ends the upload without a message; the person's cancel also clears the
    // shared flag, so the next upload does not inherit it, and says so in the progress line.
    bool cancelRequested() override {
        if (thread_.stopRequested()) return true;
        if (!ctx_.shared.uploadCancel()) return false;
        ctx_.shared.setUploadCancel(false);
        logLine(3, "Upload cancelled");
        ctx_.out.post(chan::Main, msg::Progress, 0, 0, 0, 0, "Upload cancelled");
        return true;
    }
    void sent(std::uint64_t bytes, std::uint64_t size) override {
        // An empty file counts as complete. Example: 999 of 2000 bytes gives 49, posted only when
        // above the last posted value.
        const int pct = size ? static_cast<int>(bytes * 100 / size) : 100;
        if (pct > last_) post(pct);
        // Posted again on every call once all bytes are out.
        if (bytes >= size) ctx_.out.post(chan::Main, msg::Progress, 0, 0, 0, 0, "Waiting for response");
    }

private:
    void post(int pct) {
        last_ = pct;
        ctx_.out.post(chan::Main, msg::Progress, 0, 0, 0, 0, text_ + " " + std::to_string(pct) + "%");
    }
    NetContext& ctx_;
    const NetThread& thread_;
    std::string text_;
    // -1 lets the first 0 % through.
    int last_ = -1;
};

// The recorder's own parameter files: "UP" + digits + ".xml" in the work folder.
bool isParametersFile(const std::filesystem::path& file, const std::string& workFolder) {
    const std::string name = file.filename().string();
    // At least seven characters, so "UP.xml" fails and "UP12.xml" passes; every character between
    // "UP" and ".xml" must be a digit.
    if (name.size() < 7 || name.rfind("UP", 0) != 0 || name.substr(name.size() - 4) != ".xml") return false;
    for (std::size_t i = 2; i < name.size() - 4; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    std::error_code ec;
    // The file must lie directly in the work folder; an error while comparing the folders counts
    // as not.
    return std::filesystem::equivalent(file.parent_path(), workFolder, ec);
}

}  // namespace

void CLumUploadThread::removeParametersFile() {
    // Read once, the job holds its record; the file may carry an account typed on a
    // public computer. Only the recorder's own files go, never one a client named elsewhere.
    if (!isParametersFile(file_, workpaths::workFolder(ctx_.config.baseFolder()))) return;
    std::error_code ec;
    // A failed delete is ignored; the job goes on either way.
    std::filesystem::remove(file_, ec);
}

namespace {

// Reports are info uploads titled "error" or "stats"; any other info upload takes the recording
// path.
bool isReport(const UploadParameters& p) { return p.infoUpload && (p.lumTitle == "error" || p.lumTitle == "stats"); }

// A job cut short by the engine's stop is not a cancel: the person is told that the
// recording did not arrive, and the job ends (43) as every job does.
void tellInterrupted(NetContext& ctx, const UploadParameters& p) {
    logLine(2, "The upload of " + p.lumFilename + " did not finish: the engine is stopping");
    // Reports end without a message to the person.
    if (!isReport(p))
        ctx.out.post(chan::Main, msg::VideoSiteError, msg::kUploadInterrupted, 0, 0, 0,
                     CLanguageRes::instance().textUtf8(903));
}

}  // namespace

// ctx_ refers into the JobSettings, so settings_ is declared, and thus set, before it.
CLumUploadThread::CLumUploadThread(std::shared_ptr<JobSettings> settings, std::string parametersFile, Launch launch)
    : NetThread("CLumUploadThread"),
      settings_(std::move(settings)),
      ctx_(settings_->ctx()),
      file_(std::move(parametersFile)),
      launch_(std::move(launch)) {}

void CLumUploadThread::run() {
    auto p = std::make_unique<UploadParameters>();
    // A partly read file still goes on with whatever fields it filled.
    if (!CXMLParser::parseUploadParameters(file_, *p))
        logLine(2, "CLumUploadThread::run - the upload parameters file " + file_ + " could not be read completely");
    // Removed before any network step, so a job that fails later leaves no file behind.
    removeParametersFile();
    if (p->youtubeUpload && !videoSiteAccountSet(ctx_.config, *p)) {
        // Never log on with the placeholder account: the recording goes to the web
        // service alone.
        logLine(4, "No video site account is set; the recording goes to the web service only");
        p->youtubeUpload = false;
        p->youtubeUsername.clear();
        p->youtubePwd.clear();
    }
    // On a refused log-on videoSiteLogon has already posted the job's end messages; only a stop
    // leaves them to this thread.
    if (p->youtubeUpload && !videoSiteLogon(ctx_, *p, stopFlag())) {
        if (stopRequested()) {
            tellInterrupted(ctx_, *p);
            ctx_.out.post(chan::Main, msg::UploadWorkerDone);
        }
        return;
    }
    // Checked again, so a stop during or after the log-on starts no transfer.
    if (stopRequested()) {
        tellInterrupted(ctx_, *p);
        ctx_.out.post(chan::Main, msg::UploadWorkerDone);
        return;
    }
    auto& cfg = ctx_.config;
    const std::string folder = workpaths::workFolder(cfg.baseFolder());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Recordings count in the user statistics and take the service address, path, response file
    // and log-on form from the job's settings, not from the file.
    if (!p->infoUpload) {
        auto& stats = CUserStats::instance();
        stats.add(p->LumMail ? CUserStats::kLumMail : CUserStats::kUpload, 1);
        const auto size = std::filesystem::file_size(p->lumFilename, ec);
        // Whole kilobytes: 3,000,000 bytes adds 2929; a size that cannot be read adds nothing.
        if (!ec) stats.add(CUserStats::kTotalUploadSize, static_cast<std::int32_t>(size / 1024));
        p->logonURL = cfg.uploadURL;
        p->resourcePath = cfg.uploadPath;
        p->responseFilename = folder + kUploadResponseFile;
        p->logonParameters = logonForm(cfg.username, cfg.logonPwd, false);
        ctx_.out.post(chan::Main, msg::UploadAccepted);
    } else if (isReport(*p)) {
        // Reports go to the configured service, whatever the file names.
        p->logonURL = cfg.uploadURL;
        p->resourcePath = kSessionPath;
        p->responseFilename = folder + kErrorReportResponseFile;
    }
    // Every job takes the TLS choice from the settings, whatever the file said.
    p->secure = cfg.secureConnect;
    logLine(4, "Starting thread for background upload");
    try {
        // The launcher may throw, as when the engine is stopping; the job still ends with
        // UploadWorkerDone.
        launch_(std::make_unique<CFileUploaderThread>(settings_, std::move(p)));
    } catch (const std::exception&) {
        logLine(2, "Unexpected error starting http upload thread");
        if (stopRequested()) tellInterrupted(ctx_, *p);
        ctx_.out.post(chan::Main, msg::UploadWorkerDone);
    }
}

CFileUploaderThread::CFileUploaderThread(std::shared_ptr<JobSettings> settings,
                                         std::unique_ptr<UploadParameters> params)
    : NetThread("CFileUploaderThread"), settings_(std::move(settings)), ctx_(settings_->ctx()), p_(std::move(params)) {}

void CFileUploaderThread::run() {
    try {
        runJob();
    } catch (...) {
        logLine(2, "Unexpected exception in CFileUploaderThread::run");
    }
    // delivered_ keeps a stop that came after the service took the recording from being told as a
    // failure.
    if (stopRequested() && !delivered_) tellInterrupted(ctx_, *p_);
    // Posted on every path, an exception from runJob included.
    ctx_.out.post(chan::Main, msg::UploadWorkerDone);
}

void CFileUploaderThread::runJob() {
    if (isReport(*p_)) return sendReport();
    if (p_->youtubeUpload) {
        CHttpClient client;
        client.setStopFlag(stopFlag());
        UploadProgress progress(ctx_, *this);
        // uploadToVideoSite has already told the outcome; a stop is told by run().
        if (!uploadToVideoSite(ctx_, client, *p_, progress)) return;
        // The video's length and frame size belong to the job's record.
        if (ctx_.videoSize) ctx_.videoSize(p_->lumFilename, p_->duration, p_->videoWidth, p_->videoHeight);
    } else {
        sendRecording();
        return;
    }
    logLine(3, "Uploading lum file");
    // From here a stop no longer counts as an interruption.
    delivered_ = true;
    ctx_.out.post(chan::Main, msg::UploadCompleted, 0, 0, 0, 0, p_->lumURL);
    logLine(4, "File uploaded");
    ctx_.out.post(chan::Main, msg::UploadedFile, 0, 0, 0, 0, p_->lumFilename);
    // Only invite choices "2" and "3" send an invitation, carrying that number and the invite
    // address.
    if (p_->LumMail && (p_->lumInvite == "2" || p_->lumInvite == "3"))
        ctx_.out.post(chan::Main, msg::Invitation, std::stoi(p_->lumInvite), 0, 0, 0, p_->inviteURL);
}

void CFileUploaderThread::sendRecording() {
    logLine(3, "Uploading lum file");
    CHttpClient client;
    client.setStopFlag(stopFlag());
    UploadProgress progress(ctx_, *this);
    const TransferResult r = uploadRecording(client, *p_, progress);
    if (r.cancelled) {
        // The engine's stop is told in run(); only the person's cancel ends with 37.
        if (!stopRequested()) ctx_.out.post(chan::Main, msg::VideoSiteDone);
        return;
    }
    // The transfer's own error text is shown to the person.
    if (!r.ok) {
        ctx_.out.post(chan::Main, msg::VideoSiteError, 0, 0, 0, 0, r.error);
        return;
    }
    delivered_ = true;
    ctx_.out.post(chan::Main, msg::UploadCompleted, 0, 0, 0, 0, p_->lumURL);
    logLine(4, "File uploaded");
    ctx_.out.post(chan::Main, msg::UploadedFile, 0, 0, 0, 0, p_->lumFilename);
    if (p_->LumMail && (p_->lumInvite == "2" || p_->lumInvite == "3"))
        ctx_.out.post(chan::Main, msg::Invitation, std::stoi(p_->lumInvite), 0, 0, 0, p_->inviteURL);
}

void CFileUploaderThread::sendReport() {
    CReportBuilder builder(ctx_.config);
    // An error report builds everything (kAll), a stats report only kUsage.
    const bool error = p_->lumTitle == "error";
    if (!builder.buildReport(error ? CReportBuilder::kAll : CReportBuilder::kUsage, p_->errorMessage,
                             p_->UserComment, p_->ReplyTo)) {
        ctx_.out.post(chan::Main, msg::VideoSiteError, 0, 0, 0, 0, "The report could not be written.");
        return;
    }
    // The built report replaces the recording's name, so UploadedFile names the report.
    p_->lumFilename = builder.reportPath();
    CHttpClient client;
    client.setStopFlag(stopFlag());
    // Failures give fixed texts; the transfer's own error is not passed on.
    if (!uploadReport(client, *p_)) {
        ctx_.out.post(chan::Main, msg::VideoSiteError, 0, 0, 0, 0, "The report could not be sent.");
        return;
    }
    delivered_ = true;
    ctx_.out.post(chan::Main, msg::UploadCompleted, 0, 0, 0, 0, p_->lumURL);
    ctx_.out.post(chan::Main, msg::UploadedFile, 0, 0, 0, 0, p_->lumFilename);
}

}  // namespace net
