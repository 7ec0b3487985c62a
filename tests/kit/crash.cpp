/*
 * Plays workloads on a disk that loses power and checks that whatever survives opens in a state
 * the model allows. randomScript runs random steps with the power on, to learn which are durable
 * and how many disk calls they make. crashRun runs a script with the power cut at a chosen call
 * and passes the disk and the acceptable models to a callback. sampledSurvivors builds images from
 * such a disk and gives each to checkSurvivor, which records failures in Figures instead of
 * asserting, so that one bad image does not stop the run.
 */
#include "kit/crash.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/errors.h"

namespace vt {

void checkSurvivor(const dbMemoryImage& survivor, const std::vector<const Model*>& acceptable, const std::string& where,
                   Figures& figures, const DbOptions& reader) {
    figures.images++;
    // The database works on this copy, so the caller's image stays unchanged, and the pointer lets
    // the image be verified again after the close.
    auto image = std::make_shared<dbMemoryImage>(survivor);
    // Starting from an empty list ties the reports read below to this image alone.
    clearErrors();
    auto db = openDb(image, reader);
    if (!db) {
        figures.violation(
            where + ": open failed: " + (reportedErrors().empty() ? std::string("?") : reportedErrors()[0].message));
        return;
    }
    std::string problems = verifyDb(*db, true);
    if (!problems.empty()) {
        figures.violation(where + ": verifier: " + problems);
        return;
    }
    std::string differences;
    bool matches = false;
    // Every model is tried, and each mismatch is collected, so that a failure shows how the state
    // differs from all the candidates.
    for (const Model* m : acceptable) {
        std::string d = compareWithModel(*db, *m);
        if (d.empty()) matches = true;
        else differences += " [" + d + "]";
    }
    if (!matches) {
        figures.violation(where + ": state is no acceptable one:" + differences);
        return;
    }
    // The recovered database takes a new transaction (checked on every
    // fourth image, to keep the run short).
    if (figures.images % 4 != 0) return;
    // Reached when the shared image count is 4, 8, 12 and so on. The new commit is verified twice,
    // first in the open database and then in the image left by the close.
    try {
        std::string names = nameList("After", {"n"});
        oid_t cls = db->createClass(names.data(), names.size())->oid;
        db->storeNewObject(buildRecord(cls, {Value::integer(7)}).data());
        db->commit();
        problems = verifyDb(*db, true);
        db->close();
        if (problems.empty()) problems = verifyImage(image, true);
    } catch (const dbException& e) {
        problems = e.message;
    }
    // A report without an exception counts as a failure too, including one made while the image
    // was opened.
    if (!problems.empty() || !reportedErrors().empty()) {
        figures.violation(where + ": transaction after recovery: " + problems);
    }
}

void sampledSurvivors(const CrashDisk& disk, const std::vector<const Model*>& acceptable, const std::string& where,
                      std::mt19937& rng, int samples, Figures& figures, const DbOptions& reader) {
    const auto& pending = disk.pendingWrites();
    for (int n = 0; n < samples; n++) {
        std::vector<size_t> order;
        // Each pending write survives with a chance of one half, so the subset may also be empty
        // or complete.
        for (size_t i = 0; i < pending.size(); i++)
            if (rng() % 2) order.push_back(i);
        std::shuffle(order.begin(), order.end(), rng);
        TornWrite torn{0, 0};
        bool tear = !pending.empty() && rng() % 3 == 0;
        if (tear) {
            // The tear test has ruled out an empty list, which would make this a modulo by zero.
            torn.index = rng() % pending.size();
            size_t sectors = pending[torn.index].data.size() / CrashDisk::sectorSize;
            // A tear keeps at least one sector and loses at least one: 8 sectors give 1 to 7. A
            // write of a single sector cannot be split, so none of it arrives.
            torn.sectors = sectors > 1 ? 1 + rng() % (sectors - 1) : 0;
            figures.tornImages++;
        }
        checkSurvivor(disk.survivor(order, tear ? &torn : nullptr), acceptable, where, figures, reader);
    }
}

DbOptions crashOptions(int commitFlushes) {
    DbOptions o;
    o.poolPages = dbPagePool::minPoolSize;
    o.initIndexSize = 5120;
    o.commitFlushes = commitFlushes;
    return o;
}

void randomScript(uint32_t seed, int randomSteps, const std::function<void(Workload&)>& configure,
                  std::vector<Step>& steps, uint64_t& total, std::map<std::string, unsigned>* counts,
                  const DbOptions& options) {
    steps = {step("open", true)};
    for (int i = 0; i < randomSteps; i++) steps.push_back(step("random"));
    steps.push_back(step("close", true));
    auto disk = std::make_shared<CrashDisk>();
    Workload w(
        seed, [disk] { return std::make_unique<CrashFile>(disk); }, options);
    if (configure) configure(w);
    for (size_t i = 0; i < steps.size(); i++) {
        bool durable = steps[i].durable;
        // The script's position picks the call: with three random steps, 0 opens, 1 to 3 are
        // random and 4 closes. A random step reports through the pointer whether it was durable.
        bool ok = i == 0 ? w.open() : i + 1 == steps.size() ? w.close() : w.randomStep(&durable);
        // A failure leaves this function at once, before total and counts are written.
        ASSERT_TRUE(ok) << w.failure;
        steps[i].durable = durable;
    }
    total = disk->operations();
    if (counts) *counts = w.counts;
}

bool crashRun(uint32_t seed, const std::vector<Step>& steps, uint64_t crashAt,
              const std::function<void(const CrashDisk&, const std::vector<const Model*>&)>& check, uint64_t* totalOps,
              const std::function<void(Workload&)>& configure, const DbOptions& options) {
    auto disk = std::make_shared<CrashDisk>(crashAt);
    Workload w(
        seed, [disk] { return std::make_unique<CrashFile>(disk); }, options);
    if (configure) configure(w);
    Model last;
    bool durableStep = false;
    for (const Step& step : steps) {
        // Taken before the step runs, because the step itself may move w.committed on.
        last = w.committed;
        durableStep = step.durable;
        bool ok = step.run(w);
        // The crash is tested before the result, since a step cut off by the power loss is allowed
        // to fail.
        if (disk->crashed()) break;
        EXPECT_TRUE(ok) << w.failure;
        // On this path check is not called and totalOps is not written.
        if (!ok) return false;
    }
    if (totalOps) *totalOps = disk->operations();
    bool crashed = disk->crashed();
    if (!crashed) {
        // Power fails after the workload: what the close wrote last may
        // still be in the cache.
        disk->powerOff();
        // No step was cut short, so only the committed state is acceptable.
        last = w.committed;
        durableStep = false;
    }
    std::vector<const Model*> acceptable{&last};
    // A durable step may have taken effect or not when the power went: the state before it and the
    // one it was making are both right.
    if (durableStep) acceptable.push_back(&w.current);
    // A step that commits before its own work (a collection) may crash
    // after that commit.
    if (!(w.committed == last)) acceptable.push_back(&w.committed);
    w.abandon();
    // The list points at last and into w, so the callback must not keep it beyond this call.
    check(*disk, acceptable);
    return crashed;
}

}  // namespace vt
