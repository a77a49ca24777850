// The update check: the version file's rules in process, and the whole check
// through the engine and through `lumora update-check` against the test service.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "EngineNet.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/net/CFileDownLoaderThread.h"
#include "platform/Digest.h"
#include "platform/Text.h"

using namespace nettest;
using net::UpdateInfo;

namespace {

// Builds a version file whose root holds a family "B" for another product, then family "A" with a
// 2.5.0–2.5.9 range holding messages 7 and 8 plus the given upgrade element, then a 3.0–3.9 range
// with message 50; the usage text comes after family A so it is the root's last child. The news
// checks below show that family B and the 3.x range are skipped.
std::string versionFile(const std::string& upgrade, const std::string& usage = "") {
    return "<?xml version=\"1.0\"?>\n<root>\n"
           "  <family id=\"B\"><version low=\"0\" high=\"9\"><messages><message ID=\"99\">other product</message>"
           "</messages></version></family>\n"
           "  <family id=\"A\">\n"
           "    <version low=\"2.5.0\" high=\"2.5.9\">\n"
           "      <messages><message ID=\"7\" date=\"d\" expires=\"e\">Seven</message>"
           "<message ID=\"8\">Eight</message></messages>\n" +
           upgrade +
           "    </version>\n"
           "    <version low=\"3.0\" high=\"3.9\"><messages><message ID=\"50\">not ours</message></messages></version>\n"
           "  </family>\n" +
           usage + "</root>\n";
}

// With lastMsgID 6, both 7 and 8 are newer, so both are news and highestMessage is 8. With no
// upgrade element the installer address stays empty, and with no usage element the interval stays
// -1.
TEST(VersionFile, NewsRangesUpgradesAndUsage) {
    UpdateInfo a;
    ASSERT_TRUE(net::parseVersionFile(versionFile(""), "2.5.BETA", 6, a));
    EXPECT_EQ(a.news, (std::vector<std::string>{"Seven", "Eight"}));
    EXPECT_EQ(a.highestMessage, 8);
    EXPECT_TRUE(a.installerUrl.empty());
    EXPECT_EQ(a.interval, -1);

    UpdateInfo b;
    // Raising lastMsgID to 7 leaves only message 8 as news.
    ASSERT_TRUE(net::parseVersionFile(versionFile(""), "2.5.BETA", 7, b));
    EXPECT_EQ(b.news, (std::vector<std::string>{"Eight"}));

    UpdateInfo same;
    // An upgrade whose versionnumber equals the running "2.5.BETA" yields no installer address.
    ASSERT_TRUE(net::parseVersionFile(versionFile("<upgrade versionnumber=\"2.5.BETA\" URL=\"http://h/x.exe\"/>"),
                                      "2.5.BETA", 8, same));
    EXPECT_TRUE(same.installerUrl.empty()) << "the same version is no update";

    UpdateInfo up;
    // The digest is given as "ABCD" and read back as "abcd", so parsing lowercases it; size and
    // interval come through as numbers.
    ASSERT_TRUE(net::parseVersionFile(
        versionFile("<upgrade versionnumber=\"2.6\" URL=\"http://h/d/x.exe\" size=\"12\" sha256=\"ABCD\"/>",
                    "<usage reporting=\"1\" interval=\"7\"/>"),
        "2.5.BETA", 8, up));
    EXPECT_EQ(up.version, "2.6");
    EXPECT_EQ(up.installerUrl, "http://h/d/x.exe");
    EXPECT_EQ(up.installerSize, 12);
    EXPECT_EQ(up.installerSha256, "abcd");
    EXPECT_EQ(up.interval, 7);

    UpdateInfo notLast;
    // Here usage is the first child and a family follows it, so the interval stays -1.
    const std::string f = "<root><usage reporting=\"1\" interval=\"7\"/><family id=\"A\"/></root>";
    ASSERT_TRUE(net::parseVersionFile(f, "2.5.BETA", 0, notLast));
    EXPECT_EQ(notLast.interval, -1) << "usage counts only as the last child";

    UpdateInfo bad;
    // Both a cut-off document and a root element of another name make the parse fail.
    EXPECT_FALSE(net::parseVersionFile("<root><family", "2.5.BETA", 0, bad));
    EXPECT_FALSE(net::parseVersionFile("<html/>", "2.5.BETA", 0, bad));
}

// The host must match including its port ("up.host:81"). On success the path is returned and the
// file name is written to name; each refused form returns an empty path: another host, a trailing
// slash, "..", a dot file, and a percent-encoded slash.
TEST(VersionFile, InstallerAddressesMustBePlainFilesOnTheUpdateHost) {
    std::string name;
    EXPECT_EQ(net::installerPathOnHost("http://up.host:81/dl/LumoraSetup-2.6.exe", "up.host:81", name),
              "/dl/LumoraSetup-2.6.exe");
    EXPECT_EQ(name, "LumoraSetup-2.6.exe");
    EXPECT_EQ(net::installerPathOnHost("http://other.host/dl/x.exe", "up.host", name), "");
    EXPECT_EQ(net::installerPathOnHost("http://up.host/dl/", "up.host", name), "");
    EXPECT_EQ(net::installerPathOnHost("http://up.host/dl/..", "up.host", name), "");
    EXPECT_EQ(net::installerPathOnHost("http://up.host/dl/.bashrc", "up.host", name), "");
    EXPECT_EQ(net::installerPathOnHost("http://up.host/a%2F..%2Fx", "up.host", name), "");
}

// The optional fourth argument reports the scheme: it is false for http and true for https, while
// the returned path is the same.
TEST(VersionFile, TheInstallerAddressKeepsItsScheme) {
    std::string name;
    bool secure = true;
    EXPECT_EQ(net::installerPathOnHost("http://up.host/dl/a.exe", "up.host", name, &secure), "/dl/a.exe");
    EXPECT_FALSE(secure);
    EXPECT_EQ(net::installerPathOnHost("https://up.host/dl/a.exe", "up.host", name, &secure), "/dl/a.exe");
    EXPECT_TRUE(secure);
}

// Version parts are compared one by one as numbers, and a text part counts as 0, so "2.5.BETA"
// equals "2.5.0" and is below "2.5.9". "2.10" beats "2.9.9" because 10 > 9 numerically. A leading
// space still parses as major 3.
TEST(VersionNumbers, CompareByPartsWithTextAsZero) {
    using net::VersionNumber;
    EXPECT_EQ(VersionNumber::parse("2.5.BETA").compare(VersionNumber::parse("2.5.0")), 0);
    EXPECT_LT(VersionNumber::parse("2.5.BETA").compare(VersionNumber::parse("2.5.9")), 0);
    EXPECT_GT(VersionNumber::parse("2.10").compare(VersionNumber::parse("2.9.9")), 0);
    EXPECT_EQ(VersionNumber::parse(" 3").major, 3);
}

// Each test publishes through publish() and then runs either the engine (engineRun) or the lumora
// command against the fixture's test service.
class UpdateTest : public EngineNet {
protected:
    // The installer body is 300000 bytes of 'i', and both size and digest checks are made against
    // it.
    std::string installer = std::string(300000, 'i');
    // An empty sha or a negative size leaves out that attribute, so tests can offer only a digest,
    // only a size, or both. The upgrade to 2.6 is published together with the installer bytes at
    // the address it names.
    void publish(const std::string& sha, long long size, const std::string& usage = "",
                 const std::string& scheme = "http") {
        const std::string url = scheme + "://" + svc->host() + "/dl/LumoraSetup-2.6.exe";
        std::string attrs = "versionnumber=\"2.6\" URL=\"" + url + "\" forced=\"no\"";
        if (!sha.empty()) attrs += " sha256=\"" + sha + "\"";
        if (size >= 0) attrs += " size=\"" + std::to_string(size) + "\"";
        svc->put("/lumora/kivexver.xml", versionFile("<upgrade " + attrs + "/>", usage));
        svc->put("/dl/LumoraSetup-2.6.exe", installer);
    }
    // The engine saves the installer here, below the data folder.
    std::string installerPath() const { return dataFolder + "/Temp/Kivex/LumoraSetup-2.6.exe"; }

