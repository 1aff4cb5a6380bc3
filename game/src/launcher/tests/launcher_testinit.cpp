// launcher_testinit TIMEOUT_MS OUTPUT_FILE DIRECTORY PROGRAM [ARGS...]
// Runs PROGRAM in DIRECTORY with standard output and error appended to OUTPUT_FILE, and reaps
// every process the program leaves behind (a launcher's clone outlives the launcher), returning
// once none is left. After TIMEOUT_MS whatever still runs is killed and the exit code is 3. How
// PROGRAM itself ended is written to OUTPUT_FILE: "launcher_testinit: exit code N" or "...: signal N".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

// Kills every process whose parent is us (orphans were handed to us).
void KillChildren()
{
    DIR* dir = opendir("/proc");
    if (!dir)
        return;
    const pid_t self = getpid();
    while (struct dirent* ent = readdir(dir))
    {
        pid_t pid = static_cast<pid_t>(atoi(ent->d_name));
        if (pid <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        FILE* f = fopen(path, "r");
        if (!f)
            continue;
        char buf[1024] = {};
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = 0;
        const char* close = strrchr(buf, ')');
        int ppid = 0;
        char state = 0;
        if (close && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            kill(pid, SIGKILL);
    }
    closedir(dir);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s TIMEOUT_MS OUTPUT_FILE DIRECTORY PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const long timeoutMs = strtol(argv[1], nullptr, 10);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (chdir(argv[3]) != 0)
    {
        perror("chdir");
        return 2;
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0)
    {
        perror("open");
        return 2;
    }
    dup2(out, 1);
    dup2(out, 2);
    close(out);

    pid_t pid = 0;
    int err = posix_spawn(&pid, argv[4], nullptr, nullptr, argv + 4, environ);
    if (err != 0)
    {
        fprintf(stderr, "launcher_testinit: cannot start %s: %s\n", argv[4], strerror(err));
        return 2;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done < 0 && errno == ECHILD)
            return 0;
        if (done > 0)
        {
            if (done == pid && WIFEXITED(status))
                fprintf(stderr, "launcher_testinit: exit code %d\n", WEXITSTATUS(status));
            else if (done == pid && WIFSIGNALED(status))
                fprintf(stderr, "launcher_testinit: signal %d\n", WTERMSIG(status));
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            fprintf(stderr, "launcher_testinit: timed out\n");
            KillChildren();
            while (waitpid(-1, &status, 0) > 0)
            {
            }
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
