// Golden pages of the server tests: the expected bytes after the HTTP head.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

// Bytes of tests/server/golden/<name>, found beside this header.
inline std::string GoldenPage(const std::string& name) {
    std::string here = __FILE__;
    std::string dir = here.substr(0, here.find_last_of('/'));
    std::ifstream in(dir + "/golden/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The page with the machine-dependent operating system line as "@OS@", so
// that the rest can be compared byte for byte.
inline std::string WithOsLineMarked(const std::string& page) {
    static const std::regex osLine(
        "<LI>Operating System: MAJ:-?[0-9]+ MIN:-?[0-9]+ BLD:-?[0-9]+ PID:-?[0-9]+ "
        "CSD:[^\n]*<BR>\n");
    return std::regex_replace(page, osLine, "@OS@", std::regex_constants::format_first_only);
}

#define HTML_HEAD "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n"
