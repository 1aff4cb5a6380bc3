/*
 * Turns printf-style formats, numbers and the clock into text held in the caller's buffer, using
 * only stack storage. SafeVFormat walks the format once and sends its output through SOut, which
 * drops whatever does not fit; PutNumber makes the digits and PutPadded lays out the field.
 * SafeTimeStamp uses the same formatter and adds an offset that PrepareSafeTimeStamp must have
 * stored beforehand. WriteAll stands apart and sends raw bytes to a descriptor.
 */
#include "platform/dbghelp/safeformat.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace zqdbg {

namespace {

struct SOut
{
    char* m_bufferP;
    size_t m_size;
    size_t m_length;

    void Put(char c)
    {
        // One byte stays reserved for the terminator, so a size of 8 takes 7 characters. Written
        // as a sum because m_size - 1 would wrap for a size of 0.
        if (m_length + 1 < m_size)
            m_bufferP[m_length++] = c;
    }
};

void PutPadded(SOut& out, const char* textP, size_t length, int width, bool left, char pad)
{
    size_t padding = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    if (!left)
        for (size_t i = 0; i < padding; ++i)
            out.Put(pad);
    for (size_t i = 0; i < length; ++i)
        out.Put(textP[i]);
    if (left)
        for (size_t i = 0; i < padding; ++i)
            out.Put(' ');
}

void PutNumber(SOut& out, uint64_t value, bool negative, unsigned base, bool upper, int width, bool left, bool zero)
{
    // The smallest base passed in is 10 and the largest 64-bit value has 20 decimal digits, so 24
    // is enough; text needs one more for the sign.
    char digits[24];
    size_t count = 0;
    const char* setP = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Runs at least once so that 0 prints a digit. Digits come out lowest first and are reversed
    // below.
    do {
        digits[count++] = setP[value % base];
        value /= base;
    } while (value);
    char text[26];
    size_t length = 0;
    // The sign has to precede the zeros: -12 with "%05d" puts '-', leaves width 4 and pads "12" to
    // "0012", giving "-0012".
    if (negative && zero && !left) {
        out.Put('-');
        if (width > 0)
            --width;
        negative = false;
    }
    if (negative)
        text[length++] = '-';
    while (count)
        text[length++] = digits[--count];
    PutPadded(out, text, length, width, left, zero && !left ? '0' : ' ');
}

} // namespace

int SafeVFormat(char* bufferP, size_t size, const char* formatP, va_list args)
{
    if (!bufferP || size == 0)
        return 0;
    SOut out{bufferP, size, 0};
    for (const char* p = formatP ? formatP : ""; *p; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        ++p;
        bool left = false, zero = false;
        // Zeros are taken as flags before the width is read, so "%08x" gives zero padding and
        // width 8.
        for (; *p == '-' || *p == '0'; ++p) {
            if (*p == '-')
                left = true;
            else
                zero = true;
        }
        int width = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            width = width * 10 + (*p - '0');
        int longs = 0;
        bool sizeT = false;
        for (; *p == 'l' || *p == 'h' || *p == 'z'; ++p) {
            if (*p == 'l')
                ++longs;
            else if (*p == 'z')
                sizeT = true;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            // va_arg must name the type the caller passed. A short or char arrives promoted to
            // int, so 'h' needs no case of its own.
            int64_t value = longs >= 2 ? va_arg(args, long long) : longs == 1 || sizeT ? va_arg(args, long) : va_arg(args, int);
            // Negated as unsigned, because the lowest int64_t has no positive counterpart and
            // negating it signed would overflow.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            PutNumber(out, magnitude, value < 0, 10, false, width, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t value = longs >= 2 ? va_arg(args, unsigned long long)
                             : longs == 1 || sizeT ? va_arg(args, unsigned long)
                                                   : va_arg(args, unsigned);
            PutNumber(out, value, false, *p == 'u' ? 10 : 16, *p == 'X', width, left, zero);
            break;
        }
        case 'p': {
            uint64_t value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            out.Put('0');
            out.Put('x');
            // The "0x" already used two columns of the width.
            PutNumber(out, value, false, 16, false, width > 2 ? width - 2 : 0, left, zero);
            break;
        }
        case 's': {
            const char* textP = va_arg(args, const char*);
            if (!textP)
                textP = "(null)";
            size_t length = 0;
            while (textP[length])
                ++length;
            PutPadded(out, textP, length, width, left, ' ');
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            PutPadded(out, &c, 1, width, left, ' ');
            break;
        }
        case '%':
            out.Put('%');
            break;
        case 0:
            // Steps back onto the '%' so that the loop's ++p lands on the terminator instead of
            // passing it.
            --p; // a lone '%' at the end
            break;
        default:
            // An unknown conversion is echoed without its flags and width, and no argument is
            // consumed for it.
            out.Put('%');
            out.Put(*p);
            break;
        }
    }
    bufferP[out.m_length] = 0;
    return static_cast<int>(out.m_length);
}

int SafeFormat(char* bufferP, size_t size, const char* formatP, ...)
{
    va_list args;
    va_start(args, formatP);
    int length = SafeVFormat(bufferP, size, formatP, args);
    va_end(args);
    return length;
}

bool WriteAll(int fd, const void* dataP, size_t size)
{
    const char* p = static_cast<const char*>(dataP);
    while (size) {
        ssize_t written = write(fd, p, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress without an error also ends the loop, which could otherwise spin forever.
        if (written == 0)
            return false;
        p += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

// Seconds east of UTC, taken once outside any handler (the time zone needs locks and files).
std::atomic<int64_t> s_LocalOffset{0};

} // namespace

void PrepareSafeTimeStamp()
{
    time_t now = time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local))
        s_LocalOffset.store(local.tm_gmtoff);
}

int SafeTimeStamp(char* bufferP, size_t size)
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = now.tv_sec + s_LocalOffset.load();
    // Rounds down, also before 1970: -1 second gives day -1 and a rest of 86399, so the time of
    // day is never negative.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    // Civil date from days since 1970 (Howard Hinnant's algorithm).
    int64_t z = days + 719468;
    // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day 1 of month
    // 1. Years are counted from March, so mp 10 and 11 are January and February; the year itself
    // is not printed.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    static const char* const s_Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return SafeFormat(bufferP, size, "%02d %s %02d:%02d:%02d.%03d", day, s_Months[month - 1],
                      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                      static_cast<int>(now.tv_nsec / 1000000));
}

} // namespace zqdbg
