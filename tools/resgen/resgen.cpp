// Generates the launcher's resources: every bitmap, icon, sound and dialog layout the launcher loads by id,
// drawn from shapes, gradients and tones, plus a source file that builds them into the program.
//
//   zq_resgen OUTDIR   writes OUTDIR/res/*, OUTDIR/launcherresources_data.cpp

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/testing/bmpfile.h"
#include "libzqutil/cmdline.h"

using namespace zqplatform;

namespace {

// One written resource. WriteSource turns the list into the program's table in the order of
// writing.
struct SEntry
{
    // Used in the file name, in the assembler symbol and as the EZQResourceKind enumerator, so it
    // must be spelled exactly like the enumerator.
    const char* m_kind; // "Bitmap", "Icon", "Wave", "Dialog"
    uint32_t m_id;
    std::string m_file;
};

std::vector<SEntry> g_entries;
// Set by main before anything is saved. The save functions write here, and WriteSource puts this
// path into the generated source.
std::filesystem::path g_resDir;

// Channels run from 0 to 255 but may pass those limits while colours are worked out; Put brings
// them back.
struct SColour
{
    double r, g, b;
};

// t = 0 gives a and t = 1 gives b: red 10 and 4 at 0.5 give 7. t is clamped, so callers may pass a
// ratio that overshoots.
SColour Mix(SColour a, SColour b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

SColour Scale(SColour a, double k)
{
    return {a.r * k, a.g * k, a.b * k};
}

// Clamps each channel and drops the fraction, so 12.75 is stored as 12. The position is not
// checked here; callers keep it inside the picture.
void Put(CZQImage& img, int x, int y, SColour c)
{
    auto byte = [](double v) { return static_cast<unsigned>(std::clamp(v, 0.0, 255.0)); };
    img.SetPixel(x, y, RGB(byte(c.r), byte(c.g), byte(c.b)));
}

// Fills every pixel by a function of its position.
void Shade(CZQImage& img, const std::function<SColour(int, int)>& f)
{
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x)
            Put(img, x, y, f(x, y));
}

// x1 and y1 are the first column and row outside the box, and the box is cut to the picture. An
// empty or reversed box draws nothing.
void Rect(CZQImage& img, int x0, int y0, int x1, int y1, SColour c)
{
    for (int y = std::max(0, y0); y < std::min(img.Height(), y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.Width(), x1); ++x)
            Put(img, x, y, c);
}

// One pixel wide and inside the same half-open box as Rect, so a frame of 0, 0, 500, 420 ends on
// column 499 and row 419.
void Frame(CZQImage& img, int x0, int y0, int x1, int y1, SColour c)
{
    Rect(img, x0, y0, x1, y0 + 1, c);
    Rect(img, x0, y1 - 1, x1, y1, c);
    Rect(img, x0, y0, x0 + 1, y1, c);
    Rect(img, x1 - 1, y0, x1, y1, c);
}

// A pixel belongs to the disc when its centre, hence the 0.5, lies within r. Edges are hard, and
// parts outside the picture are simply not visited.
void Disc(CZQImage& img, double cx, double cy, double r, SColour c)
{
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x)
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r)
                Put(img, x, y, c);
}

// Paints the pixels whose centre is within half the width of the segment. The two ends must
// differ, since their squared distance is the divisor.
void Line(CZQImage& img, double x0, double y0, double x1, double y1, double width, SColour c)
{
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
            double px = x + 0.5, py = y + 0.5;
            double dx = x1 - x0, dy = y1 - y0;
            // Where the nearest point lies along the segment, from 0 to 1. Without the clamp the
            // stroke would run on past both ends; with it the ends are round.
            double t = std::clamp(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
            if (std::hypot(px - (x0 + t * dx), py - (y0 + t * dy)) <= width / 2)
                Put(img, x, y, c);
        }
}

