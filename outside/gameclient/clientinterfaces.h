// The game client's own copy of the objects the launcher hands it: the TCP engine, the login
// mediator, the login observer and the records that cross between them. Written from the tables of
// the login's design and frozen here, never taken from the launcher's headers, so that a change of
// slot order or record layout on the launcher's side shows up as a broken game client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gameclient {

// A 16-byte GUID, returned by value from the value object.
struct SGuid
{
    // Data1 to Data4 take 4 + 2 + 2 + 8 = 16 bytes with no padding. The size matters beyond
    // storage, because a record returned by value can travel by a different calling rule once it
    // grows, so nothing may be added here.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// The address record the mediator hands the transport: family, port, address, padding.
struct SIPAddress
{
    // Kept as raw bytes, so this header fixes the total of 16 but not where one part ends and the
    // next begins. Whoever fills or reads the record must agree on the offsets and byte order.
    uint8_t Bytes[16];
};

} // namespace gameclient

// The engine. Virtual operations in their fixed order; the queue pump is an ordinary member of the
// engine's base, bound at load time to the program that loads us.
class IZQTCPEngine
{
public:
    // Under the C++ ABI used on Linux a virtual destructor takes two table entries, so
    // MonitorPort, operation 2, sits at zero-based entry 2 and Connect, operation 7, at entry 7.
    // Dropping the destructor would move each later call two entries down. It has no body here, so
    // the table itself is emitted by whichever module defines it.
    virtual ~IZQTCPEngine();                                                                    // 1
    virtual int32_t MonitorPort(uint16_t port, void* listenerP, uint32_t localAddress) = 0;       // 2
    virtual int32_t UDPMonitorPort(uint16_t port, void* connectionP, uint32_t localAddress) = 0;  // 3
    virtual int32_t UDPMonitorAnyPort(uint16_t* portP, void* connectionP, uint32_t localAddress) = 0; // 4
    virtual int32_t Disconnect(void* connectionP) = 0;                                            // 5
    virtual int32_t UnmonitorPort(uint16_t port, void** listenerPP, uint32_t localAddress) = 0;   // 6
    virtual void Connect(void* connectionP) = 0;                                                  // 7
    virtual bool Close(void* connectionP, bool graceful) = 0;                                     // 8
    virtual void SendBuffer(void* dataP, uint32_t length, void* connectionP, int action) = 0;     // 9
    // Virtual calls find their target by slot alone, so the address type may live in the
    // gameclient namespace even if the other side calls it something else. Only its layout and the
    // argument order have to agree.
    virtual void SendBufferTo(void* dataP, uint32_t length, const gameclient::SIPAddress& target, void* connectionP,
                              int action) = 0;                                                    // 10
    virtual bool QueryFlag(void* argP) = 0;                                                       // 11
    virtual void QueryCounters(void* argP, uint32_t* firstP, uint32_t* secondP) = 0;              // 12
    virtual void CleanupConnection(void* connectionP) = 0;                                        // 13

    // Not virtual, so it is found by its mangled symbol name. The class must therefore stay in the
    // global namespace under this exact name. The return type is not part of that symbol: changing
    // it would still link and then misread the result.
    int32_t RunCompletedOperationQueue();
};

// Login observer: two operations and no virtual destructor; the engine pointer follows the table.
class IZQLoginObserver
{
public:
    // With no virtual destructor ahead of it, this is table entry 0 and OnLoginError is entry 1. A
    // virtual destructor placed first would push both down by two.
    virtual void OnLoginEvent(int event) = 0;
    virtual void OnLoginError(int error) = 0;
    // With 8-byte pointers the table pointer fills bytes 0 to 7 and this field lands at offset 8.
    // It has to remain the first data member, since code on the other side may reach it by offset
    // instead of by name.
    IZQTCPEngine* m_EngineP = nullptr;

protected:
    // Protected and non-virtual: nobody can delete an observer through this base, which keeps
    // ownership with the code that made the derived object, and no table entry is spent on it.
    ~IZQLoginObserver() = default;
};

// Holds a std::string, so it must be constructed and destroyed as an object and never cleared or
// copied as raw bytes. Both modules also need the same standard library string layout, because
// Flags comes after the string and moves with its size.
struct ZQLoginCredentials
{
    char UserName[32];
    char Password[32];
    // Both digests are 16 raw bytes, the size of an MD5 result, not hexadecimal text. They start
    // at offsets 64 and 80, so the string after them begins at 96, already aligned for a pointer.
    uint8_t KeyConfigMD5[16];
    uint8_t UIConfigMD5[16];
    std::string PelldockSessionId;
    uint8_t Flags;
};