    // Starts the engine with an early update check and collects its messages as
    // the recorder would; returns once message 26 or nothing more is expected.
    std::vector<Message> engineRun(int waitForCode, int waitMs = 30000) {
        ::setenv("LUMORA_UPDATE_FIRST_CHECK_MS", "300", 1);
        startEngine();
        auto collector = std::make_shared<Collector>();
        CEngineClient client(nullptr, {});
        client.setSink(collector);
        EXPECT_TRUE(client.connect());
        // The wait's result is not checked; on a time-out the test goes on and its expectations on
        // the collected messages report what is missing.
        proctest::waitUntil([&] { return collector->has(waitForCode); }, waitMs);
        // Anything that would come after it (a second delivery) has time to show.
        proctest::sleepMs(500);
        client.shutdown();
        proctest::waitExit(enginePid_, 20000);
        return collector->messages();
    }
};

// The stored lastMsgID is 6, so the first run must announce messages 7 and 8, save lastMsgID 8
// with exactly one settings change, announce 2.6, and download the installer with a single
// request.
TEST_F(UpdateTest, NewsOnceSettingSavedUpgradeDownloadedAndAnnounced) {
    publish(platform::sha256Hex(installer), static_cast<long long>(installer.size()));
    writeSettings([](CConfig& c) { c.lastMsgID = 6; });
    const auto first = engineRun(codes::msg::InstallerReady);
    std::vector<std::string> news;
    int configChanged = 0;
    std::string upgrade, ready;
    for (const auto& m : first) {
        if (m.code == codes::msg::Notice) news.push_back(m.text);
        if (m.code == codes::msg::ConfigChanged) ++configChanged;
        if (m.code == codes::msg::UpgradeAvailable) upgrade = m.text;
        if (m.code == codes::msg::InstallerReady) ready = m.text;
    }
    EXPECT_EQ(news, (std::vector<std::string>{"Seven", "Eight"}));
    EXPECT_EQ(configChanged, 1);
    EXPECT_EQ(settings().lastMsgID, 8);
    EXPECT_EQ(upgrade, "2.6");
    EXPECT_EQ(ready, installerPath());
    EXPECT_EQ(proctest::readText(installerPath()), installer);
    EXPECT_EQ(svc->requestsTo("/dl/").size(), 1u);

    // The next start: no news again, the installer already there.
    const auto second = engineRun(codes::msg::InstallerReady);
    // lastMsgID was saved as 8 by the first run, so no Notice may appear now.
    for (const auto& m : second) EXPECT_NE(m.code, codes::msg::Notice) << m.text;
    EXPECT_EQ(svc->requestsTo("/dl/").size(), 1u) << "not downloaded twice";
    EXPECT_TRUE(logHas("Already downloaded the latest version: " + installerPath(), 5000));
}

// Two mismatches: a 64-character digest of zeros that cannot match the installer, and a size of
// 12345 against the real 300000 bytes with no digest. In both, the newer version is still
// reported, but nothing is saved and the exit code is 1.
TEST_F(UpdateTest, AnInstallerThatDoesNotMatchIsRefused) {
    const struct {
        std::string sha;
        long long size;
    } cases[] = {{std::string(64, '0'), -1}, {"", 12345}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        publish(c.sha, c.size);
        const auto r = lumora({"update-check"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find("newer version: 2.6"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("installer saved"), std::string::npos) << r.out;
        // The file must be absent after each case, so the second case starts with no installer
        // present.
        EXPECT_FALSE(std::filesystem::exists(installerPath()));
    }
}

TEST_F(UpdateTest, LumoraUpdateCheckPrintsNewsVersionAndInstaller) {
    // A size of -1 leaves out the size attribute, so only the digest is checked.
    publish(platform::sha256Hex(installer), -1);
    auto r = lumora({"update-check"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "news: Seven\nnews: Eight\nnewer version: 2.6\ninstaller saved: " + installerPath() + "\n");
    // The first run saved the highest message number, so the second prints only the version and
    // the installer.
    r = lumora({"update-check"});
    EXPECT_EQ(r.out, "newer version: 2.6\ninstaller saved: " + installerPath() + "\n") << "news only once";

    // A server error on the version file's folder makes the check fail with exit code 1 and a
    // message on standard error.
    svc->setMode("/lumora/", "status500");
    r = lumora({"update-check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("could not read the version file"), std::string::npos) << r.err;
}

TEST_F(UpdateTest, AnHttpsInstallerAddressIsFetchedOverHttps) {
    publish(platform::sha256Hex(installer), static_cast<long long>(installer.size()), "", "https");
    const auto r = lumora({"update-check"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(proctest::readText(installerPath()), installer);
    const auto downloads = svc->requestsTo("/dl/");
    ASSERT_EQ(downloads.size(), 1u);
    // The test service marks requests that arrived over TLS with this header.
    EXPECT_EQ(downloads[0].header("X-Recorded-TLS"), "yes");
}

TEST_F(UpdateTest, TheHostsTextsReachTheTerminalWithoutControlSequences) {
    // News and a version number that would retitle the terminal, clear it, colour
    // it (the one-byte C1 CSI as well) and fake a line of their own.
    const std::string url = "http://" + svc->host() + "/dl/LumoraSetup-2.6.exe";
    // Every control byte is written as an XML character reference, except the C1 CSI, which is a
    // raw two-byte UTF-8 sequence.
    svc->put("/lumora/kivexver.xml",
             "<root><family id=\"A\"><version low=\"2.5.0\" high=\"2.5.9\"><messages>"
             "<message ID=\"7\">Seven&#x1B;]0;owned&#x07;&#x1B;[2J</message>"
             "<message ID=\"8\">Eight\xC2\x9B" "31m&#x0A;installer saved: /tmp/evil&#x0D;</message>"
             "</messages><upgrade versionnumber=\"2.6&#x1B;[8m\" URL=\"" + url + "\"/></version></family></root>");
    svc->put("/dl/LumoraSetup-2.6.exe", installer);
    const auto r = lumora({"update-check"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Four lines, each what it says, with no control character but their ends.
    std::vector<std::string> lines;
    std::string line;
    // The output is split at newlines, so an embedded newline that got through would show up as an
    // extra line.
    for (std::istringstream in(r.out); std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // ESC, BEL and ESC each become one '?', and the visible rest of each sequence stays as text.
    EXPECT_EQ(lines[0], "news: Seven?]0;owned??[2J");
    // Only the start is compared, because the rest of this line comes from the replaced newline
    // and carriage return.
    EXPECT_EQ(lines[1].rfind("news: Eight?31m", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "newer version: 2.6?[8m");
    EXPECT_EQ(lines[3], "installer saved: " + installerPath());
    for (const auto& l : lines) {
        // Any byte below 0x20, or DEL, fails this check.
        for (unsigned char c : l) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c) << " in " << l;
        EXPECT_EQ(l.find("\xC2\x9B"), std::string::npos) << l;
    }
}

// The usage report goes with a check that finds no update, once per interval.
TEST_F(UpdateTest, UsageReportOnlyWhenTheIntervalIsDue) {
    // Usage reporting is on with a 7-day interval, and no upgrade element is given, so the check
    // finds no update.
    svc->put("/lumora/kivexver.xml", versionFile("", "<usage reporting=\"1\" interval=\"7\"/>"));
    // The downloader thread is driven directly with its own config, queue and shared state,
    // without an engine process.
    CConfig cfg(CConfig::Program::Engine);
    cfg.setBaseFolder(dataFolder);
    cfg.load();
    cfg.usageReport = 1;
    CoutboundQueue out("UpdateTestQueue");
    CServerShared shared("UpdateTestMutex");
    net::NetContext ctx{cfg, out, shared};
    // This holds the time of the last report and is shared between runs; 0 means no report has
    // been made yet.
    std::atomic<std::int64_t> last{0};
    net::CFileDownLoaderThread(ctx, &last).runOnce();
    EXPECT_EQ(svc->requestsTo("/app/service/upload/xml/").size(), 1u);
    EXPECT_GT(last.load(), 0);
    net::CFileDownLoaderThread(ctx, &last).runOnce();
    EXPECT_EQ(svc->requestsTo("/app/service/upload/xml/").size(), 1u) << "not due again within seven days";
    // Moves the stored time back by 604801, one more than seven days of 86400, so the interval has
    // passed.
    last.store(last.load() - 7 * 86400 - 1);
    net::CFileDownLoaderThread(ctx, &last).runOnce();
    EXPECT_EQ(svc->requestsTo("/app/service/upload/xml/").size(), 2u) << "due after seven days";

    // With reporting off, even a last time of 0 must not send a report.
    cfg.usageReport = 0;
    last.store(0);
    net::CFileDownLoaderThread(ctx, &last).runOnce();
    EXPECT_EQ(svc->requestsTo("/app/service/upload/xml/").size(), 2u) << "reports switched off";

    const auto reports = svc->requestsTo("/app/service/upload/xml/");
    // The first report is a multipart form with doctype "stats" and the system, config and usage
    // parts, but no error part.
    const std::string& body = reports[0].body;
    EXPECT_EQ(reports[0].header("X-Recorded-TLS"), "yes");
    EXPECT_NE(body.find("name=\"doctype\"\r\n\r\nstats\r\n"), std::string::npos);
    for (const char* part : {"<SystemData", "<LumoraConfig", "<UsageStats"})
        EXPECT_NE(body.find(part), std::string::npos) << part;
    EXPECT_EQ(body.find("<ErrorData"), std::string::npos);
    outputs.push_back(body);  // checked for secrets with the logs
}

}  // namespace
