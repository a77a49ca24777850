#pragma once
// The recorder's Qt Test classes register here; main runs the one named on the
// command line (each is its own CTest entry) or all of them.
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace recorder_tests {

using Factory = std::function<std::unique_ptr<QObject>()>;
std::map<std::string, Factory>& registry();

struct Register {
    Register(const char* name, Factory f) { registry()[name] = std::move(f); }
};

}  // namespace recorder_tests

#define RECORDER_TEST(Class) \
    static recorder_tests::Register register_##Class(#Class, [] { return std::make_unique<Class>(); })
