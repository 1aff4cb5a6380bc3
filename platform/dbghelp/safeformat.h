// printf-style formatting and raw output that are safe inside a signal handler: no heap, no
// locale, no stdio locks. Conversions: %d %i %u %x %X %p %s %c %%, flags '-' and '0', a width,
// and the length modifiers h, l, ll, z.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zqdbg {

// Always terminates; returns the characters written (a cut text counts what fits).
int SafeVFormat(char* bufferP, size_t size, const char* formatP, va_list args);
int SafeFormat(char* bufferP, size_t size, const char* formatP, ...) __attribute__((format(printf, 3, 4)));

// write() until done or a hard error; false on error.
bool WriteAll(int fd, const void* dataP, size_t size);

// "dd Mon hh:mm:ss.mmm" of the current local time, terminated. The offset from UTC is the one
// PrepareSafeTimeStamp took (UTC before it is called): the time-zone functions take locks.
int SafeTimeStamp(char* bufferP, size_t size);
// Takes the local time's offset from UTC; call at start-up, outside any signal handler.
void PrepareSafeTimeStamp();

} // namespace zqdbg
