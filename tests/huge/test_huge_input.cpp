// Inputs beyond 2^31 bytes through the real module: a reader reports its
// byte count as an int, so no count may be truncated or wrap on the way.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

constexpr size_t HUGE_RUN = (size_t{1} << 31) + 7;  // shift bytes, past INT_MAX

// One mapping of SO bytes for the whole suite; each test writes its tail.
class HugeInput : public ::testing::Test {
protected:
    static constexpr size_t TAIL_ROOM = 16;

    static void SetUpTestSuite()
    {
        std::string err;
        module_ = icvhost::Module::load(std::string(ICV_MODULE_DIR) + "/iso2022kr_ucs2le.so", &err);
        ASSERT_NE(module_, nullptr) << err;
        void *p = mmap(nullptr, HUGE_RUN + TAIL_ROOM, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        data_ = static_cast<char *>(p);
        std::memset(data_, '\x0e', HUGE_RUN);
    }
    static void TearDownTestSuite()
    {
        if (data_)
            munmap(data_, HUGE_RUN + TAIL_ROOM);
        data_ = nullptr;
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "minutes under a sanitizer; the small-window core covers the same paths there";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        GTEST_SKIP() << "minutes under a sanitizer; the small-window core covers the same paths there";
#endif
#endif
        ASSERT_NE(data_, nullptr);
    }

    // The run of SO bytes followed by tail.
    size_t make_input(const std::string &tail)
    {
        std::memcpy(data_ + HUGE_RUN, tail.data(), tail.size());
        return HUGE_RUN + tail.size();
    }

    static icvhost::Module *module_;
    static char *data_;
};
icvhost::Module *HugeInput::module_ = nullptr;
char *HugeInput::data_ = nullptr;

TEST_F(HugeInput, ShiftRunThenPairConvertsInOneCall)
{
    const size_t size = make_input("\x30\x21\x0f" "A");
    icvhost::Converter conv(*module_);
    ASSERT_TRUE(conv.ok());
    const char *in = data_;
    size_t left = size;
    char out[16];
    char *o = out;
    size_t room = sizeof out;
    EXPECT_EQ(conv.convert(&in, &left, &o, &room), 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(in, data_ + size);
    ASSERT_EQ(o - out, 4);
    EXPECT_EQ(std::string(out, 4), std::string("\x00\xac\x41\x00", 4));
}

TEST_F(HugeInput, OnlyShiftBytesAreConsumedWhole)
{
    const size_t size = make_input("");
    icvhost::Converter conv(*module_);
    const char *in = data_;
    size_t left = size;
    char out[4];
    char *o = out;
    size_t room = sizeof out;
    EXPECT_EQ(conv.convert(&in, &left, &o, &room), 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(room, sizeof out);
}

TEST_F(HugeInput, StringEntryConsumesTheWholeTruncatedRest)
{
    // A cut escape after the run: with the replacement, one "?" and every
    // byte counted as consumed.
    const size_t size = make_input("\x1b$");
    size_t inlen = size;
    char out[8];
    size_t outlen = sizeof out;
    EXPECT_EQ(module_->icv_iconvstr(data_, &inlen, out, &outlen, BAD_TO_REPLACEMENT), 0u);
    EXPECT_EQ(inlen, 0u);
    ASSERT_EQ(sizeof out - outlen, 2u);
    EXPECT_EQ(std::string(out, 2), std::string("?\0", 2));

    inlen = size;
    outlen = sizeof out;
    errno = 0;
    EXPECT_EQ(module_->icv_iconvstr(data_, &inlen, out, &outlen, 0), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    // What is left is the cut escape; the shift run before it went through.
    EXPECT_GE(inlen, 2u);
    EXPECT_LE(inlen, size);
}

} // namespace
