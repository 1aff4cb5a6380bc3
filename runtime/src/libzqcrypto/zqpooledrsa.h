#pragma once
// The RSA objects that every login creates and deletes, taken from pools of
// their own instead of the general heap.

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#endif

#include <crypto++/md5.h>
#include <crypto++/rsa.h>

#include "libzqutil/zqsuballocator.h"

// RSA-OAEP (SHA-1) encryption under the auth server's public key.
class CZQRSAOAEPEncryptor : public CryptoPP::RSAES_OAEP_SHA_Encryptor, public CZQPoolAllocated<CZQRSAOAEPEncryptor>
{
public:
    using CryptoPP::RSAES_OAEP_SHA_Encryptor::RSAES_OAEP_SHA_Encryptor;
    using CZQPoolAllocated<CZQRSAOAEPEncryptor>::operator new;
    using CZQPoolAllocated<CZQRSAOAEPEncryptor>::operator delete;
};

// RSA-OAEP (SHA-1) decryption with the certificate's key pair.
class CZQRSAOAEPDecryptor : public CryptoPP::RSAES_OAEP_SHA_Decryptor, public CZQPoolAllocated<CZQRSAOAEPDecryptor>
{
public:
    using CryptoPP::RSAES_OAEP_SHA_Decryptor::RSAES_OAEP_SHA_Decryptor;
    using CZQPoolAllocated<CZQRSAOAEPDecryptor>::operator new;
    using CZQPoolAllocated<CZQRSAOAEPDecryptor>::operator delete;
};

// The MD5 accumulator that every verification fills.
class CZQMD5VerificationAccumulator : public CryptoPP::PK_MessageAccumulatorImpl<CryptoPP::Weak1::MD5>,
                                      public CZQPoolAllocated<CZQMD5VerificationAccumulator>
{
public:
    using CZQPoolAllocated<CZQMD5VerificationAccumulator>::operator new;
    using CZQPoolAllocated<CZQMD5VerificationAccumulator>::operator delete;
};

// RSA PKCS #1 v1.5 signature verification with MD5 (the root key and the
// auth server's key).
class CZQRSAMD5Verifier : public CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Verifier,
                          public CZQPoolAllocated<CZQRSAMD5Verifier>
{
public:
    using Base = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Verifier;
    using Base::Base;
    using CZQPoolAllocated<CZQRSAMD5Verifier>::operator new;
    using CZQPoolAllocated<CZQRSAMD5Verifier>::operator delete;

    // From the accumulator pool; the library's own heap object when the pool
    // has nothing left, since the library uses the result without a check.
    CryptoPP::PK_MessageAccumulator *NewVerificationAccumulator() const override
    {
        if (CryptoPP::PK_MessageAccumulator *accumulatorP = new CZQMD5VerificationAccumulator)
            return accumulatorP;
        return Base::NewVerificationAccumulator();
    }
};
