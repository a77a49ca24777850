/*
 * Shows the help book as a dialog. load parses an XML file into kPages Page records and picks, for
 * each page, the culture's title and text, with en-US used when the culture has none. The
 * constructor lays out the title, the page position, the picture, the text, a box of jump buttons
 * and Back, Next and Finish. showPage is the one place that updates the widgets and current_. It
 * rebuilds the jump buttons from kJumps for the shown page. jump records discardReturn_ before a
 * remembered jump, so that a target of -1 later leads back there.
 */
#include "recorder/CHelpWizard.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QXmlStreamReader>

namespace {

// One row of kJumps: on page `page`, a button named btn<button> leads to page `target`. A target
// of -1 stands for the page stored in discardReturn_.
struct Jump {
    int page, button, target;
    bool remember;  // the Discard page's Cancel comes back here
};

// The picture buttons that jump within the book.
constexpr Jump kJumps[] = {
    {0, 1104, 1, false},  {0, 1125, 4, false},  {0, 1410, 12, false}, {0, 1150, 20, false}, {0, 1223, 27, false},
    {0, 1225, 30, false}, {1, 1081, 2, false},  {1, 1097, 7, false},  {1, 1096, 3, false},  {1, 1125, 4, false},
    {1, 1241, 5, false},  {1, 1141, 6, false},  {1, 1114, 11, true},  {2, 1085, 1, false},  {2, 1097, 7, false},
    {2, 1096, 3, false},  {2, 1125, 4, false},  {2, 1241, 5, false},  {2, 1113, 11, true},  {3, 1081, 2, false},
    {3, 1097, 7, false},  {3, 1094, 1, false},  {3, 1141, 6, false},  {3, 1116, 11, true},  {7, 1100, 8, false},
    {7, 1096, 3, false},  {7, 1410, 12, false}, {7, 1086, 10, false}, {7, 1088, 9, false},  {7, 1150, 20, false},
    {7, 1223, 27, false}, {7, 1225, 30, false}, {7, 1310, 11, true},  {8, 1103, 1, false},  {8, 1105, 9, false},
    {9, 1106, 0, false},  {9, 1108, 7, false},  {11, 1112, 0, false}, {11, 1107, -1, false}, {12, 1156, 13, false},
    {12, 1411, 14, false}, {12, 1412, 0, false},
};

}  // namespace

// Any state not listed, including an unknown one, opens page 0.
int CHelpWizard::pageForState(int state) {
    switch (state) {
        case 4: return 7;
        case 5: return 1;
        case 8: return 2;
        case 9: return 10;
        case 10: return 13;
        case 13: return 12;
        case 14: return 14;
        default: return 0;
    }
}

bool CHelpWizard::load(const QString& file, const QString& culture, std::vector<Page>& out) {
    // Every page exists from the start, so a page the file leaves out stays empty rather than
    // missing. out is reset even when the file cannot be opened.
    out.assign(kPages, Page{});
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QXmlStreamReader xml(&f);
    // n is the page whose title and text are being read. While n is -1, title and text elements
    // are ignored until a valid page element comes; for example <page n="50"> with kPages 44 sets
    // n back to -1.
    int n = -1;
    // Per page, these record whether the culture's own title or text was seen. An en-US element
    // read after it then does not overwrite it, while an en-US value read first is replaced by the
    // culture's.
    std::vector<bool> haveTitle(kPages), haveText(kPages);
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const auto name = xml.name();
        if (name == QLatin1String("page")) {
            n = xml.attributes().value("n").toInt();
            if (n < 0 || n >= kPages) {
                n = -1;
                continue;
            }
            out[static_cast<std::size_t>(n)].dialog = xml.attributes().value("dialog").toInt();
            out[static_cast<std::size_t>(n)].picture = xml.attributes().value("picture").toString();
        } else if (n >= 0 && (name == QLatin1String("title") || name == QLatin1String("text"))) {
            const QString lang = xml.attributes().value("lang").toString();
            const bool isTitle = name == QLatin1String("title");
            const QString value = xml.readElementText();
            auto& have = isTitle ? haveTitle : haveText;
            Page& p = out[static_cast<std::size_t>(n)];
            QString& slot = isTitle ? p.title : p.text;
            // The culture's own text wins; English stands in for a missing one.
            if (lang == culture) {
                slot = value;
                have[static_cast<std::size_t>(n)] = true;
            } else if (lang == "en-US" && !have[static_cast<std::size_t>(n)]) {
                slot = value;
            }
        }
    }
    // A parse error part way through returns false but keeps every page read up to that point.
    return !xml.hasError();
}

