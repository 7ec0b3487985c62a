// Small helpers shared by the tests of this directory: a scratch directory
// per test, whole-file reads and writes, and an error handler that records
// what the engine reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace scratch {

// A fresh directory for the running test, removed again at the end.
class Dir {
public:
    Dir() {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() / (std::string("vilnor-") + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Dir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Records every report of the engine; safe to use from several threads.
struct Errors {
    static std::vector<std::pair<int, std::string>>& list() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static void handler(int errorClass, const char* message) {
        std::lock_guard<std::mutex> g(lock());
        list().emplace_back(errorClass, message);
    }
    static void clear() {
        std::lock_guard<std::mutex> g(lock());
        list().clear();
    }
    static std::vector<std::pair<int, std::string>> take() {
        std::lock_guard<std::mutex> g(lock());
        auto l = std::move(list());
        list().clear();
        return l;
    }
};

}  // namespace scratch
