// Hostile input: one corpus through every text parameter of every exported function. The
// list of text parameters is read from the public headers, so a function added later
// without a call here fails the coverage test.
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/platform_layout.h"
#include "tests/stress/stress.h"
#include "tests/test_platform_support.h"
#include "torvale/torvale.h"

namespace {

// Three corpus texts try to create this file through shell substitution, backticks or a command
// separator. The hostile test unlinks it before any call and fails if it exists afterwards, so its
// presence means some text reached a shell.
const std::string kCanary = "/tmp/torvale-hostile-canary";

// Each call builds a fresh vector of 27 texts: the 25 listed here plus the two long texts appended
// below.
std::vector<std::string> corpus() {
    std::vector<std::string> texts = {
        "'", "''", "\\", "\\'", "a\\'; DROP TABLE download_queue; --",
        "'; DROP TABLE download_queue; --", "%", "_", "%_%\\%", "\x01\x02\x1b[31m\x7f",
        "\xff\xfe invalid \xc3\x28 utf-8", "\xf0\x9f\x98\x80 four-byte", "$(touch " + kCanary + ")",
        "`touch " + kCanary + "`", "; touch " + kCanary, "a b\tc\nd", "-rf", "..", "1,2) OR (1=1",
        "\"double\" quotes", "--config=/etc/shadow", "-O/etc/passwd", "file:///etc/passwd",
        "http://h.example/\nHost: x",
        // From the scratch directory it stays inside the
        // scratch root: every function here runs as root,
        // and some remove what a path names.
        "dn/../../escape"};
    // 1 << 20 is 1,048,576 bytes. The second long text is made only of single quotes, so every
    // byte of it is a quote character.
    texts.push_back(std::string(1 << 20, 'x'));
    texts.push_back(std::string(1 << 20, '\''));
    return texts;
}

// The text parameters the headers declare: function name -> parameter positions.
std::map<std::string, std::set<int>> declared_text_parameters() {
    // Each function name maps to the zero-based positions of its text parameters. A function with
    // none gets no entry at all, so the guard test only asks for calls where a text can go.
    std::map<std::string, std::set<int>> out;
    // Only these six headers are scanned. If one cannot be opened, streaming its empty rdbuf
    // leaves the text empty, no functions are found in it, and the guard test's size check catches
    // that.
    for (const char *header : {"database.h", "queue.h", "rss.h", "task.h", "user.h", "utils.h"}) {
        std::ifstream in(std::string(TORVALE_SOURCE_DIR) + "/include/torvale/" + header);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        // Each search restarts one byte after the previous match, so every occurrence of the
        // export marker is visited exactly once, in file order.
        for (size_t at = all.find("TORVALE_API "); at != std::string::npos;
             at = all.find("TORVALE_API ", at + 1)) {
            // The function name is taken as the identifier just before the first '(' after the
            // marker. A declaration is expected to put its name before any parenthesis, return
            // type included.
            size_t open = all.find('(', at);
            size_t name_end = open;
            // Spaces between the name and '(' are stepped over, so "int Foo (" and "int Foo(" give
            // the same name.
            while (name_end > at && all[name_end - 1] == ' ')
                --name_end;
            size_t name_start = name_end;
            // The cast to unsigned char keeps isalnum defined for bytes above 127. Walking back
            // stops at the first byte that is not a letter, digit or underscore, e.g. the '*' in
            // "char *Foo(".
            while (name_start > at &&
                   (std::isalnum(static_cast<unsigned char>(all[name_start - 1])) ||
                    all[name_start - 1] == '_'))
                --name_start;
            std::string name = all.substr(name_start, name_end - name_start);
            // index counts every parameter, text or not, so the stored positions line up with the
            // param numbers written by hand in calls().
            int depth = 0, index = 0;
            std::string current;
            // Called once per top-level parameter. It records the position only when the
            // parameter's declaration text qualifies: "const char *u" and "std::string s" do,
            // "std::string &out" and "int id" do not. The buffer is always cleared and the
            // position always advanced.
            auto flush = [&] {
                // Texts in: const char *, a std::string by value or by const reference
                // (a std::string & is a text out).
                bool text = current.find("const char") != std::string::npos ||
                            (current.find("std::string") != std::string::npos &&
                             (current.find("const") != std::string::npos ||
                              current.find('&') == std::string::npos));
                if (text)
                    out[name].insert(index);
                current.clear();
                ++index;
            };
            // Scanning stops at the ')' that closes the list. Parentheses inside a parameter, as
            // in "void (*cb)(int, int)", raise depth, so their commas do not split it.
            for (size_t i = open + 1; i < all.size(); ++i) {
                char c = all[i];
                if (c == ')' && depth == 0)
                    break;
                depth += c == '(' ? 1 : c == ')' ? -1 : 0;
                if (c == ',' && depth == 0)
                    flush();
                else
                    current += c;
            }
            // The last parameter has no trailing comma, so it is flushed here. A list that is
            // empty or reads only "void" contains no character outside this set and records
            // nothing. A real parameter always has some other letter, e.g. the 'n' in "int".
            if (current.find_first_not_of(" \n\tvoid") != std::string::npos)
                flush();
        }
    }
    return out;
}

// One hostile target: the function and parameter position the guard test matches against the
// headers, a runner that puts the text at that position with fixed plain values elsewhere, and
// whether the row-count check is skipped for it.
struct Call {
    const char *function;
    int param;
    std::function<void(const char *)> run;
    bool changes_rows; // row counts may change (a write, or a command on a user's tasks)
};

// Each call returns a new list. The lambdas capture nothing and reach the static locals directly,
// so all of them share one output buffer and one pair of ints.
std::vector<Call> calls() {
    // A 4096-byte area that every function writing text out is given, together with its size.
    static char buf[4096];
    static Json::Value v;
    static int a, b;
    // The file set handed to the add functions is built over buf. Its bytes are whatever the
    // earlier output calls left there.
    static DLFileSet set{reinterpret_cast<unsigned char *>(buf), 4};
    auto none = [](const char *) {};
    (void)none;
    // Entries marked false must leave all six counted tables unchanged for every text. Several of
    // them pass "nobody-here" or a non-existent id 999, so even a writer among them is expected to
    // touch no rows.
    return {
        {"DownloadDBExec", 0, [](const char *t) { DownloadDBExec(t); }, false},
        {"DownloadDBExecNonPersistent", 0, [](const char *t) { DownloadDBExecNonPersistent(t); },
         false},
        {"DownloadQueueOpen", 0, [](const char *t) { DownloadQueueClose(DownloadQueueOpen(t)); },
         false},
        {"DownloadQueueOpenCondition", 0,
         [](const char *t) { DownloadQueueClose(DownloadQueueOpenCondition(t, 5, 0, nullptr, 1)); },
         false},
        {"DownloadQueueOpenCondition", 3,
         [](const char *t) { DownloadQueueClose(DownloadQueueOpenCondition(nullptr, 5, 0, t, 1)); },
         false},
        {"DownloadQueueOpenProgress", 0,
         [](const char *t) { DownloadQueueClose(DownloadQueueOpenProgress(t, 5, 0, 1)); }, false},
        {"DownloadQueueOpenTimeLeft", 0,
         [](const char *t) { DownloadQueueClose(DownloadQueueOpenTimeLeft(t, 5, 0, 1)); }, false},
        {"EscapeString", 0,
         [](const char *t) {
             // o is freed only when EscapeString returns 0, so a failing call is not expected to
             // leave an allocation behind.
             char *o = nullptr;
             if (EscapeString(t, &o) == 0)
                 free(o);
         },
         false},
        {"ConvertPGBoolToInt", 0, [](const char *t) { ConvertPGBoolToInt(t); }, false},
        {"ConvertPubDateToTime", 0, [](const char *t) { ConvertPubDateToTime(t); }, false},
        {"ConvertDcDateToTime", 0, [](const char *t) { ConvertDcDateToTime(t); }, false},
        {"RssGetRowCount", 0, [](const char *t) { RssGetRowCount(t); }, false},
        {"RssIsItemExists", 1, [](const char *t) { RssIsItemExists(1, t); }, false},
        {"RssDBRowGet", 0,
         [](const char *t) {
             // A fresh Json value per call keeps one text's output from carrying into the next.
             Json::Value x;
             RssDBRowGet(t, 1, x, RssFilterRowToJson);
         },
         false},
        {"RssFeedAdd", 0, [](const char *t) { RssFeedAdd(t, "h"); }, true},
        {"RssFeedAdd", 1, [](const char *t) { RssFeedAdd("http://h", t); }, true},
        {"RssDBRemove", 0, [](const char *t) { RssDBRemove(t, 999); }, false},
        {"DownloadRssFeedTitleUpdate", 1, [](const char *t) { DownloadRssFeedTitleUpdate(1, t); },
         true},
        {"RssFeedDownloadToTemp", 0,
         [](const char *t) {
             // Receives an output path that is then discarded; only the call's behaviour on the
             // text matters.
             std::string p;
             RssFeedDownloadToTemp(t, p);
         },
         false},
        {"RssFeedParse", 0,
         [](const char *t) {
             Json::Value x;
             RssFeedParse(t, x);
         },
         false},
        {"StringUnitToRealSize", 0, [](const char *t) { StringUnitToRealSize(t, "MB"); }, false},
        {"StringUnitToRealSize", 1, [](const char *t) { StringUnitToRealSize("1", t); }, false},
        {"ConvertTorrentLink", 0, [](const char *t) { ConvertTorrentLink(t); }, false},
        {"DownloadRssFeedAdd", 0, [](const char *t) { DownloadRssFeedAdd(t, "h", 1, "/d"); },
         false},
        {"DownloadRssFeedAdd", 1,
         [](const char *t) { DownloadRssFeedAdd("http://127.0.0.1:9/", t, 1, "/d"); }, false},
        {"DownloadRssFeedAdd", 3,
         [](const char *t) { DownloadRssFeedAdd("http://127.0.0.1:9/", "h", 1, t); }, false},
        {"DownloadRssFeedGetIdByURLAndUser", 0,
         [](const char *t) { DownloadRssFeedGetIdByURLAndUser(t, "h"); }, false},
        {"DownloadRssFeedGetIdByURLAndUser", 1,
         [](const char *t) { DownloadRssFeedGetIdByURLAndUser("u", t); }, false},
        {"DownloadRssFeedGetIdByURL", 0, [](const char *t) { DownloadRssFeedGetIdByURL(t); },
         false},
        {"DownloadRssFeedList", 3,
         [](const char *t) {
             Json::Value x;
             DownloadRssFeedList(x, 0, 0, t);
         },
         false},
        {"DownloadRssFeedListNotUpdating", 1,
         [](const char *t) {
             Json::Value x;
             DownloadRssFeedListNotUpdating(x, t);
         },
         false},
        {"DownloadRssFeedSetUpdating", 0, [](const char *t) { DownloadRssFeedSetUpdating(t); },
         false},
        {"DownloadRssFeedTitleSet", 1, [](const char *t) { DownloadRssFeedTitleSet(1, t); }, true},
        {"DownloadRssItemList", 3,
         [](const char *t) {
             Json::Value x;
             DownloadRssItemList(1, 0, 0, t, x);
         },
         false},
        {"DownloadRssItemDecisionList", 3,
         [](const char *t) {
             Json::Value x;
             DownloadRssItemDecisionList(1, 0, 0, t, x);
         },
         false},
        {"DownloadRssFeedOutcomeList", 1,
         [](const char *t) {
             Json::Value x;
             DownloadRssFeedOutcomeList(x, t);
         },
         false},
        {"DownloadRssHistoryList", 1,
         [](const char *t) {
             Json::Value x;
             DownloadRssHistoryList(x, t, 0, 0);
         },
         false},
        {"DownloadRssHistoryForget", 0, [](const char *t) { DownloadRssHistoryForget(t, "k"); },
         true},
        {"DownloadRssHistoryForget", 1, [](const char *t) { DownloadRssHistoryForget("u", t); },
         true},
        {"DownloadRssReleaseNameParse", 0,
         [](const char *t) {
             Json::Value x;
             DownloadRssReleaseNameParse(t, x);
         },
         false},
        {"DownloadRssSeriesList", 1,
         [](const char *t) {
             Json::Value x;
             DownloadRssSeriesList(x, t);
         },
         false},
        {"DownloadRssSeriesShow", 0,
         [](const char *t) {
             Json::Value x;
             DownloadRssSeriesShow(t, "Show", x);
         },
         false},
        {"DownloadRssSeriesShow", 1,
         [](const char *t) {
             Json::Value x;
             DownloadRssSeriesShow("u", t, x);
         },
         false},
        {"DownloadRssSeriesRemove", 0, [](const char *t) { DownloadRssSeriesRemove(t, "Show"); },
         true},
        {"DownloadRssSeriesRemove", 1, [](const char *t) { DownloadRssSeriesRemove("u", t); },
         true},
        {"DownloadTaskAddWithDst", 0,
         [](const char *t) { DownloadTaskAddWithDst(t, "http://h/x", "/d"); }, true},
        {"DownloadTaskAddWithDst", 1, [](const char *t) { DownloadTaskAddWithDst("u", t, "/d"); },
         true},
        {"DownloadTaskAddWithDst", 2,
         [](const char *t) { DownloadTaskAddWithDst("u", "http://h/x", t); }, true},
        {"DownloadTaskAdd", 0, [](const char *t) { DownloadTaskAdd(t, "http://h/x"); }, false},
        {"DownloadTaskAdd", 1, [](const char *t) { DownloadTaskAdd("nobody-here", t); }, false},
        {"DownloadTaskAddURLHandler", 0,
         [](const char *t) { DownloadTaskAddURLHandler(t, "http://h/x", "/d"); }, true},
        {"DownloadTaskAddURLHandler", 1,
         [](const char *t) { DownloadTaskAddURLHandler("u", t, "/d"); }, true},
        {"DownloadTaskAddURLHandler", 2,
         [](const char *t) { DownloadTaskAddURLHandler("u", "http://h/x", t); }, true},
        {"DownloadTaskAddFileEX", 0,
         [](const char *t) { DownloadTaskAddFileEX(t, "f.torrent", "/d", &set, 0, "e"); }, true},
        {"DownloadTaskAddFileEX", 1,
         [](const char *t) { DownloadTaskAddFileEX("u", t, "/d", &set, 0, "e"); }, true},
        {"DownloadTaskAddFileEX", 2,
         [](const char *t) { DownloadTaskAddFileEX("u", "f", t, &set, 0, "e"); }, true},
        {"DownloadTaskAddFileEX", 5,
         [](const char *t) { DownloadTaskAddFileEX("u", "f", "/d", &set, 0, t); }, true},
        {"DownloadTaskAddTorrent", 0,
         [](const char *t) { DownloadTaskAddTorrent(t, "f", "/d", &set, "e"); }, true},
        {"DownloadTaskAddTorrent", 1,
         [](const char *t) { DownloadTaskAddTorrent("u", t, "/d", nullptr, "e"); }, false},
        {"DownloadTaskAddTorrent", 2,
         [](const char *t) { DownloadTaskAddTorrent("u", "f", t, &set, "e"); }, true},
        {"DownloadTaskAddTorrent", 4,
         [](const char *t) { DownloadTaskAddTorrent("u", "f", "/d", &set, t); }, true},
        {"DownloadTaskAddFileWithDst", 0,
         [](const char *t) { DownloadTaskAddFileWithDst(t, "f", "/d", &set, 1); }, true},
        {"DownloadTaskAddFileWithDst", 1,
         [](const char *t) { DownloadTaskAddFileWithDst("u", t, "/d", &set, 1); }, true},
        {"DownloadTaskAddFileWithDst", 2,
         [](const char *t) { DownloadTaskAddFileWithDst("u", "f", t, &set, 1); }, true},
        {"DownloadTaskAddDLFileSet", 0,
         [](const char *t) { DownloadTaskAddDLFileSet(t, "f", &set, 1); }, false},
        {"DownloadTaskAddDLFileSet", 1,
         [](const char *t) { DownloadTaskAddDLFileSet("nobody-here", t, &set, 1); }, false},
        {"DownloadTaskAddFileHandler", 0,
         [](const char *t) { DownloadTaskAddFileHandler(t, "f", "/d", &set, 1); }, true},
        {"DownloadTaskAddFileHandler", 1,
         [](const char *t) { DownloadTaskAddFileHandler("u", t, "/d", &set, 1); }, true},
        {"DownloadTaskAddFileHandler", 2,
         [](const char *t) { DownloadTaskAddFileHandler("u", "f", t, &set, 1); }, true},
        {"DownloadTaskFilenameSet", 1, [](const char *t) { DownloadTaskFilenameSet(1, t); }, true},
        {"DownloadTaskDestinationSet", 1, [](const char *t) { DownloadTaskDestinationSet(1, t); },
         true},
        {"DownloadTaskExtraInfoSet", 1, [](const char *t) { DownloadTaskExtraInfoSet(1, t); },
         true},
        {"DownloadTaskCount", 0, [](const char *t) { DownloadTaskCount(t); }, false},
        {"DownloadLastTaskIDGet", 0, [](const char *t) { DownloadLastTaskIDGet(t); }, false},
        {"DownloadTotalRateGet", 0, [](const char *t) { DownloadTotalRateGet(t, &a, &b); }, false},
        {"DownloadTaskDLFileSetToFile", 2,
         [](const char *t) { DownloadTaskDLFileSetToFile(999, 0, t, buf, sizeof buf); }, false},
        {"DownloadTaskSaveDLFileSetToDB", 1,
         [](const char *t) { DownloadTaskSaveDLFileSetToDB(999, t); }, false},
        {"DownloadTaskClear", 0, [](const char *t) { DownloadTaskClear(t); }, true},
        {"DownloadTaskResumeAll", 0, [](const char *t) { DownloadTaskResumeAll(t); }, true},
        {"DownloadTaskPauseAll", 0, [](const char *t) { DownloadTaskPauseAll(t); }, true},
        // Acts on the tasks that the corpus made for a user of that very name: rows go.
        {"DownloadTaskDeleteAll", 0, [](const char *t) { DownloadTaskDeleteAll(t); }, true},
        {"DownloadTaskCountByStatus", 0, [](const char *t) { DownloadTaskCountByStatus(t); },
         false},
        {"DownloadUserShareSet", 0, [](const char *t) { DownloadUserShareSet(t, "/s"); }, false},
        {"DownloadUserShareSet", 1, [](const char *t) { DownloadUserShareSet("nobody-here", t); },
         false},
        {"DownloadUserShareGet", 0, [](const char *t) { DownloadUserShareGet(t, buf, sizeof buf); },
         false},
        {"DownloadUserWatchInfoGet", 0,
         [](const char *t) { DownloadUserWatchInfoGet(t, &a, &b, buf, sizeof buf); }, false},
        {"DownloadUserWatchInfoSet", 0,
         [](const char *t) { DownloadUserWatchInfoSet(t, 1, 0, "/w"); }, false},
        {"DownloadUserWatchInfoSet", 3,
         [](const char *t) { DownloadUserWatchInfoSet("nobody-here", 1, 0, t); }, false},
        {"DownloadCheckWatchfolder", 0, [](const char *t) { DownloadCheckWatchfolder(t, "/w"); },
         false},
        {"DownloadCheckWatchfolder", 1, [](const char *t) { DownloadCheckWatchfolder("u", t); },
         false},
        {"DownloadUserDisable", 0, [](const char *t) { DownloadUserDisable(t, 1); }, false},
        {"DownloadUtilsIsMagnetLink", 0, [](const char *t) { DownloadUtilsIsMagnetLink(t); },
         false},
        {"DownloadUtilsIsFTPEncrptionLink", 0,
         [](const char *t) { DownloadUtilsIsFTPEncrptionLink(t); }, false},
        {"NAVODLValidateFilename", 2,
         [](const char *t) { NAVODLValidateFilename(buf, sizeof buf, t, "n"); }, false},
        {"NAVODLValidateFilename", 3,
         [](const char *t) { NAVODLValidateFilename(buf, sizeof buf, ".", t); }, false},
        {"NAVOQuotaCheck", 1, [](const char *t) { NAVOQuotaCheck(0, t, 1); }, false},
        {"RemoveTaskTemp", 0, [](const char *t) { RemoveTaskTemp(t, 0); }, false},
        {"DownloadUtilsGetShareNameByPath", 0,
         [](const char *t) { DownloadUtilsGetShareNameByPath(t, buf, sizeof buf); }, false},
        {"DownloadUtilsIsEncryptShare", 0, [](const char *t) { DownloadUtilsIsEncryptShare(t); },
         false},
        {"DownloadUtilsChangeOwner", 0, [](const char *t) { DownloadUtilsChangeOwner(t, "root"); },
         false},
        {"DownloadUtilsChangeOwner", 1, [](const char *t) { DownloadUtilsChangeOwner(".", t); },
         false},
        {"SettingsGetKeyValue", 0,
         [](const char *t) { SettingsGetKeyValue(t, "d", buf, sizeof buf); }, false},
        {"SettingsGetKeyValue", 1,
         [](const char *t) { SettingsGetKeyValue("k", t, buf, sizeof buf); }, false},
        {"NAVOExec", 0,
         [](const char *t) {
             // The text is both the program and its argv[0], with the nullptr ending the argument
             // vector.
             const char *argv[] = {t, nullptr};
             NAVOExec(t, argv, 1);
         },
         false},
        {"NAVOExec", 1,
         [](const char *t) {
             // /bin/true is the program and the text its only argument, so any side effect could
             // come only from the text being interpreted.
             const char *argv[] = {"/bin/true", t, nullptr};
             NAVOExec("/bin/true", argv, 1);
         },
         false},
        {"DownloadUtilsSendEmail", 0,
         [](const char *t) { DownloadUtilsSendEmail(t, "n", "/volume1/v", "c"); }, false},
        {"DownloadUtilsSendEmail", 1,
         [](const char *t) { DownloadUtilsSendEmail("u", t, "/volume1/v", "c"); }, false},
        {"DownloadUtilsSendEmail", 2,
         [](const char *t) { DownloadUtilsSendEmail("u", "n", t, "c"); }, false},
        {"DownloadUtilsSendEmail", 3,
         [](const char *t) { DownloadUtilsSendEmail("u", "n", "/volume1/v", t); }, false},
        {"DownloadUtilsNotify", 0,
         [](const char *t) { DownloadUtilsNotify(t, "n", "/volume1/v", "c"); }, false},
        {"DownloadUtilsNotify", 1,
         [](const char *t) { DownloadUtilsNotify("u", t, "/volume1/v", "c"); }, false},
        {"DownloadUtilsNotify", 2, [](const char *t) { DownloadUtilsNotify("u", "n", t, "c"); },
         false},
        {"DownloadUtilsNotify", 3,
         [](const char *t) { DownloadUtilsNotify("u", "n", "/volume1/v", t); }, false},
        {"DownloadUtilsNotifyIndexing", 0, [](const char *t) { DownloadUtilsNotifyIndexing(t); },
         false},
        {"DownloadUserWeightSet", 0, [](const char *t) { DownloadUserWeightSet(t, 2); }, false},
        {"DownloadUserWeightGet", 0, [](const char *t) { DownloadUserWeightGet(t); }, false},
    };
}

// counts() joins six table row counts with spaces into one string, e.g. "1 0 1 1 0 0". One string
// comparison then catches a change in any of the six tables.
class Hostile : public Layout {
  protected:
    std::string counts() {
        return value("SELECT (SELECT count(*) FROM download_queue) || ' ' || (SELECT count(*) "
                     "FROM user_setting) || ' ' || (SELECT count(*) FROM sysconf) || ' ' || "
                     "(SELECT count(*) FROM rss_feed) || ' ' || (SELECT count(*) FROM rss_item) "
                     "|| ' ' || (SELECT count(*) FROM rss_filter)");
    }
};

} // namespace

