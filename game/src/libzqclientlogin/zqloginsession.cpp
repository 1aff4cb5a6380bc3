/*
 * Holds what a login leaves in memory: the password, two configuration blobs, the age of the world
 * list and the data of a loaded character. The session owns its blobs and releases them through
 * one routine, whether the account is cleared or the session destroyed. The character record
 * separates freeing its slots from filling its fixed fields, and restoring it does both in that
 * order.
 */
#include "libzqclientlogin/zqloginsession.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libzqauth/zqcertconnection.h"
#include "libzqmessages/authservermessages.h"
#include "libzqresource/stringtablemgr.h"

CZQLoginSession::~CZQLoginSession() { FreeConfigs(); }

void CZQLoginSession::SetPassword(const char* textP)
{
    // The whole text is stored first, then the slash and six digits are cut off: "secret/123456"
    // has 13 characters and keeps 6. m_Tokencode records that the suffix was there.
    m_StoredPassword.Assign(textP);
    m_Tokencode = EndsWithSlashAndSixDigits(textP);
    if (m_Tokencode)
        m_StoredPassword.Truncate(m_StoredPassword.size() - 7);
}

namespace {
uint8_t* CopyBlob(const uint8_t* dataP, uint16_t length)
{
    // Allocated with malloc because the owner releases it with free.
    uint8_t* copyP = static_cast<uint8_t*>(std::malloc(length));
    if (copyP)
        std::memcpy(copyP, dataP, length);
    return copyP;
}
} // namespace

void CZQLoginSession::StoreConfigs(AS_AuthReply& reply)
{
    // A reply without this blob leaves the earlier copy in place. If the copy fails the pointer
    // becomes null, so it never keeps the freed address.
    if (reply.GetKeyConfigLen() && reply.GetKeyConfig())
    {
        std::free(m_KeyConfigP);
        m_KeyConfigP = CopyBlob(reply.GetKeyConfig(), reply.GetKeyConfigLen());
    }
    if (reply.GetUIConfigLen() && reply.GetUIConfig())
    {
        std::free(m_UIConfigP);
        m_UIConfigP = CopyBlob(reply.GetUIConfig(), reply.GetUIConfigLen());
    }
}

void CZQLoginSession::FreeConfigs()
{
    std::free(m_KeyConfigP);
    std::free(m_UIConfigP);
    // Nulling both pointers lets the destructor run this again after ClearAccount, since freeing
    // null does nothing.
    m_KeyConfigP = nullptr;
    m_UIConfigP = nullptr;
}

void CZQLoginSession::SetWorldStatusSeq(uint32_t seq)
{
    m_WorldStatusSeq = seq;
    TouchWorldListTime();
}

void CZQLoginSession::TouchWorldListTime() { m_WorldListTime = int64_t(ZQAuthNow()); }

// After ClearAccount the stored time is 0, so this returns the full clock value and the list looks
// very old.
int CZQLoginSession::GetSecondsSinceWorldList() const { return int(int64_t(ZQAuthNow()) - m_WorldListTime); }

uint32_t CZQLoginSession::GetAdminLevel() const
{
    const CZQCertificate* certP = GetCertificate();
    return certP ? certP->GetAdminLevel() : 0;
}

bool CZQLoginSession::IsCertificateExpired() const
{
    const CZQCertificate* certP = GetCertificate();
    // A missing certificate counts as expired.
    return !certP || certP->IsExpired(GetServerTimeOffset());
}

bool CZQLoginSession::GiveCertificateTo(CZQCertClientConnection* connectionP) const
{
    const CZQCertificate* certP = GetCertificate();
    // Tested before anything is handed over, so a false from here leaves the connection untouched.
    if (!connectionP || !certP || !HasKeyPair())
        return false;
    connectionP->SetCertificate(*certP);
    return connectionP->SetKeyPair(GetKeyPairN(), GetKeyPairE(), GetKeyPairD());
}

void CZQLoginSession::ClearAccount()
{
    FreeConfigs();
    m_StoredPassword.Wipe();
    m_Tokencode = false;
    m_BanExpiration = 0;
    m_WorldStatusSeq = 0;
    m_WorldListTime = 0;
}

ZQLoadedCharacter::ZQLoadedCharacter() { SetConstructionFields(); }

void ZQLoadedCharacter::Restore()
{
    // Must come first: SetConstructionFields does not touch the slots, so their data would
    // otherwise stay.
    Reset();
    SetConstructionFields();
}

void ZQLoadedCharacter::SetConstructionFields()
{
    std::memset(m_Name, 0, sizeof m_Name);
    m_CharacterID = 0;
    m_World = 0;
    m_Constant = ZQ_LOADED_CHARACTER_CONSTANT;
    std::memset(m_FixedPart, 0, sizeof m_FixedPart);
    std::memset(m_ItemBlock, 0, sizeof m_ItemBlock);
    std::memset(m_RecordPart, 0, sizeof m_RecordPart);
    const uint32_t constant = ZQ_LOADED_CHARACTER_CONSTANT;
    // Written after the memset, which would erase it. The array must hold at least 1101 bytes for
    // the write at index 1100.
    std::memcpy(m_RecordPart, &constant, 4);
    m_RecordPart[1100] = 1;
    m_ExtraByte = 0;
    m_Type13Value = 0;
    m_Type13Text.clear();
}

ZQLoadedCharacter::~ZQLoadedCharacter() { Reset(); }

// Reset uses the result for types 2 to 12 without a null test, so each of them needs a case here.
ZQCharacterDataSlot* ZQLoadedCharacter::Slot(int type)
{
    switch (type)
    {
    case 2: return &m_Type2Rest;
    case 3: return &m_Type3;
    case 4: return &m_Type4;
    case 5: return &m_Type5;
    case 6: return &m_Type6;
    case 7: return &m_Type7;
    case 8: return &m_Type8;
    case 9: return &m_Type9;
    case 10: return &m_Type10;
    case 11: return &m_Type11;
    case 12: return &m_Type12;
    default: return nullptr;
    }
}

void ZQLoadedCharacter::Reset()
{
    for (int type = 2; type <= 12; ++type)
    {
        ZQCharacterDataSlot* slotP = Slot(type);
        // The slot is then overwritten with a fresh one, so the destructor can call Reset again
        // after Restore without freeing the same data twice.
        std::free(slotP->m_DataP);
        *slotP = ZQCharacterDataSlot();
    }
    // The name, world and record bytes keep their values here; Restore resets those too.
    m_CharacterID = 0;
    m_Constant = ZQ_LOADED_CHARACTER_CONSTANT;
}
