/*
 * Checks multipart upload bodies in three steps: exact bytes and length for one known form, the
 * choice of boundary for file contents, and random forms read back by a Python script. A boundary
 * is chosen from the file's bytes before a form is built with it, and the body is then the form's
 * prefix, the file and its suffix in that order. The fuzz test writes each body beside its content
 * type and a JSON record of the expected parts, then runs the script once over the whole
 * directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "scathel/multipartform.h"

namespace fs = std::filesystem;

namespace {

// The boundary for a file's bytes, read through its descriptor as the upload reads its archive.
bool ChooseBoundaryForPath(const std::string& path, std::string& boundary)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open passes -1 on, and the removed-file case below expects false for it.
    const bool ok = ChooseBoundaryForDescriptor(fd, boundary);
    if (fd >= 0)
        close(fd);
    return ok;
}

// Two lowercase digits per byte, high nibble first, so arbitrary file bytes fit in a JSON string.
// The loop variable is unsigned because a negative char would index before the digit table; byte
// 0xe9 gives "e9".
std::string Hex(const std::string& bytes)
{
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text)
    {
        // An escape takes six characters plus the terminator, so eight bytes are enough.
        char buffer[8];
        if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f)
        {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// Texts built from the pieces that could break a form: line breaks, quotes, the boundary, dashes.
std::string RandomText(std::mt19937& random, const std::string& boundary)
{
    static const char* kPieces[] = {"\r\n", "\r", "\n", "--", "\"", " ", "a", "player", "\xe9", ";", "=", "\t"};
    std::string out;
    // Zero to seven pieces, so empty values are tested too.
    const int pieces = static_cast<int>(random() % 8);
    for (int i = 0; i < pieces; ++i)
    {
        // Two draws in five insert the boundary, either as a full delimiter line, sometimes a
        // closing one, or in mid-text.
        switch (random() % 5)
        {
        case 0:
            out += "\r\n--" + boundary + (random() % 2 ? "--" : "") + "\r\n";
            break;
        case 1:
            out += "--" + boundary;
            break;
        default:
            out += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
        }
    }
    return out;
}

// Returns the first executable candidate, or an empty string, which makes the fuzz test skip.
std::string Python()
{
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (access(p, X_OK) == 0)
            return p;
    return std::string();
}

} // namespace

TEST(MultipartFormTest, LengthIsTheExactBodyAndTheFileStandsBetweenPrefixAndSuffix)
{
    CMultipartForm form;
    form.AddField("username", "bob");
    form.SetFile("userfile", "ignore");
    EXPECT_EQ(form.ContentTypeHeader(), "Content-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\r\n");
    // The boundary itself starts with two dashes, so its delimiter lines show four.
    EXPECT_EQ(form.Prefix(), "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; name=\"username\""
                             "\r\n\r\nbob\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; "
                             "name=\"userfile\"; filename=\"ignore\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(form.Suffix(), "\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n\r\n");
    // 64-bit lengths: a body past 4 GiB is counted whole.
    const uint64_t big = 5ull << 30;
    // 5 GiB is 5368709120, which cut to 32 bits would leave 1 GiB. Only the number is passed, so
    // no such file is needed.
    EXPECT_EQ(form.BodyLength(big), form.Prefix().size() + big + form.Suffix().size());
}

TEST(MultipartFormTest, AFileHoldingTheBoundaryGetsAnotherOne)
{
    const fs::path path = fs::temp_directory_path() / ("multipart_boundary_" + std::to_string(getpid()));
    // In the block-crossing case the boundary starts at offset 1048566, so the first 1 MiB ends
    // after "--MULTI-PA" and neither block holds it whole.
    const struct
    {
        std::string content;
        bool keepsDefault;
    } cases[] = {
        {"PK plain archive bytes", true},
        {"xx\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\nyy", false},
        // Across the reader's 1 MiB blocks.
        {std::string((1 << 20) - 10, 'z') + "--MULTI-PARTS-FORM-DATA-BOUNDARY", false},
        {"", true},
    };
    for (const auto& c : cases)
    {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the descriptor reads them. Opening also truncates what the previous case left.
        std::ofstream(path, std::ios::binary) << c.content;
        std::string boundary;
        ASSERT_TRUE(ChooseBoundaryForPath(path.string(), boundary));
        EXPECT_EQ(boundary == CMultipartForm::kBoundary, c.keepsDefault);
        // An empty boundary would fail here as well, since find reports it at position 0.
        EXPECT_EQ(c.content.find(boundary), std::string::npos);
    }
    fs::remove(path);
    std::string boundary;
    EXPECT_FALSE(ChooseBoundaryForPath(path.string(), boundary));
}

// Random names, values and file bytes against Python's email parser: every body must parse into
// exactly the form's parts, whatever the texts hold.
TEST(MultipartFormTest, FuzzedFormsParseWithPythonsEmailPackage)
{
    const std::string python = Python();
    if (python.empty())
        GTEST_SKIP() << "python3 is not installed";
    const fs::path dir = fs::temp_directory_path() / ("multipart_fuzz_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The fixed seed repeats the same draws on every run, so a failing case can be reproduced.
    std::mt19937 random(20261213);
    constexpr int kCases = 400;
    for (int n = 0; n < kCases; ++n)
    {
        // The file: random bytes, sometimes with the default boundary inside.
        std::string file(random() % 300, '\0');
        for (char& c : file)
            c = static_cast<char>(random());
        if (random() % 3 == 0)
            file.insert(file.size() / 2, "\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n");
        const fs::path filePath = dir / ("file" + std::to_string(n));
        std::ofstream(filePath, std::ios::binary) << file;
        std::string boundary;
        ASSERT_TRUE(ChooseBoundaryForPath(filePath.string(), boundary));

        CMultipartForm form(boundary);
        // The boundary was settled from the file before these texts exist, so a field value can
        // contain it.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"username", RandomText(random, boundary)},
            {"appname", RandomText(random, boundary)},
            {"appversion", RandomText(random, boundary)},
        };
        for (const auto& [name, value] : fields)
            form.AddField(name, value);
        form.SetFile("userfile", "ignore");

        // Adding 1000 keeps the numbers at four digits, case1000 to case1399, so name order
        // matches case order.
        const std::string stem = (dir / ("case" + std::to_string(1000 + n))).string();
        std::ofstream(stem + ".body", std::ios::binary) << form.Prefix() << file << form.Suffix();
        std::string type = form.ContentTypeHeader();
        type = type.substr(std::string("Content-Type: ").size());
        // Drops the trailing CRLF, leaving just the header's value.
        type.resize(type.size() - 2);
        std::ofstream(stem + ".type", std::ios::binary) << type;
        // This stream closes at the end of the iteration, so every record is complete before the
        // script starts.
        std::ofstream json(stem + ".json", std::ios::binary);
        json << "{\"fields\": [";
        for (size_t i = 0; i < fields.size(); ++i)
            json << (i ? ", " : "") << "[" << JsonString(fields[i].first) << ", " << JsonString(fields[i].second) << "]";
        json << "], \"file\": [\"userfile\", \"ignore\"], \"file_bytes\": \"" << Hex(file) << "\"}";
        EXPECT_EQ(fs::file_size(stem + ".body"), form.BodyLength(file.size()));
    }
    const char* sourceP = std::getenv("ZQ_SOURCE_DIR");
    ASSERT_TRUE(sourceP);
    const std::string script = std::string(sourceP) + "/game/src/scathel/tests/check_multipart.py";
    // Merging stderr into the pipe puts a Python traceback into the failure message.
    const std::string command = python + " " + script + " " + dir.string() + " 2>&1";
    FILE* pipeP = popen(command.c_str(), "r");
    ASSERT_TRUE(pipeP);
    std::string output;
    char buffer[512];
    // Reads to end of file before pclose, so the script can't stall on a full pipe. Lines longer
    // than the buffer arrive in pieces and are joined again.
    while (fgets(buffer, sizeof buffer, pipeP))
        output += buffer;
    const int status = pclose(pipeP);
    EXPECT_EQ(status, 0) << output;
    // A zero status alone would also accept a script that found no cases, so the reported count
    // must match.
    EXPECT_NE(output.find("checked " + std::to_string(kCases) + " cases"), std::string::npos) << output;
    fs::remove_all(dir);
}