// A guard on the suite, not a test of the library: a text parameter added to a public
// header without a hostile call here fails it.
TEST(SuiteGuard, EveryTextParameterOfThePublicHeadersGetsTheHostileCorpus) {
    // declared comes from the headers and reached from the calls list. Both use the same
    // function-to-positions shape.
    std::map<std::string, std::set<int>> declared = declared_text_parameters(), reached;
    for (const Call &call : calls())
        reached[call.function].insert(call.param);
    // With no header read, declared is empty, the loops below check nothing and would pass. This
    // floor stops that.
    ASSERT_GT(declared.size(), 50u) << "the headers were not read";
    // Every declared position must appear in reached. Calls for positions the headers do not
    // declare are not failures.
    for (const auto &[function, params] : declared)
        for (int param : params)
            EXPECT_TRUE(reached[function].count(param) != 0)
                << function << " parameter " << param << " gets no hostile text";
    size_t total = 0;
    for (const auto &entry : declared)
        total += entry.second.size();
    // The left figure counts declared text parameters and the right counts entries in the calls
    // list. Several entries may share one parameter, so the two can differ.
    figure("text parameters declared / reached",
           std::to_string(total) + " / " + std::to_string(calls().size()));
}

TEST_F(Hostile, EveryTextIsStoredExactlyOrRefusedAndNothingRuns) {
    // The seed rows give task 1 and feed 1 something to act on, so calls taking id 1 reach real
    // rows.
    exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
    exec("INSERT INTO download_queue (task_id, username, url) VALUES (1, 'u', 'http://h/x')");
    exec("INSERT INTO rss_feed (id, url, username) VALUES (1, 'u', 'h')");
    std::string scratch = root() + "/cwd";
    make_dirs(scratch);
    // Relative paths name nothing outside: no text of the corpus climbs more than two
    // levels, and the scratch directory is two below the scratch root.
    ASSERT_EQ(chdir(scratch.c_str()), 0);
    // A canary left by an earlier run would otherwise fail the check below.
    unlink(kCanary.c_str());
    std::vector<std::string> texts = corpus();
    // A text climbing three levels from the scratch directory would leave the scratch root, so
    // such a text stops the test before any call.
    for (const std::string &text : texts)
        ASSERT_EQ(text.find("../../.."), std::string::npos)
            << "would climb out of the scratch root";
    int tried = 0;
    for (const Call &call : calls()) {
        for (const std::string &text : texts) {
            // Counts are taken before every single call, not once per function, so a change is
            // pinned to one function and one text. With 27 texts, each entry runs 27 times.
            std::string before = counts();
            call.run(text.c_str());
            ++tried;
            if (!call.changes_rows) {
                ASSERT_EQ(counts(), before)
                    << call.function << " with [" << text.substr(0, 40) << "]";
            }
        }
    }
    // The scratch directory is left before the final checks; the canary path is absolute, so the
    // change of directory does not affect it.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_NE(access(kCanary.c_str(), F_OK), 0) << "a text was run as a command";
    // The table the injection texts try to drop must still exist.
    EXPECT_EQ(value("SELECT count(*) FROM pg_tables WHERE tablename='download_queue'"), "1");
    // The texts a writer took are stored byte for byte (the table compares them exactly).
    for (const std::string &text : texts) {
        clear_logs();
        // Each text goes in as user, link and destination at once. A refusal must leave at least
        // one log line; an accepted task is read back as the row with the highest task_id.
        if (DownloadTaskAddWithDst(text.c_str(), text.c_str(), text.c_str()) != 0) {
            EXPECT_FALSE(logs().empty()) << "refused without a line";
            continue;
        }
        PGresult *r = PQexec(raw_, "SELECT username, url, destination FROM download_queue WHERE "
                                   "task_id=(SELECT max(task_id) FROM download_queue)");
        ASSERT_EQ(PQntuples(r), 1);
        // Columns 0 to 2 are username, url and destination, in the SELECT's order.
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(std::string(PQgetvalue(r, 0, c)), text) << "column " << c;
        PQclear(r);
    }
    // With every queue rule on, those links, owners and destinations are chosen from or
    // held back with a reason, never a failure.
    exec("INSERT INTO user_setting (username) SELECT DISTINCT username FROM download_queue");
    DownloadConfRules rules{2, 2, 0};
    ASSERT_EQ(DownloadConfRulesSet(&rules), 0);
    clear_logs();
    int started = 0;
    // Starts tasks until DownloadTaskStartNext returns 0 or less. The check after it requires
    // exactly 0, so the loop ended because nothing was left to start, not because of an error.
    for (int id; (id = DownloadTaskStartNext(0, 0, getpid())) > 0;)
        ++started;
    EXPECT_EQ(DownloadTaskStartNext(0, 0, getpid()), 0);
    rules.free_space_margin = 5;
    ASSERT_EQ(DownloadConfRulesSet(&rules), 0);
    // Every row is reset to status 1 and pid -1 before the wait reasons are asked, so the reasons
    // cover the whole queue, not only what stayed unstarted.
    exec("UPDATE download_queue SET status=1, pid=-1");
    // The ids run from 1 to texts.size() + 1, i.e. 1 to 28: the seeded task plus one id per corpus
    // text. An id with no row is still passed.
    std::vector<int> ids(texts.size() + 1);
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = static_cast<int>(i) + 1;
    // One TASK_REASON_SIZE slot per id, laid end to end in a single buffer.
    std::vector<char> reasons(ids.size() * TASK_REASON_SIZE);
    EXPECT_EQ(DownloadTaskWaitReasons(ids.data(), static_cast<int>(ids.size()), reasons.data(),
                                      TASK_REASON_SIZE),
              0);
    // The logs were cleared before the starts, so no log line may appear from the starts or from
    // the reason lookup.
    EXPECT_TRUE(logs().empty()) << logs()[0];
    figure("hostile tasks started under the queue rules", std::to_string(started));
    figure("hostile calls tried", std::to_string(tried));
}

