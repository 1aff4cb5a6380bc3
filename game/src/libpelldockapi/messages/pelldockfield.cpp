/*
 * Turns the byte field and the fixed records into wire bytes and back. Each record has a writer
 * and a reader that walk its members in the same order, so a change to one must be matched in the
 * other or every later value shifts. Record readers judge success once, at the end, which relies
 * on a failed stream staying failed. The record and list field templates reach these functions by
 * overload on the record type.
 */
#include "libpelldockapi/messages/pelldockfield.h"

void CPelldockBytesField::Write(CPelldockWriteStream& stream) const
{
    stream.PutUInt32(uint32_t(m_Value.size()));
    stream.Put(m_Value.data(), m_Value.size());
}

bool CPelldockBytesField::Read(CPelldockReadStream& stream)
{
    // Cleared first, so the early returns below leave an empty value and not one from an earlier
    // read.
    m_Value.clear();
    uint32_t count = 0;
    if (!stream.GetUInt32(count))
        return false;
    // A count of 1024 is still read; 1025 succeeds with an empty value and leaves the stream just
    // behind the count.
    if (count > PELLDOCK_MAX_LIST_COUNT)
        return true;
    // Tested before the resize, so a count of 40 with 32 bytes left fails without sizing the
    // buffer for it.
    if (count > stream.GetRemaining()) {
        stream.Skip(count); // marks the stream failed
        return false;
    }
    m_Value.resize(count);
    return stream.Get(m_Value.data(), count);
}

void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockAccountInfo& record)
{
    stream.Put(record.Name, sizeof(record.Name));
    stream.PutUInt32(record.Value1);
    stream.PutUInt32(record.Value2);
}

bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockAccountInfo& record)
{
    stream.Get(record.Name, sizeof(record.Name));
    stream.GetUInt32(record.Value1);
    return stream.GetUInt32(record.Value2);
}

// Offsets within the record: Value0 at 0, SessionId at 4, Value1 to Value3 from 36, the flags at
// 48 and 49.
void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockSessionInfo& record)
{
    stream.PutUInt32(record.Value0);
    stream.Put(record.SessionId, sizeof(record.SessionId));
    stream.PutUInt32(record.Value1);
    stream.PutUInt32(record.Value2);
    stream.PutUInt32(record.Value3);
    stream.PutUInt8(record.Flag1);
    stream.PutUInt8(record.Flag2);
}

bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockSessionInfo& record)
{
    stream.GetUInt32(record.Value0);
    stream.Get(record.SessionId, sizeof(record.SessionId));
    stream.GetUInt32(record.Value1);
    stream.GetUInt32(record.Value2);
    stream.GetUInt32(record.Value3);
    stream.GetUInt8(record.Flag1);
    return stream.GetUInt8(record.Flag2);
}

void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockPlayInfo& record)
{
    for (uint32_t value : record.Value)
        stream.PutUInt32(value);
}

bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockPlayInfo& record)
{
    for (uint32_t& value : record.Value)
        stream.GetUInt32(value);
    // The loop ignores the single results, so the stream's state decides for all six values.
    return !stream.Failed();
}

void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockPlayExtra& record)
{
    stream.PutUInt8(record.Flag);
    stream.PutUInt32(record.Value1);
    stream.PutUInt32(record.Value2);
}

bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockPlayExtra& record)
{
    stream.GetUInt8(record.Flag);
    stream.GetUInt32(record.Value1);
    return stream.GetUInt32(record.Value2);
}

void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockSubscriptionProperty& record)
{
    stream.PutUInt32(record.Key);
    stream.PutString(record.Text);
}

bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockSubscriptionProperty& record)
{
    stream.GetUInt32(record.Key);
    return stream.GetString(record.Text);
}

void WritePelldockRecord(CPelldockWriteStream& stream, const CPelldockSubscription& record)
{
    stream.PutUInt32(record.Kind);
    stream.PutUInt32(record.Status);
    stream.PutUInt32(record.Value2);
    stream.PutUInt32(record.Value3);
    stream.PutUInt32(record.Value4);
    stream.PutUInt32(record.Value5);
    // Value1 goes out after Value5, unlike its place in the struct; the reader depends on this
    // order.
    stream.PutUInt32(record.Value1);
    WritePelldockList(stream, record.Properties);
}

bool ReadPelldockRecord(CPelldockReadStream& stream, CPelldockSubscription& record)
{
    stream.GetUInt32(record.Kind);
    stream.GetUInt32(record.Status);
    stream.GetUInt32(record.Value2);
    stream.GetUInt32(record.Value3);
    stream.GetUInt32(record.Value4);
    stream.GetUInt32(record.Value5);
    stream.GetUInt32(record.Value1);
    // The list can succeed while being empty, so the stream is asked as well whether any earlier
    // read failed.
    return ReadPelldockList(stream, record.Properties) && !stream.Failed();
}
