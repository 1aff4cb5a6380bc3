// Message locators: the sender or receiver of a routed message (an object, a static world object,
// a service, a triggered object or a position in a world), each a fixed-size binary id with a kind
// number, a null test and a text form for logs. The id bytes are kept as they travel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzqbase/zqguid.h"

// Formats into a fixed buffer: a text that does not fit is cut and terminated, and size - 1 is
// returned; otherwise the formatted length. Nothing is written into a buffer of size 0.
int BoundedFormat(char* bufferP, size_t size, const char* formatP, ...) __attribute__((format(printf, 3, 4)));

enum EZQLocatorType : int
{
    ZQLOCATOR_INVALID = 0,
    ZQLOCATOR_KIND1 = 1,  // a 4-byte id the message header knows; no locator class here
    ZQLOCATOR_OBJECT = 2,
    ZQLOCATOR_STATIC = 3,
    ZQLOCATOR_SERVICE = 4,
    ZQLOCATOR_TRGSOBJECT = 5,
    ZQLOCATOR_WORLD = 6,
    ZQLOCATOR_END = 7,  // first invalid kind above the valid ones
};

// Id of a static world object: two 32-bit values and three bytes (11 bytes).
struct ZQStaticId
{
    uint32_t m_a = 0;
    uint32_t m_b = 0;
    uint8_t m_c[3] = {0, 0, 0};
};

// Id of a triggered object: one byte, then a GUID (17 bytes).
struct ZQTrgsObjectId
{
    uint8_t m_kind = 0;
    ZQGUID m_guid{};
};

// A position in a world: world id and x, y, z (16 bytes).
struct ZQWorldPosition
{
    uint32_t m_worldId = 0;
    float m_x = 0.0f;
    float m_y = 0.0f;
    float m_z = 0.0f;
};

class CZQLocator
{
public:
    virtual ~CZQLocator() = default;

    // The id bytes, GetSize() of them.
    virtual const uint8_t* GetData() const = 0;
    virtual uint32_t GetSize() const = 0;
    virtual int GetType() const = 0;
    // True when the id equals the kind's all-zero id.
    virtual bool IsNull() const;

    // Typed views: true and the decoded id when the locator is of that kind.
    virtual bool GetKind1Id(uint32_t& idOut) const;
    virtual bool GetGUID(ZQGUID& guidOut) const;
    virtual bool GetStaticId(ZQStaticId& idOut) const;
    virtual bool GetTrgsObjectId(ZQTrgsObjectId& idOut) const;
    virtual bool GetWorldPosition(ZQWorldPosition& posOut) const;

    // Writes the text form into the buffer (cut to fit) and returns the buffer.
    virtual char* ToString(char* bufferP, size_t size) const = 0;

    // Replaces the id with bytes as they came in a message; false when the count is not the
    // kind's size.
    bool SetData(const uint8_t* dataP, size_t size);

protected:
    virtual uint8_t* GetMutableData() = 0;
};

// A locator of one kind over an N-byte id.
template <int Type, uint32_t Size>
class CZQLocatorOf : public CZQLocator
{
public:
    static constexpr int kType = Type;
    static constexpr uint32_t kSize = Size;

    const uint8_t* GetData() const override { return m_id; }
    uint32_t GetSize() const override { return Size; }
    int GetType() const override { return Type; }

protected:
    uint8_t* GetMutableData() override { return m_id; }
    uint8_t m_id[Size] = {};
};

class CZQObjectLocator : public CZQLocatorOf<ZQLOCATOR_OBJECT, 16>
{
public:
    CZQObjectLocator() = default;
    explicit CZQObjectLocator(const ZQGUID& guid) { ZQGUIDToBytes(guid, m_id); }
    bool GetGUID(ZQGUID& guidOut) const override;
    char* ToString(char* bufferP, size_t size) const override;
};

class CZQStaticLocator : public CZQLocatorOf<ZQLOCATOR_STATIC, 11>
{
public:
    CZQStaticLocator() = default;
    explicit CZQStaticLocator(const ZQStaticId& id);
    bool GetStaticId(ZQStaticId& idOut) const override;
    char* ToString(char* bufferP, size_t size) const override;
};

class CZQServiceLocator : public CZQLocatorOf<ZQLOCATOR_SERVICE, 16>
{
public:
    CZQServiceLocator() = default;
    explicit CZQServiceLocator(const ZQGUID& guid) { ZQGUIDToBytes(guid, m_id); }
    bool GetGUID(ZQGUID& guidOut) const override;
    char* ToString(char* bufferP, size_t size) const override;
};

class CZQTrgsObjectLocator : public CZQLocatorOf<ZQLOCATOR_TRGSOBJECT, 17>
{
public:
    CZQTrgsObjectLocator() = default;
    explicit CZQTrgsObjectLocator(const ZQTrgsObjectId& id);
    bool GetTrgsObjectId(ZQTrgsObjectId& idOut) const override;
    char* ToString(char* bufferP, size_t size) const override;
};

class CZQWorldLocator : public CZQLocatorOf<ZQLOCATOR_WORLD, 16>
{
public:
    CZQWorldLocator() = default;
    explicit CZQWorldLocator(const ZQWorldPosition& pos);
    // Compares the coordinates as numbers, so -0.0 counts as zero.
    bool IsNull() const override;
    bool GetWorldPosition(ZQWorldPosition& posOut) const override;
    char* ToString(char* bufferP, size_t size) const override;
};
