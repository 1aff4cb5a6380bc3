// cres.dll: a stand-in for the game's resource library. The launcher only loads and frees it and
// hands its handle to the game client, which asks it who it is.
#define RES_EXPORT extern "C" __attribute__((visibility("default")))

RES_EXPORT const char* ResourceStandInTag()
{
    return "cres.dll stand-in";
}
