// SPDX-License-Identifier: Apache-2.0
#include "util/Properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs a Properties record through its getters, its dump and its construction from argument
// vectors. Tests build records with makeProps, and PropsPtr hands each one to freeProperties when
// it leaves scope. The getters are reached through the record but also take it as their first
// argument, so a test can call through a good record while passing a null one. A lookup tries the
// arguments first, then the environment, then the given default, so a test that expects the
// default needs a key that is not set as an environment variable.
struct PropsDeleter {
    void operator()(Properties *p) const { freeProperties(p); }
};
using PropsPtr = std::unique_ptr<Properties, PropsDeleter>;

// Callers mostly pass a temporary vector that dies at the end of the statement, so the record must
// not hold on to this array. The strings themselves are literals and live on.
PropsPtr makeProps(const std::vector<const char *> &args) {
    return PropsPtr(createProperties(static_cast<int>(args.size()), const_cast<const char **>(args.data())));
}

struct StringCase {
    const char *name;
    std::vector<const char *> args;
    const char *key;
    const char *expected;  // nullptr: the default "dflt" must come back
};

class PropertiesStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(PropertiesStringTest, GetString) {
    const StringCase &c = GetParam();
    PropsPtr props = makeProps(c.args);
    ASSERT_NE(props, nullptr);
    const char *got = props->getString(props.get(), c.key, "dflt");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expected != nullptr ? c.expected : "dflt");
}

