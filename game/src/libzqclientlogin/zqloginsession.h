// The data a login produces: the login session (the auth agent plus the account's data) and the
// loaded-character record that the game client reads through the mediator.
#pragma once

#include <cstdint>
#include <string>

#include "libzqauth/zqauthagent.h"

class AS_AuthReply;
class CZQCertClientConnection;

class CZQLoginSession : public CZQAuthAgent
{
public:
    CZQLoginSession() = default;
    ~CZQLoginSession() override;

    // Stores the password; a final "/" followed by exactly six digits is a tokencode: those seven
    // characters are left out and the tokencode flag is set.
    void SetPassword(const char* textP);
    // The password as stored after an accepted login (without a tokencode).
    const char* GetPassword() const { return m_StoredPassword.c_str(); }
    bool HasTokencode() const { return m_Tokencode; }

    // Copies the reply's key and interface configurations, each only when it is not empty.
    void StoreConfigs(AS_AuthReply& reply);
    void FreeConfigs();
    const void* GetKeyConfig() const { return m_KeyConfigP; }
    const void* GetUIConfig() const { return m_UIConfigP; }

    void SetBanExpiration(uint32_t value) { m_BanExpiration = value; }
    uint32_t GetBanExpiration() const { return m_BanExpiration; }

    void SetWorldStatusSeq(uint32_t seq);
    uint32_t GetWorldStatusSeq() const { return m_WorldStatusSeq; }
    void TouchWorldListTime();
    int GetSecondsSinceWorldList() const;

    uint32_t GetAdminLevel() const;
    bool IsCertificateExpired() const;
    // The certificate and key pair to a certificate connection; false when there are none.
    bool GiveCertificateTo(CZQCertClientConnection* connectionP) const;

    // Everything an account left behind, for the next account of the process; the password is
    // wiped.
    void ClearAccount();
    const CZQSecretString& GetStoredPasswordStorage() const { return m_StoredPassword; }

private:
    CZQSecretString m_StoredPassword;
    bool m_Tokencode = false;
    uint8_t* m_KeyConfigP = nullptr;
    uint8_t* m_UIConfigP = nullptr;
    uint32_t m_BanExpiration = 0;
    uint32_t m_WorldStatusSeq = 0;
    int64_t m_WorldListTime = 0;
};

// One appended data block of the loaded character.
struct ZQCharacterDataSlot
{
    uint8_t* m_DataP = nullptr;
    uint16_t m_Length = 0;
    uint8_t m_Received = 0;
};

constexpr uint32_t ZQ_LOADED_CHARACTER_CONSTANT = 4096;
constexpr size_t ZQ_CHARACTER_FIXED_SIZE = 32;
constexpr size_t ZQ_CHARACTER_RECORD_SIZE = 1124;

struct ZQLoadedCharacter
{
    ZQLoadedCharacter();
    ~ZQLoadedCharacter();
    ZQLoadedCharacter(const ZQLoadedCharacter&) = delete;
    ZQLoadedCharacter& operator=(const ZQLoadedCharacter&) = delete;

    // Frees every data block, clears the lengths and flags, CharacterID 0, the constant 4096.
    void Reset();
    // Reset, and every field as it was after construction: nothing of an earlier character stays.
    void Restore();
    // The slot of a data type (2 for the remainder of type 2); null for other types.
    ZQCharacterDataSlot* Slot(int type);

    char m_Name[32];
    uint32_t m_CharacterID;
    uint32_t m_World;
    uint32_t m_Constant;
    uint8_t m_FixedPart[ZQ_CHARACTER_FIXED_SIZE];
    uint8_t m_ItemBlock[32];
    uint8_t m_RecordPart[ZQ_CHARACTER_RECORD_SIZE];
    uint8_t m_ExtraByte;
    ZQCharacterDataSlot m_Type2Rest, m_Type3, m_Type4, m_Type8, m_Type9, m_Type5, m_Type6, m_Type7, m_Type10,
        m_Type11, m_Type12;
    uint32_t m_Type13Value;
    std::string m_Type13Text;

private:
    void SetConstructionFields();
};