// side tells by its sign on which side of an edge a point lies. A pixel is inside when all three
// signs agree.
void Triangle(CZQImage& img, double ax, double ay, double bx, double by, double cx, double cy, SColour c)
{
    auto side = [](double px, double py, double x0, double y0, double x1, double y1) {
        return (x1 - x0) * (py - y0) - (y1 - y0) * (px - x0);
    };
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
            double px = x + 0.5, py = y + 0.5;
            double s1 = side(px, py, ax, ay, bx, by), s2 = side(px, py, bx, by, cx, cy), s3 = side(px, py, cx, cy, ax, ay);
            // Both signs are accepted so that the corners may be given in either turning
            // direction. Zero counts as inside, so the edges are painted.
            if ((s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0))
                Put(img, x, y, c);
        }
}

void SaveBitmap(const char* kind, uint32_t id, const CZQImage& img)
{
    std::string name = std::string(kind) + "_" + std::to_string(id) + ".bmp";
    if (!ZQSaveBmp(img, (g_resDir / name).string())) {
        // Stops the whole program, so no source file is written that names a missing picture.
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
        std::exit(1);
    }
    g_entries.push_back({kind, id, name});
}

// ------------------------------------------------------------------ the window

const SColour kDeep{4, 16, 7}, kDark{10, 34, 15}, kMid{30, 82, 40}, kLight{96, 221, 96}, kPale{200, 250, 200};

// Built in layers, each painted over the last, so the order of the calls counts: the outer border
// comes last to stay whole over the title band.
CZQImage Background()
{
    CZQImage img(500, 420);
    Shade(img, [](int x, int y) {
        SColour c = Mix(kDark, kDeep, y / 420.0);
        // A faint diagonal sheen.
        double sheen = std::exp(-std::pow((x - y * 0.8 - 120) / 90.0, 2)) * 0.25;
        // The sheen is strongest, a quarter of the way to kMid, along x = 0.8 * y + 120: at row
        // 100 its crest is at column 200.
        return Mix(c, kMid, sheen);
    });
    // Title band.
    for (int y = 0; y < 42; ++y)
        for (int x = 0; x < 500; ++x)
            Put(img, x, y, Mix(kMid, kDark, y / 42.0));
    Rect(img, 0, 42, 500, 44, kLight);
    // Console and browser well.
    Rect(img, 11, 47, 490, 281, SColour{2, 10, 4});
    Frame(img, 10, 46, 491, 282, kMid);
    // Progress bar wells and their percentage tags.
    Frame(img, 74, 343, 314, 354, kMid);
    // Each well is 240 by 11 outside, which leaves 238 by 9 within the frame: the size that Bar
    // draws.
    Frame(img, 74, 359, 314, 370, kMid);
    Rect(img, 8, 342, 69, 354, Scale(kMid, 0.6));
    Rect(img, 8, 358, 69, 370, Scale(kMid, 0.6));
    // Outer border.
    Frame(img, 0, 0, 500, 420, kLight);
    Frame(img, 1, 1, 499, 419, kMid);
    return img;
}

// The order of the wipe: darker first, so the picture grows from the top centre outwards.
CZQImage WipeMask()
{
    CZQImage img(500, 420);
    Shade(img, [](int x, int y) {
        double d = std::hypot((x - 250) / 500.0, y / 420.0);
        double ripple = 0.04 * std::sin(x * 0.09) * std::sin(y * 0.07);
        // The top centre has d = 0 and no ripple, so 0.05 * 255 is stored as grey 12; the bottom
        // corners reach about 240. The ripple keeps the edge of the wipe from being a clean curve.
        double w = std::clamp(0.05 + d * 0.8 + ripple, 0.0, 1.0) * 255;
        return SColour{w, w, w};
    });
    return img;
}

// The first picture: a glowing ring over black (black leaves the desktop as it is).
CZQImage Emblem()
{
    CZQImage img(500, 420);
    Shade(img, [](int x, int y) {
        double r = std::hypot(x - 250, y - 210);
        double ring = std::exp(-std::pow((r - 120) / 14.0, 2));
        double core = std::exp(-std::pow(r / 60.0, 2)) * 0.5;
        double beam = std::exp(-std::pow((y - 210) / 6.0, 2)) * std::exp(-std::pow((x - 250) / 220.0, 2)) * 0.8;
        // The three glows add up and are capped: at the centre core 0.5 and beam 0.8 already pass
        // 1.
        double v = std::min(1.0, ring + core + beam);
        // v is used twice, for the brightness over black and for the shift from kLight to kPale,
        // so the strongest parts are also the palest.
        return Mix(SColour{0, 0, 0}, Mix(kLight, kPale, v), v);
    });
    return img;
}

