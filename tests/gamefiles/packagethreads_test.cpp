// The scrambled file table is shared by the worker thread (package checksums) and the browser
// thread (member extraction): both at once must neither share a slot nor disturb each other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gamefiles/checksum.h"
#include "gamefiles/zipreader.h"
#include "packagefixture.h"

using namespace packagetest;

TEST(PackageThreads, ChecksumsAndExtractionRunSideBySide) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('a.zip', 'w') as z:\n"
        "    for i in range(50): z.writestr('m%d' % i, b'member %d ' % i * 300, zipfile.ZIP_DEFLATED)\n");
    dir.Scramble("a.zip", "a.kpk");
    const std::string path = dir.Path("a.kpk");
    // Taken while no other thread runs, as the reference for the comparisons below.
    const uint32_t checksum = ComputePackageChecksum(path.c_str());
    ASSERT_NE(checksum, 0u);

    std::atomic<int> failures{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            // The comparison adds 0 or 1 to the atomic, so the threads only count and the verdict
            // is given once, after the joins.
            failures += ComputePackageChecksum(path.c_str()) != checksum;
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Each round opens the package anew, so slots of the shared table are taken and
                // given back while the worker does the same.
                ZipArchive zip(Zip_Open(path.c_str()));
                Zip_FirstEntry(zip.get());
                // The result of the step to the next entry is not checked, but a missed step shows
                // as wrong text for member m.
                for (int m = 0; m < 50; ++m, Zip_NextEntry(zip.get())) {
                    std::vector<unsigned char> data;
                    // Rebuilds what the Python line wrote, the text of member m repeated 300
                    // times.
                    const std::string expected = [m] {
                        std::string one = "member " + std::to_string(m) + " ", all;
                        for (int k = 0; k < 300; ++k) all += one;
                        return all;
                    }();
                    failures += Zip_ReadWholeEntry(zip.get(), 1 << 20, &data) != ZIPREAD_OK ||
                                std::string(data.begin(), data.end()) != expected;
                }
            }
        });
    }
    worker.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
}
