// The video site exchange through the engine (`lumora upload --video-site`),
// checked from the requests the test service recorded, and the keyword rules.
#include <gtest/gtest.h>

#include <regex>

#include "EngineNet.h"
#include "common/config/WebService.h"
#include "engine/net/VideoSite.h"

using namespace nettest;

namespace {

// One formatKeywords case: the input text, the characters that split it, the joining text, the
// per-token and total length limits, and the expected result.
struct KeywordCase {
    const char* text;
    const char* delimiters;
    const char* separator;
    std::size_t maxToken, maxTotal;
    const char* expected;
};

// The cases trace as follows. Delimiters split "a, b;<c> d" into four tokens joined by ",". Empty
// input gives an empty result. A 30-letter word is cut to 25. Ten six-letter words total 60
// letters, so the 60 limit is met without counting the spaces and the eleventh word is dropped.
// With both limits at 0 nothing is cut, "/" is not a delimiter so "</b>" leaves "/b", and the runs
// of spaces make no empty tokens.
TEST(FormatKeywords, TokensLimitsAndSeparators) {
    const std::string word30(30, 'w');
    const std::string eleven = "abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef";
    const std::string ten = "abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef";
    const KeywordCase cases[] = {
        {"a, b;<c> d", " ,;<>", ",", 25, 114, "a,b,c,d"},
        {"", " ,;<>", ",", 25, 114, ""},
        {word30.c_str(), " ,;<>", ",", 25, 114, "wwwwwwwwwwwwwwwwwwwwwwwww"},
        {eleven.c_str(), " <>", " ", 0, 60, ten.c_str()},
        {"  <b>bold</b>  ", " <>", " ", 0, 0, "b bold /b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::formatKeywords(c.text, c.delimiters, c.separator, c.maxToken, c.maxTotal), c.expected)
            << c.text;
}

class VideoSiteTest : public EngineNet {};

// Exactly two requests are expected: the log-in, then one direct upload. Nothing else may be sent.
TEST_F(VideoSiteTest, LogInThenOneDirectUploadWithTheAtomEntry) {
    startEngine();
    const std::string file = makeFile("Lumora-demo.flv", 300000);
    // The angle brackets in the title and the mixed delimiters in the tags are here to check that
    // the entry below shows them removed and normalised.
    const auto r = lumora({"upload", file, "--video-site", "--title", "Trim <a> clip", "--description",
                           "Shows the trim view", "--tags", "a, b;<c> d"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "http://www.youtube.com/watch?v=abc123\n");

    const auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& login = reqs[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.path, "/youtube/accounts/ClientLogin");
    EXPECT_EQ(login.header("X-Recorded-TLS"), "yes");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login.body, "Email=anna&Passwd=secret-pw&service=youtube&source=kivex");

    const auto& up = reqs[1];
    EXPECT_EQ(up.method, "POST");
    // The path uses the user name taken from the log-in answer, not the configured account name.
    EXPECT_EQ(up.path, "/feeds/api/users/ytuser/uploads") << "the user name the log-in answered";
    EXPECT_EQ(up.header("X-Recorded-TLS"), "yes") << "the log-in token never travels in the clear";
    EXPECT_EQ(up.header("Authorization"), "GoogleLogin auth=DQAAAHtestauthtoken");
    EXPECT_EQ(up.header("X-GData-Client"), kVideoSiteClientId);
    EXPECT_EQ(up.header("X-GData-Key"), std::string("key=") + kVideoSiteDeveloperKey);
    EXPECT_EQ(up.header("Slug"), "Lumora-demo.flv");
    EXPECT_EQ(up.header("Connection"), "close");
    std::smatch m;
    const std::string ctype = up.header("Content-Type");
    // The boundary is "Kivex" followed by hex digits, and it is captured to rebuild the exact
    // expected body.
    ASSERT_TRUE(std::regex_match(ctype, m, std::regex("multipart/related; boundary=(Kivex[0-9a-f]+)"))) << ctype;
    const std::string b = m[1];
    // The body has the Atom entry part, then the file part. The title has lost its angle brackets,
    // the category is always Howto, and "kivex" is appended after the formatted tags a,b,c,d.
    const std::string expected =
        "--" + b + "\r\nContent-Type: application/atom+xml; charset=UTF-8\r\n\r\n"
        "<?xml version=\"1.0\"?>\r\n"
        "<entry xmlns=\"http://www.w3.org/2005/Atom\"\r\n"
        "  xmlns:media=\"http://search.yahoo.com/mrss/\"\r\n"
        "  xmlns:yt=\"http://gdata.youtube.com/schemas/2007\">\r\n"
        "  <media:group>\r\n"
        "    <media:title type=\"plain\">Trim a clip</media:title>\r\n"
        "    <media:description type=\"plain\">Shows the trim view</media:description>\r\n"
        "    <media:category scheme=\"http://gdata.youtube.com/schemas/2007/categories.cat\">Howto</media:category>\r\n"
        "    <media:keywords>a,b,c,d,kivex</media:keywords>\r\n"
        "  </media:group>\r\n"
        "</entry>\r\n"
        "--" + b + "\r\nContent-Type: application/octet-stream\r\n\r\n" + proctest::readText(file) + "\r\n--" + b +
        "--\r\n";
    EXPECT_TRUE(up.body == expected) << "the upload body differs from the expected layout";
    EXPECT_TRUE(logHas("Lum file uploaded to YouTube", 5000));
}

// With a wrong password the log-in is refused, so no /feeds/ request may follow, and the site's
// Error line is logged in full.
TEST_F(VideoSiteTest, ARefusedLogInEndsTheJobWithTheRefusalText) {
    writeSettings([](CConfig& c) { c.youtubePwd = "wrong"; });
    startEngine();
    const auto r = lumora({"upload", makeFile("rec.flv", 1000), "--video-site"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("The video site did not accept your user name or password."), std::string::npos) << r.err;
    EXPECT_TRUE(svc->requestsTo("/feeds/").empty());
    EXPECT_TRUE(logHas("YouTube authentication returned error: Error=BadAuthentication", 5000));
}

TEST_F(VideoSiteTest, AnAnswerLineThatIsNotUnderstoodIsNeverLogged) {
    // Lines that may hold a token: an answer that begins with another field, and a
    // second line that is not the user name.
    const struct {
        const char* answer;
        int exitCode;
        const char* logged;
    } cases[] = {
        {"SID=sid-token-1234\nLSID=lsid-token-5678\nAuth=auth-token-9012\n", 1,
         "YouTube authentication returned error: SID=(14 bytes not shown)"},
        {"Auth-token-in-the-first-line-3456\n", 1,
         "YouTube authentication returned error: (an unreadable line of 33 bytes, not shown)"},
        {"Auth=DQAAAHtestauthtoken\nToken=second-token-7890\n", 0,
         "YouTube authentication missing username error:Token=(17 bytes not shown)"},
    };
    startEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        svc->answer("/youtube/accounts/ClientLogin", c.answer, 200, "text/plain");
        const auto r = lumora({"upload", makeFile("rec.flv", 1000), "--video-site"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(logHas(c.logged, 5000));
        // None of the token values may appear anywhere in the engine log, across all cases.
        for (const char* token : {"sid-token-1234", "lsid-token-5678", "auth-token-9012", "3456", "second-token-7890"})
            EXPECT_EQ(engineLog().find(token), std::string::npos) << token;
    }
    // The site's own error stays readable.
    svc->answer("/youtube/accounts/ClientLogin", "Error=CaptchaRequired\nUrl=x\n", 403, "text/plain");
    // An Error answer is the site's own text, so it is logged verbatim.
    EXPECT_EQ(lumora({"upload", makeFile("rec.flv", 1000), "--video-site"}).exitCode, 1);
    EXPECT_TRUE(logHas("YouTube authentication returned error: Error=CaptchaRequired", 5000));
}

TEST_F(VideoSiteTest, WithoutAnAccountNothingIsSent) {
    // As the first-run wizard leaves the settings: the placeholders.
    writeSettings([](CConfig& c) {
        // These are the placeholders the first-run wizard leaves; with them the job stops before
        // any request reaches the service.
        c.youtubeUsername = CConfig::kNoUser;
        c.youtubePwd = CConfig::kNoPassword;
    });
    startEngine();
    const auto r = lumora({"upload", makeFile("rec.flv", 1000), "--video-site"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no video site account is set"), std::string::npos) << r.err;
    EXPECT_TRUE(svc->requests().empty());
}

TEST_F(VideoSiteTest, TheSitesErrorAnswerIsShown) {
    startEngine();
    // An upload answered with the site's error document.
    svc->setMode("/feeds/", "status500");
    auto r = lumora({"upload", makeFile("rec.flv", 1000), "--video-site"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Problem parsing YouTube entry message."), std::string::npos) << r.err;
}

}  // namespace
