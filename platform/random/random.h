// Stands in for CryptAcquireContext/CryptGenRandom: the operating system's random generator, as one seam.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqplatform {

// The process's source of operating-system randomness. The real generator is
// the default; tests install a predictable one.
class IZQRandomSource
{
public:
    virtual ~IZQRandomSource() = default;
    // Fills size bytes; false when the generator failed.
    virtual bool Generate(uint8_t* bufferP, size_t size) = 0;
};

// Installs a source (nullptr restores the real one); returns the previous one
// (nullptr when that was the real one). The caller keeps the source alive
// while installed.
IZQRandomSource* SetRandomSource(IZQRandomSource* sourceP);

// CryptGenRandom through the installed source.
bool CryptGenRandom(uint8_t* bufferP, size_t size);

} // namespace zqplatform
