// A program outside the project, built against an installed Torvale.
#include <cstdio>
#include <torvale/torvale.h>

int main() {
    // A null record is refused without touching the database.
    if (DownloadConfGet(nullptr) != -1)
        return 1;
    // The RSS family is C++: its names link with their signatures.
    if (ConvertPGBoolToInt("t") != 1 || ConvertTorrentLink("x") != "x")
        return 1;
    std::puts("consumer linked");
    return 0;
}
