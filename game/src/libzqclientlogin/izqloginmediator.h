// IZQLoginMediator: the one front object of the login. The launcher's windows and, after the
// launch, the outside game client call it through its table of virtual operations, so the order
// of the operations below is an interface and must not change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libzqbase/zqresult.h"
#include "libzqcrypto/zqsecret.h"

class AS_CharacterInfo;
class CMessageConnection;
class CZQMessageObj;
class CZQPacket;
class CZQPelldockClient;
class CZQTCPOperation;
class IZQLoginObserver;
class IZQTCPEngine;
struct ZQLoadedCharacter;

struct ZQLoginCredentials
{
    char UserName[32];
    char Password[32];
    uint8_t KeyConfigMD5[16];
    uint8_t UIConfigMD5[16];
    // Laid out as a std::string (the game client's copy of this record says so); its buffer, when
    // the text does not fit inside, is secret storage.
    ZQSecretText PelldockSessionId;
    uint8_t Flags;
};

static_assert(sizeof(ZQSecretText) == sizeof(std::string) && alignof(ZQSecretText) == alignof(std::string));

struct ZQLoadCharacterParams
{
    uint32_t CharacterIndex;
    // In the order of the load request's digests.
    uint8_t Digests[11][16];
};

struct ZQCreateCharacterParams
{
    char CharacterName[36];
    uint32_t WorldIndex;
    uint32_t Unused;
    // Skin tone, body, head, hair, hair colour, tattoo, facial hair, facial hair colour.
    uint32_t AppearanceIds[8];
    // Hat, glasses, coat, shirt, gloves, pants, tights, shoes.
    uint32_t ItemIds[8];
    uint32_t TraitId;
    char RealFirstName[32];
    char RealLastName[32];
    const char* Background;
};

// What GetUDPSessionInfo fills: the last 16 bytes (the session secret and 12 more) leave
// encrypted with the margin session key.
struct ZQUDPSessionInfo
{
    uint64_t GlobalCharacterId;
    uint32_t ValueA;
    uint32_t ValueB;
    uint8_t SecretBlock[16];
};

using ZQStringList = std::vector<std::string>;

