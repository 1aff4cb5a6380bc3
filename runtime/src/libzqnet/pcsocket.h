// Process-wide socket start-up and the helpers every socket of the engine goes through.
#pragma once

#include "platform/sockets/zqwinsock.h"

class CZQSocketLayer
{
public:
    // Starts the socket layer (each call is matched by one Cleanup in the caller's teardown) and
    // logs what it found the first time the process's log exists.
    static bool Init();
    static void Cleanup();
};

// FIONBIO on or off; true when the call succeeded.
bool SetSocketNonBlocking(zqsock::SOCKET s, bool on);
