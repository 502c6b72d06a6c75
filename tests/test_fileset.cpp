// File sets: a file task's stored bytes between the database, memory and files.
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/task.h"

namespace {

using S = std::vector<std::string>;

// Reads in binary mode so that every byte value comes back unchanged; a missing file gives an
// empty string because the iterator is at its end at once.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a volume with an @download directory under the scratch root, linked as the
// download directory and listed as a mounted ext4 volume, so per-task files land under tmp_.
class FileSet : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        tmp_ = volume_dir("volume1") + "/@download";
        make_dirs(tmp_);
        link_download_dir(tmp_);
        mounts({"/dev/sdb1 " + volume_dir("volume1") + " ext4 rw 0 0"});
    }
    // A task holding `bytes` (none at all when null); returns its id.
    int task(const std::string *bytes) {
        // Each byte becomes two lowercase hex digits, high nibble first (the byte 0xA5 appends
        // "a5"), giving PostgreSQL's '\x...' hex form of a bytea literal.
        std::string hex;
        // With a null pointer the loop runs over an empty string, so hex stays empty and the NULL
        // branch below stores SQL NULL rather than an empty bytea.
        for (unsigned char c : bytes != nullptr ? *bytes : std::string())
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        // RETURNING hands back the id the database assigned, which value() gives as text for stoi
        // to convert.
        return std::stoi(value("INSERT INTO download_queue(username, torrent) VALUES ('u', " +
                               (bytes != nullptr ? "'\\x" + hex + "'" : std::string("NULL")) +
                               ") RETURNING task_id"));
    }
    // Copies data and length into a string before freeing the set, so zero bytes survive; any
    // nonzero return gives "<failed>", which none of the test byte strings equal.
    std::string stored(int id) {
        DLFileSet *set = nullptr;
        if (DownloadTaskDLFileSetGet(id, &set) != 0)
            return "<failed>";
        std::string out(reinterpret_cast<const char *>(set->data), set->length);
        DownloadTaskDLFileSetFree(set);
        return out;
    }
    std::string tmp_;
};

// All 256 byte values in ascending order, so a round trip shows that no byte is translated or
// dropped.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

// Skips "." and ".."; a directory that cannot be opened counts as 0.
int count_files(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.');
        closedir(d);
    }
    return n;
}

} // namespace

TEST_F(FileSet, BytesRoundTripExactlyThroughTheDatabaseAndFiles) {
    // Three cases: every byte value, no bytes at all, and 1 << 20 = 1048576 bytes of one value.
    const std::string binary = all_bytes(), empty, mib(1 << 20, '\xA5');
    for (const std::string *bytes : {&binary, &empty, &mib}) {
        int id = task(bytes);
        EXPECT_EQ(stored(id), *bytes);
        std::string path = root() + "/out.bin";
        // Starts as "untouched" so that the check below shows the library overwrote it with the
        // path; 4096 bytes leaves room for the whole path.
        char written[4096] = "untouched";
        ASSERT_EQ(DownloadTaskDLFileSetToFile(id, 0, path.c_str(), written, sizeof written), 0);
        EXPECT_EQ(read_file(path), *bytes);
        EXPECT_EQ(written, path);
        // Stored back from a file: the same bytes again.
        EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(id, path.c_str()), 0);
        EXPECT_EQ(stored(id), *bytes);
    }
    // The empty case holds an empty bytea rather than NULL, and it must not be logged as a missing
    // torrent.
    EXPECT_FALSE(logged("taskget (#) Failed to get torrent"));
    // An unknown task changes nothing and is no failure.
    EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(4242, (root() + "/out.bin").c_str()), 0);
}

