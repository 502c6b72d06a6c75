// A scratch host layout under the test's TORVALE_ROOT: mount table, the download
// service link, the shares registry, the settings file and the package's programs.
#pragma once

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"

class Layout : public DbTest {
  protected:
    // Writes the mount table, one line each.
    void mounts(const std::vector<std::string> &lines) {
        make_dirs(root() + "/proc");
        std::ofstream out(root() + "/proc/mounts");
        for (const auto &line : lines)
            out << line << "\n";
    }
    // A volume's directory inside the scratch root, made on first use.
    std::string volume_dir(const std::string &volume) {
        std::string dir = root() + "/" + volume;
        make_dirs(dir);
        return dir;
    }
    // Points the download service link at `target`.
    void link_download_dir(const std::string &target) {
        make_dirs(root() + "/var/services");
        std::string link = root() + "/var/services/download";
        unlink(link.c_str());
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
    void shares(const std::vector<std::string> &lines) {
        make_dirs(root() + "/etc/torvale");
        std::ofstream out(root() + "/etc/torvale/shares");
        for (const auto &line : lines)
            out << line << "\n";
    }
    // Writes the settings file, one line each; after allow_loopback() its line too.
    void settings(const std::vector<std::string> &lines) {
        make_dirs(root() + "/var/packages/Torvale/etc");
        std::ofstream out(root() + "/var/packages/Torvale/etc/settings.conf");
        bool own = false; // a test that names the hosts itself
        for (const auto &line : lines)
            own = own || line.rfind("download_fetch_allow_hosts=", 0) == 0;
        if (!allowed_.empty() && !own)
            out << "download_fetch_allow_hosts=\"" << allowed_ << "\"\n";
        for (const auto &line : lines)
            out << line << "\n";
    }
    // Lets the fetches reach the test's own servers on loopback, from now on.
    void allow_loopback() {
        allowed_ = "localhost 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 ::1";
        settings({});
    }
    // Installs a shell script at `absolute` (taken under the root), mode 0755.
    void program(const std::string &absolute, const std::string &script) {
        std::string path = root() + absolute;
        make_dirs(path.substr(0, path.rfind('/')));
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        chmod(path.c_str(), 0755);
    }
    static void make_dirs(const std::string &dir) {
        for (size_t at = 1; at != std::string::npos;) {
            at = dir.find('/', at + 1);
            mkdir(dir.substr(0, at).c_str(), 0755);
        }
    }

  private:
    std::string allowed_;
};
