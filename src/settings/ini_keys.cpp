/*
 * Holds the INI section and key names as constant data, with a flag by which CountSettingsKeys
 * picks the rows it probes.
 */
#include "settings/ini_keys.h"

const IniKey kIniKeys[] = {
    {"Brimly", "TargetDir", 1},        {"Brimly", "LogFile", 1},         {"Brimly", "Prefix", 1},
    {"Brimly", "PrefixFiles", 1},      {"Brimly", "EnableDump", 1},      {"Redirection", "Ok", 1},
    {"Redirection", "Error", 1},       {"Redirection", "Violation", 1},  {"Security", "RejectExt", 1},
    {"Security", "MaxFiles", 1},       {"Security", "VirusScan", 1},     {"Security", "ScanVerdict", 1},
    {"Security", "ScanDeadlineMs", 0}, {"Security", "ScanMaxBytes", 0},  {"Security", "ScanUnavailable", 0},
    {"Security", "QuarantineDir", 0},  {"Security", "Digest", 0},        {"Security", "SendMail", 0},
    {"Security", "MailHost", 0},       {"Security", "MailPort", 0},      {"Security", "MailTo", 0},
    {"Security", "MailFrom", 0},       {"Security", "MailSubject", 0},   {"Security", "MailFile", 0},
    {"Security", "MailUUAttFile", 0},  {"Security", "MailUUAttType", 0}, {"Internal", "Counter", 0},
};

// The division needs the array's length, which is known here but not from the header's
// declaration, so other code must take the count from this constant.
const size_t kIniKeyCount = sizeof kIniKeys / sizeof kIniKeys[0];
