// launcher.exe with the steps after the start-up (networking, the user-interface thread, the game
// client) replaced by stand-ins a process-level test steers with files in the working directory,
// so that a run can reach the restart and the game-client start. It prints each start's words.
//   restart-once  the user interface asks for one restart after a self-update (the file is removed)
//   play          the player chooses to play; the game-client start prints the settings decision
#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "libzqkernel/zqversion.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

ZQ_DEFINE_APP_FILE_VERSION(1, 0, 0, 0)

namespace {

char s_engine;
char s_mediator;

} // namespace

IZQTCPEngine* CreateLauncherTCPEngine()
{
    return reinterpret_cast<IZQTCPEngine*>(&s_engine);
}

void DeleteLauncherTCPEngine(IZQTCPEngine*)
{
}

int InitLoginMediator(IZQLoginMediator*, IZQTCPEngine*)
{
    return 0;
}

void DisconnectLoginMediator(IZQLoginMediator*, IZQTCPEngine*)
{
}

void TermLoginMediator(IZQLoginMediator*)
{
}

bool RunLauncherUI(CLauncherApp*)
{
    if (unlink("restart-once") == 0)
        g_LauncherStart.m_relaunch = true;
    return access("play", F_OK) == 0;
}

void RunGameClient(CLauncherApp*)
{
    printf("settings auto-detection: %s\n", g_LauncherStart.m_runSettingsAutoDetection ? "run" : "skip");
    fflush(stdout);
}

int main(int argc, char** argv)
{
    // "start: <program file name>|word|word..."
    const char* slashP = argc > 0 ? strrchr(argv[0], '/') : nullptr;
    printf("start: %s", slashP ? slashP + 1 : (argc > 0 ? argv[0] : ""));
    for (int i = 1; i < argc; ++i)
        printf("|%s", argv[i]);
    printf("\n");
    fflush(stdout);

    g_LauncherLoginMediatorP = reinterpret_cast<IZQLoginMediator*>(&s_mediator);
    theApp.InitInstance(argc, argv);
    return 0;
}
