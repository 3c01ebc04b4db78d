// The browser's process may run with "," as its decimal separator, in C and in C++: a fixture that
// sets de_DE.UTF-8 for both for the test's run and restores the old locales after it.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

class CommaLocale : public testing::Test {
protected:
    void SetUp() override {
        savedC = setlocale(LC_ALL, nullptr);
        ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "tools/setup.sh installs de_DE.UTF-8";
        savedCxx = std::locale::global(std::locale("de_DE.UTF-8"));
        char probe[16];
        snprintf(probe, sizeof(probe), "%.1f", 2.5);
        ASSERT_STREQ(probe, "2,5");
    }
    void TearDown() override {
        std::locale::global(savedCxx);
        setlocale(LC_ALL, savedC.c_str());
    }
    std::string savedC;
    std::locale savedCxx;
};