// Plain data with no padding: 4 bytes of index and 11 digests of 16 bytes make 4 + 176 = 180, the
// size asserted below. A twelfth digest would make it 196 and stop the build.
struct ZQLoadCharacterParams
{
    uint32_t CharacterIndex;
    uint8_t Digests[11][16];
};
static_assert(offsetof(ZQLoadCharacterParams, CharacterIndex) == 0);
static_assert(offsetof(ZQLoadCharacterParams, Digests) == 4);
static_assert(sizeof(ZQLoadCharacterParams) == 180);

// The fields before Background add up to 36 + 4 + 4 + 32 + 32 + 4 + 32 + 32 = 176. That is a
// multiple of 8, so the pointer follows without padding.
struct ZQCreateCharacterParams
{
    char CharacterName[36];
    uint32_t WorldIndex;
    // Has to stay although nothing is named after it: it fills offsets 40 to 43. Without it
    // AppearanceIds would start at 40 instead of 44, and each later field would shift too.
    uint32_t Unused;
    uint32_t AppearanceIds[8];
    uint32_t ItemIds[8];
    uint32_t TraitId;
    char RealFirstName[32];
    char RealLastName[32];
    // The one part of the record that is not stored in place. The text belongs to the caller and
    // has to stay alive at least until CreateCharacter returns.
    const char* Background;
};
static_assert(offsetof(ZQCreateCharacterParams, WorldIndex) == 36);
static_assert(offsetof(ZQCreateCharacterParams, AppearanceIds) == 44);
static_assert(offsetof(ZQCreateCharacterParams, ItemIds) == 76);
static_assert(offsetof(ZQCreateCharacterParams, TraitId) == 108);
static_assert(offsetof(ZQCreateCharacterParams, RealFirstName) == 112);
static_assert(offsetof(ZQCreateCharacterParams, RealLastName) == 144);
static_assert(offsetof(ZQCreateCharacterParams, Background) == 176);

// The record GetUDPSessionInfo, operation 96, takes as outP. The caller provides the storage, 8 +
// 4 + 4 + 16 = 32 bytes without padding.
struct ZQUDPSessionInfo
{
    uint64_t GlobalCharacterId;
    uint32_t ValueA;
    uint32_t ValueB;
    uint8_t SecretBlock[16];
};
static_assert(offsetof(ZQUDPSessionInfo, ValueA) == 8);
static_assert(offsetof(ZQUDPSessionInfo, SecretBlock) == 16);

// An 8-byte pointer, a 2-byte length and a 1-byte flag make 11 bytes, which pointer alignment
// rounds up to the asserted 16. The length is 16 bits wide, so one slot describes at most 65535
// bytes.
struct ZQCharacterDataSlot
{
    uint8_t* DataP;
    uint16_t Length;
    // Kept apart from Length, so the layout can tell a type that arrived with no bytes from one
    // that did not arrive.
    uint8_t Received;
};

// The loaded character: fixed fields, then one slot per appended data type.
struct ZQLoadedCharacter
{
    char Name[32];
    uint32_t CharacterID;
    uint32_t World;
    uint32_t Constant;  // 4096
    // The byte arrays need no alignment, so they pack tightly: 44 + 32 = 76 for ItemBlock, 76 + 32
    // = 108 for RecordPart, and 108 + 1124 = 1232 for ExtraByte.
    uint8_t FixedPart[32];
    uint8_t ItemBlock[32];
    uint8_t RecordPart[1124];
    uint8_t ExtraByte;
    // The order is that of the layout, not of the numbers: Type8 is the fourth slot, at 1240 + 3 *
    // 16 = 1288, and Type5 the sixth, at 1320. The slots share one type and the asserts pin just
    // the first and last, so swapping two in between still compiles and must be checked by hand.
    ZQCharacterDataSlot Type2Rest, Type3, Type4, Type8, Type9, Type5, Type6, Type7, Type10, Type11, Type12;
    uint32_t Type13Value;
    std::string Type13Text;
};
static_assert(offsetof(ZQLoadedCharacter, CharacterID) == 32);
static_assert(offsetof(ZQLoadedCharacter, World) == 36);
static_assert(offsetof(ZQLoadedCharacter, Constant) == 40);
static_assert(offsetof(ZQLoadedCharacter, FixedPart) == 44);
static_assert(offsetof(ZQLoadedCharacter, ItemBlock) == 76);
static_assert(offsetof(ZQLoadedCharacter, RecordPart) == 108);
static_assert(offsetof(ZQLoadedCharacter, ExtraByte) == 1232);
// ExtraByte ends at 1233, and the pointer that opens the first slot needs a multiple of 8, so 7
// bytes of padding bring it to 1240.
static_assert(offsetof(ZQLoadedCharacter, Type2Rest) == 1240);
static_assert(sizeof(ZQCharacterDataSlot) == 16);
static_assert(offsetof(ZQLoadedCharacter, Type12) == 1240 + 10 * 16);
// Eleven slots of 16 bytes end at 1240 + 176 = 1416. The string after this 4-byte value is aligned
// again and starts at 1424.
static_assert(offsetof(ZQLoadedCharacter, Type13Value) == 1416);

