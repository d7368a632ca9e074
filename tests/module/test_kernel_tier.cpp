// A tier runs only where the processor has every feature its kernels are
// compiled with: each kernel file's target region takes its tier's string,
// and the run-time check asks for each feature of that string.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encodings/kernels/kernel_tier.h"

namespace {

constexpr kernel_tier VECTOR_TIERS[] = {kernel_tier::sse2, kernel_tier::ssse3, kernel_tier::avx2, kernel_tier::avx512};

std::vector<std::string> features_of(kernel_tier t)
{
    std::vector<std::string> out;
    std::stringstream text(kernel_tier_target(t));
    for (std::string f; std::getline(text, f, ',');)
        out.push_back(f);
    return out;
}

// A processor that has every feature but one (none: all of them).
std::string g_missing;
bool has_all_but_missing(std::string_view feature)
{
    return feature != g_missing;
}

TEST(KernelTierFeatures, EachFeatureOfATierIsChecked)
{
    for (kernel_tier t : VECTOR_TIERS) {
        const std::vector<std::string> features = features_of(t);
        ASSERT_FALSE(features.empty()) << kernel_tier_name(t);
        g_missing.clear();
        EXPECT_TRUE(kernel_tier_runs_with(t, has_all_but_missing)) << kernel_tier_name(t);
        for (const std::string &f : features) {
            EXPECT_TRUE(cpu_feature_known(f)) << kernel_tier_name(t) << ": the check cannot ask for " << f;
            g_missing = f;
            EXPECT_FALSE(kernel_tier_runs_with(t, has_all_but_missing))
                << kernel_tier_name(t) << " would run without " << f;
        }
    }
    g_missing.clear();
}

// The case that a virtual machine hiding BMI1 would meet: the AVX2 and
// AVX-512 kernels use ANDN, BLSR and TZCNT (which runs as BSF there).
TEST(KernelTierFeatures, WithoutBmi1NeitherAvxTierRuns)
{
    g_missing = "bmi";
    EXPECT_FALSE(kernel_tier_runs_with(kernel_tier::avx2, has_all_but_missing));
    EXPECT_FALSE(kernel_tier_runs_with(kernel_tier::avx512, has_all_but_missing));
    EXPECT_TRUE(kernel_tier_runs_with(kernel_tier::ssse3, has_all_but_missing));
    g_missing = "avx512f";
    EXPECT_FALSE(kernel_tier_runs_with(kernel_tier::avx512, has_all_but_missing));
    EXPECT_TRUE(kernel_tier_runs_with(kernel_tier::avx2, has_all_but_missing));
    g_missing.clear();
    EXPECT_TRUE(kernel_tier_runs_with(kernel_tier::scalar, has_all_but_missing));
}

// The processor's answer agrees with its features, feature by feature.
TEST(KernelTierFeatures, SupportedIsEveryFeatureOfThisProcessor)
{
    for (kernel_tier t : VECTOR_TIERS) {
        bool all = true;
        for (const std::string &f : features_of(t))
            all = all && cpu_has_feature(f);
#if defined(__x86_64__)
        EXPECT_EQ(kernel_tier_supported(t), all) << kernel_tier_name(t);
#endif
    }
    EXPECT_TRUE(kernel_tier_supported(kernel_tier::scalar));
}

// Every kernel file compiles its region with its own tier's string, never
// a string of its own that the check would not see.
TEST(KernelTierFeatures, KernelFilesTakeTheirTiersString)
{
    const std::filesystem::path dir = std::filesystem::path(ICV_SOURCE_DIR) / "encodings" / "kernels";
    const std::regex name("^[a-z0-9]+_[a-z0-9]+_(scalar|sse2|ssse3|avx2|avx512)\\.cpp$");
    const std::regex region("ICV_TARGET_BEGIN\\(([^\\n]*)\\)\\s*$");
    std::set<std::string> tiers_seen;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(file, m, name))
            continue;
        const std::string tier = m[1];
        tiers_seen.insert(tier);
        std::ifstream in(entry.path());
        std::vector<std::string> regions;
        for (std::string line; std::getline(in, line);) {
            std::smatch r;
            if (line.rfind("ICV_TARGET_BEGIN", 0) == 0 && std::regex_search(line, r, region))
                regions.push_back(r[1]);
        }
        if (tier == "scalar") {
            EXPECT_TRUE(regions.empty()) << file << " needs no target region";
            continue;
        }
        ASSERT_EQ(regions.size(), 1u) << file;
        EXPECT_EQ(regions[0], "ICV_TIER_TARGET(" + tier + ")") << file;
    }
    EXPECT_EQ(tiers_seen.size(), 5u) << "kernel files of every tier under " << dir;
}

}  // namespace
