#pragma once
// Session-key packet encryption: each packet payload travels as
// [IV][Twofish-CBC(header, payload, PKCS #7 padding)], the 10-byte header
// holding a CRC-32, the payload length and the sender's time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <crypto++/crc.h>
#include <crypto++/modes.h>
#include <crypto++/simple.h>

#include "libzqbase/consolevar.h"
#include "libzqcrypto/assemblytwofish.h"
#include "libzqkernel/zqcriticalsection.h"
#include "libzqtcp/zqstreampktproc.h"
#include "libzqutil/zqsuballocator.h"

class CZQIPAddress;
class CZQPacket;

extern CConsoleInt g_PacketLifespanVar;           // PacketLifespan: seconds; 0 checks no age
extern CConsoleInt g_UDPPacketEncryptionStyleVar;  // UDPPacketEncryptionStyle: datagram form's style
extern CConsoleInt g_StaticInitVectorVar;          // StaticInitVector: nonzero = no IV, all-zero IV

constexpr size_t ZQ_PACKET_HEADER_SIZE = 10;
constexpr size_t ZQ_PACKET_IV_SIZE = 16;
constexpr size_t ZQ_SESSION_KEY_SIZE = 16;
// Packets open with a key tried newest first; older keys go once this many
// packets in a row opened with the newest.
constexpr int ZQ_NEWEST_KEY_PACKETS_TO_DROP_OLD = 5;

// The style a packet is built and read with: the stream form is always 2;
// the datagram form takes UDPPacketEncryptionStyle, any value other than 0
// or 1 counting as 2 so that a packet never leaves without its content.
int ZQPacketEncryptionStyle(bool stream);

// Bytes of the encrypted packet for length payload bytes in the given style,
// IV included when one is carried.
size_t ZQEncryptedPacketSize(int style, bool withIV, size_t length);

// Appends to a fixed buffer. Bytes past its capacity are dropped and the sink
// remembers that it overflowed.
class CZQBoundedArraySink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
public:
    CZQBoundedArraySink(uint8_t *bufferP, size_t capacity) : m_BufferP(bufferP), m_Capacity(capacity) {}
    size_t Put2(const CryptoPP::byte *inString, size_t length, int messageEnd, bool blocking) override;

    size_t GetLength() const { return m_Length; }
    bool Overflowed() const { return m_Overflowed; }
    void Reset()
    {
        m_Length = 0;
        m_Overflowed = false;
    }

private:
    uint8_t *m_BufferP;
    size_t m_Capacity;
    size_t m_Length = 0;
    bool m_Overflowed = false;
};

// Collects the first 10 bytes it receives as the header, runs a CRC-32 over
// header bytes 4..9 once they are complete and over every later byte, which
// it passes on to the output.
class CZQChecksumSink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
public:
    explicit CZQChecksumSink(CryptoPP::BufferedTransformation &output) : m_Output(output) {}
    size_t Put2(const CryptoPP::byte *inString, size_t length, int messageEnd, bool blocking) override;

    bool HeaderComplete() const { return m_HeaderLength == ZQ_PACKET_HEADER_SIZE; }
    uint32_t GetHeaderChecksum() const;
    uint32_t GetHeaderLength() const;
    uint32_t GetHeaderTime() const;
    uint32_t GetChecksum();

private:
    CryptoPP::BufferedTransformation &m_Output;
    uint8_t m_Header[ZQ_PACKET_HEADER_SIZE] = {};
    size_t m_HeaderLength = 0;
    CryptoPP::CRC32 m_Crc;
};

// One key's encryption of outgoing packets.
class CPacketEncryptor : public CZQPoolAllocated<CPacketEncryptor>
{
public:
    // A key not of 16, 24 or 32 bytes leaves the encryptor unkeyed: it then
    // refuses every packet.
    CPacketEncryptor(const uint8_t *keyP, size_t length);
    // Re-keys, starting from the all-zero IV. False when the key is refused.
    bool SetKey(const uint8_t *keyP, size_t length);
    bool IsKeyed() const { return m_Cipher.IsKeyed(); }

    // The IV of the next packet: all zeros with StaticInitVector, else fresh
    // random bytes.
    void ChooseIV();
    const uint8_t *GetIV() const { return m_IV; }

