// A second writer of one log, for the tests of two processes writing it:
//   log_writer LOG PREVIOUS MOVE_ASIDE_AT GROW_UP_TO
// opens LOG as the program opens its log (with those bounds) and appends
// each line read from standard input. After each line it answers "ok" on
// standard output, preceded by "notice: TEXT" when the log wrote a line of
// its own before it.
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/log_file.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: log_writer LOG PREVIOUS MOVE_ASIDE_AT GROW_UP_TO\n";
        return 2;
    }
    const common::detail::RotatingLog::Bounds bounds{std::strtoull(argv[3], nullptr, 10),
                                                     std::strtoull(argv[4], nullptr, 10)};
    auto log = common::detail::RotatingLog::open(argv[1], argv[2], bounds);
    if (!log) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (const auto notice = log->append(line))
            std::cout << "notice: " << *notice << "\n";
        std::cout << "ok" << std::endl;
    }
    return 0;
}
