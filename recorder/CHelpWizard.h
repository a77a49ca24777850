#pragma once
// The help book: 44 pages in a fixed order, each a picture of the real program
// and a text in the user's language, with Back and Next, and buttons on some
// pages that jump to the page about the thing they show.
#include <QDialog>
#include <QString>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

class CHelpWizard : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPages = 44;
    struct Page {
        int dialog = 0;
        QString picture;
        QString title;
        QString text;
    };

    // folder holds help/LumHelp.xml and the pictures; culture picks the texts
    // (English when the culture has none).
    CHelpWizard(const QString& folder, const QString& culture, int startPage, QWidget* parent = nullptr);

    int currentPage() const { return current_; }
    void showPage(int n);
    const std::vector<Page>& pages() const { return pages_; }

    // The start page for a GUI state (context help).
    static int pageForState(int state);
    // Reads the book; pages missing from the file stay empty. False when it cannot be read.
    static bool load(const QString& file, const QString& culture, std::vector<Page>& out);

private:
    void jump(int target, bool remember);

    QString folder_;
    std::vector<Page> pages_;
    int current_ = 0;
    int discardReturn_ = 0;  // where the Discard page's Cancel goes back to
    QLabel* position_;
    QLabel* title_;
    QLabel* picture_;
    QLabel* text_;
    QWidget* jumps_;
    QVBoxLayout* jumpBox_;
    QPushButton* back_;
    QPushButton* next_;
    QPushButton* finish_;
};
