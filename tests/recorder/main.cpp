/*
 * Runs the Qt Test classes in the registry. A class named as the first argument runs alone with
 * the remaining arguments, and an unknown name exits with 2. With no argument every class runs in
 * name order, and the exit code is 1 if any failed.
 */
#include <QApplication>
#include <QTest>
#include <cstdio>

#include "Registry.h"

namespace recorder_tests {
std::map<std::string, Factory>& registry() {
    static std::map<std::string, Factory> r;
    return r;
}
}  // namespace recorder_tests

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto& reg = recorder_tests::registry();
    if (argc > 1 && reg.count(argv[1])) {
        auto obj = reg[argv[1]]();
        // Qt Test sees the remaining arguments (test functions, -v2, ...).
        argv[1] = argv[0];
        // Starting at argv + 1, whose first entry now holds the program name, Qt Test reads the
        // remaining arguments as its own.
        return QTest::qExec(obj.get(), argc - 1, argv + 1);
    }
    if (argc > 1) {
        std::fprintf(stderr, "unknown test class %s\n", argv[1]);
        return 2;
    }
    int failed = 0;
    for (auto& [name, make] : reg) {
        auto obj = make();
        failed += QTest::qExec(obj.get(), 1, argv);
    }
    return failed ? 1 : 0;
}
