// launcher.exe: the program the player starts. All work happens in the application object's
// start-up; the program file it runs from decides whether this is the first start or the clone.
#include "launcher/launcherapp.h"
#include "libzqkernel/zqversion.h"
#include "libzqutil/zqalloc.h"

ZQ_DEFINE_APP_FILE_VERSION(1, 0, 0, 0)

// Every heap block of the process, the loaded libraries' included, is counted.
ZQ_DEFINE_COUNTED_GLOBAL_NEW()

int main(int argc, char** argv)
{
    theApp.InitInstance(argc, argv);
    return theApp.GetExitStatus();
}