// ------------------------------------------------------------------ buttons and labels

enum class EState
{
    Normal,
    Pressed,
    Disabled,
    Flash,
};

// Names the button's role. Several roles share one drawing in Button, such as Close, Decline and
// Quit.
enum class ESymbol
{
    None,
    Minimize,
    Close,
    Play,
    Accept,
    Decline,
    Create,
    Restart,
    Continue,
    Delete,
    Quit,
    Account,
    Community,
    Support,
    CheckOff,
    CheckOn,
    Refresh,
};

// Settles the two gradient colours from hue and state first, then paints plate, frame and symbol
// in that order. Symbol sizes follow the button's size, so one routine serves every button.
CZQImage Button(int w, int h, SColour hue, EState state, ESymbol symbol)
{
    CZQImage img(w, h);
    SColour top = Mix(hue, kPale, 0.25), bottom = Scale(hue, 0.45);
    // Turning the gradient over makes the plate look sunk; the symbol also moves one pixel right
    // and down below.
    if (state == EState::Pressed)
        std::swap(top, bottom);
    if (state == EState::Flash) {
        top = Mix(top, kPale, 0.5);
        bottom = Mix(bottom, kLight, 0.5);
    }
    if (state == EState::Disabled) {
        // Fixed greys replace the hue, so disabled buttons of every colour look alike.
        top = SColour{70, 76, 70};
        bottom = SColour{34, 38, 34};
    }
    Shade(img, [&](int, int y) { return Mix(top, bottom, y / double(h)); });
    Frame(img, 0, 0, w, h, state == EState::Disabled ? SColour{90, 96, 90} : kPale);
    SColour ink = state == EState::Disabled ? SColour{120, 124, 120} : SColour{240, 255, 240};
    double cx = w / 2.0 + (state == EState::Pressed ? 1 : 0), cy = h / 2.0 + (state == EState::Pressed ? 1 : 0);
    // About half the symbol's extent, taken from the shorter side: 14.4 for 150 x 48 and 5.4 for
    // 24 x 18.
    double s = std::min(w, h) * 0.3;
    switch (symbol) {
    case ESymbol::None:
        break;
    case ESymbol::Minimize:
        // On a 24 x 18 button this fills columns 6 to 16 of rows 11 and 12. The fixed + 2 keeps
        // the bar two pixels high at any size.
        Rect(img, int(cx - s), int(cy + s * 0.4), int(cx + s), int(cy + s * 0.4) + 2, ink);
        break;
    case ESymbol::Close:
    case ESymbol::Decline:
    case ESymbol::Quit:
        Line(img, cx - s, cy - s, cx + s, cy + s, 2.2, ink);
        Line(img, cx - s, cy + s, cx + s, cy - s, 2.2, ink);
        break;
    case ESymbol::Play:
    case ESymbol::Continue:
        Triangle(img, cx - s * 0.7, cy - s, cx - s * 0.7, cy + s, cx + s, cy, ink);
        break;
    case ESymbol::Accept:
    case ESymbol::CheckOn:
        Line(img, cx - s, cy, cx - s * 0.3, cy + s * 0.7, 2.5, ink);
        Line(img, cx - s * 0.3, cy + s * 0.7, cx + s, cy - s * 0.8, 2.5, ink);
        break;
    case ESymbol::CheckOff:
        Frame(img, int(cx - s), int(cy - s), int(cx + s), int(cy + s), ink);
        break;
    case ESymbol::Create:
        Rect(img, int(cx - s), int(cy - 1), int(cx + s), int(cy + 2), ink);
        Rect(img, int(cx - 1), int(cy - s), int(cx + 2), int(cy + s), ink);
        break;
    case ESymbol::Restart:
    case ESymbol::Refresh:
        Disc(img, cx, cy, s, ink);
        // Disc can only fill, so a ring is made by painting a smaller disc over it in the plate's
        // middle colour. The ring must come before the arrow head.
        Disc(img, cx, cy, s - 2.5, Mix(top, bottom, 0.5));
        Triangle(img, cx + s - 4, cy - 2, cx + s + 4, cy - 2, cx + s, cy + 4, ink);
        break;
    case ESymbol::Delete:
        Rect(img, int(cx - s * 0.7), int(cy - s * 0.6), int(cx + s * 0.7), int(cy + s), ink);
        Rect(img, int(cx - s), int(cy - s), int(cx + s), int(cy - s * 0.7), ink);
        break;
    case ESymbol::Account:
        Disc(img, cx, cy - s * 0.4, s * 0.45, ink);
        // The lower disc reaches down to cy + 2 * s, past the bottom edge of a 34-pixel button, so
        // only its upper part shows, like shoulders under the head.
        Disc(img, cx, cy + s * 1.1, s * 0.9, ink);
        break;
    case ESymbol::Community:
        Disc(img, cx - s * 0.6, cy, s * 0.45, ink);
        Disc(img, cx + s * 0.6, cy, s * 0.45, ink);
        break;
    case ESymbol::Support:
        Disc(img, cx, cy, s * 0.8, ink);
        Disc(img, cx, cy, s * 0.4, Mix(top, bottom, 0.5));
        break;
    }
    return img;
}

