// The daemon's weekly grid, the task rate limits and the download_when text.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

#include "daemon/schedule.h"
#include "tests/fixture.h"
#include "torvale/torvale.h"

namespace {

using torvale::daemon::Slot;

class DaemonSchedule : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    int add_task() {
        exec("INSERT INTO download_queue(username, url, status, pid) VALUES ('ann', "
             "'http://x/y', 1, -1)");
        return std::stoi(value("SELECT max(task_id) FROM download_queue"));
    }
};

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 2026-12-07 was a Monday; `hour`:`minute` of that day plus `days`, UTC.
time_t at(int days, int hour, int minute = 0) {
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 7 + days;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

TEST_F(DaemonSchedule, TheGridIsFullUntilSetAndStoresOnlyWhatDiffers) {
    DownloadSchedule grid;
    std::memset(&grid, 7, sizeof grid);
    ASSERT_EQ(DownloadScheduleGet(&grid), 0);
    for (const auto &day : grid.slot)
        for (unsigned char slot : day)
            ASSERT_EQ(slot, DOWNLOAD_SLOT_FULL);
    grid.slot[0][0] = DOWNLOAD_SLOT_OFF;
    grid.slot[6][23] = DOWNLOAD_SLOT_LIMITED;
    grid.slot[2][12] = DOWNLOAD_SLOT_OFF;
    ASSERT_EQ(DownloadScheduleSet(&grid), 0);
    EXPECT_EQ(value("SELECT string_agg(day || ':' || hour || ':' || slot, ' ' ORDER BY day) "
                    "FROM download_schedule"),
              "0:0:off 2:12:off 6:23:limited");
    DownloadSchedule back{};
    ASSERT_EQ(DownloadScheduleGet(&back), 0);
    EXPECT_EQ(std::memcmp(&back, &grid, sizeof grid), 0);
    // Stored again: replaced, not added to.
    grid.slot[0][0] = DOWNLOAD_SLOT_FULL;
    ASSERT_EQ(DownloadScheduleSet(&grid), 0);
    EXPECT_EQ(count("SELECT 1 FROM download_schedule"), 2);
    ASSERT_EQ(DownloadScheduleGet(&back), 0);
    EXPECT_EQ(back.slot[0][0], DOWNLOAD_SLOT_FULL);
    EXPECT_TRUE(logs().empty()) << logs()[0];
}

TEST_F(DaemonSchedule, BadInputIsRefusedAndNothingIsStored) {
    DownloadSchedule grid{};
    grid.slot[1][1] = DOWNLOAD_SLOT_OFF;
    ASSERT_EQ(DownloadScheduleSet(&grid), 0);
    DownloadSchedule bad{};
    bad.slot[3][4] = 3;
    EXPECT_EQ(DownloadScheduleSet(&bad), -1);
    EXPECT_TRUE(logged("daemonschedule:# Bad parameters"));
    EXPECT_EQ(DownloadScheduleSet(nullptr), -1);
    EXPECT_EQ(DownloadScheduleGet(nullptr), -1);
    EXPECT_EQ(value("SELECT day || ':' || hour FROM download_schedule"), "1:1")
        << "the stored grid stays as it was";
    // The table itself refuses what the library never writes.
    PGresult *r = PQexec(raw_, "INSERT INTO download_schedule VALUES (7, 0, 'off')");
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
    PQclear(r);
    r = PQexec(raw_, "INSERT INTO download_schedule VALUES (0, 2, 'full')");
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
    PQclear(r);
}

TEST_F(DaemonSchedule, TaskRateLimitsReadBackAndNeedTheirTask) {
    int id = add_task();
    EXPECT_EQ(DownloadTaskRateLimitGet(id), 0) << "none until set";
    EXPECT_EQ(DownloadTaskRateLimitSet(id, 512), 1);
    EXPECT_EQ(DownloadTaskRateLimitGet(id), 512);
    EXPECT_EQ(DownloadTaskRateLimitSet(id + 1, 512), 0);
    EXPECT_EQ(DownloadTaskRateLimitGet(id + 1), -1);
    EXPECT_EQ(DownloadTaskRateLimitSet(id, -1), -1);
    EXPECT_EQ(DownloadTaskRateLimitSet(-1, 5), -1);
    EXPECT_EQ(DownloadTaskRateLimitGet(id), 512);
}

// A database made before the grid and the task limits existed is brought up to date by
// the library's first use, keeping its rows; applying the schema again changes nothing.
TEST_F(DaemonSchedule, AnOlderDatabaseGetsTheGridInPlace) {
    int id = add_task();
    exec("DROP TABLE download_schedule");
    exec("ALTER TABLE download_queue DROP COLUMN rate_limit_kib");
    DownloadSchedule grid;
    std::memset(&grid, 7, sizeof grid);
    ASSERT_EQ(DownloadScheduleGet(&grid), 0);
    EXPECT_EQ(grid.slot[4][4], DOWNLOAD_SLOT_FULL);
    EXPECT_EQ(DownloadTaskRateLimitGet(id), 0);
    EXPECT_EQ(value("SELECT url || status FROM download_queue"), "http://x/y1");
    grid.slot[4][4] = DOWNLOAD_SLOT_LIMITED;
    ASSERT_EQ(DownloadScheduleSet(&grid), 0);
    ASSERT_EQ(DownloadTaskRateLimitSet(id, 64), 1);
    exec(read_all(TORVALE_TEST_DATA "/../../db/schema.sql"));
    EXPECT_EQ(value("SELECT day || ':' || hour || ':' || slot FROM download_schedule"),
              "4:4:limited");
    EXPECT_EQ(DownloadTaskRateLimitGet(id), 64);
    EXPECT_TRUE(logs().empty()) << logs()[0];
}

TEST_F(DaemonSchedule, SlotsFollowTheWeekFromMonday) {
    DownloadSchedule grid{};
    grid.slot[0][3] = DOWNLOAD_SLOT_OFF;      // Monday 03:00-03:59
    grid.slot[6][23] = DOWNLOAD_SLOT_LIMITED; // Sunday 23:00-23:59
    EXPECT_EQ(torvale::daemon::slot_at(grid, at(0, 3, 59)), Slot::off);
    EXPECT_EQ(torvale::daemon::slot_at(grid, at(0, 4)), Slot::full);
    EXPECT_EQ(torvale::daemon::slot_at(grid, at(7, 3)), Slot::off) << "next Monday";
    EXPECT_EQ(torvale::daemon::slot_at(grid, at(1, 3)), Slot::full) << "Tuesday";
    EXPECT_EQ(torvale::daemon::slot_at(grid, at(6, 23, 30)), Slot::limited);
    EXPECT_EQ(torvale::daemon::slot_at(grid, at(-1, 23, 30)), Slot::limited) << "Sunday before";
}

TEST_F(DaemonSchedule, DownloadWhenWindowsAndStartTimes) {
    using torvale::daemon::when_allows;
    EXPECT_EQ(when_allows("", at(0, 3)), true);
    // A daily window, both ends inclusive to the minute.
    EXPECT_EQ(when_allows("08:00-17:30", at(0, 7, 59)), false);
    EXPECT_EQ(when_allows("08:00-17:30", at(0, 8)), true);
    EXPECT_EQ(when_allows("08:00-17:30", at(0, 17, 30)), true);
    EXPECT_EQ(when_allows("08:00-17:30", at(0, 17, 31)), false);
    EXPECT_EQ(when_allows("00:00-23:59", at(0, 23, 59)), true) << "all day";
    // Across midnight.
    EXPECT_EQ(when_allows("22:00-06:00", at(0, 23)), true);
    EXPECT_EQ(when_allows("22:00-06:00", at(0, 5, 59)), true);
    EXPECT_EQ(when_allows("22:00-06:00", at(0, 12)), false);
    // Not before a Unix time.
    long long t = at(2, 10);
    EXPECT_EQ(when_allows("@" + std::to_string(t), t - 1), false);
    EXPECT_EQ(when_allows("@" + std::to_string(t), t), true);
    for (const char *bad : {"24:00-01:00", "08:60-09:00", "08:00 09:00", "8:00-9:00", "@", "@12x",
                            "@-5", "weekdays", "08:00-09:00x"})
        EXPECT_EQ(when_allows(bad, at(0, 8, 30)), std::nullopt) << bad;
}

} // namespace
