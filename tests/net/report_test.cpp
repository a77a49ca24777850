// Reports and the files of the web service: the upload parameters file, the
// service's answer, the report's contents and time stamp, the system description,
// the session-hashed report upload, and `lumora report` through the engine.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "EngineNet.h"
#include "common/config/CConfig.h"
#include "engine/net/CHttpClient.h"
#include "engine/net/CReportBuilder.h"
#include "engine/net/CWMISysInfo.h"
#include "engine/net/CXMLParser.h"
#include "engine/net/UploadParameters.h"
#include "engine/net/WebService.h"

using namespace nettest;

namespace {

// Binary mode keeps the text exactly as given, with no line-ending changes.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(UploadParametersFile, ReadsWhatTheClientWrites) {
    TempDir t;
    net::UploadParameters p;
    p.lumTitle = "T <&> \xC3\xA5";
    p.lumFilename = "/home/a/rec.flv";
    p.youtubeUpload = true;
    p.duration = 1234;
    p.UserComment = "it broke";
    p.youtubeUsername = "visitor";
    p.youtubePwd = "pw <&>";
    // The returned name must match UP<digits>.xml, and the file must be closed to other users'
    // reading.
    const std::string path = net::writeUploadParametersFile(t.path(), p);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(), std::regex("UP[0-9]+\\.xml")));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    net::UploadParameters q;
    ASSERT_TRUE(net::CXMLParser::parseUploadParameters(path, q));
    // The title with markup characters and UTF-8 bytes, and the password with markup characters,
    // must come back unchanged. LumMail was never set, so it reads back false.
    EXPECT_EQ(q.lumTitle, p.lumTitle);
    EXPECT_EQ(q.lumFilename, p.lumFilename);
    EXPECT_TRUE(q.youtubeUpload);
    EXPECT_FALSE(q.LumMail);
    EXPECT_EQ(q.duration, 1234);
    EXPECT_EQ(q.UserComment, "it broke");
    EXPECT_EQ(q.youtubeUsername, "visitor");
    EXPECT_EQ(q.youtubePwd, "pw <&>");
}

TEST(UploadParametersFile, FlagsIntegersAndDamagedFiles) {
    TempDir t;
    const std::string f = t.file("UP1.xml");
    // One file covers several rules: an empty flag element, the word FALSE, the word yes, prefixed
    // integers and an unknown element.
    write(f, "<uploadParameters><data><youtubeUpload/><LumMail>FALSE</LumMail><secure>yes</secure>"
             "<videoWidth>0x280</videoWidth><videoHeight>010</videoHeight><unknown>x</unknown>"
             "<lumTitle>t</lumTitle></data></uploadParameters>");
    net::UploadParameters p;
    ASSERT_TRUE(net::CXMLParser::parseUploadParameters(f, p));
    EXPECT_TRUE(p.youtubeUpload) << "an empty flag element counts as set";
    EXPECT_FALSE(p.LumMail);
    EXPECT_TRUE(p.secure);
    // Integers follow C prefixes: 0x280 reads as 640 and the leading-zero 010 as octal 8.
    EXPECT_EQ(p.videoWidth, 640);
    EXPECT_EQ(p.videoHeight, 8);
    // The unknown element is skipped without stopping the parse, so lumTitle after it is still
    // read.
    EXPECT_EQ(p.lumTitle, "t");
    // Each of these must fail: a root without data, the wrong root, unclosed elements and an empty
    // file. A missing file fails too.
    for (const char* bad : {"<uploadParameters/>", "<other><data/></other>", "<uploadParameters><data>", ""}) {
        write(f, bad);
        net::UploadParameters q;
        EXPECT_FALSE(net::CXMLParser::parseUploadParameters(f, q)) << bad;
    }
    net::UploadParameters q;
    EXPECT_FALSE(net::CXMLParser::parseUploadParameters(t.file("missing.xml"), q));
}

struct AnswerCase {
    const char* content;
    bool ok;
    const char* error;
};

