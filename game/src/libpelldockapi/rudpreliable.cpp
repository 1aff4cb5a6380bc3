#include "libpelldockapi/rudpreliable.h"

#include "libpelldockapi/rudpconnection.h"

CRudpReliableChannel::CRudpReliableChannel(CRudpConnection* connectionP, int channel, const CRudpChannelConfig& config)
    : m_ConnectionP(connectionP), m_Channel(channel), m_Config(config)
{
}

CRudpReliableChannel::~CRudpReliableChannel() = default;

bool CRudpReliableChannel::Send(const uint8_t*, int) { return false; }
int CRudpReliableChannel::GiveTime() { return 600000; }
void CRudpReliableChannel::OnReliable(const uint8_t*, int, bool) {}
void CRudpReliableChannel::OnAckOne(uint32_t) {}
void CRudpReliableChannel::OnAckAll(uint32_t) {}
void CRudpReliableChannel::GetStatus(CRudpChannelStatus*) {}
uint64_t CRudpReliableChannel::PendingBytes() const { return 0; }
