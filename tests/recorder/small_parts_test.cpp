// The recorder's small parts: the recent-files list, the single-instance
// socket, hot-key names and the language texts on its faces.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "Registry.h"
#include "common/lang/CLanguageRes.h"
#include "recorder/CControlPad.h"
#include "recorder/CRecentFiles.h"
#include "recorder/CSkinner.h"
#include "recorder/CStateMgr.h"
#include "recorder/KeySetting.h"
#include "recorder/SingleInstance.h"
#include "recorder/overlay/OverlayThread.h"

namespace {

// Reads the whole file into one string; the zoom test uses it to count the newlines actually
// written to disk. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Tests CRecentFiles through the text file it reads and rewrites. Each slot uses its own
// QTemporaryDir, so the tests never see each other's lists.
class RecentFiles : public QObject {
    Q_OBJECT
private slots:
    // The file starts with "x" and an empty line, then twelve CRLF paths. The load must skip the
    // first two lines, keep the first ten paths in file order and drop the carriage returns.
    void loadStopsAtTenAndSkipsShortLines() {
        QTemporaryDir dir;
        const std::string path = dir.filePath("lumList.txt").toStdString();
        std::string content = "x\n\n";
        // Paths rec0..rec11, each ending in \r\n. Expecting rec0 at the front and rec9 at the back
        // means the \r is stripped and rec10 and rec11 are never read.
        for (int i = 0; i < 12; ++i) content += "/videos/rec" + std::to_string(i) + ".flv\r\n";
        std::ofstream(path) << content;
        CRecentFiles list(path);
        list.load();
        QCOMPARE(int(list.entries().size()), 10);
        QCOMPARE(QString::fromStdString(list.entries().front()), QString("/videos/rec0.flv"));
        QCOMPARE(QString::fromStdString(list.entries().back()), QString("/videos/rec9.flv"));
    }

    // The "sub" folder does not exist yet. So load() must give an empty list, and the first add()
    // must create the folder before it writes the file.
    void addMovesToTheTopAndRewritesTheFile() {
        QTemporaryDir dir;
        const std::string path = dir.filePath("sub/lumList.txt").toStdString();  // folder made on demand
        CRecentFiles list(path);
        list.load();
        QVERIFY(list.entries().empty());
        // Eleven adds against a limit of ten: the size stays at ten after the last one.
        for (int i = 0; i < 11; ++i) QVERIFY(list.add("/v/" + std::to_string(i) + ".flv"));
        QCOMPARE(int(list.entries().size()), 10);
        // "/v/5.flv" is already in the list. Adding it again moves it to index 0 instead of adding
        // a duplicate, so the size is still 10.
        QVERIFY(list.add("/v/5.flv"));
        QCOMPARE(QString::fromStdString(list.entries()[0]), QString("/v/5.flv"));
        QCOMPARE(int(list.entries().size()), 10);
        // A fresh instance reads the same path back, which shows that each add() rewrote the file
        // with the full list in order.
        CRecentFiles again(path);
        again.load();
        QCOMPARE(again.entries(), list.entries());
        // Ten newline characters for ten entries: one terminated line per entry, with nothing
        // before or after.
        QCOMPARE(QString::fromStdString(slurp(path)).count('\n'), 10);
    }

    // A name with an embedded line break would become two lines in the file. add() returns false
    // and leaves the list untouched, so only the first entry remains.
    void aNameWithALineBreakIsRefused() {
        QTemporaryDir dir;
        CRecentFiles list(dir.filePath("lumList.txt").toStdString());
        QVERIFY(list.add("/v/a.flv"));
        QVERIFY(!list.add("/v/evil\n/etc/passwd"));
        QCOMPARE(int(list.entries().size()), 1);
    }
};

// Tests the single-instance lock and the local socket in a temporary folder: claiming it, handing
// a command line to the running instance, and the probe protocol.
class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    // The first claim takes the lock and the second fails. The second start's handOver() then
    // delivers its line to the first instance's onOpen callback.
    void theSecondStartHandsOverItsCommandLine() {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        SingleInstance first;
        QVERIFY(first.claim(folder));
        QVERIFY(first.error().isEmpty());
        QStringList opened;
        // The first instance's onOpen receives each line handed over, appended in order of
        // arrival.
        first.onOpen = [&](const QString& line) { opened << line; };
        first.onFace = [] { return QByteArray("{\"state\":3}"); };

        SingleInstance second;
        QVERIFY(!second.claim(folder));  // the lock is held

        // The second start blocks on the socket; the first answers from its loop.
        std::atomic<int> result{-1};
        // handOver() runs on its own thread because it blocks until it gets a reply. The path
        // contains a space and must arrive as one line.
        std::thread t([&] { result = SingleInstance::handOver("/tmp/some file.flv", folder, 5000) ? 1 : 0; });
        // QTRY_VERIFY_WITH_TIMEOUT runs the event loop while it waits, which is what lets the
        // first instance accept and answer. Joining the thread at once would keep the loop idle
        // until the 5000 ms hand-over timed out.
        QTRY_VERIFY_WITH_TIMEOUT(result != -1, 10000);
        t.join();
        QCOMPARE(result.load(), 1);
        QCOMPARE(opened, QStringList{"/tmp/some file.flv"});
    }

