// A test fixture with a fresh MXL domain per test: a new directory under /dev/shm whose "domain"
// subfolder holds the domain, an instance open on it, and the whole directory gone afterwards.
#pragma once

#include "mxl/mxl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TempDomainTest : public ::testing::Test {
protected:
    // pattern is a mkdtemp pattern, e.g. "/dev/shm/mxl-test.XXXXXX", so a leftover names its suite.
    explicit TempDomainTest(const char* pattern) : mPattern(pattern) {}

    void SetUp() override
    {
        std::string path = mPattern;
        ASSERT_NE(::mkdtemp(path.data()), nullptr);
        root = path;
        domain = root + "/domain";
        instance = mxlCreateInstance(domain.c_str(), nullptr);
        ASSERT_NE(instance, nullptr);
    }

    void TearDown() override
    {
        if (instance != nullptr) mxlDestroyInstance(instance);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string root;
    std::string domain;
    mxlInstance* instance = nullptr;

private:
    const char* mPattern;
};
