// zq_publish: writes the patch server's tree from version directories.
//   zq_publish --title T --key private.pem --out DIR [--public-key-out FILE]
//              [--patch-level N | --no-patches] [--install-folder-chars N] NAME=DIR ...
// Versions are given from the oldest to the newest.
#include "peers/patchserver/publisher.h"
#include "libzqutil/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

// Printed on --help and handed to RefuseArgument with a bad argument. The defaults in parentheses
// are plain text: demo and 19 repeat the initial values in Run, so a change there must be made
// here too.
const char kUsage[] =
    "usage: zq_publish --title T --key private.pem --out DIR [--public-key-out FILE]\n"
    "                  [--patch-level N | --no-patches] [--install-folder-chars N] NAME=DIR ...\n"
    "Writes the patch server's tree for the versions NAME (each from the folder DIR) into DIR of --out:\n"
    "a signed control file from every version to the newest, a recovery control file, the newest\n"
    "version's files compressed and binary patches to them from the older versions.\n"
    "Versions are given from the oldest to the newest: the last one is published as the newest.\n"
    "Names that are dotted numbers (1, 1.9, 1.10) must rise in that order, or nothing is published.\n"
    "Every file name is checked first (valid UTF-8, not too long for the players' patch library\n"
    "and its download folder); a refusal names the file and writes nothing.\n"
    "Prints \"published N version(s) to DIR\" when done.\n"
    "  --title T               the product's title in the control files (demo)\n"
    "  --key private.pem       the key that signs the control files\n"
    "  --out DIR               where the tree is written\n"
    "  --public-key-out FILE   also write the key's public half to FILE\n"
    "  --patch-level N         how hard the patch builder works (19)\n"
    "  --no-patches            publish the files alone, no patches\n"
    "  --install-folder-chars N  the longest installation folder the players use, in characters\n"
    "                          with its final separator (default 64: C:\\Program Files (x86)\\ and a\n"
    "                          game folder of 40 characters); every path the library makes there,\n"
    "                          at most 259 characters, begins with it\n"
    "  --help                  this text\n";

// Parses the arguments, then runs the publisher in a fixed order: version order check, settings,
// versions, tree, public key. The result is the exit code: 2 when a needed argument is missing, 1
// when the order check, publishing or the key file fails, 0 when all is written.
int Run(int argc, char** argv) {
    std::string title = "demo", key, out, pubOut, level = "19", folderChars;
    bool patches = true;
    std::vector<std::pair<std::string, std::string>> versions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value by moving the loop's own i, so that the
        // loop does not parse it again. It fails at the end of the list. The value is taken as it
        // stands: "--title --help" sets the title to "--help".
        auto value = [&](std::string& dst) {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        bool ok = true;
        if (zqtool::IsHelp(argv[i]))
            return zqtool::ShowHelp(kUsage);
        // A version is split at its first '=', so "1.9=/data/a=b" gives the name "1.9" and the
        // folder "/data/a=b"; an argument that begins with '-' is never a version. The
        // installation folder length has at most three digits, which keeps it from 1 to 999 and
        // within what atoi can hold.
        if (a == "--title") ok = value(title);
        else if (a == "--key") ok = value(key);
        else if (a == "--out") ok = value(out);
        else if (a == "--public-key-out") ok = value(pubOut);
        else if (a == "--patch-level") ok = value(level) && std::atoi(level.c_str()) > 0;
        else if (a == "--no-patches") patches = false;
        else if (a == "--install-folder-chars")
            ok = value(folderChars) && !folderChars.empty() && folderChars.size() < 4 &&
                 folderChars.find_first_not_of("0123456789") == std::string::npos && std::atoi(folderChars.c_str()) > 0;
        else if (a.find('=') != std::string::npos && a[0] != '-')
            versions.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
        else ok = false;
        // The copy in a was made before value() moved i, so a refusal names the option and not its
        // value.
        if (!ok)
            return zqtool::RefuseArgument("zq_publish", kUsage, a.c_str());
    }
    if (key.empty() || out.empty() || versions.empty()) {
        std::fprintf(stderr, "zq_publish: --key, --out and at least one NAME=DIR are needed\n");
        return 2;
    }
    std::string error;
    std::vector<std::string> names;
    for (const auto& v : versions) names.push_back(v.first);
    // CPublisher::Publish does not check the order itself, so this call must come before it.
    // Otherwise "1.10=... 1.9=..." would be published with 1.9 as the newest.
    if (!zqpeers::CheckVersionOrder(names, error)) {
        std::fprintf(stderr, "zq_publish: %s\n", error.c_str());
        return 1;
    }
    zqpeers::CPublisher pub(title, key, out);
    pub.SetPatches(patches, std::atoi(level.c_str()));
    // Called only when the option was given, so that the publisher's own default stands otherwise.
    if (!folderChars.empty()) pub.SetInstallFolderChars(static_cast<size_t>(std::atoi(folderChars.c_str())));
    for (const auto& v : versions) pub.AddVersion(v.first, v.second);
    if (!pub.Publish(error)) {
        std::fprintf(stderr, "zq_publish: %s\n", error.c_str());
        return 1;
    }
    // After the tree, so that a refused tree leaves no key file either.
    if (!pubOut.empty() && !zqpeers::WritePublicKeyFile(key, pubOut, error)) {
        std::fprintf(stderr, "zq_publish: %s\n", error.c_str());
        return 1;
    }
    // The count includes the newest version, so a single NAME=DIR prints 1.
    std::printf("published %zu version(s) to %s\n", versions.size(), out.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The publisher catches what its libraries throw; this is the last guard.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zq_publish: failed: %s\n", e.what());
        return 1;
    }
}
