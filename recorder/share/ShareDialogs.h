#pragma once
// The sharing dialogs: the kiosk prompt for the video site account, the mail
// dialog, the upload dialog, the upload-complete dialog and the error-report
// dialog. Each reads and checks what the user typed; the frame runs the flow.
#include <QDialog>
#include <QString>
#include <functional>

class CConfig;
class CLanguageRes;
class QLineEdit;
class QTextEdit;
class QRadioButton;
class QPushButton;
class QLabel;

class CKioskPrompt : public QDialog {
    Q_OBJECT
public:
    CKioskPrompt(const CLanguageRes& texts, QWidget* parent = nullptr);
    // OK: the web-service account empty, the video-site account as typed (not saved).
    void apply(CConfig& config) const;

private:
    QLineEdit* user_;
    QLineEdit* password_;
};

// The file, title and (upload only) description and tags of a share.
class CShareFileDialog : public QDialog {
    Q_OBJECT
public:
    struct Result {
        QString file, title, description, tags;
    };
    // lengthOf asks the engine for a recording's length in seconds (-1 unknown);
    // given only when the video site's limit applies.
    CShareFileDialog(bool mail, const CLanguageRes& texts, const CConfig& config, const QString& latest,
                     std::function<int(const QString&)> lengthOf, QWidget* parent = nullptr);
    Result result() const;

private:
    void refreshChoice();
    bool check();
    void message(const QString& text);
    QString text(int n) const;

    bool mail_;
    const CLanguageRes& texts_;
    const CConfig& config_;
    QString latest_;
    std::function<int(const QString&)> lengthOf_;
    QRadioButton* useLatest_;
    QRadioButton* useOther_;
    QLineEdit* path_;
    QPushButton* browse_;
    QLineEdit* title_;
    QLineEdit* description_ = nullptr;
    QLineEdit* tags_ = nullptr;
};

class CUploadCompleteDlg : public QDialog {
    Q_OBJECT
public:
    CUploadCompleteDlg(const CLanguageRes& texts, const QString& address, bool invited, QWidget* parent = nullptr);
};

class CUploadErrorInfoDlg : public QDialog {
    Q_OBJECT
public:
    CUploadErrorInfoDlg(const CLanguageRes& texts, const QString& error, QWidget* parent = nullptr);
    QString comment() const;
    QString replyTo() const;

private:
    QTextEdit* comment_;
    QLineEdit* replyTo_;
};
