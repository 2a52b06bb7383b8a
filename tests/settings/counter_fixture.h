// Shared set-up of the counter tests: a fresh prefix and the settings that
// name its INI file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/profile.h"
#include "records.h"
#include "settings/counter.h"
#include "support/test_prefix.h"
#include "text.h"

struct CounterFixture : ::testing::Test {
    void SetUp() override {
        memset(&gSettings, 0, sizeof gSettings);
        TextCopy(gSettings.InitFilePath, "C:\\windows\\brimly.ini");
    }

    // The stored Counter, through the same profile calls the extension uses.
    std::string StoredCounter() {
        char value[COUNTER_TEXT_SIZE];
        GetPrivateProfileStringA("Internal", "Counter", "(missing)", value, sizeof value, gSettings.InitFilePath);
        return value;
    }

    TestPrefix prefix;
};
