/*
 * Exercises the exported setters for download_queue rows against the fixture's database and reads
 * the stored columns back as text to compare. The setters report the number of rows matched (1 or
 * 0) and -1 when they refuse arguments or a statement fails; the refusals and failures are checked
 * through the captured log lines. Two forked processes change flag bits on the same rows at once
 * to show that each write touches only its own bits. A progress flag in a shared memory segment
 * decides whether progress is written. Renaming a column makes statements fail, so their exact SQL
 * text appears in the log. Extreme integers and an oversized text show the bounds of each
 * statement.
 */
#include <climits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/shm_segments.h"
#include "torvale/task.h"

namespace {

// Fixture that creates download_queue rows with known starting values and reads single column
// expressions back by task id.
class TaskSet : public DbTest {
  protected:
    // A waiting task with current_rate 9 and upload_rate 8; returns its id.
    int add_row(int flags = 0) {
        // Status 1 and the two nonzero rates are the marks of an untouched row: the multi-status
        // test expects a skipped row to read 1, and the clear-rate call is seen by both rates
        // falling to 0. RETURNING hands back the generated id as text, which std::stoi turns into
        // an int.
        return std::stoi(value("INSERT INTO download_queue(username, pid, filename, status, "
                               "current_size, current_rate, upload_rate, started_time, "
                               "task_flags) VALUES ('ann', -1, 'f', 1, 0, 9, 8, 0, " +
                               std::to_string(flags) + ") RETURNING task_id"));
    }
    // The expression is pasted into the SELECT unchanged, so a caller can pass concat_ws or an
    // operator expression. The id is numeric and needs no quoting.
    std::string column(int id, const std::string &expr) {
        return value("SELECT " + expr + " FROM download_queue WHERE task_id=" + std::to_string(id));
    }
};

} // namespace

// Each setter that succeeds returns 1 for the single row it matched. Refusals return -1, and each
// one adds exactly one log line.
TEST_F(TaskSet, FieldsReachTheRowUnknownIdsCountZeroAndBadArgumentsChangeNothing) {
    int id = add_row();
    EXPECT_EQ(DownloadTaskPidStatusSet(id, 4242, TASK_STATUS_DOWNLOADING), 1);
    EXPECT_EQ(DownloadTaskStartedTimeSet(id, 1700000000L), 1);
    EXPECT_EQ(DownloadTaskTotalSizeSet(id, 5000000000LL), 1);
    EXPECT_EQ(DownloadTaskClearDURate(id), 1);
    // The quotes, the backslash and the statement-like text below must come back byte for byte
    // from the concat_ws read, which shows they are stored as text and never become part of the
    // statement.
    EXPECT_EQ(DownloadTaskFilenameSet(id, "it's a 'name'"), 1);
    EXPECT_EQ(DownloadTaskDestinationSet(id, "/volume1/o'brien\\dir"), 1);
    EXPECT_EQ(DownloadTaskExtraInfoSet(id, "';DROP TABLE download_queue;--"), 1);
    // Only one row was inserted, so id + 1 matches nothing and the result is a count of 0, not an
    // error.
    EXPECT_EQ(DownloadTaskStatusSet(id + 1, 3), 0);
    EXPECT_EQ(DownloadTaskExtraInfoSet(id + 1, "x"), 0);
    // Refused before any statement, but for the unchecked write: a negative id matches none.
    int ids[] = {id};
    EXPECT_EQ(DownloadTaskStatusSet(-1, 3), -1);
    EXPECT_EQ(DownloadTaskStartedTimeSet(id, 0), -1);
    EXPECT_EQ(DownloadTaskDestinationSet(id, nullptr), -1);
    EXPECT_EQ(DownloadTaskFlagsSet(-1, 1), -1);
    EXPECT_EQ(DownloadTaskMultiStatusSet(ids, 0, 3), -1);
    // The rate reset is not checked beforehand: it runs with -1, matches no row and returns 0
    // without logging.
    EXPECT_EQ(DownloadTaskClearDURate(-1), 0);
    // Rates 0|0 replace the 9 and 8 from add_row. 5000000000 is beyond 32 bits, so total_size
    // keeps 64 bits. Status 2 is the stored value of TASK_STATUS_DOWNLOADING.
    EXPECT_EQ(column(id, "concat_ws('|', pid, status, started_time, total_size, current_rate, "
                         "upload_rate, filename, destination, extra_info)"),
              "4242|2|1700000000|5000000000|0|0|it's a 'name'|/volume1/o'brien\\dir|"
              "';DROP TABLE download_queue;--");
    // The non-persistent variant accepts pid -1, although a negative task id is refused elsewhere.
    // TASK_STATUS_ERROR reads back as 101 in the check two lines down.
    EXPECT_EQ(DownloadTaskPidStatusSetNonPersistent(id, -1, TASK_STATUS_ERROR), 1);
    EXPECT_EQ(DownloadTaskPidStatusSetNonPersistent(id + 1, 1, 2), 0);
    EXPECT_EQ(column(id, "pid || ' ' || status"), "-1 101");
    // There are five log lines for the five refusals, in call order: status and started time use
    // "taskset:# Bad parameters", the null destination uses the singular "Bad parameter", and the
    // flag and multi-status calls use the "taskset (#) ... ." form.
    EXPECT_EQ(logs(),
              (std::vector<std::string>{"taskset:# Bad parameters", "taskset:# Bad parameters",
                                        "taskset:# Bad parameter", "taskset (#) Bad parameters.",
                                        "taskset (#) Bad parameters."}));
}