// Answers are checked in order: loadable, the right root, UploadResponse present, UploadStatus
// present, then status success. Each row fails at one step, and every error text ends with two
// newlines.
TEST(UploadAnswer, ChecksInOrderWithTheirTexts) {
    TempDir t;
    const std::string f = t.file("ULResponse.XML");
    const AnswerCase cases[] = {
        {"<KivexService><UploadResponse><UploadStatus>success</UploadStatus><LumUrl>http://l/1</LumUrl>"
         "<InviteUrl>http://l/i</InviteUrl></UploadResponse></KivexService>",
         true, ""},
        {"not xml <", false,
         "Unable to load response file from h. Please try again later or use your web browser to log on to h and "
         "upload the file.\n\n"},
        {"<Other/>", false, "Invalid response file received, possible error on server side\n\n"},
        {"<KivexService/>", false, "Parsing error, missing element: UploadResponse\n\n"},
        {"<KivexService><UploadResponse/></KivexService>", false, "Parsing error, missing element: UploadStatus\n\n"},
        {"<KivexService><UploadResponse><UploadStatus>failure</UploadStatus></UploadResponse></KivexService>", false,
         "Upload to h failed. Please try again later.\n\n"},
    };
    for (const auto& c : cases) {
        write(f, c.content);
        std::string url, invite, error;
        // The host argument "h" is woven into the load-failure and upload-failure texts.
        EXPECT_EQ(net::CXMLParser::parseUploadResponse(f, "h", url, invite, error), c.ok) << c.content;
        EXPECT_EQ(error, c.error) << c.content;
        if (c.ok) {
            EXPECT_EQ(url, "http://l/1");
            EXPECT_EQ(invite, "http://l/i");
        }
    }
}

TEST(ReportTime, OffsetsFromUtc) {
    // Arguments run year through milliseconds, then the UTC offset in minutes. 330 becomes +05:30
    // and -210 becomes -03:30. Milliseconds fill three digits followed by four zeros, so 7 becomes
    // .0070000.
    EXPECT_EQ(net::formatErrorTime(2026, 12, 3, 8, 5, 9, 7, 330), "2026-12-03T08:05:09.0070000+05:30");
    EXPECT_EQ(net::formatErrorTime(2026, 1, 1, 0, 0, 0, 999, -180), "2026-01-01T00:00:00.9990000-03:00");
    EXPECT_EQ(net::formatErrorTime(2026, 1, 1, 0, 0, 0, 0, 0), "2026-01-01T00:00:00.0000000+00:00");
    EXPECT_EQ(net::formatErrorTime(2026, 1, 1, 0, 0, 0, 0, -210), "2026-01-01T00:00:00.0000000-03:30");
}

