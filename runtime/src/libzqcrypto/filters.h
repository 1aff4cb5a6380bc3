#pragma once
// Crypto++'s stream-transformation filter with a final step that logs bad
// ciphertext and drops it instead of throwing, so that callers detect the
// failure by their own checks on a shorter output.

#include <crypto++/filters.h>

class CZQStreamTransformationFilter : public CryptoPP::StreamTransformationFilter
{
public:
    CZQStreamTransformationFilter(CryptoPP::StreamTransformation &cipher, CryptoPP::BufferedTransformation *attachmentP = nullptr,
                                  BlockPaddingScheme padding = DEFAULT_PADDING)
        : CryptoPP::StreamTransformationFilter(cipher, attachmentP, padding)
    {
    }

    // The last message ended in bad ciphertext (logged and dropped).
    bool BadCiphertext() const { return m_BadCiphertext; }

protected:
    // With PKCS #7 or one-and-zeros padding: pads and encrypts the rest, or
    // decrypts the last block and strips its padding. A final part that is
    // not exactly one block, or bad padding, is logged and emits nothing.
    void LastPut(const CryptoPP::byte *inString, size_t length) override;

private:
    void PadAndEncrypt(const CryptoPP::byte *inString, size_t length, unsigned int s);
    void DecryptAndUnpad(const CryptoPP::byte *inString, size_t length, unsigned int s);

    bool m_BadCiphertext = false;
};