// The game's objects given to SetClientHooks. The hook holder's first member is the hook object.
// The names are the launcher's for the same tables: a checked build compares class names across
// the two modules when it calls through them.
class IZQClientMarginHook
{
public:
    // The numbered operations with empty bodies hold table entries, so they can't be removed or
    // reordered. There is no destructor, so operation n is zero-based entry n - 1, unlike in the
    // engine. Their bodies let an implementing class supply just the two pure operations, while a
    // call to one of the others does nothing.
    virtual void Op1() {}
    virtual void Op2() {}
    virtual void Op3() {}
    virtual int OnMarginMessage(uint16_t messageId, void* packetP) = 0;  // 4
    virtual void Op5() {}
    virtual void Op6() {}
    virtual void Op7() {}
    virtual void Op8() {}
    virtual void Op9() {}
    virtual void Op10() {}
    virtual void Op11() {}
    virtual void Op12() {}
    virtual void Op13() {}
    virtual void Op14() {}
    virtual void GetUDPSessionValues(uint32_t* firstP, uint32_t* secondP) = 0;  // 15
};

// SetClientHooks takes the address of this holder, not of the hook. Its parameter is a void*, so
// the compiler would accept the hook itself, and the reader would then take the hook's table
// pointer for HookP.
struct SClientHookHolder
{
    IZQClientMarginHook* HookP;
    void* Reserved;
};
static_assert(offsetof(SClientHookHolder, HookP) == 0);

class IZQClientTransportInfo
{
public:
    virtual void Op1() {}
    virtual void Op2() {}
    virtual void Op3() {}
    virtual void Op4() {}
    virtual void Op5() {}
    virtual void Op6() {}
    virtual void Op7() {}
    virtual void Op8() {}
    virtual void Op9() {}
    virtual void Op10() {}
    virtual void Op11() {}
    virtual void Op12() {}
    // Reached in two steps, GetInfo on the transport and then this. It is zero-based entry 12, and
    // the twelve empty operations before it exist to put it there.
    virtual bool ReusesSessions() = 0;  // 13
};

class IZQClientTransport
{
public:
    virtual void Op1() {}
    virtual void Op2() {}
    virtual void Op3() {}
    virtual void Op4() {}
    virtual void Op5() {}
    virtual void Op6() {}
    virtual int32_t OpenSession(int32_t flags) = 0;  // 7
    virtual void CloseSession(int32_t handle) = 0;   // 8
    virtual void Op9() {}
    // Takes the same four values as RequestSession, with a session handle in front. The two have
    // different names and neighbouring entries, so picking the wrong one shifts each argument by
    // one place.
    virtual int32_t RequestSessionOn(int32_t handle, const gameclient::SIPAddress& address, uint32_t first,
                                     uint32_t second, uint32_t failoverValue) = 0;  // 10
    virtual int32_t RequestSession(const gameclient::SIPAddress& address, uint32_t first, uint32_t second,
                                   uint32_t failoverValue) = 0;  // 11
    virtual void Op12() {}
    virtual void Op13() {}
    virtual void Op14() {}
    virtual void Op15() {}
    virtual void Op16() {}
    virtual void Op17() {}
    virtual IZQClientTransportInfo* GetInfo() = 0;  // 18
};

class IZQClientHookValue
{
public:
    virtual void Op1() {}
    virtual void Op2() {}
    virtual void Op3() {}
    virtual void Op4() {}
    virtual void Op5() {}
    virtual void Op6() {}
    virtual void Op7() {}
    // Returns the 16 bytes by value, so the caller owns its copy and has nothing to free. It is
    // zero-based entry 7 of a table without a destructor.
    virtual gameclient::SGuid GetGobFileGuid() = 0;  // 8
};

