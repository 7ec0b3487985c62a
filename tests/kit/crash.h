// Power-loss runs shared by the crash, soak and I/O-error tests: a workload
// on a CrashDisk that loses power at a chosen call, and the check of every
// image that may survive against the states the model allows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kit/compare.h"
#include "kit/crashdisk.h"
#include "kit/workload.h"

namespace vt {

struct Figures {
    uint64_t crashPoints = 0;
    uint64_t sampledPoints = 0;  // crash points with too many pending writes for every subset
    uint64_t images = 0;
    uint64_t tornImages = 0;
    uint64_t violations = 0;
    std::vector<std::string> firstViolations;

    void violation(const std::string& what) {
        violations++;
        if (firstViolations.size() < 10) firstViolations.push_back(what);
    }
};

// Opens a surviving image (with the reader's options) and checks it against
// the acceptable states: it opens, passes the verifier, equals one of them
// and (every fourth image) takes a new transaction.
void checkSurvivor(const dbMemoryImage& survivor, const std::vector<const Model*>& acceptable, const std::string& where,
                   Figures& figures, const DbOptions& reader = {});

// Random subsets of the pending writes in random order, a third of them with
// one write torn.
void sampledSurvivors(const CrashDisk& disk, const std::vector<const Model*>& acceptable, const std::string& where,
                      std::mt19937& rng, int samples, Figures& figures, const DbOptions& reader = {});

// A small pool, so pages are written before commit too, and a small index,
// so a few thousand oids make it grow; commits flush as given.
DbOptions crashOptions(int commitFlushes = 1);

// A script of random steps between an open and a close, and what a run of
// it on a disk that never loses power did: which of its steps commit or
// close shows only while the workload runs, so that run marks them
// durable; total counts its writes and flushes, counts its operations.
// configure sets up the workload before the first step.
void randomScript(uint32_t seed, int randomSteps, const std::function<void(Workload&)>& configure,
                  std::vector<Step>& steps, uint64_t& total, std::map<std::string, unsigned>* counts = nullptr,
                  const DbOptions& options = crashOptions());

// Runs the steps (a database with the given options) on a disk that loses
// power before call number crashAt and hands the disk and the acceptable
// states to `check`. Returns false when
// the power never failed (crashAt lies beyond the workload). configure sets
// up the workload before the first step.
bool crashRun(uint32_t seed, const std::vector<Step>& steps, uint64_t crashAt,
              const std::function<void(const CrashDisk&, const std::vector<const Model*>&)>& check,
              uint64_t* totalOps = nullptr, const std::function<void(Workload&)>& configure = {},
              const DbOptions& options = crashOptions());

}  // namespace vt
