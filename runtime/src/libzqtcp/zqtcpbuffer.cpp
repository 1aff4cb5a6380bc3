/*
 * Deletes the buffer itself, so no member may be touched afterwards.
 */
#include "libzqtcp/zqtcpbuffer.h"

int CZQTCPBuffer::DeleteThis()
{
    delete this;
    return 0;
}
