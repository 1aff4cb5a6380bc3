// The seeds of the fuzz target over the agent's replies: a real login against the fake auth
// server, recorded with the fixed session key, replays to an accepted login through a fresh agent.
// With ZQ_WRITE_FUZZ_SEEDS set to a directory the recording is written there as a seed.

#include <gtest/gtest.h>

#include <crypto++/osrng.h>
#include <crypto++/rsa.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "libzqauth/tests/fixedkeyagent.h"
#include "libzqauth/zqcertconnection.h"
#include "libzqmessages/authservermessages.h"
#include "libzqmessages/certmessages.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"

namespace {

using namespace loopback;
namespace fs = std::filesystem;

constexpr int32_t kResultEvent = 100;

std::string SourcePath(const std::string& rel)
{
    const char* root = std::getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

// The auth link of the recording: every message the agent takes is kept as the fuzz input has it.
class RecordingLink : public CZQCertClientConnection
{
public:
    RecordingLink(IZQTCPEngine* engineP, authfuzz::CFixedKeyAgent& agent)
        : CZQCertClientConnection(engineP), m_Agent(agent)
    {
        SetHeaderless(true, nullptr);
    }
    // The agent begins as soon as the connection is up, before the connect event is recorded.
    // Reads are not recorded.
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        if (opP->GetType() == OPTYPE_CONNECT && opP->GetResult() == ZQ_OK)
            m_Agent.Begin(this);
        if (opP->GetType() != OPTYPE_READ)
            m_Rec.Add(opP->GetType(), opP->GetResult());
        return CZQCertClientConnection::OnOperationCompleted(opP);
    }
    // Each message is stored as a two-byte length, low byte first, and then the payload: 300 bytes
    // start with 2C 01. A length above 65535 would not fit. The copy is made before Take handles
    // the packet and before the result is recorded, so a thread woken by the final result finds
    // that message already in the recording. The base class is not called, so every message
    // reaches the agent.
    bool Dispatch(CZQPacket* packetP) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            const uint32_t length = packetP->GetLength();
            m_Recording.push_back(uint8_t(length));
            m_Recording.push_back(uint8_t(length >> 8));
            m_Recording.insert(m_Recording.end(), packetP->GetPayload(), packetP->GetPayload() + length);
        }
        m_Rec.Add(kResultEvent, m_Agent.Take(packetP));
        return true;
    }
    // Returns a copy made under the lock, since Dispatch may be appending on the engine's thread.
    std::vector<uint8_t> GetRecording()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Recording;
    }

    Recorder m_Rec;

private:
    authfuzz::CFixedKeyAgent& m_Agent;
    std::mutex m_Lock;
    std::vector<uint8_t> m_Recording;
};

// The agent's last answer to the input's messages.
int Replay(authfuzz::CFixedKeyAgent& agent, const std::vector<uint8_t>& input)
{
    authfuzz::CPrivateDirectory directory;
    agent.Begin();
    int last = -1;
    authfuzz::ForEachMessage(input.data(), input.size(), [&](CZQPacket* packetP) {
        last = agent.Take(packetP);
        return true;
    });
    return last;
}

