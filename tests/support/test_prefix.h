// A fresh platform prefix per test: a temporary directory with drive_c,
// drive_c/windows and drive_c/temp, named in BRIMLY_PREFIX for as long as
// the object lives.
#pragma once

#include <string>

struct TestPrefix {
    TestPrefix();
    ~TestPrefix();
    TestPrefix(const TestPrefix&) = delete;
    TestPrefix& operator=(const TestPrefix&) = delete;

    // Host path of a path below the prefix, such as "drive_c/temp/a.txt".
    std::string Host(const std::string& relative) const;
    // The INI file of a script named /scripts/brimly.dll.
    std::string IniPath() const { return Host("drive_c/windows/brimly.ini"); }
    void WriteIni(const std::string& text) const;

    std::string root;
};

// Whole-file helpers for host paths.
std::string ReadFileBytes(const std::string& hostPath);
void WriteFileBytes(const std::string& hostPath, const std::string& bytes);
bool FileExists(const std::string& hostPath);

// The line end of a file written in text mode: CR LF on Windows, LF elsewhere.
extern const char kTextLineEnd[];
// The bytes a text-mode file holds for text written with LF line ends.
std::string TextModeBytes(const std::string& text);
