// Every allocation a module makes can fail: the open entries then report
// ENOMEM with (void *)-1, release everything acquired so far and leave
// nothing behind for a later allocation or release to trip over. Only the
// open entries allocate: conversion, reset and the string entry do not.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

struct FaultControls {
    void (*arm)(int) = nullptr;
    int (*allocations)() = nullptr;
    int (*live)() = nullptr;
    int (*bad_frees)() = nullptr;
};

class AllocFaults : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        path_ = std::string(ICV_FAULT_MODULE_DIR) + "/" + GetParam();
        std::string err;
        module_.reset(icvhost::Module::load(path_, &err));
        ASSERT_NE(module_, nullptr) << err;
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle_, nullptr);
        ctl_.arm = reinterpret_cast<void (*)(int)>(dlsym(handle_, "icv_fault_arm"));
        ctl_.allocations = reinterpret_cast<int (*)()>(dlsym(handle_, "icv_fault_allocations"));
        ctl_.live = reinterpret_cast<int (*)()>(dlsym(handle_, "icv_fault_live"));
        ctl_.bad_frees = reinterpret_cast<int (*)()>(dlsym(handle_, "icv_fault_bad_frees"));
        ASSERT_TRUE(ctl_.arm && ctl_.allocations && ctl_.live && ctl_.bad_frees);
        ctl_.arm(0);
    }
    void TearDown() override
    {
        if (handle_)
            dlclose(handle_);
    }

    // Allocations a successful open makes, counted on a real open.
    int allocations_per_open()
    {
        ctl_.arm(0);
        void *cd = module_->icv_open();
        EXPECT_NE(cd, reinterpret_cast<void *>(-1));
        int n = ctl_.allocations();
        module_->icv_close(cd);
        return n;
    }

    std::string path_;
    std::unique_ptr<icvhost::Module> module_;
    void *handle_ = nullptr;
    FaultControls ctl_;
};

TEST_P(AllocFaults, OpenMakesThreeAllocationsAndCloseReleasesThem)
{
    // The state record and one private state per encoding.
    EXPECT_EQ(allocations_per_open(), 3);
    EXPECT_EQ(ctl_.live(), 0);
    EXPECT_EQ(ctl_.bad_frees(), 0);
}

TEST_P(AllocFaults, EachFailingAllocationFailsTheOpenCleanly)
{
    const int total = allocations_per_open();
    ASSERT_GT(total, 0);
    for (int nth = 1; nth <= total; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        for (int with_flags = 0; with_flags < 2; ++with_flags) {
            ctl_.arm(nth);
            errno = 0;
            void *cd = with_flags ? module_->icv_open_attr(ILLEGAL_DROP, nullptr) : module_->icv_open();
            EXPECT_EQ(cd, reinterpret_cast<void *>(-1));
            EXPECT_EQ(errno, ENOMEM);
            // A failing allocation stops the open: nothing after it is tried.
            EXPECT_EQ(ctl_.allocations(), nth);
            EXPECT_EQ(ctl_.live(), 0) << "a block outlived the failed open";
            EXPECT_EQ(ctl_.bad_frees(), 0);
        }
    }
    // The module is still usable afterwards.
    ctl_.arm(0);
    void *cd = module_->icv_open();
    ASSERT_NE(cd, reinterpret_cast<void *>(-1));
    module_->icv_close(cd);
    EXPECT_EQ(ctl_.live(), 0);
    EXPECT_EQ(ctl_.bad_frees(), 0);
}

TEST_P(AllocFaults, StringEntryAllocatesNothing)
{
    // Its descriptor and both private states live in the call's frame, so
    // with the first allocation set to fail every outcome is still reached.
    // The inputs read the same way in every module's source.
    struct Case {
        const char *name;
        const char *in;
        size_t inlen;
        size_t room;
        int flags;
        size_t ret;  // kFail: -1 with want_errno
        int want_errno;
        size_t inleft;
    };
    constexpr size_t kFail = static_cast<size_t>(-1);
    // A cut escape sequence or UCS-2 unit; in UTF-8, where ESC is a
    // character, a cut lead byte.
    const char *cut = std::string(GetParam()).starts_with("utf8_") ? "\xea" : "\x1b";
    const Case cases[] = {
        {"converted", "0 0 ", 4, 16, 0, 0, 0, 0},  // U+2030 twice from UCS-2LE
        {"output_full", "0 0 ", 4, 0, 0, kFail, E2BIG, 4},
        {"cut_short", cut, 1, 16, 0, kFail, EINVAL, 1},
        {"cut_short_replaced", cut, 1, 16, BAD_TO_REPLACEMENT, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctl_.arm(1);
        char out[16] = {};
        size_t inlen = c.inlen, outlen = c.room;
        errno = 0;
        const size_t r = module_->icv_iconvstr(c.in, &inlen, out, &outlen, c.flags);
        const int e = errno;
        EXPECT_EQ(r, c.ret);
        if (c.ret == kFail) {
            EXPECT_EQ(e, c.want_errno);
        }
        EXPECT_EQ(inlen, c.inleft);
        EXPECT_EQ(ctl_.allocations(), 0);
        EXPECT_EQ(ctl_.live(), 0);
        EXPECT_EQ(ctl_.bad_frees(), 0);
    }
}

TEST_P(AllocFaults, ConversionAndResetAllocateNothing)
{
    ctl_.arm(0);
    void *cd = module_->icv_open();
    ASSERT_NE(cd, reinterpret_cast<void *>(-1));
    const int after_open = ctl_.allocations();
    // Valid in every module's source: "AB" in ASCII (ISO-2022-KR, UTF-8), and
    // as UCS-2LE U+4241.
    const char text[] = "ABAB";
    for (int round = 0; round < 3; ++round) {
        const char *in = text;
        size_t inleft = 4;
        char out[32];
        char *o = out;
        size_t oleft = sizeof out;
        EXPECT_NE(module_->icv_iconv(cd, &in, &inleft, &o, &oleft), static_cast<size_t>(-1));
        EXPECT_EQ(module_->icv_iconv(cd, nullptr, nullptr, &o, &oleft), 0u);
    }
    EXPECT_EQ(ctl_.allocations(), after_open);
    module_->icv_close(cd);
    EXPECT_EQ(ctl_.live(), 0);
}

// A converter whose open failed is no descriptor: its converting and
// flushing calls give -1 with EBADF and move nothing.
TEST_P(AllocFaults, ConverterThatDidNotOpenIsNoDescriptor)
{
    ctl_.arm(1);
    icvhost::Converter c(*module_);
    ctl_.arm(0);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.open_errno(), ENOMEM);
    const char text[] = "AB";
    const char *in = text;
    size_t inleft = 2;
    char out[8];
    char *o = out;
    size_t oleft = sizeof out;
    enum { convert, reset, reset_no_output };
    for (int call : {convert, reset, reset_no_output}) {
        SCOPED_TRACE(call);
        errno = 0;
        const size_t r = call == convert ? c.convert(&in, &inleft, &o, &oleft)
                         : call == reset ? c.reset(&o, &oleft)
                                         : c.reset_no_output();
        EXPECT_EQ(r, static_cast<size_t>(-1));
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(in, text);
        EXPECT_EQ(inleft, 2u);
        EXPECT_EQ(o, out);
        EXPECT_EQ(oleft, sizeof out);
    }
    EXPECT_EQ(ctl_.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryModule, AllocFaults,
                         ::testing::Values("iso2022kr_ucs2le.so", "ucs2le_iso2022kr.so", "iso2022kr_utf8.so",
                                           "utf8_iso2022kr.so"),
                         [](const auto &info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

} // namespace