class IZQLoginMediator
{
public:
    virtual const char* GetImplName() = 0;
    virtual ~IZQLoginMediator() = default;
    virtual ZQRESULT Init(IZQTCPEngine* engineP) = 0;
    virtual ZQRESULT Term() = 0;
    virtual bool IsInitialized() = 0;
    virtual void SetClientPatched() = 0;
    virtual bool IsClientPatched() = 0;
    virtual void SetLauncherVersion(const uint32_t* versionP) = 0;
    virtual const uint32_t* GetLauncherVersion() = 0;
    virtual void SetClientVersion(const uint32_t* versionP) = 0;
    virtual const uint32_t* GetClientVersion() = 0;
    virtual bool IsRequestPending() = 0;
    virtual ZQRESULT Login(const ZQLoginCredentials* credentialsP) = 0;
    virtual void Logout() = 0;
    virtual ZQLoginCredentials* GetLoginCredentials() = 0;
    virtual uint8_t GetSelectedCharacterIndex() = 0;
    virtual AS_CharacterInfo* GetCharacter(uint8_t index) = 0;
    virtual AS_CharacterInfo* GetSelectedCharacter() = 0;
    virtual const void* GetKeyConfig() = 0;
    virtual const void* GetUIConfig() = 0;
    virtual uint32_t GetAdminLevel() = 0;
    virtual bool IsAdmin() = 0;
    virtual bool HasSecurIdTokencode() = 0;
    virtual const char* GetAccountName() = 0;
    virtual const char* GetPassword() = 0;
    virtual uint32_t GetBanExpiration() = 0;
    // Whether the loaded character holds data of a type, in this slot order.
    virtual bool HasCharacterData8() = 0;
    virtual bool HasCharacterData9() = 0;
    virtual bool HasCharacterData5() = 0;
    virtual bool HasCharacterData6() = 0;
    virtual bool HasCharacterData7() = 0;
    virtual bool HasCharacterData3() = 0;
    virtual bool HasCharacterData4() = 0;
    virtual bool HasCharacterData10() = 0;
    virtual bool HasCharacterData11() = 0;
    virtual bool HasCharacterData2() = 0;
    virtual bool HasCharacterData12() = 0;
    // The loaded character's data of a type and its size (sizeP may be null), in this slot order.
    virtual const void* GetCharacterData8(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData9(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData5(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData6(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData7(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData3(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData4(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData10(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData11(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterData12(uint16_t* sizeP) = 0;
    virtual const void* GetCharacterFixedData() = 0;
    virtual const void* GetCharacterRecordData() = 0;
    // Type 2 beyond its record part.
    virtual const void* GetCharacterData2(uint16_t* sizeP) = 0;
    virtual bool HasCharacterValue() = 0;
    virtual uint32_t GetCharacterValue() = 0;
    virtual const std::string* GetCharacterText() = 0;
    virtual const uint8_t* GetMarginSessionKey() = 0;
    virtual uint8_t GetCharacterCount() = 0;
    virtual const char* GetCharacterName(uint32_t index) = 0;
    virtual const char* GetCharacterWorldName(uint32_t index) = 0;
    virtual uint8_t GetCharacterStatus(uint32_t index) = 0;
    virtual void RemoveCharacter(uint32_t index) = 0;
    virtual void LoadCharacter(const ZQLoadCharacterParams* paramsP) = 0;
    virtual void DeleteCharacter(uint32_t index) = 0;
    virtual ZQLoadedCharacter* GetLoadedCharacter() = 0;
    virtual uint8_t GetWorldCount() = 0;
    virtual const char* GetWorldName(uint32_t index) = 0;
    virtual uint8_t GetWorldStatus(uint32_t index) = 0;
    virtual uint8_t GetWorldType(uint32_t index) = 0;
    virtual uint8_t GetWorldPopulation(uint32_t index) = 0;
    virtual std::string& GetMarginHostName() = 0;
    virtual ZQRESULT RequestWorldList(bool manualRefresh) = 0;
    virtual int GetSecondsSinceWorldList() = 0;
    virtual ZQStringList& GetClientStrings() = 0;
    virtual void ConnectToWorld(uint32_t worldIndex) = 0;
    virtual ZQRESULT CreateCharacter(const ZQCreateCharacterParams* paramsP) = 0;
    virtual void SetClientHooks(void* hookHolderP, void* transportP, void* valueP) = 0;
    virtual void* GetClientHooks() = 0;
    virtual void* GetClientHookValue() = 0;
    virtual CZQPelldockClient* GetPelldockClient() = 0;
    virtual CZQPelldockClient* CreatePelldockClient() = 0;
    virtual bool RequestPlaySession() = 0;
    virtual void UpdatePelldockClient() = 0;
    virtual void OpenAccountPageIfFirstLogin() = 0;
    virtual void CreateFirstLoginMarker() = 0;
    virtual ZQRESULT StartFailover(uint32_t value) = 0;
    virtual bool HasMarginConnection() = 0;
    virtual bool SendMarginMessage(CZQMessageObj& message) = 0;
    virtual bool DisconnectAuthServer() = 0;
    virtual CMessageConnection* GetAuthConnection() = 0;
    virtual bool DisconnectMarginServer() = 0;
    virtual int AddObserver(IZQLoginObserver* observerP) = 0;
    virtual int RemoveObserver(IZQLoginObserver* observerP) = 0;
    virtual ZQRESULT GetLastResult() = 0;
    virtual bool OnAuthConnectionEvent(CMessageConnection* connectionP, CZQTCPOperation* opP) = 0;
    virtual bool OnAuthMessage(CZQPacket* packetP) = 0;
    virtual bool OnMarginMessage(CZQPacket* packetP) = 0;
    virtual bool OnMarginConnectionEvent(CMessageConnection* connectionP, CZQTCPOperation* opP) = 0;
    virtual ZQRESULT GetUDPSessionInfo(ZQUDPSessionInfo* outP, uint32_t valueA, uint32_t valueB) = 0;
    virtual void AddClientString(const std::string& text) = 0;
};