// Twenty rows start with bits 16-30 set. One child sets bits 0-14 and the other clears bits 16-30,
// one bit per call over every row, so each child makes 15 × 20 = 300 calls.
TEST_F(TaskSet, FlagWritesChangeOnlyTheirBitsFromTwoProcessesAtOnceTheTopOneIncluded) {
    // One process sets bits 0-14 and the other clears bits 16-30, a bit per statement,
    // on the same rows at the same time. A read-modify-write would undo the other's bits.
    std::vector<int> ids;
    // 0x7fff0000 covers bits 16 through 30, with the sign bit clear.
    for (int i = 0; i < 20; ++i)
        ids.push_back(add_row(0x7fff0000));
    // The pipe serves as a start barrier. A read on go[0] returns 0 (end of file) only once every
    // copy of the write end is closed, and that happens only after the parent has forked both
    // children.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t workers[2];
    for (int w = 0; w < 2; ++w) {
        if ((workers[w] = fork()) == 0) {
            char c;
            // Each child must close its inherited write end, or its own read would never see end
            // of file.
            close(go[1]);
            bool ok = read(go[0], &c, 1) == 0; // both start when the parent closes its end
            // A call counts as correct only when it returns exactly 1. The inner loop still
            // finishes the current bit after a failure, and the outer condition stops the next
            // bit.
            for (int bit = 0; bit < 15 && ok; ++bit)
                for (int id : ids)
                    ok &= (w == 0 ? DownloadTaskFlagsSet(id, 1 << bit)
                                  : DownloadTaskFlagsClear(id, 1 << (bit + 16))) == 1;
            // _exit skips the atexit handlers and stdio buffers copied from the parent, so the
            // child reports only through its exit status.
            _exit(ok ? 0 : 1);
        }
    }
    // Closing go[1] here is what releases both children at the same moment.
    close(go[0]);
    close(go[1]);
    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 32767 is 0x7fff: bits 0-14 set by one child and bits 16-30 cleared by the other. A lost
    // update would leave some row with a different value.
    EXPECT_EQ(count("SELECT 1 FROM download_queue WHERE task_flags <> 32767"), 0);
    // A mask with the top bit set is negative, and must not run into the operator.
    EXPECT_EQ(DownloadTaskFlagsSet(ids[0], static_cast<int>(0x80000000u)), 1);
    // 32767 OR 0x80000000, read as a signed int, is -2147483648 + 32767 = -2147450881.
    EXPECT_EQ(column(ids[0], "task_flags"), "-2147450881");
    // A mask of -1 has every bit set, so clearing with it leaves 0 whatever was there.
    EXPECT_EQ(DownloadTaskFlagsClear(ids[0], -1), 1);
    EXPECT_EQ(column(ids[0], "task_flags"), "0");
}

