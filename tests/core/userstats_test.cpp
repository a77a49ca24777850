// Usage counters: which indices count, the statistics file's format, damaged
// files and concurrent additions.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/user_env.h"
#include "engine/core/CUserStats.h"

namespace {

using usertest::readText;
using usertest::writeText;

class UserStatsTest : public usertest::UserEnv {
protected:
    // The file sits under the environment's root, and its base folder does not exist until a save
    // creates it.
    std::string path() const { return root + "/base/Kivex/KvxStats.xml"; }

    // Returns attribute names in document order, or an empty list when the element is null.
    static std::vector<std::string> attributeNames(const TiXmlElement* e) {
        std::vector<std::string> names;
        for (const TiXmlAttribute* a = e ? e->FirstAttribute() : nullptr; a; a = a->Next())
            names.push_back(a->Name());
        return names;
    }
};

TEST_F(UserStatsTest, OnlyTheListedIndicesCount) {
    CUserStats stats(path());
    // 5, 19, 20, -1 and 1000 are all ignored, and no counted index changes because of them.
    for (int index : {5, 19, 20, -1, 1000}) stats.add(index, 7);
    for (int i = 0; i < CUserStats::kCount; ++i) EXPECT_EQ(stats.value(i), 0) << i;
    EXPECT_EQ(stats.value(5), 0);
    EXPECT_EQ(stats.value(19), 0);

    stats.add(CUserStats::kRecord, 1);
    // Additions add up: 30 + 12 gives 42 at index 1, and kTrim is index 18.
    stats.add(CUserStats::kTotalLen, 30);
    stats.add(CUserStats::kTotalLen, 12);
    stats.add(CUserStats::kTrim, 2);
    EXPECT_EQ(stats.value(0), 1);
    EXPECT_EQ(stats.value(1), 42);
    EXPECT_EQ(stats.value(18), 2);
}

TEST_F(UserStatsTest, FileFormatAndRoundTrip) {
    {
        CUserStats stats(path());
        // Each index i gets 100 + i; index 5 is stored under no attribute, so it reads back as 0
        // after the reload.
        for (int i = 0; i < CUserStats::kCount; ++i) stats.add(i, 100 + i);
        ASSERT_TRUE(stats.save());
    }
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(path().c_str()));
    // The first child must be the XML declaration, with version 1.0 and utf-8 encoding.
    const TiXmlDeclaration* decl = doc.FirstChild()->ToDeclaration();
    ASSERT_NE(decl, nullptr);
    EXPECT_STREQ(decl->Version(), "1.0");
    EXPECT_STREQ(decl->Encoding(), "utf-8");
    ASSERT_EQ(doc.RootElement()->ValueStr(), "stats");
    const TiXmlElement* lum = doc.RootElement()->FirstChildElement("Lumora");
    ASSERT_NE(lum, nullptr);
    // Four totals sit on the Lumora element and fourteen key counters on keysPressed, each in a
    // fixed order.
    EXPECT_EQ(attributeNames(lum),
              (std::vector<std::string>{"totalLen", "totalSavedSize", "totalUploadSize", "errors"}));
    EXPECT_STREQ(lum->Attribute("totalLen"), "101");
    EXPECT_STREQ(lum->Attribute("errors"), "114");
    const TiXmlElement* keys = lum->FirstChildElement("keysPressed");
    EXPECT_EQ(attributeNames(keys),
              (std::vector<std::string>{"record", "discard", "save", "play", "voiceover", "zoom",
                                        "lock", "annotate", "upload", "lumMail", "zoomWindow",
                                        "zoomWindowResize", "zoomWindowShape", "trim"}));
    EXPECT_STREQ(keys->Attribute("record"), "100");
    EXPECT_STREQ(keys->Attribute("trim"), "118");

    CUserStats again(path());
    for (int i = 0; i < CUserStats::kCount; ++i)
        EXPECT_EQ(again.value(i), i == 5 ? 0 : 100 + i) << i;
}

TEST_F(UserStatsTest, ReadingRules) {
    // "0x10" reads as 16, an empty value as 0 and "010" as 8. The lowercase lumora and keyspressed
    // elements are skipped, and the second Lumora's errors value replaces the first.
    writeText(path(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><stats>"
              "<Lumora totalLen=\"0x10\" totalSavedSize=\"\" errors=\"3\">"
              "<keyspressed record=\"5\" trim=\"6\"/>"
              "<keysPressed play=\"9\"/></Lumora>"
              "<Lumora errors=\"4\"><keysPressed zoom=\"010\"/></Lumora>"
              "<lumora totalUploadSize=\"77\"/></stats>");
    CUserStats stats(path());
    EXPECT_EQ(stats.value(CUserStats::kTotalLen), 16);
    EXPECT_EQ(stats.value(CUserStats::kTotalSavedSize), 0);
    EXPECT_EQ(stats.value(CUserStats::kTotalUploadSize), 0) << "element names compare with case";
    EXPECT_EQ(stats.value(CUserStats::kErrors), 4) << "later elements overwrite";
    EXPECT_EQ(stats.value(CUserStats::kRecord), 0) << "keyspressed is not keysPressed";
    EXPECT_EQ(stats.value(CUserStats::kTrim), 0);
    EXPECT_EQ(stats.value(CUserStats::kPlay), 9);
    EXPECT_EQ(stats.value(CUserStats::kZoom), 8);
}

TEST_F(UserStatsTest, DamagedFileLeavesZeros) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<stats>";
    // Binary garbage, a truncated document, a wrong root and 100000 nested elements all leave
    // every counter at 0.
    for (const std::string& content :
         {std::string("garbage \x01\x02"), std::string("<stats><Lumora errors=\"3\">"),
          std::string("<other><Lumora errors=\"3\"/></other>"), deep}) {
        writeText(path(), content);
        CUserStats stats(path());
        for (int i = 0; i < CUserStats::kCount; ++i) EXPECT_EQ(stats.value(i), 0) << i;
    }
}

TEST_F(UserStatsTest, DestructorSavesAndCreatesTheFolder) {
    ASSERT_FALSE(std::filesystem::exists(root + "/base"));
    {
        // No explicit save: the destructor writes the file and creates the missing folders.
        CUserStats stats(path());
        stats.add(CUserStats::kUpload, 2);
    }
    EXPECT_EQ(CUserStats(path()).value(CUserStats::kUpload), 2);
    EXPECT_NE(readText(path()).find("upload=\"2\""), std::string::npos);
}

TEST_F(UserStatsTest, ConcurrentAdditionsAreAllCounted) {
    CUserStats stats(path());
    constexpr int kThreads = 4;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    // Four threads each make 20000 pairs of additions, so the totals must be exactly 80000 zooms
    // and 160000 for length.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kAdds; ++i) {
                stats.add(CUserStats::kZoom, 1);
                stats.add(CUserStats::kTotalLen, 2);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stats.value(CUserStats::kZoom), kThreads * kAdds);
    EXPECT_EQ(stats.value(CUserStats::kTotalLen), 2 * kThreads * kAdds);
}

}  // namespace
