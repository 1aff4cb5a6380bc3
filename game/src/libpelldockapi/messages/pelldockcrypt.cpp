// The DES calls are deprecated in OpenSSL 3 but still present; the service
// expects exactly this cipher.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "libpelldockapi/messages/pelldockcrypt.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

namespace {

// Shared with the operator service; only its last nine characters make the
// key.
const char kSharedKeyString[] = "IMKmu!.bkqU7D#WL@m&3:!3IQN?ml;wiRWqs^EanbnHou";
static_assert(sizeof(kSharedKeyString) == 46, "the shared key string has 45 characters");
constexpr size_t kKeyTextOffset = 36;

// Builds the key schedule and the initial vector (the key itself) for one
// field; the caller wipes both afterwards.
bool MakeKey(DES_cblock& key, DES_key_schedule& schedule)
{
    DES_string_to_key(kSharedKeyString + kKeyTextOffset, &key);
    // Unchecked as the service sets it: the derived key is used whatever its
    // strength.
    DES_set_key_unchecked(&key, &schedule);
    return true;
}

bool Crypt(const uint8_t* in, uint8_t* out, int direction)
{
    DES_cblock key;
    DES_key_schedule schedule;
    bool ok = MakeKey(key, schedule);
    if (ok) {
        DES_cblock iv;
        std::memcpy(iv, key, sizeof(iv));
        DES_ncbc_encrypt(in, out, PELLDOCK_CRYPT_FIELD_SIZE, &schedule, &iv, direction);
        OPENSSL_cleanse(iv, sizeof(iv));
    }
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&schedule, sizeof(schedule));
    return ok;
}

} // namespace

bool PelldockEncryptText(std::string_view text, uint8_t out[PELLDOCK_CRYPT_FIELD_SIZE])
{
    if (text.size() > PELLDOCK_CRYPT_MAX_TEXT || text.find('\0') != std::string_view::npos)
        return false;
    uint8_t plain[PELLDOCK_CRYPT_FIELD_SIZE] = {};
    std::memcpy(plain, text.data(), text.size());
    uint8_t cipher[PELLDOCK_CRYPT_FIELD_SIZE];
    const bool ok = Crypt(plain, cipher, DES_ENCRYPT);
    OPENSSL_cleanse(plain, sizeof(plain));
    if (ok)
        std::memcpy(out, cipher, sizeof(cipher));
    return ok;
}

namespace {

template <class Text>
bool DecryptInto(const uint8_t* data, size_t len, Text& text)
{
    ZQWipeString(text);
    if (!data || len < PELLDOCK_CRYPT_FIELD_SIZE)
        return false;
    uint8_t plain[PELLDOCK_CRYPT_FIELD_SIZE];
    if (!Crypt(data, plain, DES_DECRYPT))
        return false;
    // A plaintext without a NUL gives all 32 bytes and nothing beyond.
    const void* nul = std::memchr(plain, 0, sizeof(plain));
    const size_t textLen = nul ? static_cast<const uint8_t*>(nul) - plain : sizeof(plain);
    text.assign(reinterpret_cast<const char*>(plain), textLen);
    OPENSSL_cleanse(plain, sizeof(plain));
    return true;
}

} // namespace

bool PelldockDecryptText(const uint8_t* data, size_t len, std::string& text)
{
    return DecryptInto(data, len, text);
}

bool PelldockDecryptText(const uint8_t* data, size_t len, ZQSecretText& text)
{
    return DecryptInto(data, len, text);
}