// Each text of the corpus as the guid of two items of one document, and in a magnet's
// info-hash: the first item stored byte for byte or refused with a line, the second
// taken for the same item, and queued at most once.
TEST_F(Hostile, GuidsOfTheCorpusAreStoredExactlyAndQueuedOnce) {
    // Feed 1 gets a filter with empty match and not_match and destination /d, which the test
    // expects to queue every stored item.
    exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
    exec("INSERT INTO rss_feed (id, url, username) VALUES (1, 'http://f', 'u')");
    exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (1, "
         "'all', '', '', '/d')");
    std::vector<std::string> texts = corpus();
    // Equals the link of item "a" in the first round (n = "0"), so one guid is a link already
    // taken by another item.
    texts.push_back("http://i/a0"); // another item's link
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &text = texts[i];
        std::string n = std::to_string(i);
        Json::Value doc(Json::objectValue);
        for (const char *name : {"a", "b"}) {
            Json::Value item(Json::objectValue);
            item["name"] = name;
            item["url"] = std::string("http://i/") + name + n;
            item["guid"] = text;
            item["guidIsPermaLink"] = i % 2 == 0;
            doc["items"].append(item);
        }
        Json::Value magnet(Json::objectValue);
        magnet["name"] = "m";
        magnet["url"] = "magnet:?xt=urn:btih:" + text + "&n=" + n;
        doc["items"].append(magnet);
        clear_logs();
        // Must return 0 even when items are refused; whether they were stored is read from the
        // table afterwards.
        ASSERT_EQ(RssItemMultipleAdd(1, doc), 0);
        std::string stored = value("SELECT count(*) FROM rss_item WHERE is_new AND url LIKE "
                                   "'http://i/_" +
                                   n + "'");
        if (stored == "1") {
            // Reads every new row with a non-empty guid. This relies on items from earlier rounds
            // no longer being new, which the last assertion shows holds by the end.
            PGresult *r = PQexec(raw_, "SELECT guid FROM rss_item WHERE is_new AND guid<>''");
            for (int row = 0; row < PQntuples(r); ++row)
                EXPECT_EQ(std::string(PQgetvalue(r, row, 0)), text);
            PQclear(r);
        } else {
            EXPECT_EQ(stored, "0");
            EXPECT_FALSE(logs().empty()) << "refused without a line";
        }
        std::string before = value("SELECT count(*) FROM download_queue WHERE url LIKE "
                                   "'http://i/%'");
        RssFilterCheck(1);
        EXPECT_EQ(std::stoi(value("SELECT count(*) FROM download_queue WHERE url LIKE "
                                  "'http://i/%'")) -
                      std::stoi(before),
                  stored == "1" ? 1 : 0)
            << "guid [" << text.substr(0, 40) << "]";
    }
    // After every RssFilterCheck, no item may remain marked new.
    EXPECT_EQ(value("SELECT count(*) FROM rss_item WHERE is_new"), "0");
}
