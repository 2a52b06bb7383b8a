// The host's options, one row each: name, where the value goes, default,
// bounds and help. The command-line parser, --help and the README's option
// table are all made from these rows, so a default is written once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "options.h"

// How an option's value is read.
enum class OptionKind {
    Switch,  // takes no value: sets a flag
    Number,  // a whole decimal number within [min, max], no sign, no suffix
    Text,    // anything else, read by the row's own reader
};

struct HostOption {
    const char* name = nullptr;   // "--max-body"
    const char* alias = nullptr;  // another spelling accepted ("-h"), shown nowhere
    const char* value = nullptr;  // the value's placeholder ("BYTES"); nullptr for a switch
    OptionKind kind = OptionKind::Text;
    // The default, read like a value given on the command line when the
    // option is not given at all (for a list such as --mount: not once);
    // nullptr: no default value.
    const char* defaultValue = nullptr;
    // An install-dependent default (--mount, --docroot) read the same way;
    // nullptr: none.
    std::string (*defaultAt)() = nullptr;
    // What the default means ("standard error"), or what it is where no one
    // value says it ("one per core, at most 4"); nullptr: nothing to add.
    const char* defaultNote = nullptr;
    const char* help = nullptr;  // --help's paragraph for it, wrapped when printed

    // Number: the field, its bounds, and what the refusal calls the value
    // ("--NAME wants UNIT from MIN to MAX").
    uint64_t HostOptions::*number = nullptr;
    uint64_t min = 0, max = 0;
    const char* unit = nullptr;
    // Switch: the flag it sets.
    bool HostOptions::*flag = nullptr;
    // Text: stores value in opts; false with a one-line refusal in error.
    bool (*read)(const std::string& value, HostOptions& opts, std::string& error) = nullptr;
};

// Every option, in the order --help and the README list them.
std::span<const HostOption> HostOptionTable();

// The row whose name or alias is name; nullptr when there is none.
const HostOption* FindHostOption(const std::string& name);

// Reads value (absent for a switch) into opts as row says. Returns true,
// or false with a one-line message in error.
bool ReadHostOption(const HostOption& row, const std::string& value, HostOptions& opts, std::string& error);

// The default as the README's option table shows it (without its
// backticks): the value and its note in parentheses, the note alone for an
// install-dependent or absent value, or "" where there is none.
std::string DocumentedDefault(const HostOption& row);
