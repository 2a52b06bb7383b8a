// The names of the temporary files that a stored file is written under,
// where the system gives it no unnamed file, until it is complete.
//
// Each name belongs to one store alone: it carries the host's name, the
// process id and a random part, and the file is created exclusively under
// it, so no other store (of this process, another one, or another host
// sharing the directory) ever writes into it; a name once used is never
// used again.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacity of such a name: "Dump.", a host name of at most 32 characters,
// ".", a process id of at most 10 digits, ".", 16 hexadecimal digits,
// ".part" and the terminating zero.
enum { STORE_FILE_NAME_SIZE = 5 + 32 + 1 + 10 + 1 + 16 + 5 + 1 };

// Writes into name (STORE_FILE_NAME_SIZE bytes) the temporary name
// "Dump.<host>.<pid>.<random as 16 hexadecimal digits>.part". host is cut
// to 32 characters and every byte of it other than an ASCII letter, digit
// or '-' is written as '-'; an empty host is written as "host".
void FormStoreFileName(char* name, const char* host, uint32_t pid, uint64_t random);

// 1 when the last component of path (a Windows or host path, or a bare
// name) has the pattern of those names: it begins with "Dump." and ends
// with ".part", ignoring the case of ASCII letters ("Dump.part" itself,
// the one name earlier versions used, included). No visitor's file may be
// given such a name, so every file that has one is a store's.
int IsStoreFileName(const char* path);

// 1 when name (a bare name) is one that FormStoreFileName makes, exactly:
// "Dump.", 1 to 32 of the host part's bytes, ".", 1 to 10 digits, ".", 16
// lower-case hexadecimal digits, ".part". Only such files are removed as
// leftovers of a crash: a visitor's file that an earlier version stored
// under a name of the wider pattern above (such as "Dump.part", which was
// no name of a store before it was reserved) never is.
int IsMadeStoreFileName(const char* name);

// The next random part for a temporary name: entropy (from the system
// where it has some, else its clocks) mixed with a sequence of this
// process, so that the names of one process differ also where the entropy
// repeats. The exclusive create remains what makes a name one store's.
uint64_t NextStoreRandom(uint64_t entropy);

// For tests: the next count random parts are all random, as though the
// entropy and the sequence had come out as those of a name made before.
void FixStoreRandomForTesting(uint64_t random, int count);
