// The page the console serves: its files, built into the program (no build step, no
// other origin).
#pragma once

#include <map>
#include <string>

namespace torvale::web {

struct PageFile {
    std::string body;
    const char *type;
};

// By path: "/" (the page), "/app.js", "/style.css", "/manifest.webmanifest".
const std::map<std::string, PageFile> &page_files();

} // namespace torvale::web