TEST(AuthFuzzSeeds, ARecordedLoginReplaysToAnAcceptedLogin)
{
    authfuzz::CPrivateDirectory directory;
    zqauthpeer::Options options;
    std::string error;
    ASSERT_TRUE(zqauthpeer::LoadDataFile(SourcePath("peers/authserver/demo.dat"), options, error)) << error;
    zqauthpeer::CAuthServer server(options);
    ASSERT_TRUE(server.Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;

    CapturedLog captured;
    std::vector<uint8_t> recording;
    {
        // Declared before the engine and the link because the link holds a reference to it and
        // must be gone first.
        authfuzz::CFixedKeyAgent agent;
        auto engineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        auto linkP = std::make_unique<RecordingLink>(engineP.get(), agent);
        linkP->Connect(CZQIPAddress(LoopbackAddress(), server.GetPort()));
        int result = -1;
        // Only a final answer from the agent ends this wait with success; a close without one does
        // not.
        ASSERT_TRUE(linkP->m_Rec.WaitFor([&result](const std::vector<Recorder::Event>& events, const Bytes&) {
            for (const Recorder::Event& e : events)
                if (e.m_Type == kResultEvent && e.m_Result != ZQAUTHAGENT_CONTINUE)
                {
                    result = e.m_Result;
                    return true;
                }
            return false;
        }));
        EXPECT_EQ(ZQAUTHAGENT_ACCEPTED, result);
        recording = linkP->GetRecording();
        // The engine goes before the link it calls back into, and the recording has been copied
        // out by then.
        engineP.reset();
        linkP.reset();
    }
    // With the server stopped, the replays below can draw on nothing but the recorded bytes.
    server.Stop();

    // Replayed later (and elsewhere) the same bytes still log in: the certificate's expiry is
    // judged against the server time the key reply carried.
    authfuzz::CFixedKeyAgent agent, cutAgent;
    // This agent is used again further down: the key pair it gets from the replay seals the
    // challenge. The cut input has an agent of its own so that it starts without any of this
    // state.
    EXPECT_EQ(ZQAUTHAGENT_ACCEPTED, Replay(agent, recording));
    // Cut short, it does not.
    EXPECT_NE(ZQAUTHAGENT_ACCEPTED, Replay(cutAgent, std::vector<uint8_t>(recording.begin(), recording.end() - 1)));

    // The lists' seeds: the accepted reply alone, then followed by a world-list refresh that
    // carries the same worlds.
    std::vector<uint8_t> lastMessage;
    // Each message overwrites the last, which leaves the final one, the auth reply.
    authfuzz::ForEachMessage(recording.data(), recording.size(), [&](CZQPacket* packetP) {
        lastMessage.assign(packetP->GetPayload(), packetP->GetPayload() + packetP->GetLength());
        return true;
    });
    // The first payload byte is the message id. With an empty message, at() throws instead of
    // reading past the end.
    ASSERT_EQ(AS_AuthReply::MSGID, lastMessage.at(0));
    std::vector<uint8_t> refresh;
    {
        CZQPacket* packetP = CZQPacket::Create();
        std::memcpy(packetP->GetPayload(), lastMessage.data(), lastMessage.size());
        packetP->SetLength(uint32_t(lastMessage.size()));
        AS_AuthReply reply(packetP, true);
        ASSERT_TRUE(reply.IsWellFormed());
        ASSERT_GT(reply.GetWorldListCount(), 0);
        AS_GetWorldListReply worlds;
        worlds.SetStatus(0);
        // One past the reply's number, so the refresh counts as newer although its worlds are the
        // same.
        worlds.SetWorldStatusSeq(reply.GetWorldStatusSeq() + 1);
        ASSERT_EQ(reply.GetWorldListCount(), worlds.AllocWorldList(reply.GetWorldListCount()));
        // Copies the whole list at once, which relies on the records lying back to back, each
        // FIXED_SIZE bytes long. The allocation above has already been checked to hold the same
        // count.
        std::memcpy(worlds.GetWorldList(), reply.GetWorldList(), size_t(reply.GetWorldListCount()) * AS_WorldInfo::FIXED_SIZE);
        // GetEnd is read after the list was allocated and filled, so the copy takes in the worlds.
        refresh.assign(worlds.GetPacket()->GetPayload(), worlds.GetEnd());
        packetP->Release();
    }
    // Uses the same framing as RecordingLink::Dispatch, so these messages can be appended to a
    // recording. The body must not exceed 65535 bytes.
    auto framed = [](const std::vector<uint8_t>& body) {
        std::vector<uint8_t> out{uint8_t(body.size()), uint8_t(body.size() >> 8)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    std::vector<uint8_t> listsSeed = framed(lastMessage);
    std::vector<uint8_t> refreshSeed = listsSeed;
    const std::vector<uint8_t> refreshFramed = framed(refresh);
    refreshSeed.insert(refreshSeed.end(), refreshFramed.begin(), refreshFramed.end());

    // The certificate connection's seed: the login, then a challenge sealed to the key pair it
    // issued, the connect reply and a new session key.
    std::vector<uint8_t> certificateSeed = recording;
    {
        ASSERT_TRUE(agent.HasKeyPair());
        CryptoPP::AutoSeededRandomPool rng;
        // Sealing uses the public half of the replayed pair. The seed begins with the same
        // recording, so its replay arrives at the same pair and can open the challenge.
        CryptoPP::RSAES_OAEP_SHA_Encryptor sealer(agent.GetKeyPairN(), agent.GetKeyPairE());
        CERT_ChallengePlaintext plain;
        const uint8_t key[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // Thirteen values are given, so the last three bytes are zero.
        const uint8_t secret[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D};
        std::memcpy(plain.GetSessionKey(), key, 16);
        std::memcpy(plain.GetSecret(), secret, 16);
        CERT_Challenge challenge;
        const uint16_t sealed = uint16_t(sealer.FixedCiphertextLength());
        ASSERT_EQ(sealed, challenge.AllocEncryptedBlob(sealed));
        sealer.Encrypt(rng, plain.GetPacket()->GetPayload(), size_t(plain.GetEnd() - plain.GetPacket()->GetPayload()),
                       challenge.GetEncryptedBlob());
        CERT_ConnectReply reply;
        reply.SetStatus(0);
        CERT_NewSessionKey newKey;
        std::memcpy(newKey.GetSessionKey(), secret, 16);
        // The list type is spelled out because the three pointers have different types and could
        // not be deduced from the braces. Their order is the order in which the replay receives
        // the messages.
        for (CZQMessageObj* messageP : std::initializer_list<CZQMessageObj*>{&challenge, &reply, &newKey})
        {
            const std::vector<uint8_t> body(messageP->GetPacket()->GetPayload(), messageP->GetEnd());
            const std::vector<uint8_t> message = framed(body);
            certificateSeed.insert(certificateSeed.end(), message.begin(), message.end());
        }
    }

    EXPECT_TRUE(authfuzz::ReplayLoginThenCertificate(certificateSeed.data(), certificateSeed.size()));
    // The login alone is not enough: without the three certificate messages the replay must report
    // failure.
    EXPECT_FALSE(authfuzz::ReplayLoginThenCertificate(recording.data(), recording.size()));

    // Without the variable the test writes no seeds. The directory must already exist, as ofstream
    // does not create one.
    if (const char* dirP = std::getenv("ZQ_WRITE_FUZZ_SEEDS"))
    {
        auto write = [dirP](const char* nameP, const std::vector<uint8_t>& bytes) {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement.
            std::ofstream(fs::path(dirP) / nameP, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        };
        write("accepted_login", recording);
        write("accepted_reply", listsSeed);
        write("reply_then_refresh", refreshSeed);
        write("login_then_certificate", certificateSeed);
    }
}

} // namespace
