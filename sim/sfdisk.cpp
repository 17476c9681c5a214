// Stand-in for the appliance's "/sbin/sfdisk": for "-l -uS -N<n> <disk>" it
// prints, as its first line, the partition line of the appliance's format
// (device, start, end, sectors, id, system) from the scenario's table.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sim_paths.h"

int main(int argc, char **argv) {
    std::string number, disk;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-l") {
            list = true;
        } else if (arg == "-uS") {
        } else if (arg.rfind("-N", 0) == 0) {
            number = arg.substr(2);
        } else if (!arg.empty() && arg[0] != '-') {
            disk = arg;
        } else {
            fprintf(stderr, "sfdisk: unsupported option %s\n", arg.c_str());
            return 1;
        }
    }
    if (!list || number.empty() || disk.empty()) {
        fprintf(stderr, "usage: sfdisk -l -uS -N<n> <disk>\n");
        return 1;
    }
    // Table lines: disk, number, then the line to print.
    std::ifstream table(sim::kPartitionTable);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string d, n;
        fields >> d >> n;
        if (d != disk || n != number) continue;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        printf("%s\n", rest.c_str());
        return 0;
    }
    fprintf(stderr, "sfdisk: %s: no partition %s\n", disk.c_str(), number.c_str());
    return 1;
}
