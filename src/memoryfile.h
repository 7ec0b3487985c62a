// dbMemoryFile: a dbFile over a byte vector, for fuzzing and tests that
// want a database image without a file system.
#pragma once

#include <vector>

#include "file.h"

class dbMemoryFile : public dbFile {
public:
    dbMemoryFile() = default;
    explicit dbMemoryFile(std::vector<byte> image) : data(std::move(image)) {}

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    int flush() override { return 0; }
    int close() override { return 0; }
    int setSize(offs_t size) override;

    const std::vector<byte>& image() const { return data; }

private:
    std::vector<byte> data;
};