// The login mediator, operations numbered from 1 in slot order.
class IZQLoginMediator
{
public:
    virtual const char* GetImplName() = 0;                                  // 1
    // Takes two table entries, 1 and 2, after GetImplName at 0. From Init onward the operation
    // number therefore equals the zero-based entry: Login, operation 13, is entry 13, at byte 104
    // with 8-byte pointers.
    virtual ~IZQLoginMediator();                                            // 2
    virtual int32_t Init(IZQTCPEngine* engineP) = 0;                         // 3
    virtual int32_t Term() = 0;                                             // 4
    virtual bool IsInitialized() = 0;                                       // 5
    virtual void SetClientPatched() = 0;                                    // 6
    virtual bool IsClientPatched() = 0;                                     // 7
    // The pointer carries no element count, so both sides must already agree on how many 32-bit
    // values stand behind it. The same goes for the three version calls that follow.
    virtual void SetLauncherVersion(const uint32_t* versionP) = 0;          // 8
    virtual const uint32_t* GetLauncherVersion() = 0;                       // 9
    virtual void SetClientVersion(const uint32_t* versionP) = 0;            // 10
    virtual const uint32_t* GetClientVersion() = 0;                         // 11
    virtual bool IsRequestPending() = 0;                                    // 12
    virtual int32_t Login(const ZQLoginCredentials* credentialsP) = 0;      // 13
    virtual void Logout() = 0;                                              // 14
    virtual ZQLoginCredentials* GetLoginCredentials() = 0;                  // 15
    virtual uint8_t GetSelectedCharacterIndex() = 0;                        // 16
    virtual void* GetCharacter(uint8_t index) = 0;                          // 17
    virtual void* GetSelectedCharacter() = 0;                               // 18
    virtual const void* GetKeyConfig() = 0;                                 // 19
    virtual const void* GetUIConfig() = 0;                                  // 20
    virtual uint32_t GetAdminLevel() = 0;                                   // 21
    virtual bool IsAdmin() = 0;                                             // 22
    virtual bool HasSecurIdTokencode() = 0;                                 // 23
    virtual const char* GetAccountName() = 0;                               // 24
    virtual const char* GetPassword() = 0;                                  // 25
    virtual uint32_t GetBanExpiration() = 0;                                // 26
    // This run and the Get run from 38 do not line up throughout. Types 8 to 11, operations 27 to
    // 35, have their getter 11 places later, but type 12 goes from 37 to 47 and type 2 from 36 to
    // 50. Take each number from its own line.
    virtual bool HasCharacterData8() = 0;                                   // 27
    virtual bool HasCharacterData9() = 0;                                   // 28
    virtual bool HasCharacterData5() = 0;                                   // 29
    virtual bool HasCharacterData6() = 0;                                   // 30
    virtual bool HasCharacterData7() = 0;                                   // 31
    virtual bool HasCharacterData3() = 0;                                   // 32
    virtual bool HasCharacterData4() = 0;                                   // 33
    virtual bool HasCharacterData10() = 0;                                  // 34
    virtual bool HasCharacterData11() = 0;                                  // 35
    virtual bool HasCharacterData2() = 0;                                   // 36
    virtual bool HasCharacterData12() = 0;                                  // 37
    virtual const void* GetCharacterData8(uint16_t* sizeP) = 0;             // 38
    virtual const void* GetCharacterData9(uint16_t* sizeP) = 0;             // 39
    virtual const void* GetCharacterData5(uint16_t* sizeP) = 0;             // 40
    virtual const void* GetCharacterData6(uint16_t* sizeP) = 0;             // 41
    virtual const void* GetCharacterData7(uint16_t* sizeP) = 0;             // 42
    virtual const void* GetCharacterData3(uint16_t* sizeP) = 0;             // 43
    virtual const void* GetCharacterData4(uint16_t* sizeP) = 0;             // 44
    virtual const void* GetCharacterData10(uint16_t* sizeP) = 0;            // 45
    virtual const void* GetCharacterData11(uint16_t* sizeP) = 0;            // 46
    virtual const void* GetCharacterData12(uint16_t* sizeP) = 0;            // 47
    // This call and GetCharacterRecordData have no size argument, unlike the numbered types around
    // them, so the caller must know the length beforehand.
    virtual const void* GetCharacterFixedData() = 0;                        // 48
    virtual const void* GetCharacterRecordData() = 0;                       // 49
    virtual const void* GetCharacterData2(uint16_t* sizeP) = 0;             // 50
    virtual bool HasCharacterValue() = 0;                                   // 51
    virtual uint32_t GetCharacterValue() = 0;                               // 52
    virtual const std::string* GetCharacterText() = 0;                      // 53
    virtual const uint8_t* GetMarginSessionKey() = 0;                       // 54
    virtual uint8_t GetCharacterCount() = 0;                                // 55
    virtual const char* GetCharacterName(uint32_t index) = 0;               // 56
    virtual const char* GetCharacterWorldName(uint32_t index) = 0;          // 57
    virtual uint8_t GetCharacterStatus(uint32_t index) = 0;                 // 58
    virtual void RemoveCharacter(uint32_t index) = 0;                       // 59
    virtual void LoadCharacter(const ZQLoadCharacterParams* paramsP) = 0;   // 60
    virtual void DeleteCharacter(uint32_t index) = 0;                       // 61
    virtual ZQLoadedCharacter* GetLoadedCharacter() = 0;                    // 62
    virtual uint8_t GetWorldCount() = 0;                                    // 63
    virtual const char* GetWorldName(uint32_t index) = 0;                   // 64
    virtual uint8_t GetWorldStatus(uint32_t index) = 0;                     // 65
    virtual uint8_t GetWorldType(uint32_t index) = 0;                       // 66
    virtual uint8_t GetWorldPopulation(uint32_t index) = 0;                 // 67
    // Hands out a modifiable reference, so a caller can change the string in place. That works
    // only while both modules share one string layout and one allocator, as growing it here frees
    // memory obtained there.
    virtual std::string& GetMarginHostName() = 0;                           // 68
    virtual int32_t RequestWorldList(bool manualRefresh) = 0;               // 69
    virtual int GetSecondsSinceWorldList() = 0;                             // 70
    virtual std::vector<std::string>& GetClientStrings() = 0;               // 71
    virtual void ConnectToWorld(uint32_t worldIndex) = 0;                   // 72
    virtual int32_t CreateCharacter(const ZQCreateCharacterParams* paramsP) = 0; // 73
    // All three arguments are void*, so the compiler can't notice a swap: the order is holder,
    // transport, value. An object with several bases must first be converted to the interface
    // type, because void* keeps whatever address it is given.
    virtual void SetClientHooks(void* hookHolderP, void* transportP, void* valueP) = 0; // 74
    virtual void* GetClientHooks() = 0;                                     // 75
    virtual void* GetClientHookValue() = 0;                                 // 76
    virtual void* GetPelldockClient() = 0;                                  // 77
    virtual void* CreatePelldockClient() = 0;                               // 78
    virtual bool RequestPlaySession() = 0;                                  // 79
    virtual void UpdatePelldockClient() = 0;                                // 80
    virtual void OpenAccountPageIfFirstLogin() = 0;                         // 81
    virtual void CreateFirstLoginMarker() = 0;                              // 82
    virtual int32_t StartFailover(uint32_t value) = 0;                      // 83
    virtual bool HasMarginConnection() = 0;                                 // 84
    virtual bool SendMarginMessage(void* messageP) = 0;                     // 85
    virtual bool DisconnectAuthServer() = 0;                                // 86
    virtual void* GetAuthConnection() = 0;                                  // 87
    virtual bool DisconnectMarginServer() = 0;                              // 88
    // The observer's destructor is protected, so code holding just this pointer can't delete it
    // and its lifetime stays with the caller.
    virtual int AddObserver(IZQLoginObserver* observerP) = 0;               // 89
    virtual int RemoveObserver(IZQLoginObserver* observerP) = 0;            // 90
    virtual int32_t GetLastResult() = 0;                                    // 91
    virtual bool OnAuthConnectionEvent(void* connectionP, void* opP) = 0;   // 92
    virtual bool OnAuthMessage(void* packetP) = 0;                          // 93
    virtual bool OnMarginMessage(void* packetP) = 0;                        // 94
    virtual bool OnMarginConnectionEvent(void* connectionP, void* opP) = 0; // 95
    virtual int32_t GetUDPSessionInfo(ZQUDPSessionInfo* outP, uint32_t valueA, uint32_t valueB) = 0; // 96
    virtual void AddClientString(const std::string& text) = 0;              // 97
};