TEST(SystemData, ReadFromTheSystemFilesIntoTheElement) {
    TempDir t;
    write(t.file("os-release"), "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write(t.file("meminfo"), "MemTotal:       16318436 kB\nMemFree: 1 kB\nSwapTotal:       1000000 kB\n");
    write(t.file("cpuinfo"),
          "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
          "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\nstepping\t: 10\ncpu MHz\t\t: 3191.998\n"
          "physical id\t: 0\ncpu cores\t: 2\n\nprocessor\t: 1\nphysical id\t: 0\n\nprocessor\t: 2\nphysical id\t: 0\n"
          "\nprocessor\t: 3\nphysical id\t: 0\n");
    // Every source is a test file. The "none" path for the maximum frequency is missing, and
    // display probing is off.
    net::CWMISysInfo::Sources s;
    s.osRelease = t.file("os-release");
    s.meminfo = t.file("meminfo");
    s.cpuinfo = t.file("cpuinfo");
    s.maxFreq = t.file("none");
    s.displays = false;
    net::CWMISysInfo info(s);
    EXPECT_TRUE(info.collectSystemData());
    TiXmlElement e("SystemData");
    info.writeSystemData(e);
    const std::pair<const char*, const char*> expected[] = {
        {"OSCaption", "Debian GNU/Linux 12 (bookworm)"},
        {"OSServicePack", "Service Pack 0.0"},
        {"TotalVisibleMemorySize", "16318436"},
        {"TotalVirtualMemorySize", "17318436"},
        {"ProcManufacturer", "GenuineIntel"},
        {"ProcessorName", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"},
        {"ProcessorCaption", "Family 6 Model 158 Stepping 10"},
        {"NumberOfCores", "2"},
        {"NumberOfLogicalProcessors", "4"},
        {"CurrentClockSpeed", "3192"},
        {"MaxClockSpeed", "3192"},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_NE(e.Attribute(name), nullptr) << name;
        EXPECT_STREQ(e.Attribute(name), value) << name;
    }
    EXPECT_EQ(e.Attribute("OSCountryCode"), nullptr) << "empty values are left out";
    // A DisplayDevices child is written even with display probing off; it just holds no Device.
    ASSERT_NE(e.FirstChildElement("DisplayDevices"), nullptr);
    EXPECT_EQ(e.FirstChildElement("DisplayDevices")->FirstChildElement("Device"), nullptr);

    // Unreadable sources leave their attributes out, never a crash.
    net::CWMISysInfo::Sources none;
    none.osRelease = none.meminfo = none.cpuinfo = t.file("missing");
    none.displays = false;
    net::CWMISysInfo empty(none);
    // With every source missing, collectSystemData returns false. writeSystemData still runs and
    // simply leaves the attributes out.
    EXPECT_FALSE(empty.collectSystemData());
    TiXmlElement e2("SystemData");
    empty.writeSystemData(e2);
    EXPECT_EQ(e2.Attribute("ProcessorName"), nullptr);
}

TEST(SystemData, DisplaysOfTheTestXServer) {
    // Only runs when an X server is named in DISPLAY. Each output must give one name and one
    // string.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    net::CWMISysInfo info;
    info.collectSystemData();
    EXPECT_FALSE(info.deviceNames.empty()) << "the X server has at least one output";
    EXPECT_EQ(info.deviceNames.size(), info.deviceStrings.size());
}

class ReportUpload : public InProcess {};

// Two requests are expected: a session lookup, then the multipart post. The boundary is ten dashes
// followed by hex digits, and the post carries the session's hash, the doctype taken from
// lumTitle, and the file.
TEST_F(ReportUpload, SessionHashedMultipartAndItsRefusals) {
    auto svc = service(true);
    const std::string report = base + "/LumoraReport.XML";
    // An exact multiple of the read size, so the trailer travels with the last read.
    write(report, std::string(64 * 1024 * 2, 'r'));
    net::UploadParameters p;
    p.logonURL = svc->host();
    p.lumTitle = "stats";
    p.lumFilename = report;
    p.responseFilename = base + "/STResponse.XML";
    net::CHttpClient c;
    ASSERT_TRUE(net::uploadReport(c, p));
    EXPECT_EQ(p.lumURL, "http://lumora.test/v/1");
    auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/app/service/establishsession");
    // The service records each request's transport: the session lookup went plain and the report
    // over TLS.
    EXPECT_EQ(reqs[0].header("X-Recorded-TLS"), "no");
    EXPECT_EQ(reqs[1].path, net::kReportUploadPath);
    EXPECT_EQ(reqs[1].header("X-Recorded-TLS"), "yes");
    std::smatch m;
    const std::string ctype = reqs[1].header("Content-Type");
    ASSERT_TRUE(std::regex_match(ctype, m, std::regex("multipart/form-data; boundary=(----------[0-9a-f]+)")));
    const std::string b = m[1];
    // The file part's name is the report's own file name. The body is rebuilt here byte for byte,
    // so any extra CRLF or changed order fails.
    EXPECT_EQ(reqs[1].body, "--" + b + "\r\nContent-Disposition: form-data; name=\"sessionHash\"\r\n\r\n" +
                                net::sessionHash("S3551ON42") + "\r\n--" + b +
                                "\r\nContent-Disposition: form-data; name=\"doctype\"\r\n\r\nstats\r\n--" + b +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"LumoraReport.XML\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n" +
                                std::string(64 * 1024 * 2, 'r') + "\r\n--" + b + "--\r\n");
    // The hash is always 32 characters for this session.
    EXPECT_EQ(net::sessionHash("S3551ON42").size(), 32u);

    // No session in the answer: nothing is posted.
    svc->setMode("/app/service/establishsession", "malformed");
    net::CHttpClient c2;
    EXPECT_FALSE(net::uploadReport(c2, p));
    EXPECT_NE(logText().find("Error connecting to " + svc->host()), std::string::npos);
    // After the malformed session answer, the upload path still holds only the first post, so no
    // report was sent.
    EXPECT_EQ(svc->requestsTo("/app/service/upload/").size(), 1u);
    svc->setMode("/app/service/establishsession", "normal");

    // An empty report is refused and logged.
    write(report, "");
    net::CHttpClient c3;
    EXPECT_FALSE(net::uploadReport(c3, p));
    EXPECT_NE(logText().find("File seems to be empty, upload can't be completed"), std::string::npos);

    // A refusing answer is logged; the report itself was sent.
    write(report, "x");
    svc->setMode("/app/service/upload/", "status500");
    net::CHttpClient c4;
    // A status 500 answer to the post still returns true, because the report went out.
    EXPECT_TRUE(net::uploadReport(c4, p));
}

class ReportFile : public InProcess {};

TEST_F(ReportFile, EachReportHasItsOwnFileForItsLife) {
    // A usage report and an error report made at the same time: each job must
    // send its own content, under the name the service expects.
    std::string usagePath, errorPath;
    {
        net::CReportBuilder usage(CConfig::instance());
        net::CReportBuilder error(CConfig::instance());
        // Two builders are alive at once, one for usage data only and one with everything plus a
        // comment. Both use the same file name but must have different paths.
        ASSERT_TRUE(usage.buildReport(net::CReportBuilder::kUsage, {}, {}, {}));
        ASSERT_TRUE(error.buildReport(net::CReportBuilder::kAll, "it broke", "", ""));
        usagePath = usage.reportPath();
        errorPath = error.reportPath();
        EXPECT_NE(usagePath, errorPath);
        EXPECT_EQ(std::filesystem::path(usagePath).filename(), "LumoraReport.XML");
        EXPECT_EQ(std::filesystem::path(errorPath).filename(), "LumoraReport.XML");
        // The usage report carries no ErrorData, while the error report carries the comment as
        // ErrorMessage.
        EXPECT_EQ(readAll(usagePath).find("<ErrorData"), std::string::npos);
        EXPECT_NE(readAll(errorPath).find("<ErrorMessage>it broke</ErrorMessage>"), std::string::npos);
        EXPECT_EQ(std::filesystem::status(usagePath).permissions() & std::filesystem::perms::others_read,
                  std::filesystem::perms::none);
    }
    // Done with, the reports leave nothing behind.
    EXPECT_FALSE(std::filesystem::exists(usagePath));
    EXPECT_FALSE(std::filesystem::exists(errorPath));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(usagePath).parent_path()));
}

