/*
 * Handles the last part of a message for a Crypto++ cipher filter, adding padding when encrypting
 * and checking and stripping it when decrypting. LastPut takes over for PKCS and one-and-zeros
 * padding on block ciphers and leaves the other schemes to the base class. Library exceptions
 * raised in that step end as a log line and a flag, so a caller has to ask BadCiphertext after the
 * message ends.
 */
#include "libzqcrypto/filters.h"

#include <algorithm>
#include <cstring>

#include <crypto++/secblock.h>

#include "libzqbase/outputredir.h"

namespace {

void LogLibraryException(const CryptoPP::Exception &e)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "StreamTransformationFilter: %s\n", e.what());
}

}  // namespace

void CZQStreamTransformationFilter::LastPut(const CryptoPP::byte *inString, size_t length)
{
    // Cleared per message, so a filter that is used again does not report the previous message's
    // failure.
    m_BadCiphertext = false;
    const bool padded = m_padding == PKCS_PADDING || m_padding == ONE_AND_ZEROS_PADDING;
    const unsigned int s = m_mandatoryBlockSize;
    if (!padded || s <= 1)
    {
        // The unpadded schemes keep the library's own behaviour; whatever it
        // throws stops here.
        try
        {
            CryptoPP::StreamTransformationFilter::LastPut(inString, length);
        }
        catch (const CryptoPP::Exception &e)
        {
            m_BadCiphertext = true;
            LogLibraryException(e);
        }
        return;
    }

    try
    {
        if (m_cipher.IsForwardTransformation())
            PadAndEncrypt(inString, length, s);
        else
            DecryptAndUnpad(inString, length, s);
    }
    catch (const CryptoPP::Exception &e)
    {
        m_BadCiphertext = true;
        LogLibraryException(e);
    }
}

void CZQStreamTransformationFilter::PadAndEncrypt(const CryptoPP::byte *inString, size_t length, unsigned int s)
{
    // Whole blocks first (the buffering normally leaves only a partial one).
    size_t whole = length / s * s;
    if (whole)
    {
        CryptoPP::SecByteBlock out(whole);
        m_cipher.ProcessData(out, inString, whole);
        AttachedTransformation()->Put(out, whole);
        inString += whole;
        length -= whole;
    }

    // PKCS #7: s - length bytes of that value (a whole block of them when
    // nothing is left); one-and-zeros: 0x01, then zeros.
    CryptoPP::SecByteBlock block(s);
    if (length)
        std::memcpy(block, inString, length);
    // With s = 16 and 10 bytes left, six bytes of value 6 follow; with none left, sixteen bytes of
    // value 16, so the receiver always finds padding to strip.
    if (m_padding == PKCS_PADDING)
        std::memset(block + length, static_cast<int>(s - length), s - length);
    else
    {
        block[length] = 0x01;
        std::memset(block + length + 1, 0, s - length - 1);
    }
    m_cipher.ProcessData(block, block, s);
    AttachedTransformation()->Put(block, s);
}

void CZQStreamTransformationFilter::DecryptAndUnpad(const CryptoPP::byte *inString, size_t length, unsigned int s)
{
    // An empty final part fails here too, since valid padded ciphertext has at least one block.
    if (length != s)
    {
        m_BadCiphertext = true;
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
               "StreamTransformationFilter: ciphertext length is not a multiple of block size (length (%d) != s (%d)).\n",
               static_cast<int>(length), static_cast<int>(s));
        return;
    }

    CryptoPP::SecByteBlock space(s);
    m_cipher.ProcessData(space, inString, s);

    size_t keep = 0;
    if (m_padding == PKCS_PADDING)
    {
        CryptoPP::byte pad = space[s - 1];
        // The range test must come first: a pad above s would make s - pad wrap and start the scan
        // outside the block.
        if (pad == 0 || pad > s ||
            std::any_of(space.begin() + (s - pad), space.begin() + s, [pad](CryptoPP::byte b) { return b != pad; }))
        {
            m_BadCiphertext = true;
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "StreamTransformationFilter: invalid PKCS #7 block padding found.\n");
            return;
        }
        keep = s - pad;
    }
    else
    {
        // One and zeros: strip the trailing zeros and the 0x01 before them.
        size_t end = s;
        while (end > 0 && space[end - 1] == 0)
            --end;
        if (end == 0 || space[end - 1] != 0x01)
        {
            m_BadCiphertext = true;
            return;
        }
        // For a block of 10 data bytes, 0x01 and five zeros, end stops at 11 and 10 bytes are
        // kept.
        keep = end - 1;
    }
    AttachedTransformation()->Put(space, keep);
}
