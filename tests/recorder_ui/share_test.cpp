// Sharing as a person does it, against the local stand-in of the web service and
// the video site (TLS): Upload on the Control Pad, the dialog filled by typing, the
// upload, the completion dialog with the video's address; Mail, whose address goes
// to the desktop's mail program (a stand-in xdg-email that writes down its link).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TestService.h"
#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiShare : public RecorderUiTest {
protected:
    void SetUp() override {
        RecorderUiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        const std::string bin = root + "/bin";
        std::filesystem::create_directories(bin);
        mailLog = root + "/mail.txt";
        {
            std::ofstream s(bin + "/xdg-email");
            s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << mailLog << "'\n";
        }
        std::filesystem::permissions(bin + "/xdg-email", std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

        nettest::TestService::Options o;
        o.tls = true;
        svc = std::make_unique<nettest::TestService>(root + "/svc", o);
        ::setenv("LUMORA_HTTP_CA_FILE", svc->certificate().c_str(), 1);
        cfg->username = "anna";
        cfg->logonPwd = "secret-pw";
        cfg->uploadURL = svc->host();
        cfg->youtubeAccountHost = svc->host();
        cfg->youtubeUploadHost = svc->host();
        cfg->youtubeUsername = "anna";
        cfg->youtubePwd = "secret-pw";
        cfg->youtubeDefault = true;
        cfg->secureConnect = true;
        ASSERT_TRUE(cfg->save());
        // The engine is started here, not by the controller, so that it trusts this
        // run's certificate (the controller passes on only the session).
        engine_ = spawnIn({RAVELO_PATH}, root);
        ASSERT_TRUE(proctest::waitUntil([&] { return std::filesystem::exists(doorFolder + "/ravelo.sock"); },
                                        kStartMs));
        recording = root + "/howto.flv";
        ASSERT_EQ(nettest::runQuiet({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=7", "-t", "2", "-c:v", "flv1", recording}),
                  0);
    }

    void TearDown() override {
        RecorderUiTest::TearDown();
        svc.reset();
        ::unsetenv("LUMORA_HTTP_CA_FILE");
        ::setenv("PATH", savedPath_.c_str(), 1);
    }

    // The share dialog filled as a person does: "another file", its path, a title.
    void fillFileAndTitle(const std::string& dialog, const std::string& title) {
        waitWindowPlaced(dialog);
        clickIn(dialog, "rad1221");
        typeIn(dialog, "edt1218", recording);
        typeIn(dialog, "edt1002", title);
    }

    std::string requestList() const {
        std::string out;
        for (const auto& r : svc->requests()) out += " " + r.method + " " + r.path;
        return out;
    }

    std::unique_ptr<nettest::TestService> svc;
    std::string mailLog, recording;
    pid_t engine_ = -1;

private:
    std::string savedPath_;
};

TEST_F(RecorderUiShare, UploadShowsTheAddressAndMailHandsItToTheMailProgram) {
    startDorvin();
    waitPadFace(gui::Ready);

    // Upload.
    clickPad("btn1065");
    fillFileAndTitle("dlg350", "How to trim");
    typeIn("dlg350", "edt1027", "howto, trim");
    clickIn("dlg350", "btnOK");
    // The site receives the file with its title, and the address comes back to the user.
    ASSERT_TRUE(proctest::waitUntil([&] { return !svc->requestsTo("/feeds/api/users/").empty(); }, kStepMs))
        << "no upload reached the video site; requests:" << requestList() << "\nface: " << face().raw();
    EXPECT_NE(svc->requestsTo("/feeds/api/users/").front().body.find("How to trim"), std::string::npos);
    Face f = waitWindowPlaced("dlg351");
    auto address = f.windowControl("dlg351", "edt1003");
    ASSERT_TRUE(address) << f.raw();
    EXPECT_NE(address->text.find("watch?v=abc123"), std::string::npos) << address->text;
    clickIn("dlg351", "btn1237");
    waitFace([](const Face& x) { return !x.window("dlg351") && !x.json()["operation"].asBool(); }, kStepMs,
             "the completion dialog to close and the upload to end");

    // Mail.
    clickPad("btn1031");
    fillFileAndTitle("dlg469", "Look here");
    clickIn("dlg469", "btnOK");
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return proctest::readText(mailLog).find("watch%3Fv%3Dabc123") != std::string::npos; }, kStepMs))
        << "the mail program got: " << proctest::readText(mailLog);
    // The link's values are percent-encoded: the address stays inside the body.
    EXPECT_EQ(proctest::readText(mailLog).find("mailto:?subject=Look%20here&body="), 0u) << proctest::readText(mailLog);
    EXPECT_EQ(engineLog().find("secret-pw"), std::string::npos) << "a password reached the log";
    EXPECT_TRUE(dorvinAlive());
}