CHelpWizard::CHelpWizard(const QString& folder, const QString& culture, int startPage, QWidget* parent)
    : QDialog(parent), folder_(folder) {
    setObjectName("dlgHelp");
    setWindowTitle("Lumora");
    // load's result is not checked: an unreadable file leaves all 44 pages empty and the dialog
    // still opens.
    load(folder + "/help/LumHelp.xml", culture, pages_);
    auto* box = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    title_ = new QLabel(this);
    title_->setObjectName("lblHelpTitle");
    QFont bold = title_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    title_->setFont(bold);
    position_ = new QLabel(this);
    position_->setObjectName("lbl1189");
    head->addWidget(title_, 1);
    head->addWidget(position_);
    box->addLayout(head);
    picture_ = new QLabel(this);
    picture_->setObjectName("lblHelpPicture");
    picture_->setAlignment(Qt::AlignCenter);
    box->addWidget(picture_);
    text_ = new QLabel(this);
    text_->setObjectName("lblHelpText");
    text_->setWordWrap(true);
    text_->setMinimumWidth(460);
    box->addWidget(text_);
    jumps_ = new QWidget(this);
    jumpBox_ = new QVBoxLayout(jumps_);
    jumpBox_->setContentsMargins(0, 0, 0, 0);
    box->addWidget(jumps_);
    box->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    back_ = new QPushButton("< Back", this);
    back_->setObjectName("btnBack");
    next_ = new QPushButton("Next >", this);
    next_->setObjectName("btnNext");
    finish_ = new QPushButton("Finish", this);
    finish_->setObjectName("btnFinish");
    for (auto* b : {back_, next_, finish_}) buttons->addWidget(b);
    box->addLayout(buttons);
    // Back and Next step one page. showPage ignores values outside 0..kPages-1, and the buttons
    // are also hidden at the two ends.
    connect(back_, &QPushButton::clicked, this, [this] { showPage(current_ - 1); });
    connect(next_, &QPushButton::clicked, this, [this] { showPage(current_ + 1); });
    connect(finish_, &QPushButton::clicked, this, &QDialog::accept);
    showPage(startPage);
}

void CHelpWizard::jump(int target, bool remember) {
    // Only jumps marked remember store where they came from, and all of them lead to page 11. For
    // example, page 3's btn1116 stores 3, and page 11's btn1107 (target -1) then returns to page
    // 3.
    if (remember) discardReturn_ = current_;
    showPage(target < 0 ? discardReturn_ : target);
}

void CHelpWizard::showPage(int n) {
    if (n < 0 || n >= kPages) return;
    current_ = n;
    const Page& p = pages_[static_cast<std::size_t>(n)];
    // The position is one-based: page index 0 shows as "1/44".
    position_->setText(QString("%1/%2").arg(n + 1).arg(kPages));
    title_->setText(p.title);
    text_->setText(p.text);
    QPixmap pm;
    if (!p.picture.isEmpty() && pm.load(folder_ + "/help/" + p.picture)) {
        // The picture is scaled into at most 480x360, keeping its aspect ratio. A 960x480 picture
        // becomes 480x240; a smaller picture keeps its size, because boundedTo never enlarges it.
        picture_->setPixmap(pm.scaled(pm.size().boundedTo(QSize(480, 360)), Qt::KeepAspectRatio,
                                      Qt::SmoothTransformation));
        picture_->show();
    } else {
        picture_->clear();
        // A page with no picture, or one whose picture fails to load, hides the label so its space
        // is not kept in the layout.
        picture_->hide();
    }
    // This page's jump buttons, each named by the page it leads to.
    // A jump button is usually what was clicked: it goes once its click is done.
    while (QLayoutItem* item = jumpBox_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            // Clearing the name keeps the old button out of lookups by object name while it waits
            // for deletion, such as the named-controls list of the test hook.
            w->setObjectName({});
            w->deleteLater();
        }
        delete item;
    }
    for (const Jump& j : kJumps) {
        if (j.page != n) continue;
        // A -1 target is labelled with the page in discardReturn_ at build time. The click passes
        // -1 on to jump, which resolves it again then.
        const int target = j.target < 0 ? discardReturn_ : j.target;
        auto* b = new QPushButton(QString::fromUtf8("\u2192 ") + pages_[static_cast<std::size_t>(target)].title, jumps_);
        b->setObjectName(QString("btn%1").arg(j.button));
        b->setFlat(true);
        const int to = j.target;
        const bool remember = j.remember;
        connect(b, &QPushButton::clicked, this, [this, to, remember] { jump(to, remember); });
        jumpBox_->addWidget(b);
    }
    // Finish appears only on the last page (index 43), where Next is hidden. Back is hidden on
    // page 0.
    back_->setVisible(n > 0);
    next_->setVisible(n < kPages - 1);
    finish_->setVisible(n == kPages - 1);
}
