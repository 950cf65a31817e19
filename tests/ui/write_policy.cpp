// Writes the security policy that the app sends with its pages (the media server's origin
// stands for the one the app opens at run time), so the page tests serve the page under it.

#include <fstream>
#include <iostream>

#include "platform/service_origins.h"
#include "shell/content_policy.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarnwick-ui-policy <output file>\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << tarnwick::shell::production_policy(tarnwick::platform::default_service_origins().update,
                                              "http://127.0.0.1:1/");
    return out.good() ? 0 : 1;
}