    // Writes the encrypted packet for length bytes at dataP to output, with
    // the IV chosen last. stream forces style 2. False, with a log line and
    // nothing written, when the result would exceed capacity bytes or the
    // encryptor has no key.
    bool EncryptPacket(bool stream, const uint8_t *dataP, size_t length, const CZQIPAddress *fromP,
                       CryptoPP::BufferedTransformation &output, size_t capacity);

    // The write side over byte buffers: chooses an IV and encrypts the stream
    // form into outP. The packet's length, or 0 when it was refused.
    size_t EncryptStreamPacket(const uint8_t *dataP, size_t length, const CZQIPAddress *fromP, uint8_t *outP,
                               size_t capacity);
    // The same from the payload of one packet into a new packet, which the
    // caller receives with one reference; null when it came out empty.
    CZQPacket *EncryptStreamPacket(const CZQPacket *packetP, const CZQIPAddress *fromP);

private:
    AssemblyTwofish::Encryption m_Cipher;
    CryptoPP::CBC_Mode_ExternalCipher::Encryption m_CBC;
    uint8_t m_IV[ZQ_PACKET_IV_SIZE] = {};
};

// One key's checking and decryption of incoming packets.
class CPacketDecryptor : public CZQPoolAllocated<CPacketDecryptor>
{
public:
    CPacketDecryptor(const uint8_t *keyP, size_t length);
    bool IsKeyed() const { return m_Cipher.IsKeyed(); }

    // True when the packet of size bytes at dataP passed every check; its
    // payload then went to output. Failures are logged with the peer address.
    bool DecryptPacket(bool stream, const uint8_t *dataP, size_t size, const CZQIPAddress *fromP,
                       CryptoPP::BufferedTransformation &output);

private:
    AssemblyTwofish::Decryption m_Cipher;
    CryptoPP::CBC_Mode_ExternalCipher::Decryption m_CBC;
};

// The read side: every key of the session, newest first, and how many
// packets in a row opened with the newest.
class CSessionKeyDecryptor
{
public:
    CSessionKeyDecryptor(const uint8_t *keyP, size_t length);
    ~CSessionKeyDecryptor();
    CSessionKeyDecryptor(const CSessionKeyDecryptor &) = delete;
    CSessionKeyDecryptor &operator=(const CSessionKeyDecryptor &) = delete;

    // Puts a new key in front; older ones stay until the newest has proved
    // itself. False (nothing changes) when the key is refused.
    bool AddKey(const uint8_t *keyP, size_t length);

    // Opens one stream packet into outP: the payload length, or 0 when no key
    // opens it (an empty payload counts as not opened).
    size_t DecryptStreamPacket(const uint8_t *dataP, size_t size, const CZQIPAddress *fromP, uint8_t *outP,
                               size_t capacity);
    // The same from the payload of one packet into a new packet, which the
    // caller receives with one reference; null when the packet was discarded.
    CZQPacket *DecryptStreamPacket(const CZQPacket *packetP, const CZQIPAddress *fromP);

    size_t GetKeyCount() const { return m_Keys.size(); }
    int GetNewestKeyCount() const { return m_NewestKeyCount; }

private:
    void OnOpened(size_t position);

    std::vector<std::unique_ptr<CPacketDecryptor>> m_Keys;  // newest first
    int m_NewestKeyCount = 0;
};

// The session-key encryption of a stream connection, as a module of its
// packet-processing agenda: the write helper sends each outgoing payload as
// one encrypted packet under the current key, the read helper opens each
// incoming packet with the session's keys and discards what none opens. The
// agenda that it is added to owns it.
//
// Sending and dispatching may run on different threads: each helper keeps
// its state behind a lock of its own, and a re-key takes both.
class CStreamPacketEncryptionModule : public CStreamPacketModule,
                                      public CZQPoolAllocated<CStreamPacketEncryptionModule>
{
public:
    // A key the cipher refuses leaves the module discarding every packet both
    // ways until SetSessionKey gives it one.
    CStreamPacketEncryptionModule(const uint8_t *keyP, size_t length);

    // Packets sent from here on use the new key; received packets still open
    // with the earlier keys until five in a row have opened with this one.
    // False, with nothing changed, when the key is refused.
    bool SetSessionKey(const uint8_t *keyP, size_t length);

    const char *GetName() override { return "CStreamPacketEncryptionModule"; }
};