    // An empty plain file stands where the socket would be. The hand-over has to fail because
    // nothing listens there, and a later claim must still succeed without an error.
    void aStaleSocketIsReplacedAndNobodyAnswersWithoutAServer() {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        // What a recorder that died leaves behind: a socket file nobody serves.
        QFile stale(dir.filePath(SingleInstance::kSocketName));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        // The command line is empty and the timeout only 500 ms, so the failure comes back
        // quickly.
        QVERIFY(!SingleInstance::handOver("", folder, 500));
        SingleInstance first;
        QVERIFY(first.claim(folder));
        QVERIFY2(first.error().isEmpty(), qPrintable(first.error()));
    }

    // Three request lines on one connection get three reply lines in the same order: onFace's
    // bytes for FACE, "ME" for PROBE and "?" for an unknown word.
    void theFaceProbeAnswersOneLine() {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        SingleInstance first;
        QVERIFY(first.claim(folder));
        first.onFace = [] { return QByteArray("{\"state\":5}"); };
        QByteArray reply;
        std::atomic<bool> done{false};
        std::thread t([&] {
            QLocalSocket s;
            s.connectToServer(first.socketPath());
            if (s.waitForConnected(5000)) {
                s.write("FACE\nPROBE\nNONSENSE\n");
                s.waitForBytesWritten(5000);
                while (reply.count('\n') < 3 && s.waitForReadyRead(5000)) reply += s.readAll();
            }
            // done is set even when the connection fails, so the main thread's wait ends and the
            // comparison below reports what was read.
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
        t.join();
        QCOMPARE(reply, QByteArray("{\"state\":5}\nME\n?\n"));
    }
};

// Tests keysetting::name, which turns a stored hot-key setting into its display text.
class KeySettings : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs a setting value with its expected text. 0 and 0x1FF must both give an empty
    // string.
    void names_data() {
        QTest::addColumn<int>("setting");
        QTest::addColumn<QString>("name");
        QTest::newRow("F10 (pause)") << 121 << "F10";
        QTest::newRow("F9 (zoom)") << 120 << "F9";
        QTest::newRow("Shift+F9 (pan lock)") << 376 << "Shift+F9";
        QTest::newRow("Shift+F12 (annotate)") << 379 << "Shift+F12";
        QTest::newRow("Ctrl+Alt+R") << (0x600 | 'R') << "Ctrl+Alt+R";
        QTest::newRow("none") << 0 << "";
        QTest::newRow("no such key") << 0x1FF << "";
    }
    void names() {
        QFETCH(int, setting);
        QFETCH(QString, name);
        QCOMPARE(keysetting::name(setting), name);
    }
};

// Checks the captions that CLanguageRes puts on the control pad's buttons for different cultures
// and broken files.
class LanguageTexts : public QObject {
    Q_OBJECT
    CStateMgr states_;

    // Builds a pad on the given texts and this object's shared state manager, sets the face for
    // the state, then collects the text of whichever of the three named buttons exist. The list's
    // length therefore also shows how many of them the face has.
    QStringList captions(const CLanguageRes& texts, int state) {
        CControlPad::Context ctx;
        ctx.texts = &texts;
        ctx.states = &states_;
        CControlPad pad(ctx);
        // faceWord turns a GUI state into the face value that setFace takes.
        pad.setFace(CControlPad::faceWord(state));
        QStringList out;
        for (const char* n : {"btn1054", "btn1056", "btn1061"})
            if (auto* b = pad.findChild<QAbstractButton*>(n)) out << b->text();
        return out;
    }

private slots:
    // The same Recording face is built twice, and only the culture changes the three captions.
    void swedishFacesWhenTheCultureIsSwedish() {
        CLanguageRes sv("sv-SE", LUMORA_DATA_DIR);
        QCOMPARE(captions(sv, gui::Recording), (QStringList{"Paus", "Stoppa", "Kasta"}));
        CLanguageRes en("en-US", LUMORA_DATA_DIR);
        QCOMPARE(captions(en, gui::Recording), (QStringList{"Pause", "Stop", "Discard"}));
    }

