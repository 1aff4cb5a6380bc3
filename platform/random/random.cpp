/*
 * Fills buffers with random bytes from one process-wide source, by default the kernel's getrandom.
 * CryptGenRandom loads the atomic source pointer for each non-empty request, and SetRandomSource
 * swaps that pointer.
 */
#include "platform/random/random.h"

#include <atomic>
#include <cerrno>
#include <sys/random.h>

namespace zqplatform {

namespace {

class CZQSystemRandom : public IZQRandomSource
{
public:
    bool Generate(uint8_t* bufferP, size_t size) override
    {
        size_t done = 0;
        // getrandom returns at most 32 MB per call and may be interrupted.
        for (int attempts = 0; done < size && attempts < 1000; ++attempts) {
            ssize_t got = getrandom(bufferP + done, size - done, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            // A short read moves done forward, so the next call asks for just the rest.
            done += static_cast<size_t>(got);
        }
        return done == size;
    }
};

CZQSystemRandom s_SystemRandom;
std::atomic<IZQRandomSource*> s_SourceP{&s_SystemRandom};

} // namespace

IZQRandomSource* SetRandomSource(IZQRandomSource* sourceP)
{
    // The stored pointer is never null, as nullptr is turned into the default source here.
    IZQRandomSource* previousP = s_SourceP.exchange(sourceP ? sourceP : &s_SystemRandom);
    return previousP == &s_SystemRandom ? nullptr : previousP;
}

bool CryptGenRandom(uint8_t* bufferP, size_t size)
{
    if (size == 0)
        return true;
    if (!bufferP)
        return false;
    return s_SourceP.load()->Generate(bufferP, size);
}

} // namespace zqplatform
