// What a test prefix takes from the system it runs on; support/posix and
// support/win32 each give one of these.
#pragma once

#include <string>

// A new empty directory for a prefix; aborts when none can be made.
std::string MakeTestDirectory();

// Clears what would keep remove_all from deleting everything below root
// (tests make files and directories read-only).
void MakeRemovable(const std::string& root);
