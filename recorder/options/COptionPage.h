#pragma once
// One page of the options sheets. A page shows the settings when it is built,
// writes its controls back when it is left, and may refuse to be left: it then
// says why in a message box captioned with the options title.
#include <QString>
#include <QWidget>
#include <functional>

class CConfig;
class CLanguageRes;

// What the pages need from the recorder around them.
struct OptionContext {
    CConfig& config;
    CLanguageRes& texts;
    // Queues a recorder action (80 redraw the pad, 52 skin, ...).
    std::function<void(int action, int p1)> postAction;
    // Posts an engine command (109 the microphone test); nothing when not connected.
    std::function<void(int command, int p1, int p2, int p3, int p4)> engineCommand;
    // The data folder holding the language files (empty: the program folder).
    std::string languageFolder;
};

class COptionPage : public QWidget {
    Q_OBJECT
public:
    COptionPage(OptionContext& ctx, int titleText, int helpPage, QWidget* parent = nullptr);

    // Validates and copies the controls into the settings; false keeps the user here.
    bool leave();
    // The page was shown at least once (pages never shown copy nothing).
    bool visited() const { return visited_; }
    QString title() const;
    int helpPage() const { return helpPage_; }

protected:
    // The page's own copy-back; return false after refuse().
    virtual bool apply() = 0;
    // Shows the message (language text n) in the options' message box.
    bool refuse(int textNumber);
    QString text(int n) const;
    void showEvent(QShowEvent* e) override;

    OptionContext& ctx_;

private:
    int titleText_;
    int helpPage_;
    bool visited_ = false;
};
