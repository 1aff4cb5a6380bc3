// IZQStream: the runtime's byte-stream interface, over a run-time library file, over a caller's
// fixed memory block, or over a growable byte vector. Resources are handed out as streams and the
// resource readers read them through this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

class IZQStream
{
public:
    virtual ~IZQStream() = default;

    // Destroys the stream (a file stream closes its file first).
    virtual void Release() = 0;

    // Number of bytes read.
    virtual uint32_t Read(void* bufferP, uint32_t count) = 0;

    // A text stored as a 16-bit little-endian length and that many bytes. The text is cut to fit
    // the buffer (always terminated) and the rest of it skipped. True when the text bytes were read.
    virtual bool ReadString(char* bufferP, uint32_t bufferSize);

    // False once a read went past the end.
    virtual bool IsOk() = 0;

    // Position from the start.
    virtual bool Seek(uint32_t position) = 0;
    virtual bool Tell(uint32_t& position) = 0;
    virtual bool GetLength(uint32_t& length) = 0;

    // Copies source bytes [start, end) to this stream at its position; start -1 means 0 and end -1
    // the source's length. True only when everything was copied and both streams are OK.
    virtual bool CopyFrom(IZQStream* sourceP, int32_t start, int32_t end);

    // Number of bytes written.
    virtual uint32_t Write(const void* dataP, uint32_t count) = 0;

    // Writes a text in the ReadString form. A text of 65536 bytes or more does not fit the 16-bit
    // length and is refused (nothing written).
    virtual bool WriteString(const char* textP);

    // The data at the current position, or null when the stream has no buffer of its own.
    virtual uint8_t* GetBuffer() = 0;

protected:
    // Reads and drops count bytes (used to skip the tail of a cut text).
    bool Skip(uint32_t count);
};

class CZQFileStream : public IZQStream
{
public:
    explicit CZQFileStream(FILE* fileP) : m_fileP(fileP) {}
    ~CZQFileStream() override;

    void Release() override;
    uint32_t Read(void* bufferP, uint32_t count) override;
    bool IsOk() override { return true; }
    bool Seek(uint32_t position) override;
    bool Tell(uint32_t& position) override;
    bool GetLength(uint32_t& length) override;
    uint32_t Write(const void* dataP, uint32_t count) override;
    uint8_t* GetBuffer() override { return nullptr; }

private:
    FILE* m_fileP;
    bool m_error = false;  // kept for the layout's sake; a file stream never sets it
};

class CZQMemoryStream : public IZQStream
{
public:
    CZQMemoryStream(void* dataP, uint32_t size) : m_dataP(static_cast<uint8_t*>(dataP)), m_size(size) {}

    void Release() override;
    uint32_t Read(void* bufferP, uint32_t count) override;
    bool IsOk() override { return !m_error; }
    bool Seek(uint32_t position) override;
    bool Tell(uint32_t& position) override;
    bool GetLength(uint32_t& length) override;
    uint32_t Write(const void* dataP, uint32_t count) override;
    uint8_t* GetBuffer() override { return nullptr; }

private:
    uint8_t* m_dataP;  // the caller's
    uint32_t m_position = 0;
    uint32_t m_size;
    bool m_error = false;
};

class CZQGrowableMemoryStream : public IZQStream
{
public:
    explicit CZQGrowableMemoryStream(uint32_t initialSize) : m_data(initialSize, 0) {}

    void Release() override;
    uint32_t Read(void* bufferP, uint32_t count) override;
    bool IsOk() override { return !m_error; }
    bool Seek(uint32_t position) override;
    bool Tell(uint32_t& position) override;
    bool GetLength(uint32_t& length) override;
    bool CopyFrom(IZQStream* sourceP, int32_t start, int32_t end) override;
    uint32_t Write(const void* dataP, uint32_t count) override;
    uint8_t* GetBuffer() override { return m_data.data() + m_position; }

    const std::vector<uint8_t>& GetData() const { return m_data; }

private:
    // Grows the vector (zero-filled) to hold size bytes; false when it cannot.
    bool EnsureSize(uint64_t size);

    std::vector<uint8_t> m_data;
    uint32_t m_position = 0;
    bool m_error = false;
};

// fopen(path, mode) of a regular file only, reached without following a link: a pipe, a directory,
// a device, a link, or a relative path through a linked folder is refused without waiting
// (notRegularP, when given, tells that case from a file that does not open). The file is not
// inherited by programs this process starts. The modes are fopen's ("r", "w", "a", with "+", "b", "x").
FILE* OpenRegularFile(const char* pathP, const char* modeP, bool* notRegularP);

// OpenRegularFile for a path that may lie below a folder the caller names (absolute; null or empty
// for none): a path below it has that folder opened as it stands and the rest walked one folder at
// a time without following a link, as a relative path is.
FILE* OpenRegularFileBelow(const char* folderP, const char* pathP, const char* modeP, bool* notRegularP);

// Removes the regular file path reached by OpenRegularFileBelow's walk, through its folder's
// descriptor. False on failure, errno set; refusedP, when given, tells a folder on the way that is a
// link or no folder, or a name that is no regular file (a link is not removed either).
bool DeleteRegularFileBelow(const char* folderP, const char* pathP, bool* refusedP);

// Writes size bytes as a new regular file at path, reached by OpenRegularFileBelow's walk from
// folderP (so what is written is what that walk reads back): made under a fresh name with O_EXCL in that folder,
// then renamed over the last name through the folder's descriptor, so whatever stood under the name
// (a link, a pipe, an older file) is replaced and never written through. False on failure, errno
// set; refusedP, when given, tells a folder on the way that is a link or no folder.
bool WriteNewRegularFile(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP);

// WriteNewRegularFile that keeps an older regular file under the name: false with *keptP set (and
// nothing written there) when the name already holds one; anything else under the name (a link, a
// pipe) is replaced as WriteNewRegularFile replaces it. The name is taken with link(), so two writers
// never both believe they made it.
bool WriteNewRegularFileKeeping(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP,
                                bool* keptP);

// A file without a name in folderP, open for reading and writing and not inherited: nothing can be
// put under its name, for it has none, and it goes when its descriptor is closed. Where the file
// system cannot make one, it is made new under a fresh name that is removed at once. -1 and errno
// on failure.
int CreateUnnamedFile(const char* folderP);

// OpenRegularFile(path, mode) as a stream; null when the file does not open or no stream can be
// made. The stream owns the file and closes it on Release.
IZQStream* OpenFileStream(const char* pathP, const char* modeP);

// A stream over the caller's block, which must outlive it.
IZQStream* OpenMemoryStream(void* dataP, uint32_t size);

// A stream over a vector of initialSize zero bytes, positioned at 0.
IZQStream* CreateGrowableMemoryStream(uint32_t initialSize);
