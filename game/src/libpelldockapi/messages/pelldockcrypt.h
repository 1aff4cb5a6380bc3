// DES-CBC encryption of the 32-byte password and session fields. The key is
// derived afresh from the shared key string for every field and never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libzqcrypto/zqsecret.h"

constexpr size_t PELLDOCK_CRYPT_FIELD_SIZE = 32;

// Longest text an encrypted field holds: it must leave room for its NUL.
constexpr size_t PELLDOCK_CRYPT_MAX_TEXT = PELLDOCK_CRYPT_FIELD_SIZE - 1;

// Encrypts the text, its NUL and zero bytes up to 32 into out. False (out
// untouched) when the text does not fit or holds a NUL.
bool PelldockEncryptText(std::string_view text, uint8_t out[PELLDOCK_CRYPT_FIELD_SIZE]);

// Decrypts the first 32 bytes of a field; the text ends at the first NUL of
// the plaintext, or after all 32 bytes. False when the field holds fewer than
// 32 bytes or the cipher fails.
bool PelldockDecryptText(const uint8_t* data, size_t len, std::string& text);
// The same into secret storage, for session ids.
bool PelldockDecryptText(const uint8_t* data, size_t len, ZQSecretText& text);