    // Ready has only one of the three buttons, so a single " " shows that a missing language file
    // leaves one space as each text.
    void aMissingFileLeavesSpaces() {
        // No folder has a file for this culture.
        CLanguageRes texts("de-DE", QDir::tempPath().toStdString());
        QCOMPARE(captions(texts, gui::Ready), QStringList{" "});
        // Looking up a text directly gives the same single-space placeholder.
        QCOMPARE(QString::fromStdU16String(texts.text(3)), QString(" "));
    }

    // Rows: a binary file that is not XML, and XML cut off inside an element.
    void aBrokenFileLeavesSpacesAndNoCrash_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not xml") << QByteArray("\x01\x02 this is not a language file <<<");
        QTest::newRow("cut off") << QByteArray("<?xml version=\"1.0\"?><xliff><file><body><trans-unit id=\"3\"><sou");
    }
    // The broken content is written as LumLang.xml in a fresh folder, and en-US is loaded from
    // there. The test passes only if construction survives and the Ready face falls back to the
    // space.
    void aBrokenFileLeavesSpacesAndNoCrash() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QFile f(dir.filePath("LumLang.xml"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        CLanguageRes texts("en-US", dir.path().toStdString());
        QCOMPARE(captions(texts, gui::Ready), QStringList{" "});
    }
};

// Tests CSkinner: each skin number puts a style sheet on the whole application.
class Skins : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs a skin number with a word its sheet must contain. 7 has no sheet of its own
    // and gets the default's marker, the same as 2.
    void eachNumberHasItsSheetAndOthersFallBackToTheDefault_data() {
        QTest::addColumn<int>("skin");
        QTest::addColumn<QString>("marker");
        QTest::newRow("1") << 1 << "Belvedere";
        QTest::newRow("2") << 2 << "Luna";
        QTest::newRow("3") << 3 << "Trias";
        QTest::newRow("7 is the default") << 7 << "Luna";
    }
    void eachNumberHasItsSheetAndOthersFallBackToTheDefault() {
        QFETCH(int, skin);
        QFETCH(QString, marker);
        CSkinner skinner(LUMORA_DATA_DIR);
        // start() sets qApp's style sheet, which applies to the whole process. stop() is checked
        // to clear it again, so later slots do not run under it.
        QVERIFY(skinner.start(skin));
        QVERIFY(qApp->styleSheet().contains(marker));
        // currentSkin() reports the number asked for, even 7, which fell back to the default
        // sheet.
        QCOMPARE(skinner.currentSkin(), skin);
        skinner.stop();
        QVERIFY(qApp->styleSheet().isEmpty());
    }
};

// The overlay thread still busy when its owner goes (a post that takes its time):
// the owner waits for it, it is never left running on a destroyed object.
class OverlayThreadEnd : public QObject {
    Q_OBJECT
private slots:
    // The post callback sleeps three seconds. Once inPost is seen, the thread object is destroyed
    // while that post is still running.
    void aBusyThreadIsWaitedForNotAbandoned() {
        msgPairQueue queue("OverlayThreadEndTest");
        OverlayShared shared;
        std::atomic<bool> inPost{false}, postDone{false};
        auto thread = std::make_unique<OverlayThread>(
            queue, shared,
            [&](const RecorderCommand&) {
                inPost = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                postDone = true;
                return 0;
            },
            1024, 768, 320, 240);
        thread->start();
        queue.push(14, 33, 0, 0, 0, 0, u"");  // an engine record: goes on to the poster
        QTRY_VERIFY_WITH_TIMEOUT(inPost.load(), 5000);
        thread.reset();  // before the mend: a joinable std::thread destroyed ends the program
        // postDone can only be true here if destroying the OverlayThread waited the full three
        // seconds for the post to return.
        QVERIFY(postDone.load());
    }
};

// Registers each test class with the recorder test runner.
RECORDER_TEST(RecentFiles);
RECORDER_TEST(OverlayThreadEnd);
RECORDER_TEST(Skins);
// The class cannot be named SingleInstance, since that already names the class under test. So it
// is registered through recorder_tests::Register with that name given directly.
static recorder_tests::Register registerSingleInstance("SingleInstance",
                                                       [] { return std::make_unique<SingleInstanceTest>(); });
RECORDER_TEST(KeySettings);
RECORDER_TEST(LanguageTexts);
#include "small_parts_test.moc"