// The engine ends in the middle of an upload: the recorder says so and the
// upload is over, so that Exit (and Record) are not refused for good.
TEST_F(RecorderUiShare, AnUploadCutOffByTheEnginesEndIsOverAndExitWorks) {
    svc->setMode("/feeds/api/users/", "slowread", 1);
    startDorvin();
    waitPadFace(gui::Ready);
    clickPad("btn1065");
    fillFileAndTitle("dlg350", "Slow upload");
    clickIn("dlg350", "btnOK");
    Face f = waitFace([](const Face& x) { return !x.window("dlg350") && x.json()["operation"].asBool(); }, kStepMs,
                      "the upload under way");
    ASSERT_TRUE(f.json()["operation"].asBool()) << f.raw();
    proctest::sleepMs(1000);
    ASSERT_EQ(::kill(engine_, SIGKILL), 0);

    f = waitFace([](const Face& x) { return x.padVisible() && x.padFace() == gui::Error; }, kStepMs,
                 "the error about the engine's end");
    EXPECT_FALSE(f.json()["operation"].asBool()) << "the upload is still under way: " << f.raw();
    clickTray(3);
    f = waitFace([](const Face& x) { auto i = x.menuItem("mnu57665"); return x.menuVisible() && i && i->w > 0; },
                 kStepMs, "Exit in the tray menu");
    auto exit = f.menuItem("mnu57665");
    ASSERT_TRUE(exit) << f.raw();
    ASSERT_TRUE(desktop_->click(exit->centreX(), exit->centreY()));
    EXPECT_TRUE(dorvinExit(kStepMs).has_value()) << "Exit was refused: " << face().raw();

    // Next start: the upload that never arrived is offered again, and OK sends it
    // with what was chosen then, without asking for it anew.
    svc->setMode("/feeds/api/users/", "normal");
    const std::size_t sentBefore = svc->requestsTo("/feeds/api/users/").size();
    engine_ = spawnIn({RAVELO_PATH}, root);
    ASSERT_TRUE(proctest::waitUntil([&] { return std::filesystem::exists(doorFolder + "/ravelo.sock"); }, kStartMs));
    startDorvin();
    f = waitFace(
        [](const Face& x) {
            if (x.padFace() != gui::Message || !x.padControl("btn1050")) return false;
            for (const auto& t : x.padTexts())
                if (t.find("Slow upload") != std::string::npos) return true;
            return false;
        },
        kStepMs, "the offer to send the unfinished upload again");
    clickPad("btn1050");
    ASSERT_TRUE(proctest::waitUntil([&] { return svc->requestsTo("/feeds/api/users/").size() > sentBefore; }, kStepMs))
        << "the upload was not sent again; requests:" << requestList() << "\nface: " << face().raw();
    const auto again = svc->requestsTo("/feeds/api/users/").back();
    EXPECT_NE(again.body.find("Slow upload"), std::string::npos);
    waitWindowPlaced("dlg351");
    EXPECT_FALSE(face().window("dlg350")) << "the share dialog was asked again";
    // Sent: nothing is left to offer.
    EXPECT_FALSE(std::filesystem::exists(cfg->workFolder() + "/UploadRetry.xml"));
    EXPECT_EQ(engineLog().find("secret-pw"), std::string::npos) << "a password reached the log";
}

// A stop of the engine (its owner ends it) in the middle of an upload is not a
// cancel: the person reads that the recording did not arrive, and the record kept
// for the retry holds no account.
TEST_F(RecorderUiShare, AnUploadCutShortByTheEnginesStopIsToldAndKeptWithoutSecrets) {
    svc->setMode("/feeds/api/users/", "slowread", 1);
    startDorvin();
    waitPadFace(gui::Ready);
    clickPad("btn1065");
    fillFileAndTitle("dlg350", "Stopped upload");
    clickIn("dlg350", "btnOK");
    waitFace([](const Face& x) { return !x.window("dlg350") && x.json()["operation"].asBool(); }, kStepMs,
             "the upload under way");
    ASSERT_TRUE(logHas("Starting thread for background upload", kStepMs));
    proctest::sleepMs(1000);
    ASSERT_EQ(::kill(engine_, SIGTERM), 0);
    Face f = waitFace(
        [](const Face& x) {
            if (!x.padVisible() || x.padFace() != gui::Error) return false;
            for (const auto& t : x.padTexts())
                if (t.find("did not finish because") != std::string::npos) return true;
            return false;
        },
        kStepMs, "the error saying the upload did not finish");
    EXPECT_FALSE(f.json()["operation"].asBool()) << f.raw();
    const std::string record = cfg->workFolder() + "/UploadRetry.xml";
    ASSERT_TRUE(std::filesystem::exists(record));
    const std::string kept = proctest::readText(record);
    EXPECT_NE(kept.find("Stopped upload"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("secret-pw"), std::string::npos) << kept;
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace uitest
