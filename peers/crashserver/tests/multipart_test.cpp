/*
 * Feeds hand-written bodies with boundary "B" to ParseMultipart, once for bodies it must take and
 * once for bodies it must refuse. Each case starts with fresh parts, flag and error, so nothing
 * carries over from the case before.
 */
#include <gtest/gtest.h>

#include "peers/crashserver/crashserver.h"

using zqcrashpeer::ParseMultipart;
using zqcrashpeer::Part;

TEST(CrashServerMultipartTest, ClosingDelimiterWithOrWithoutItsLineBreak)
{
    // The file part stops at its last data byte with no line break, so each tail alone decides
    // what stands before the closing delimiter. The escape \x04 ends at "z", which is no hex
    // digit, so the data is seven bytes.
    const std::string head = "--B\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbob\r\n"
                             "--B\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"ignore\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04zip";
    const struct
    {
        std::string tail;
        bool crlf;
    } cases[] = {
        {"\r\n--B--\r\n", true},
        {"\r\n--B--", true},
        {"--B--\r\n\r\n", false},  // right after the file's last byte
    };
    for (const auto& c : cases)
    {
        std::vector<Part> parts;
        bool crlf = false;
        std::string error;
        ASSERT_TRUE(ParseMultipart(head + c.tail, "B", parts, crlf, error)) << error;
        EXPECT_EQ(crlf, c.crlf);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].m_name, "username");
        EXPECT_EQ(parts[0].m_data, "bob");
        EXPECT_FALSE(parts[0].m_hasFilename);
        EXPECT_EQ(parts[1].m_filename, "ignore");
        EXPECT_EQ(parts[1].m_contentType, "application/octet-stream");
        // The same seven bytes must come back for all three tails: neither the CRLF before the
        // delimiter nor the delimiter itself may leak into the data.
        EXPECT_EQ(parts[1].m_data, "PK\x03\x04zip");
    }
}

TEST(CrashServerMultipartTest, MalformedBodiesAreRefusedWithAReason)
{
    // Each body breaks one rule, named beside it; the last has no boundary to search for.
    const struct
    {
        std::string body;
        const char* boundary;
    } cases[] = {
        {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n", "B"},        // no closing delimiter
        {"preamble--B\r\n\r\n--B--", "B"},                                              // does not start with it
        {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\nx\r\n--B--", "B"},       // no blank line
        {"--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--", "B"},                     // no name
        {"--B\r\n\r\n--B--", ""},                                                        // no boundary
    };
    for (const auto& c : cases)
    {
        std::vector<Part> parts;
        bool crlf = false;
        std::string error;
        EXPECT_FALSE(ParseMultipart(c.body, c.boundary, parts, crlf, error)) << c.body;
        EXPECT_FALSE(error.empty());
    }
}
