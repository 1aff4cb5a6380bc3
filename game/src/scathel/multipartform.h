// The upload's multipart/form-data body: text fields, then one file part whose bytes are streamed
// from the archive between a prefix and a suffix built here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CMultipartForm
{
public:
    // The boundary servers expect; another is chosen only when the file holds this one.
    static constexpr const char* kBoundary = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

    explicit CMultipartForm(std::string boundary = kBoundary) : m_boundary(std::move(boundary)) {}

    void AddField(const std::string& name, const std::string& value) { m_fields.emplace_back(name, value); }
    void SetFile(const std::string& name, const std::string& filename)
    {
        m_fileName = name;
        m_fileFilename = filename;
    }

    const std::string& Boundary() const { return m_boundary; }
    // "Content-Type: multipart/form-data; boundary=...\r\n"
    std::string ContentTypeHeader() const;
    // Everything before the file's bytes, and everything after them.
    std::string Prefix() const;
    std::string Suffix() const;
    uint64_t BodyLength(uint64_t fileSize) const { return Prefix().size() + fileSize + Suffix().size(); }

    // A text as it can stand in a part: CR and LF become blanks, and the boundary text is broken up,
    // so no value can end its part early or forge another.
    std::string CleanValue(const std::string& value) const;
    // A name inside the quotes of a Content-Disposition parameter: CR, LF and '"' become blanks.
    static std::string CleanName(const std::string& name);

private:
    std::string m_boundary;
    std::vector<std::pair<std::string, std::string>> m_fields;
    std::string m_fileName, m_fileFilename;
};

// The first boundary (kBoundary, then kBoundary with a suffix) that does not occur in the bytes of
// an open file, read from its start without moving its offset; false when they cannot be read.
bool ChooseBoundaryForDescriptor(int fd, std::string& boundary);
