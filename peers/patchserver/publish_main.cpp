// zq_publish: writes the patch server's tree from version directories.
//   zq_publish --title T --key private.pem --out DIR [--public-key-out FILE]
//              [--patch-level N | --no-patches] NAME=DIR ...
// Versions are given from the oldest to the newest.
#include "peers/patchserver/publisher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    std::string title = "demo", key, out, pubOut, level = "19";
    bool patches = true;
    std::vector<std::pair<std::string, std::string>> versions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& dst) {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--title") ok = value(title);
        else if (a == "--key") ok = value(key);
        else if (a == "--out") ok = value(out);
        else if (a == "--public-key-out") ok = value(pubOut);
        else if (a == "--patch-level") ok = value(level) && std::atoi(level.c_str()) > 0;
        else if (a == "--no-patches") patches = false;
        else if (a.find('=') != std::string::npos && a[0] != '-')
            versions.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "usage: zq_publish --title T --key private.pem --out DIR [--public-key-out FILE] "
                                 "[--patch-level N | --no-patches] NAME=DIR ...\n");
            return 2;
        }
    }
    if (key.empty() || out.empty() || versions.empty()) {
        std::fprintf(stderr, "zq_publish: --key, --out and at least one NAME=DIR are needed\n");
        return 2;
    }
    std::string error;
    if (!pubOut.empty() && !zqpeers::WritePublicKeyFile(key, pubOut, error)) {
        std::fprintf(stderr, "zq_publish: %s\n", error.c_str());
        return 1;
    }
    zqpeers::CPublisher pub(title, key, out);
    pub.SetPatches(patches, std::atoi(level.c_str()));
    for (const auto& v : versions) pub.AddVersion(v.first, v.second);
    if (!pub.Publish(error)) {
        std::fprintf(stderr, "zq_publish: %s\n", error.c_str());
        return 1;
    }
    std::printf("published %zu version(s) to %s\n", versions.size(), out.c_str());
    return 0;
}
