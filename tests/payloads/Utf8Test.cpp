// Bytes from outside become text only when they are well-formed UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "payloads/Utf8.h"

// Validity and decoding must agree: a refused text decodes to nothing at all, not to its valid
// part. The limits follow from the bits: F4 90 80 80 would be U+110000, one past the end, and E0
// 9F BF would be U+07FF, which fits in two bytes and is therefore overlong.
TEST(Utf8, OnlyWellFormedBytesBecomeText)
{
    struct Row
    {
        const char* what;
        // The zero-byte row gives its length explicitly, as a plain literal would end at the zero.
        std::string bytes;
        bool valid;
    } rows[] = {
        {"ASCII with a zero byte", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"lowest and highest of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         true},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"beyond U+10FFFF, as sent by a peer", "ev\xF4\x9A\x91\x8BId", false},
        {"lead byte beyond F4", "\xF5\x80\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"overlong two bytes", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"stray continuation byte", "a\x80", false},
        {"cut short", "\xE2\x82", false},
        {"continuation missing in the middle", "\xF0\x9F\x41\x80", false},
        {"byte FF", "\xFF", false},
    };
    for (const Row& row : rows)
    {
        // Pointer and length are passed, so a sequence cut short has to be noticed at the given
        // end.
        EXPECT_EQ(utf8::isValid(row.bytes.data(), row.bytes.size()), row.valid) << row.what;
        const wxString text = utf8::decode(row.bytes.data(), row.bytes.size());
        if (row.valid)
            EXPECT_EQ(text.utf8_string(), row.bytes) << row.what; // writes back to the same bytes
        else
            EXPECT_TRUE(text.empty()) << row.what;
    }
}
