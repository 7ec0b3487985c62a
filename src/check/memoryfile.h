// dbMemoryFile: a dbFile over a byte vector, for fuzzing and tests that
// want a database image without a file system. The vector is the file's
// own, or one the caller keeps, so that the image outlives the database.
#pragma once

#include <vector>

#include "os/file.h"

class dbMemoryFile : public dbFile {
public:
    dbMemoryFile() : data(own) {}
    explicit dbMemoryFile(std::vector<byte> image) : own(std::move(image)), data(own) {}
    // Works on the caller's vector, which must outlive the file.
    explicit dbMemoryFile(std::vector<byte>* image) : data(*image) {}

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    int flush() override { return 0; }
    int close() override { return 0; }
    int setSize(offs_t size) override;

    const std::vector<byte>& image() const { return data; }

private:
    std::vector<byte> own;
    std::vector<byte>& data;
};