TEST_F(TaskSet, MultiStatusSetsTheListedTasksInOneStatement) {
    // Three rows are created, and the list names two of them plus an id that does not exist.
    int a = add_row(), b = add_row(), c = add_row();
    int ids[] = {c, a, b + 50};
    // Only c and a exist, so the count is 2. In task_id order a, b, c reads 3,1,3: b keeps
    // add_row's status 1, and 3 is the stored value of TASK_STATUS_PAUSED.
    EXPECT_EQ(DownloadTaskMultiStatusSet(ids, 3, TASK_STATUS_PAUSED), 2);
    EXPECT_EQ(value("SELECT string_agg(status::text, ',' ORDER BY task_id) FROM download_queue"),
              "3,1,3");
    // The statements as they went out, read off their failure messages.
    exec("ALTER TABLE download_queue RENAME COLUMN status TO state");
    // These ids need not exist, because the renamed column makes the statement fail anyway. The
    // log shows the list in array order, joined by commas without spaces.
    int three[] = {3, 5, 9};
    EXPECT_EQ(DownloadTaskMultiStatusSet(three, 3, 3), -1);
    EXPECT_EQ(DownloadTaskPidStatusSet(a, 9, 2), -1);
    // The column is renamed back before the log checks, so the rest of the fixture sees the normal
    // schema.
    exec("ALTER TABLE download_queue RENAME COLUMN state TO status");
    EXPECT_TRUE(logged("taskset (#) Failed to exec [UPDATE download_queue SET status=3 WHERE "
                       "task_id in (3,5,9)]."));
    // The single-row pid/status statement logs with the "taskset:#" prefix and no trailing period,
    // unlike the multi-status "taskset (#) ... ." line above.
    EXPECT_TRUE(logged("taskset:# Failed to exec [UPDATE download_queue SET pid=9, status=2 "
                       "WHERE task_id=" +
                       std::to_string(a) + "]"));
}

TEST_F(TaskSet, ProgressIsWrittenOnlyWhileRequestedOrWhenForced) {
    int unasked = add_row(), asked = add_row(), forced = add_row();
    // The two 64-bit fields sit in positions 1 and 9. The other ten ints are 1 through 10 in the
    // order of the concat_ws list below.
    DownloadProgressInfo info{6000000000LL, 1, 2, 3, 4, 5, 6, 7, 7000000000LL, 8, 9, 10};
    DaemonSegments segments;
    // The progress segment does not exist yet, so attaching fails and each call returns 1 without
    // writing. Even the id -5 is neither checked nor refused.
    in_fresh_process([&] {
        // No daemon, so nobody can have asked: nothing is written, nothing even checked.
        EXPECT_EQ(DownloadTaskProgressSet(-5, 1, 1, 1, 1, 1, 1, 1, 0), 1);
        EXPECT_EQ(DownloadTaskProgressSet2(unasked, nullptr, 0), 1);
        EXPECT_EQ(logs(), std::vector<std::string>(2, "taskset:# Failed to attach shared memory."));
    });
    // The segment is mapped in the parent before the next fork, so the child's writes to
    // progress[0] are seen by the library in the child and by the parent afterwards.
    volatile int *progress = segments.create(DOWNLOAD_SHM_PROGRESS_KEY, 8);
    in_fresh_process([&] {
        EXPECT_EQ(DownloadTaskProgressSet2(unasked, &info, 0), 1) << "the flag is clear";
        progress[0] = 1;
        // With the flag set, a write is attempted, and forced + 1 matches no row, giving 0.
        EXPECT_EQ(DownloadTaskProgressSet(forced + 1, 1, 1, 1, 1, 1, 1, 1, 0), 0);
        // Once the flag is set, a null info pointer is refused with -1, which is one of the two
        // "Bad parameters." lines.
        EXPECT_EQ(DownloadTaskProgressSet2(asked, nullptr, 0), -1);
        EXPECT_EQ(DownloadTaskProgressSet2(asked, &info, 0), 1);
        progress[0] = 0;
        // The flag is clear again, but the last argument 1 forces the write.
        EXPECT_EQ(DownloadTaskProgressSet(forced, 11, 12, 13, 14, 15, 16, 17, 1), 1);
        // A forced write still checks the id, so -1 is refused and logs the second "Bad
        // parameters." line.
        EXPECT_EQ(DownloadTaskProgressSet(-1, 11, 12, 13, 14, 15, 16, 17, 1), -1);
        EXPECT_EQ(logs(), std::vector<std::string>(2, "taskset (#) Bad parameters."));
    });
    // concat_ws skips NULL columns, so a row whose fields were never written shows fewer values
    // than the twelve listed.
    const std::string all = "concat_ws(' ', current_size, current_rate, upload_rate, "
                            "total_peers, connected_peers, total_pieces, downloaded_pieces, "
                            "available_pieces, total_upload, seeding_elapsed, seeders, leechers)";
    // The unasked row still carries add_row's values: its size 0 and rates 9 and 8, with the
    // unwritten fields NULL and skipped.
    EXPECT_EQ(column(unasked, all), "0 9 8 0 0"); // seeders and leechers default to 0
    EXPECT_EQ(column(asked, all), "6000000000 1 2 3 4 5 6 7 7000000000 8 9 10");
    // The eight-argument form sets size, current rate and the five peer and piece counts, but
    // leaves upload_rate at 8. Total_upload and seeding_elapsed stay NULL and drop out.
    EXPECT_EQ(column(forced, all), "11 12 8 13 14 15 16 17 0 0");
    EXPECT_EQ(progress[0], 0) << "writing progress never touches the flag";
}

