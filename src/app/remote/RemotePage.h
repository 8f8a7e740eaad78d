// RemotePage: the control page's files (page/index.html, app.js, style.css), built into the
// program from the source tree, so the page needs no install and no build step of its own.
#pragma once

#include <optional>
#include <string_view>

struct PageFile {
    std::string_view contentType;
    std::string_view body;
};

// The file of the bundle with that name ("index.html"); nothing for any other name.
std::optional<PageFile> pageFile(std::string_view name);