// One button of four pictures (normal, pressed, disabled, and the flash when its id is not 0).
void ButtonSet(int w, int h, SColour hue, ESymbol symbol, uint32_t normal, uint32_t pressed, uint32_t disabled,
               uint32_t flash = 0)
{
    // An id of 0 means that the button has no such picture, and nothing is drawn or listed for it.
    if (normal)
        SaveBitmap("Bitmap", normal, Button(w, h, hue, EState::Normal, symbol));
    if (pressed)
        SaveBitmap("Bitmap", pressed, Button(w, h, hue, EState::Pressed, symbol));
    if (disabled)
        SaveBitmap("Bitmap", disabled, Button(w, h, hue, EState::Disabled, symbol));
    if (flash)
        SaveBitmap("Bitmap", flash, Button(w, h, hue, EState::Flash, symbol));
}

// A title or corner picture: a band whose marks tell the state apart.
CZQImage Band(int w, int h, SColour hue, int marks)
{
    CZQImage img(w, h);
    Shade(img, [&](int x, int y) {
        // Distance to the nearer side over 12, so the band fades in from dark across 12 pixels at
        // both ends.
        double edge = std::min({x, w - 1 - x}) / 12.0;
        return Mix(Scale(hue, 0.2), Mix(hue, kDeep, y / double(h)), std::min(1.0, edge));
    });
    for (int i = 0; i < marks; ++i)
        Disc(img, 10 + i * 14.0, h / 2.0, h * 0.22, kPale);
    return img;
}

// A colour run from left to right, exactly the inside of a progress bar well.
CZQImage Bar(SColour from, SColour to)
{
    CZQImage img(238, 9);
    Shade(img, [&](int x, int y) {
        SColour c = Mix(from, to, x / 237.0);
        // Row 4 keeps the full colour and each row away from it loses 9%, so the top and bottom
        // rows have 64%, which looks round.
        return Scale(c, 1.0 - std::abs(y - 4) * 0.09);
    });
    return img;
}

// ------------------------------------------------------------------ sounds and dialogs