TEST(SessionAnswer, TextBetweenTheSessionTags) {
    std::string id;
    // Only text enclosed by both an opening and a closing Session tag counts. A lone tag of either
    // kind fails.
    EXPECT_TRUE(net::extractSession("<a><Session>abc</Session></a>", id));
    EXPECT_EQ(id, "abc");
    EXPECT_FALSE(net::extractSession("<a><Session>abc</a>", id));
    EXPECT_FALSE(net::extractSession("abc</Session>", id));
}

TEST(LogonForm, ValuesArriveAsTyped) {
    // The password is percent-encoded: & becomes %26, = becomes %3D, a space %20 and % itself %25.
    // The third argument sets getUploadSpec to 1 or 0.
    EXPECT_EQ(net::logonForm("anna", "p&w=1 %", true),
              "form1_hf_0=&username=anna&password=p%26w%3D1%20%25&apiVersion=0.2.1&getUploadSpec=1");
    EXPECT_EQ(net::logonForm("a", "b", false), "form1_hf_0=&username=a&password=b&apiVersion=0.2.1&getUploadSpec=0");
}

class ErrorReport : public EngineNet {};

TEST_F(ErrorReport, LumoraReportSendsTheErrorWithLogAndComment) {
    startEngine();
    // Runs the command against a started engine; exit code 0 means the report was accepted.
    const auto r = lumora({"report", "--comment", "The recording stopped by itself", "--reply-to", "anna@example.org"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto reports = svc->requestsTo("/app/service/upload/xml/");
    ASSERT_EQ(reports.size(), 1u);
    const std::string& body = reports[0].body;
    EXPECT_NE(body.find("name=\"doctype\"\r\n\r\nerror\r\n"), std::string::npos);
    // The XML is cut from the multipart body. 15 is the length of "</LumoraReport>", so the slice
    // ends right after the closing tag.
    const auto start = body.find("<?xml");
    const auto end = body.rfind("</LumoraReport>");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    TiXmlDocument doc;
    doc.Parse(body.substr(start, end + 15 - start).c_str());
    ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
    const TiXmlElement* top = doc.RootElement();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->ValueStr(), "LumoraReport");
    for (const char* part : {"SystemData", "LumoraConfig", "UsageStats", "ErrorData"})
        EXPECT_NE(top->FirstChildElement(part), nullptr) << part;
    const TiXmlElement* err = top->FirstChildElement("ErrorData");
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->Attribute("ReplyToEmail"), "anna@example.org");
    EXPECT_TRUE(std::regex_match(std::string(err->Attribute("errorTime")),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}0000[+-][0-9]{2}:[0-9]{2}")));
    EXPECT_STREQ(err->FirstChildElement("UserComment")->GetText(), "The recording stopped by itself");
    // The log copied into ErrorLog must contain the "|| " marker.
    EXPECT_NE(std::string(err->FirstChildElement("ErrorLog")->GetText()).find("|| "), std::string::npos);
    // Account data stays home, whatever the settings file holds.
    for (const char* hidden : {"username", "logonPwd", "youtubeUsername", "youtubePwd", "zibPwd", "localVncPwd",
                               "youtubeDeveloperKey", "LumoraID"})
        EXPECT_EQ(body.find(std::string("<") + hidden + ">"), std::string::npos) << hidden;
    outputs.push_back(body);
}

TEST_F(ErrorReport, AServiceWithoutASessionMeansNotSent) {
    startEngine();
    svc->setMode("/app/service/establishsession", "status500");
    const auto r = lumora({"report", "--comment", "x"});
    // With the session lookup refused, the command exits with 1 and says on stderr that the report
    // was not sent.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the report was not sent"), std::string::npos) << r.err;
}

}  // namespace