TEST_F(FileSet, ThePerTaskFileIsNamedByTypeInADirectoryEveryoneMayWrite) {
    std::string bytes = "d4:infoe";
    int id = task(&bytes);
    // With umask 077, a directory created with mode 0777 would lose its group and other bits, so a
    // final mode of 0777 can only come from the library setting it; umask returns the previous
    // mask for restoring.
    mode_t before = umask(077);
    char written[4096];
    // Type 1 with no path writes to tmp_/<id>/<id>.nzb and copies that path into written.
    ASSERT_EQ(DownloadTaskDLFileSetToFile(id, 1, nullptr, written, sizeof written), 0);
    std::string dir = tmp_ + "/" + std::to_string(id);
    EXPECT_EQ(written, dir + "/" + std::to_string(id) + ".nzb");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Masking with 07777 also compares the setuid, setgid and sticky bits, so the directory must
    // be exactly 0777.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(umask(before), 077u) << "the caller's umask is put back";
    // Any other type is a torrent; a second write finds the directory and overwrites.
    for (int type : {0, 2, 2}) {
        // A null buffer with size 0 asks for no path back.
        ASSERT_EQ(DownloadTaskDLFileSetToFile(id, type, nullptr, nullptr, 0), 0);
        EXPECT_EQ(read_file(dir + "/" + std::to_string(id) + ".torrent"), bytes);
    }
    // Only what fits is copied back, and nothing when there is no room at all.
    char small[8] = "keep";
    // With size 0 nothing is copied, not even a terminator.
    ASSERT_EQ(DownloadTaskDLFileSetToFile(id, 0, nullptr, small, 0), 0);
    EXPECT_STREQ(small, "keep");
    ASSERT_EQ(DownloadTaskDLFileSetToFile(id, 0, nullptr, small, sizeof small), 0);
    // Eight bytes hold 7 characters of the path plus the terminator, so the result is the path's
    // first 7 characters.
    EXPECT_EQ(std::string(small), dir.substr(0, 7));
    // An explicit path makes no directory.
    std::string elsewhere = root() + "/x.torrent";
    int other = task(&bytes);
    ASSERT_EQ(DownloadTaskDLFileSetToFile(other, 0, elsewhere.c_str(), nullptr, 0), 0);
    // The stat fails because tmp_/<other> was never created.
    EXPECT_NE(stat((tmp_ + "/" + std::to_string(other)).c_str(), &st), 0);
    EXPECT_TRUE(logs().empty());
}