// Lookups run over the entries behind the program name. FirstEqualEntryWins stores a, b, b, c: key
// "b" first matches position 1, so the result is position 2, "b", and not "c". The case names
// become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Lookups, PropertiesStringTest,
    ::testing::Values(StringCase{"DashedKey", {"prog", "-logLevel", "TRACE"}, "logLevel", "TRACE"},
                      StringCase{"KeyWithoutDash", {"prog", "a", "b"}, "a", "b"},
                      StringCase{"KeyWithoutValue", {"prog", "-x"}, "x", nullptr},
                      // The value at the second position matches before the real key does.
                      StringCase{"FirstEqualEntryWins", {"prog", "-a", "b", "-b", "c"}, "b", "b"},
                      StringCase{"CaseSensitive", {"prog", "-Key", "v"}, "key", nullptr},
                      StringCase{"OnlyOneDashDropped", {"prog", "--a", "v"}, "-a", "v"},
                      StringCase{"ValueKeepsDash", {"prog", "-a", "-1"}, "a", "-1"},
                      StringCase{"EmptyValue", {"prog", "-a", ""}, "a", ""},
                      StringCase{"ProgramNameIsNoKey", {"-a", "x"}, "-a", nullptr},
                      StringCase{"NullEntryIgnored", {"prog", nullptr, "v", "-k", "w"}, "k", "w"}),
    [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST(PropertiesTest, NullRecordOrKeyGivesDefault) {
    PropsPtr props = makeProps({"prog", "-a", "1"});
    EXPECT_STREQ(props->getString(nullptr, "a", "d"), "d");
    EXPECT_STREQ(props->getString(props.get(), nullptr, "d"), "d");
    EXPECT_EQ(props->getLong(nullptr, "a", 7), 7);
    EXPECT_TRUE(props->getBool(nullptr, "a", true));
}

struct BoolCase {
    const char *value;
    bool expected;
};

TEST(PropertiesTest, GetBool) {
    const BoolCase cases[] = {{"false", false}, {"FALSE", false}, {"0", false}, {"False", true},
                              {"no", true},     {"off", true},    {"", true},   {"true", true}};
    for (const BoolCase &c : cases) {
        PropsPtr props = makeProps({"prog", "-flag", c.value});
        // The default is the opposite of the expected result, so a value that was not found or not
        // understood would fail. "False" has to give true although the default passed is false.
        EXPECT_EQ(props->getBool(props.get(), "flag", !c.expected), c.expected)
            << "value '" << c.value << "'";
    }
    PropsPtr none = makeProps({"prog"});
    EXPECT_TRUE(none->getBool(none.get(), "qv_props_test_absent", true));
    EXPECT_FALSE(none->getBool(none.get(), "qv_props_test_absent", false));
}

TEST(PropertiesTest, NumericGetters) {
    PropsPtr props =
        makeProps({"prog", "-a", "-1", "-n", "abc", "-big", "5000000000", "-d", "2.5", "-ws", "  42xyz"});
    EXPECT_EQ(props->getLong(props.get(), "a", 5), -1);
    EXPECT_EQ(props->getInt(props.get(), "a", 5), -1);
    // "abc" has no leading number, which counts as no value: the default comes back instead of 0.
    EXPECT_EQ(props->getLong(props.get(), "n", 5), 5);
    EXPECT_EQ(props->getInt(props.get(), "n", 5), 5);
    EXPECT_EQ(props->getInt64(props.get(), "n", 5), 5);
    EXPECT_DOUBLE_EQ(props->getDouble(props.get(), "n", 1.5), 1.5);
    // 5000000000 is above 2147483647, the largest 32-bit signed value, so only a 64-bit getter can
    // return it. The long check below therefore runs only where long has 8 bytes.
    EXPECT_EQ(props->getInt64(props.get(), "big", 0), INT64_C(5000000000));
    if (sizeof(long) == 8) {
        EXPECT_EQ(props->getLong(props.get(), "big", 0), static_cast<long>(INT64_C(5000000000)));
    }
    EXPECT_DOUBLE_EQ(props->getDouble(props.get(), "d", 0.0), 2.5);
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 42xyz" gives 42.
    EXPECT_EQ(props->getLong(props.get(), "ws", 0), 42);
    EXPECT_EQ(props->getLong(props.get(), "missing_qv_props", 9), 9);
}

TEST(PropertiesTest, EnvironmentIsTheFallback) {
    const char *key = "qv_props_test/env/key";
    ASSERT_EQ(setenv(key, "fromEnv", 1), 0);
    PropsPtr without = makeProps({"prog"});
    EXPECT_STREQ(without->getString(without.get(), key, "d"), "fromEnv");
    PropsPtr with = makeProps({"prog", "-qv_props_test/env/key", "fromArgs"});
    EXPECT_STREQ(with->getString(with.get(), key, "d"), "fromArgs");
    // A variable that is set but empty still counts as found and beats the default. The same
    // record sees this change and the later removal, so the environment is read at each lookup.
    ASSERT_EQ(setenv(key, "", 1), 0);
    EXPECT_STREQ(without->getString(without.get(), key, "d"), "");
    unsetenv(key);
    EXPECT_STREQ(without->getString(without.get(), key, "d"), "d");
}

TEST(PropertiesTest, DumpPrintsOnlyCompletePairs) {
    PropsPtr props = makeProps({"prog", "-a", "1", "-b"});
    testing::internal::CaptureStdout();
    dumpProperties(props.get());
    dumpProperties(nullptr);
    // The number is the position of the key behind the program name, hence 0 and then 2 for two
    // pairs. "-b" has no value and prints nothing, and neither does the null record.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#0, a=1\n");

    PropsPtr two = makeProps({"prog", "-a", "1", "-b", "2"});
    testing::internal::CaptureStdout();
    dumpProperties(two.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#0, a=1\n#2, b=2\n");
}

TEST(PropertiesTest, ShortAndNullVectors) {
    PropsPtr one = makeProps({"prog"});
    // argc leaves out the program name: {"prog"} gives 0, and {"prog", "-x"} below gives 1.
    EXPECT_EQ(one->argc, 0);
    EXPECT_STREQ(one->execName, "prog");
    PropsPtr zero(createProperties(0, nullptr));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->argc, 0);
    EXPECT_STREQ(zero->execName, "src/c/util/Properties");
    EXPECT_STREQ(zero->getString(zero.get(), "qv_props_absent", "d"), "d");
    // A count without a vector must not be dereferenced.
    PropsPtr lying(createProperties(3, nullptr));
    ASSERT_NE(lying, nullptr);
    EXPECT_EQ(lying->argc, 0);

    PropsPtr kept = makeProps({"prog", "-x"});
    EXPECT_EQ(kept->argc, 1);
    EXPECT_STREQ(kept->argv[0], "x");
    freeProperties(nullptr);
}

}  // namespace