void Tone(uint32_t id, std::vector<double> notes, double seconds)
{
    const int rate = 22050;
    int samples = int(rate * seconds);
    std::vector<uint8_t> data;
    // WAV numbers are stored low byte first, so they are built byte by byte and do not depend on
    // the machine's own order.
    auto u16 = [&](uint32_t v) { data.push_back(uint8_t(v)); data.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    data.insert(data.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out the first 8 bytes: 36 for the rest of the header plus 2 bytes a
    // sample. For 0.8 seconds that is 17640 samples, 35280 data bytes and 35316 here.
    u32(36 + samples * 2);
    data.insert(data.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // The format block: its length, 1 for plain PCM, one channel, samples a second, bytes a
    // second, bytes a sample frame, bits a sample. A change of sample width or channels must alter
    // the last three together with the sizes.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    data.insert(data.end(), {'d', 'a', 't', 'a'});
    u32(samples * 2);
    for (int i = 0; i < samples; ++i) {
        double t = double(i) / rate;
        // The part of the time gone picks the note: with two notes in 0.25 seconds the second
        // starts at 0.125. The min keeps a rounded-up index inside the list.
        double f = notes[std::min(notes.size() - 1, size_t(t / seconds * notes.size()))];
        // Rises from silence in 5 ms, then decays to about 2% at the end, so that neither end
        // clicks.
        double env = std::min(1.0, t * 200) * std::exp(-t * 4 / seconds);
        // The peak of 9000 is well inside the 16-bit range of 32767, so the cast to int16_t cannot
        // overflow.
        int v = int(std::sin(2 * M_PI * f * t) * env * 9000);
        u16(uint16_t(int16_t(v)));
    }
    std::string name = "Wave_" + std::to_string(id) + ".wav";
    std::ofstream(g_resDir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    g_entries.push_back({"Wave", id, name});
}

// Stores the layout text byte for byte; binary mode keeps the line ends as written.
void Dialog(uint32_t id, const std::string& layout)
{
    std::string name = "Dialog_" + std::to_string(id) + ".txt";
    std::ofstream(g_resDir / name, std::ios::binary) << layout;
    g_entries.push_back({"Dialog", id, name});
}

// Writes two passes over g_entries: first the symbols that pull each file in, then the table that
// names them. It must run after every save, since it sees only what is already in the list.
void WriteSource(const std::filesystem::path& path)
{
    std::ofstream out(path);
    out << "// Generated by zq_resgen: the launcher's resources, built into the program.\n"
           "#include <cstddef>\n#include <cstdint>\n\n#include \"launcher/launcherresources.h\"\n\n";
    for (const SEntry& e : g_entries) {
        std::string sym = "zq_launcher_res_" + std::string(e.m_kind) + "_" + std::to_string(e.m_id);
        // .incbin places the file's bytes between two labels, so the end label gives the length
        // without a size being written. .previous returns to the section the compiler was using.
        out << "__asm__(\".section .rodata\\n.balign 4\\n" << sym << ":\\n.incbin \\\""
            << (g_resDir / e.m_file).string() << "\\\"\\n" << sym << "_end:\\n.previous\\n\");\n";
        // The __asm__ label ties the C++ name to the exact assembler symbol, whatever prefix the
        // platform puts on C names.
        out << "extern \"C\" const uint8_t " << sym << "[] __asm__(\"" << sym << "\");\n";
        out << "extern \"C\" const uint8_t " << sym << "_end[] __asm__(\"" << sym << "_end\");\n";
    }
    // A const at namespace scope is private to its file in C++. The extern declarations before the
    // definitions make the table and its count visible to the rest of the program.
    out << "\nextern const SLauncherResource g_launcherResources[];\nextern const size_t g_launcherResourceCount;\nconst SLauncherResource g_launcherResources[] = {\n";
    for (const SEntry& e : g_entries) {
        std::string sym = "zq_launcher_res_" + std::string(e.m_kind) + "_" + std::to_string(e.m_id);
        out << "    {zqplatform::EZQResourceKind::" << e.m_kind << ", " << e.m_id << ", " << sym << ", " << sym
            << "_end},\n";
    }
    out << "};\nconst size_t g_launcherResourceCount = " << g_entries.size() << ";\n";
}

} // namespace

const char kUsage[] =
    "usage: zq_resgen OUTDIR\n"
    "Writes the launcher's resources, drawn from shapes, gradients and tones: every bitmap, icon,\n"
    "sound and dialog layout the launcher loads by id into OUTDIR/res/, and the source file\n"
    "OUTDIR/launcherresources_data.cpp that builds them into the program. The build runs it.\n"
    "Prints nothing unless a file cannot be written.\n"
    "  --help                  this text\n";

int main(int argc, char** argv)
{
    // A result of 0 or more is the exit status for a command line already dealt with; a negative
    // one lets the run go on.
    if (const int end = zqtool::CheckWords(argc, argv, "zq_resgen", kUsage, {}); end >= 0)
        return end;
    if (argc != 2)
        return zqtool::Refuse("zq_resgen", "one OUTDIR is needed");
    std::filesystem::path outDir = argv[1];
    g_resDir = outDir / "res";
    // Creates OUTDIR as well if needed, and an existing folder is no error, so the tool can be run
    // again over its old output.
    std::filesystem::create_directories(g_resDir);

    // The opening fade and the window's background.
    CZQImage background = Background();
    SaveBitmap("Bitmap", 185, Emblem());
    SaveBitmap("Bitmap", 186, background);
    SaveBitmap("Bitmap", 188, WipeMask());

    // Window buttons.
    const SColour grey{110, 130, 112}, green{40, 150, 60}, amber{190, 140, 40}, red{170, 50, 40}, teal{40, 130, 140};
    // The ids go in the order normal, pressed, disabled, flash. These window buttons have no
    // disabled picture, hence the 0, and no flash.
    ButtonSet(24, 18, grey, ESymbol::Minimize, 195, 192, 0);
    ButtonSet(24, 18, red, ESymbol::Close, 193, 194, 0);
    // Main button (150 x 48) in its roles: accept, restart, play, create, continue; 228 an empty plate.
    ButtonSet(150, 48, green, ESymbol::Accept, 198, 199, 200, 251);
    ButtonSet(150, 48, amber, ESymbol::Restart, 229, 230, 257, 258);
    ButtonSet(150, 48, green, ESymbol::Create, 234, 235, 236, 252);
    ButtonSet(150, 48, green, ESymbol::Play, 237, 238, 239, 253);
    ButtonSet(150, 48, teal, ESymbol::Continue, 260, 261, 262, 259);
    SaveBitmap("Bitmap", 228, Button(150, 48, grey, EState::Disabled, ESymbol::None));
    // Second button (150 x 36): decline, quit, delete; 227 an empty plate.
    ButtonSet(150, 36, red, ESymbol::Decline, 201, 202, 197);
    ButtonSet(150, 36, red, ESymbol::Quit, 232, 231, 0);
    ButtonSet(150, 36, red, ESymbol::Delete, 240, 241, 233);
    SaveBitmap("Bitmap", 227, Button(150, 36, grey, EState::Disabled, ESymbol::None));
    // Web page buttons.
    ButtonSet(100, 34, teal, ESymbol::Account, 203, 204, 205);
    ButtonSet(100, 34, teal, ESymbol::Community, 206, 207, 208);
    ButtonSet(100, 34, teal, ESymbol::Support, 209, 210, 211);
    // Full-system-check toggle (off 226, on 224) and the world-list refresh.
    SaveBitmap("Bitmap", 226, Button(20, 20, grey, EState::Normal, ESymbol::CheckOff));
    SaveBitmap("Bitmap", 224, Button(20, 20, green, EState::Normal, ESymbol::CheckOn));
    ButtonSet(20, 20, teal, ESymbol::Refresh, 267, 266, 265);
    // Status label plate.
    {
        CZQImage plate(303, 18);
        Shade(plate, [&](int x, int) { return Mix(kDeep, kDark, x / 303.0); });
        SaveBitmap("Bitmap", 225, plate);
    }
    // Titles (one mark more per state) and corners.
    uint32_t titles[] = {196, 218, 217, 215, 216, 242, 247};
    for (int i = 0; i < 7; ++i)
        SaveBitmap("Bitmap", titles[i], Band(300, 26, kLight, i + 1));
    uint32_t corners[] = {250, 254, 249, 248};
    for (int i = 0; i < 4; ++i)
        SaveBitmap("Bitmap", corners[i], Band(160, 24, kMid, i + 1));
    // Progress bars (filled, empty) and the plate that covers them.
    SaveBitmap("Bitmap", 220, Bar(SColour{30, 120, 40}, kLight));
    SaveBitmap("Bitmap", 219, Bar(SColour{12, 26, 14}, SColour{18, 36, 20}));
    SaveBitmap("Bitmap", 222, Bar(SColour{30, 100, 120}, SColour{110, 210, 220}));
    SaveBitmap("Bitmap", 221, Bar(SColour{12, 22, 26}, SColour{18, 32, 36}));
    {
        CZQImage cover(240, 11);
        // Cuts the first well, frame included, out of the finished background, so the plate
        // matches it exactly. If the well moves in Background, these coordinates must move too.
        cover.Blit(0, 0, 240, 11, background, 74, 343);
        SaveBitmap("Bitmap", 245, cover);
    }
    // The world list's player-combat marker: 15 x 17 on black, which the list takes as transparent.
    {
        CZQImage pvp(15, 17);
        Triangle(pvp, 7.5, 1, 1, 15, 14, 15, red);
        // The two bars, with a gap on row 11, form an exclamation mark and must be painted after
        // the triangle.
        Rect(pvp, 7, 6, 9, 11, kPale);
        Rect(pvp, 7, 12, 9, 14, kPale);
        SaveBitmap("Bitmap", 271, pvp);
    }
    // The program icon.
    {
        CZQImage icon(32, 32);
        Shade(icon, [&](int, int y) { return Mix(kMid, kDeep, y / 32.0); });
        Disc(icon, 16, 16, 11, kLight);
        // The dark disc over the light one leaves a ring four pixels thick.
        Disc(icon, 16, 16, 7, kDeep);
        SaveBitmap("Icon", 131, icon);
    }

    // Interface sounds: press, two clicks, error, notice, four greetings, a chime, the start-up fanfare.
    Tone(243, {880}, 0.06);
    Tone(244, {660}, 0.08);
    Tone(245, {520}, 0.08);
    Tone(138, {330, 220}, 0.25);
    Tone(134, {440, 660}, 0.2);
    Tone(136, {392, 523}, 0.3);
    Tone(137, {440, 587}, 0.3);
    Tone(140, {494, 659}, 0.3);
    Tone(148, {784, 988, 1175}, 0.35);
    Tone(189, {262, 330, 392, 523}, 0.8);

    // Dialog layouts: one control a line, "kind id x y w h text" in dialog units of 1 pixel.
    Dialog(263, "DIALOG 263 0 0 220 60 popup \"\"\n"
                "STATIC 1000 4 4 212 52 \"\"\n");
    // Room for what the stand-in face needs: the information text takes seven lines at its width.
    Dialog(264, "DIALOG 264 0 0 360 212 modal \"Quellmark: Info Mesage...\"\n"
                "STATIC 1029 12 12 336 128 \"If you need assistance, you may close this dialog and click on one of "
                "the \xE2\x80\x9C" "account\xE2\x80\x9D, \xE2\x80\x9Csupport\xE2\x80\x9D, or \xE2\x80\x9C" "community\xE2\x80\x9D "
                "buttons on the bottom of the launcher dialog.\\n\\nTo register for a new account or check your "
                "account details, use the account button.\"\n"
                "CHECKBOX 1030 12 146 336 20 \"Don't show this dialog again.\"\n"
                "DEFBUTTON 1 72 176 168 26 \"Take me there now\"\n"
                "BUTTON 2 250 176 98 26 \"Close\"\n");
    // One line each: 18 pixels high, and wide enough that none wraps.
    Dialog(133, "DIALOG 133 0 0 400 202 modal \"Quellmark: AutoSet Detail\"\n"
                "GROUPBOX -1 8 8 384 150 \"Welcome to Quellmark!\"\n"
                "STATIC -1 16 30 368 18 \"  Default detail settings will be auto-detected.\"\n"
                "STATIC -1 16 50 368 18 \"  You can change these settings in game, in the video\"\n"
                "STATIC -1 16 70 368 18 \"  settings (lower right corner of your display).\"\n"
                "STATIC 1032 16 94 368 18 \"Please wait, this may take a few seconds...\"\n"
                "STATIC 1033 16 114 368 18 \"\"\n"
                "STATIC 1034 16 134 368 18 \"\"\n"
                "DEFBUTTON 1031 150 168 100 26 \"Continue\"\n");

    // Comes last so that the table holds every resource saved above.
    WriteSource(outDir / "launcherresources_data.cpp");
    return 0;
}
