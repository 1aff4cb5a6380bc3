#include "platform/modules/zqmodule.h"

#include "platform/files/zqfiles.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace {
// A plain buffer, not a std::string: a thread-local with a destructor pins the library that holds
// this code (a copy lives in each shared library that links it) until the thread ends, so freeing
// such a library would leave it loaded and its static destructors would run at process exit, inside
// a library their own unloading takes away.
thread_local char t_lastError[512];

void SetLastError(const char* text)
{
    std::snprintf(t_lastError, sizeof t_lastError, "%s", text);
}
}

std::string ZQModuleLastError() { return t_lastError; }

std::string ZQUndecorateExportName(const std::string& name)
{
    // The stdcall decoration: a leading '_', the name, '@' and the argument bytes in decimal.
    if (name.size() < 4 || name[0] != '_')
        return name;
    size_t at = name.rfind('@');
    if (at == std::string::npos || at < 2 || at + 1 == name.size())
        return name;
    for (size_t i = at + 1; i < name.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(name[i])))
            return name;
    return name.substr(1, at - 1);
}

ZQMODULE ZQLoadModulePath(const std::string& path)
{
    std::string native = ZQNativePath(path);
    // A name without a directory would make dlopen search the library path.
    if (native.find('/') == std::string::npos)
        native = "./" + native;
    void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        SetLastError(err ? err : "unknown load error");
        return nullptr;
    }
    t_lastError[0] = '\0';
    return handle;
}

ZQMODULE ZQLoadModule(const std::string& dir, const std::string& fileName)
{
    if (dir.empty())
        return ZQLoadModulePath(fileName);
    std::string path = dir;
    if (path.back() != '/' && path.back() != '\\')
        path += '/';
    return ZQLoadModulePath(path + fileName);
}

void* ZQGetModuleExport(ZQMODULE module, const char* name)
{
    if (!module || !name) {
        SetLastError("invalid module or name");
        return nullptr;
    }
    dlerror();
    std::string plain = ZQUndecorateExportName(name);
    void* sym = dlsym(module, plain.c_str());
    if (!sym && plain != name)
        sym = dlsym(module, name);
    if (!sym) {
        const char* err = dlerror();
        SetLastError(err ? err : "export not found");
        return nullptr;
    }
    return sym;
}

bool ZQFreeModule(ZQMODULE module)
{
    if (!module)
        return false;
    if (dlclose(module) != 0) {
        const char* err = dlerror();
        SetLastError(err ? err : "unload failed");
        return false;
    }
    return true;
}

std::string ZQGetModuleFileName(const void* addressInModule)
{
    Dl_info info;
    if (!dladdr(addressInModule, &info) || !info.dli_fname || !*info.dli_fname)
        return std::string();
    std::string name = info.dli_fname;
    if (name.find('/') == std::string::npos)
        return ZQGetExecutableFileName();
    char real[PATH_MAX];
    if (realpath(name.c_str(), real))
        return real;
    return ZQFullPath(name);
}

std::string ZQGetExecutableFileName()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    buf[n] = 0;
    return buf;
}