// The temporary directory is open to all: what another user puts at the per-task file's
// name (a link, a hard link to a file of theirs, a file) is replaced, never written
// through, and the file written is the task's user's alone (mode 0600).
TEST_F(FileSet, WhatOthersPutAtThePerTaskNameIsReplacedNeverWrittenThrough) {
    // The task row names this user, so the written file's owner is checked against this user's
    // uid.
    HostUser ann;
    std::string bytes = "the task's own", victim = root() + "/victim";
    std::ofstream(victim) << "untouched";
    // The literal has no backslash, so the bytea column stores exactly these bytes, with the
    // doubled apostrophe read as one.
    int id = std::stoi(value("INSERT INTO download_queue(username, torrent) VALUES ('" +
                             ann.name() + "', 'the task''s own') RETURNING task_id"));
    std::string dir = tmp_ + "/" + std::to_string(id);
    // Made before the call and owned by the test's own user, root, so the per-task directory
    // already exists when the library writes into it.
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    std::string file = dir + "/" + std::to_string(id) + ".torrent";
    // Each pass plants one object at the file name: 0 a symbolic link to victim, 1 a hard link to
    // victim, 2 a plain file with other content.
    for (int planted = 0; planted < 3; ++planted) {
        // Removes the previous pass's result; on the first pass there is nothing to remove and the
        // error is ignored.
        unlink(file.c_str());
        if (planted == 0)
            ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
        else if (planted == 1)
            ASSERT_EQ(link(victim.c_str(), file.c_str()), 0);
        else
            std::ofstream(file) << "someone else's";
        ASSERT_EQ(DownloadTaskDLFileSetToFile(id, 0, nullptr, nullptr, 0), 0) << planted;
        EXPECT_EQ(read_file(victim), "untouched") << planted;
        EXPECT_EQ(read_file(file), bytes) << planted;
        struct stat st {};
        // lstat rather than stat, so a symbolic link left at the name would be seen as a link; a
        // regular file with a single link shows that a new file replaced the planted name.
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << planted;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ann.entry().pw_uid);
    }
    // The task's directory itself replaced by a link to elsewhere.
    int next = task(&bytes);
    // The per-task directory name is a symbolic link to the scratch root; the write must fail with
    // -1 and log the one file path.
    ASSERT_EQ(symlink(root().c_str(), (tmp_ + "/" + std::to_string(next)).c_str()), 0);
    EXPECT_EQ(DownloadTaskDLFileSetToFile(next, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(logs(), (S{"taskget (#) Failed to open " + tmp_ + "/" + std::to_string(next) + "/" +
                         std::to_string(next) + ".torrent."}));
    // After three replacements only the task's .torrent file remains in dir.
    EXPECT_EQ(count_files(dir), 1) << "no temporary file left";
}

// A per-task directory that another user made first (the temporary directory is open
// to all) is theirs: they could replace the file after it is written. It is refused.
TEST_F(FileSet, APerTaskDirectoryOfAnotherUserIsRefused) {
    HostUser mallory;
    std::string bytes = "mine";
    int id = task(&bytes);
    std::string dir = tmp_ + "/" + std::to_string(id);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    // Owned by mallory with group 0; the refusal logs the file path, and the stat below shows no
    // file was created.
    ASSERT_EQ(chown(dir.c_str(), mallory.entry().pw_uid, 0), 0);
    EXPECT_EQ(DownloadTaskDLFileSetToFile(id, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(logs(),
              S{"taskget (#) Failed to open " + dir + "/" + std::to_string(id) + ".torrent."});
    struct stat st {};
    EXPECT_NE(stat((dir + "/" + std::to_string(id) + ".torrent").c_str(), &st), 0);
}

TEST_F(FileSet, MissingOrUndecodableBytesHandOutNothing) {
    int none = task(nullptr);
    // A non-null sentinel; the check after the two failing gets shows that a failure leaves *set
    // unchanged.
    DLFileSet *set = reinterpret_cast<DLFileSet *>(0x1);
    EXPECT_EQ(DownloadTaskDLFileSetGet(none, &set), -1);
    EXPECT_EQ(DownloadTaskDLFileSetGet(4242, &set), -1);
    EXPECT_EQ(set, reinterpret_cast<DLFileSet *>(0x1));
    EXPECT_EQ(DownloadTaskDLFileSetToFile(none, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(DownloadTaskDLFileSetGet(none, nullptr), -1);
    DownloadTaskDLFileSetFree(nullptr);
    // One line per call in call order, except the file write, which logs the get's line and then
    // its own; the null out-parameter and the null free each give "Bad parameter."
    EXPECT_EQ(logs(),
              (S{"taskget (#) Failed to get torrent info.",
                 "taskget (#) There is no such task id 4242 in the database...why~~~",
                 "taskget (#) Failed to get torrent info.", "taskget (#) Failed to get torrent",
                 "taskget (#) Bad parameter.", "taskget (#) Bad parameter."}));
    // Text the codec cannot read (a column of another type) gives no record either.
    clear_logs();
    // As text the column accepts '\xZZ', which is not valid hex, so decoding it fails.
    exec("ALTER TABLE download_queue ALTER COLUMN torrent TYPE text");
    exec("UPDATE download_queue SET torrent='\\xZZ' WHERE task_id=" + std::to_string(none));
    EXPECT_EQ(DownloadTaskDLFileSetToFile(none, 0, nullptr, nullptr, 0), -1);
    // USING NULL converts back to bytea by emptying every row, which leaves the table's column
    // type as the fixture expects.
    exec("ALTER TABLE download_queue ALTER COLUMN torrent TYPE bytea USING NULL");
    EXPECT_EQ(logs(),
              (S{"taskget (#) Failed to decode torrent info of task " + std::to_string(none) + ".",
                 "taskget (#) Failed to get torrent"}));
    struct stat st {};
    // A failed get creates no per-task directory.
    EXPECT_NE(stat((tmp_ + "/" + std::to_string(none)).c_str(), &st), 0) << "nothing written";
}

TEST_F(FileSet, SavingTakesRegularFilesUpToTheLimit) {
    int id = task(nullptr);
    std::string big = root() + "/big";
    {
        int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(fd, DOWNLOAD_TASK_FILE_MAX), 0); // sparse: all zeros
        close(fd);
    }
    // A file of exactly the limit is accepted and stored whole, as the length query shows.
    EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(id, big.c_str()), 0);
    EXPECT_EQ(
        value("SELECT length(torrent) FROM download_queue WHERE task_id=" + std::to_string(id)),
        std::to_string(DOWNLOAD_TASK_FILE_MAX));
    // One byte over, 104857601, is refused and logged with both sizes.
    ASSERT_EQ(truncate(big.c_str(), DOWNLOAD_TASK_FILE_MAX + 1), 0);
    EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(id, big.c_str()), -1);
    // A directory fails the regular-file check, a missing path fails to open, and an empty path is
    // a bad parameter, each with its own log line in call order.
    EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(id, root().c_str()), -1);
    EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(id, (root() + "/none").c_str()), -1);
    EXPECT_EQ(DownloadTaskSaveDLFileSetToDB(id, ""), -1);
    EXPECT_EQ(logs(), (S{"taskset (#) The fileset file size of task (" + std::to_string(id) +
                             ") is too big (104857601). Max size allow is [104857600].",
                         "taskset (#) Failed to stat file or it's not a regular file.",
                         "taskset (#) Failed to open [" + root() + "/none].",
                         "taskset (#) Bad parameters."}));
}
