/*
 * Keeps the usage counters in an array of atomics, filled once from an XML file in the constructor
 * and written back whole by save and by the destructor. Load and save share the two attribute
 * tables, so each counter's attribute name and element (the totals element or its keysPressed
 * child) are defined in one place. Counter updates take no lock, and save reads each value as it
 * writes it out, so a count added during a save may only reach the file on the next save.
 */
#include "engine/core/CUserStats.h"

#include <tinyxml.h>

#include <exception>

#include "common/config/CConfig.h"
#include "common/config/XmlUtil.h"
#include "common/folders/CSpecialFolders.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"

namespace {

// The statistics file is two elements; a big file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

struct Attr {
    const char* name;
    int index;
};

// Attributes of `Lumora`, in file order.
constexpr Attr kTotals[] = {
    {"totalLen", CUserStats::kTotalLen},
    {"totalSavedSize", CUserStats::kTotalSavedSize},
    {"totalUploadSize", CUserStats::kTotalUploadSize},
    {"errors", CUserStats::kErrors},
};

// Attributes of `keysPressed`, in file order.
constexpr Attr kKeys[] = {
    {"record", CUserStats::kRecord},
    {"discard", CUserStats::kDiscard},
    {"save", CUserStats::kSave},
    {"play", CUserStats::kPlay},
    {"voiceover", CUserStats::kVoiceover},
    {"zoom", CUserStats::kZoom},
    {"lock", CUserStats::kLock},
    {"annotate", CUserStats::kAnnotate},
    {"upload", CUserStats::kUpload},
    {"lumMail", CUserStats::kLumMail},
    {"zoomWindow", CUserStats::kZoomWindow},
    {"zoomWindowResize", CUserStats::kZoomWindowResize},
    {"zoomWindowShape", CUserStats::kZoomWindowShape},
    {"trim", CUserStats::kTrim},
};

// Slot 5 exists in the array but is not a counter, so add and value ignore it, along with negative
// indices and those at or above kCount: value(5) and value(19) both return 0.
bool isCounter(int index) { return index >= 0 && index < CUserStats::kCount && index != 5; }

}  // namespace

CUserStats& CUserStats::instance() {
    // The path is fixed by the base folder configured at the first call; later changes to the
    // configuration do not move the file.
    static CUserStats stats(workpaths::statsFile(CConfig::instance().baseFolder()));
    return stats;
}

CUserStats::CUserStats(std::string path) : path_(std::move(path)) { load(); }

CUserStats::~CUserStats() {
    try {
        save();
    } catch (...) {
        // Nothing may leave a destructor; an unsaved count is not worth a crash.
    }
}

void CUserStats::add(int index, std::int32_t amount) {
    if (!isCounter(index)) return;
    counters_[static_cast<std::size_t>(index)].fetch_add(amount, std::memory_order_relaxed);
}

std::int32_t CUserStats::value(int index) const {
    if (!isCounter(index)) return 0;
    return counters_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

void CUserStats::load() {
    std::string content;
    // A file that is missing, unreadable or too big leaves every counter at 0 and writes no log
    // line; only a parse error is logged.
    if (fileio::readFile(path_, content, kMaxFileBytes) != fileio::ReadResult::Ok) return;
    TiXmlDocument doc;
    std::string error;
    if (!xmlutil::parse(content, doc, error)) {
        logLine(2, "CUserStats::load - " + path_ + ": " + error + ", counters start at 0");
        return;
    }
    const TiXmlElement* root = doc.RootElement();
    // A file whose root element is not stats is ignored whole.
    if (root->ValueStr() != "stats") return;
    auto read = [this](const TiXmlElement* e, const Attr& a) {
        const char* v = e->Attribute(a.name);
        // An absent or empty attribute leaves that counter as it is; when several totals elements
        // carry the attribute, the last one read wins.
        if (v && *v)
            counters_[static_cast<std::size_t>(a.index)].store(xmlutil::parseInt(v),
                                                                 std::memory_order_relaxed);
    };
    for (const TiXmlElement* lum = root->FirstChildElement("Lumora"); lum;
         lum = lum->NextSiblingElement("Lumora")) {
        for (const auto& a : kTotals) read(lum, a);
        for (const TiXmlElement* keys = lum->FirstChildElement("keysPressed"); keys;
             keys = keys->NextSiblingElement("keysPressed"))
            for (const auto& a : kKeys) read(keys, a);
    }
}

void CUserStats::writeTo(TiXmlElement& e) const {
    for (const auto& a : kTotals) e.SetAttribute(a.name, value(a.index));
    TiXmlElement keys("keysPressed");
    for (const auto& a : kKeys) keys.SetAttribute(a.name, value(a.index));
    e.InsertEndChild(keys);
}

bool CUserStats::save() const {
    try {
        TiXmlDocument doc;
        doc.InsertEndChild(TiXmlDeclaration("1.0", "utf-8", ""));
        TiXmlElement stats("stats");
        TiXmlElement lumora("Lumora");
        writeTo(lumora);
        stats.InsertEndChild(lumora);
        doc.InsertEndChild(stats);
        // The parent folder is created first so that the first save into a new base folder does
        // not fail.
        CSpecialFolders::instance().createFolder(CSpecialFolders::folderPart(path_));
        return fileio::writeFileAtomically(path_, xmlutil::print(doc), 0644);
    } catch (const std::exception&) {
        return false;
    }
}
