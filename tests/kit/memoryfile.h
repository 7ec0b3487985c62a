// The in-memory file of the tests and fuzzers: a dbFile over an image
// held in memory, so that a database needs no file system.
//
// dbMemoryImage is sparse: pages never written read as zeros and take no
// memory, so a database may reach the end of the 4 GiB space. With a
// capacity it is a full disk as the file system sees it: pages that hold
// data may be overwritten, but a write that needs more pages than the
// capacity stores the pages that still fit and fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "os/file.h"

class dbMemoryImage {
public:
    static constexpr size_t unlimited = SIZE_MAX;

    dbMemoryImage() = default;
    // An image that holds these bytes.
    dbMemoryImage(const void* data, size_t size);
    explicit dbMemoryImage(const std::vector<byte>& bytes) : dbMemoryImage(bytes.data(), bytes.size()) {}

    uint64_t size() const { return length; }
    // False when the capacity cut the write short.
    bool write(uint64_t pos, const void* buf, size_t n);
    // Copies n bytes at pos (zeros past the end); returns how many of them
    // lie below size().
    size_t read(uint64_t pos, void* buf, size_t n) const;
    void truncate(uint64_t newSize);
    // Every byte below size(), zeros where nothing was written.
    std::vector<byte> bytes() const;
    size_t storedPages() const { return pages.size(); }
    void setCapacity(size_t nPages) { capacity = nPages; }

private:
    std::map<uint64_t, std::vector<byte>> pages;  // page number -> dbPageSize bytes
    uint64_t length = 0;
    size_t capacity = unlimited;  // most pages the image may hold
};

// A dbFile over an image it shares with its creator, so that the image
// outlives the database that owns the file. Short reads give -1 as from a
// real file; a write beyond the image's capacity fails with ENOSPC, one
// past the 4 GiB space with EFBIG.
class dbMemoryFile : public dbFile {
public:
    explicit dbMemoryFile(std::shared_ptr<dbMemoryImage> image) : data(std::move(image)) {}

    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    int flush() override { return 0; }
    int close() override { return 0; }
    int setSize(offs_t size) override;

    const std::shared_ptr<dbMemoryImage>& image() const { return data; }

private:
    std::shared_ptr<dbMemoryImage> data;
};
