// Window tests under the leak checker: the toolkit's libraries keep caches for the life of the process
// (fonts, the session bus, type registries), which the checker would report as leaks of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libX11.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           // The embedded browser's engine keeps its own process-wide caches the same way.
           "leak:libwebkit2gtk-4.0.so\n"
           "leak:libjavascriptcoregtk-4.0.so\n"
           "leak:libsoup-2.4.so\n"
           "leak:libgstreamer-1.0.so\n"
           "leak:libwx_gtk3u_webview-3.2.so\n";
}

// Under the thread checker: the text library loads its fonts on a thread of its own and hands them
// over with synchronisation the checker cannot see, the toolkit's small-block allocator passes blocks
// between threads through its own per-thread caches, and the type system's two locks are taken in
// either order by design.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:FcValueSave\n"
           "race:FcPatternObjectAddWithBinding\n"
           "race:g_slice_alloc\n"
           "race:g_slice_free\n"
           "deadlock:g_type_add_interface_static\n";
}
