/*
 * Maps a skin number to a style sheet file name and applies the sheet program-wide. The sheet is
 * read from the first of two folders that has it: the constructor's folder, then the data folder.
 * start records the number even when no sheet is found, so currentSkin reports the one asked for.
 * stop clears the sheet.
 */
#include "recorder/CSkinner.h"

#include <QApplication>
#include <QFile>

#include "common/folders/CSpecialFolders.h"
#include "common/log/Log.h"

CSkinner::CSkinner(std::string folder) : folder_(std::move(folder)) {}

QString CSkinner::fileName(int skin) {
    switch (skin) {
        case 1: return "belv.qss";
        case 3: return "trias.qss";
        default: return "luna.qss";
    }
}

bool CSkinner::start(int skin) {
    current_ = skin;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Style sheets exist only for a widget application; under any other application object, start
    // returns false.
    if (!app) return false;
    for (const std::string& base : {folder_, CSpecialFolders::instance().dataFolder()}) {
        // An empty folder name is skipped rather than turned into a path that starts with
        // "/skins/".
        if (base.empty()) continue;
        QFile f(QString::fromStdString(base) + "/skins/" + fileName(skin));
        if (!f.open(QIODevice::ReadOnly)) continue;
        app->setStyleSheet(QString::fromUtf8(f.readAll()));
        return true;
    }
    logLine(2, "Skin " + std::to_string(skin) + " not found: " + fileName(skin).toStdString());
    return false;
}

void CSkinner::stop() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet({});
}
