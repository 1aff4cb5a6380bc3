// Stands in for LoadLibrary, GetProcAddress, FreeLibrary and GetModuleFileName.
//
// Callers name exports as the system's design does, by their decorated stdcall names
// ("_Name@8"). ELF symbols cannot carry '@' (it means a symbol version), so a library exports
// the plain name and this layer maps a decorated name onto it; plain names work as well.
#pragma once

#include <string>

typedef void* ZQMODULE;

// Loads fileName (e.g. "mendrel.dll") from dir (empty: the current directory), never through
// the library search path. Null on failure; ZQModuleLastError() tells why.
ZQMODULE ZQLoadModule(const std::string& dir, const std::string& fileName);
// Loads a module by a path as given ('\' allowed).
ZQMODULE ZQLoadModulePath(const std::string& path);
// The address of an export, by decorated or plain name; null when absent.
void* ZQGetModuleExport(ZQMODULE module, const char* name);
bool ZQFreeModule(ZQMODULE module);
// Text of the calling thread's last load or lookup failure.
std::string ZQModuleLastError();

// "_Name@12" -> "Name"; any other text comes back unchanged.
std::string ZQUndecorateExportName(const std::string& name);

// Full path of the module (library or program) holding the given address; empty when unknown.
std::string ZQGetModuleFileName(const void* addressInModule);
// Full path of the running program.
std::string ZQGetExecutableFileName();
