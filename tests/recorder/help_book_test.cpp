// The help book: every page in both languages, the start page by GUI state, the
// wizard buttons and the jumps between pages.
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "Registry.h"
#include "recorder/CHelpWizard.h"

class HelpBook : public QObject {
    Q_OBJECT
private slots:
    void everyPageHasItsTitleAndTextInBothLanguages() {
        std::vector<CHelpWizard::Page> en, sv;
        QVERIFY(CHelpWizard::load(QString(LUMORA_DATA_DIR) + "/help/LumHelp.xml", "en-US", en));
        QVERIFY(CHelpWizard::load(QString(LUMORA_DATA_DIR) + "/help/LumHelp.xml", "sv-SE", sv));
        QCOMPARE(int(en.size()), CHelpWizard::kPages);
        for (int i = 0; i < CHelpWizard::kPages; ++i) {
            const auto& e = en[static_cast<std::size_t>(i)];
            const auto& s = sv[static_cast<std::size_t>(i)];
            QVERIFY2(!e.title.isEmpty() && e.text.size() > 40, qPrintable(QString::number(i)));
            QVERIFY2(!s.title.isEmpty() && s.text != e.text, qPrintable(QString::number(i)));
            QVERIFY(e.dialog > 0);
        }
        // A culture without texts reads English.
        std::vector<CHelpWizard::Page> de;
        CHelpWizard::load(QString(LUMORA_DATA_DIR) + "/help/LumHelp.xml", "de-DE", de);
        QCOMPARE(de[0].text, en[0].text);
    }

    void everyPageShowsItsPictureOfTheProgram() {
        CHelpWizard book(LUMORA_DATA_DIR, "en-US", 0);
        book.show();
        auto* picture = book.findChild<QLabel*>("lblHelpPicture");
        QVERIFY(picture);
        int shown = 0;
        for (int i = 0; i < CHelpWizard::kPages; ++i) {
            const QString name = book.pages()[static_cast<std::size_t>(i)].picture;
            if (name.isEmpty()) continue;
            // A picture of the screen, not a stand-in: at least the size of the tray icon.
            const QImage image(QString(LUMORA_DATA_DIR) + "/help/" + name);
            QVERIFY2(!image.isNull() && image.width() >= 22 && image.height() >= 22, qPrintable(name));
            book.showPage(i);
            QVERIFY2(picture->isVisible() && !picture->pixmap().isNull(), qPrintable(name));
            ++shown;
        }
        // Only the upload-progress page goes without one (the upload itself is not in the pictures).
        QCOMPARE(shown, CHelpWizard::kPages - 1);
    }

    void startPageFollowsTheState_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("page");
        const int table[][2] = {{3, 0}, {4, 7}, {5, 1}, {8, 2}, {9, 10}, {10, 13}, {13, 12}, {14, 14}, {2, 0}, {15, 0}};
        for (const auto& r : table) QTest::newRow(qPrintable(QString::number(r[0]))) << r[0] << r[1];
    }
    void startPageFollowsTheState() {
        QFETCH(int, state);
        QFETCH(int, page);
        QCOMPARE(CHelpWizard::pageForState(state), page);
    }

    void buttonsAndJumps() {
        CHelpWizard book(LUMORA_DATA_DIR, "en-US", 0);
        book.show();
        auto button = [&](const char* name) { return book.findChild<QAbstractButton*>(name); };
        QCOMPARE(book.findChild<QLabel*>("lbl1189")->text(), QString("1/44"));
        QVERIFY(!button("btnBack")->isVisible() && button("btnNext")->isVisible());
        book.showPage(43);
        QVERIFY(button("btnBack")->isVisible() && button("btnFinish")->isVisible() && !button("btnNext")->isVisible());
        QCOMPARE(book.findChild<QLabel*>("lbl1189")->text(), QString("44/44"));
        // Recording page: its discard button leads to the Discard page, whose Cancel comes back.
        book.showPage(1);
        button("btn1114")->click();
        QCOMPARE(book.currentPage(), 11);
        QTRY_VERIFY(button("btn1107") != nullptr);
        button("btn1107")->click();
        QCOMPARE(book.currentPage(), 1);
        button("btnNext")->click();
        QCOMPARE(book.currentPage(), 2);
    }
};

RECORDER_TEST(HelpBook);
#include "help_book_test.moc"