// Each bounded statement must carry its longest values whole: a cut "task_id=2147483647"
// would update task 2 or 21.
TEST_F(TaskSet, LongestValuesFitEveryFixedStatement) {
    // LLONG_MIN and INT_MIN are the longest texts of their types: a sign plus 19 or 10 digits.
    const int id = INT_MAX;
    exec("INSERT INTO download_queue(task_id, username, task_flags) VALUES (" + std::to_string(id) +
         ", 'ann', 0), (2, 'bob', 0), (21, 'cy', 0)");
    const long long big = LLONG_MIN;
    DownloadProgressInfo info{big,     INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN,
                              INT_MIN, INT_MIN, big,     INT_MIN, INT_MIN, INT_MIN};
    EXPECT_EQ(
        DownloadTaskProgressSet(id, big, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 1),
        1);
    EXPECT_EQ(DownloadTaskProgressSet2(id, &info, 1), 1);
    EXPECT_EQ(DownloadTaskPidStatusSet(id, INT_MIN, INT_MIN), 1);
    EXPECT_EQ(DownloadTaskPidStatusSetNonPersistent(id, INT_MIN, INT_MIN), 1);
    EXPECT_EQ(DownloadTaskSeedElapsedSet(id, INT_MIN), 1);
    EXPECT_EQ(DownloadTaskStartedTimeSet(id, LONG_MAX), -1) << "past a 32-bit time";
    // INT_MAX, 2147483647, is accepted, and it is the value the final read shows for started_time.
    EXPECT_EQ(DownloadTaskStartedTimeSet(id, INT_MAX), 1);
    EXPECT_EQ(DownloadTaskTotalSizeSet(id, big), 1);
    // Setting and then clearing the sign bit on a row whose flags start at 0 leaves task_flags at
    // 0.
    EXPECT_EQ(DownloadTaskFlagsSet(id, INT_MIN), 1);
    EXPECT_EQ(DownloadTaskFlagsClear(id, INT_MIN), 1);
    // INT_MIN as an id runs the reset unrefused and matches no row, so it returns 0.
    EXPECT_EQ(DownloadTaskClearDURate(INT_MIN), 0);
    EXPECT_EQ(column(id, "concat_ws(' ', current_size, current_rate, seeders, pid, status, "
                         "total_size, task_flags, seeding_elapsed, started_time)"),
              "-9223372036854775808 -2147483648 -2147483648 -2147483648 -2147483648 "
              "-9223372036854775808 0 -2147483648 2147483647");
    // The two decoy rows still have NULL in every written column, so no cut statement ever reached
    // task 2 or 21.
    EXPECT_EQ(value("SELECT count(*) FROM download_queue WHERE task_id IN (2, 21) AND "
                    "pid IS NULL AND status IS NULL AND current_size IS NULL"),
              "2");
}

// A text whose escaped form passes 2 GiB cannot become a statement; the call fails
// instead of throwing through the exported function and aborting the caller.
TEST_F(TaskSet, TextsTooLongForAStatementFailCleanly) {
    int id = add_row();
    // That is 2^30 + 16 single quotes. Doubling each quote to escape it needs 2^31 + 32 bytes,
    // more than INT_MAX (2147483647, the size in the expected log line).
    std::string huge((1u << 30) + 16, '\'');
    EXPECT_EQ(DownloadTaskFilenameSet(id, huge.c_str()), -1);
    // The failed call left the row's filename at add_row's 'f'.
    EXPECT_EQ(column(id, "filename"), "f");
    EXPECT_EQ(logs(), std::vector<std::string>{"taskset:# Failed to calloc(). size [2147483647]"});
}
