// The one text form of a GUID, written and read back.

#include "ComRuntime/GuidText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr GUID kSample = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

TEST(ComRuntimeGuidText, WritesTheRegistryFormAndReadsItBackInEitherCase) {
    const std::string text = ComRuntime::GuidText(kSample);
    EXPECT_EQ("{0C733A30-2A1C-11CE-ADE5-00AA0044773D}", text);
    ASSERT_EQ(ComRuntime::kGuidTextLength, text.size());
    for (const std::string& form : {text, std::string("{0c733a30-2a1c-11ce-ade5-00aa0044773d}")}) {
        GUID parsed{};
        ASSERT_TRUE(ComRuntime::ParseGuidText(form.c_str(), form.size(), parsed)) << form;
        EXPECT_EQ(0, std::memcmp(&parsed, &kSample, sizeof(GUID))) << form;
    }
}

TEST(ComRuntimeGuidText, RefusesAnyOtherFormAndLeavesTheGuidAlone) {
    const char* cases[] = {
        "0C733A30-2A1C-11CE-ADE5-00AA0044773D",     // no braces
        "{0C733A30-2A1C-11CE-ADE5-00AA0044773D",    // one brace
        "{0C733A30-2A1C-11CE-ADE5-00AA0044773DD}",  // a digit too many
        "{0C733A30-2A1C-11CE-ADE500AA-0044773D}",   // a dash out of place
        "{0C733A30-2A1C-11CE-ADE5-00AA0044773G}",   // not a hexadecimal digit
        "{0C733A30+2A1C-11CE-ADE5-00AA0044773D}",   // not a dash
        "",
    };
    for (const char* text : cases) {
        GUID guid = kSample;
        EXPECT_FALSE(ComRuntime::ParseGuidText(text, std::strlen(text), guid)) << text;
        EXPECT_EQ(0, std::memcmp(&guid, &kSample, sizeof(GUID))) << text;
    }
    GUID guid = kSample;
    EXPECT_FALSE(ComRuntime::ParseGuidText(static_cast<const char*>(nullptr), 38, guid));
}

}  // namespace
