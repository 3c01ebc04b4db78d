// Speed of whole download runs through the plug-in's own worker thread, updater and transfer
// manager against a loopback nginx, beside two references on the same files:
//   - curl fetching them one after another over one connection;
//   - a reference loop calling curl_multi_perform once per 20 ms tick, the ceiling of a
//     design that polls once per worker pass.
// Cases: (a) one 256 MiB package, (b) 200 files of 1 MiB, (c) 2,000 files of 16 KiB, and
// (d) a second run over the finished installation of (b) plus 50 packages of 1,000 entries,
// whose verification is set against listing the same 50 central directories with Python's
// zipfile in one process; beside that ratio, the system calls of the verification per package
// entry, counted by tracing it in a child process (syscallcount.h).
// Usage: skarvel_bench_downloads [--quick] [work directory]
//   --quick divides every count and size by ten, for a check that the program works.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamefiles/checksum.h"
#include "gamefiles/filetransfer.h"
#include "gamefiles/gamepaths.h"
#include "gamefiles/installation.h"
#include "gamefiles/manifest.h"
#include "gamefiles/progresslistener.h"
#include "loopbackservers.h"
#include "plugin/linux/sysmutex.h"
#include "plugin/pluginthread.h"
#include "syscallcount.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The command goes through the shell. A non-zero status ends the whole benchmark, so callers go on
// without a check of their own.
void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Single quotes keep spaces and shell characters in a path literal; the text itself must hold no
// single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

struct File {
    std::string name;  // below files/<case>/ on the server and basekr/ in the installation
    uint64_t size;
    // Filled in by Packages; PlainFiles leaves it 0, and Manifest writes that 0 out as it is.
    uint32_t chksum;
};

// What the run's messages tell: when the first game file started and the last one ended.
struct RunClock {
    // Taken by CountPost for each message and by RunPlugin when it resets or reads the counters.
    std::mutex lock;
    // Goes up with each finished transfer; main compares it with the number of files it listed in
    // the manifest.
    int files = 0;  // game files started (the manifest is the first start)
    // Counts the manifest's transfer too, so the second start is the first game file's.
    int starts = 0;
    int errors = 0;
    // Not reset between runs: they belong to the current run only once it has started and finished
    // a game file, which is why RunPlugin looks at the file count first.
    Clock::time_point firstFileStart, lastFileDone;
};
RunClock runClock;

// Message callback given to the worker in RunPlugin. It turns transfer messages into counts and
// times under the lock, and any other code passes through without effect.
int CountPost(znTessaroNP*, int32_t code, uint64_t a, uint64_t) {
    std::lock_guard<std::mutex> hold(runClock.lock);
    if (code == PLUGIN_MSG_XFER_STARTED) {
        // With this message the receiver gets a string made with new[] and has to free it;
        // otherwise each started transfer would leak one.
        delete[] reinterpret_cast<char*>(a);
        // Only the exact value 2 sets the time, so later starts leave it alone: with 200 files
        // there are 201 starts, and the clock is taken at the second.
        if (++runClock.starts == 2) runClock.firstFileStart = Clock::now();
    } else if (code == PLUGIN_MSG_XFER_DONE) {
        ++runClock.files;
        // Overwritten at each end, so after the run it holds the last one.
        runClock.lastFileDone = Clock::now();
    } else if (code == PLUGIN_MSG_DOWNLOAD_ERROR) {
        ++runClock.errors;
    }
    return 0;
}

class Bench {
public:
    // The served directory has to exist before nginx starts on it, and HOME has to be set before
    // the first run, because the installation paths hang below it.
    Bench(const std::string& work, int scale) : work_(work), scale_(scale) {
        fs::create_directories(web());
        fs::create_directories(home());
        // Moves the plug-in's installation into the work directory, away from the user's own home;
        // Installed builds its paths on the same layout.
        setenv("HOME", home().c_str(), 1);
        std::string error;
        if (!nginx_.Start(web(), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    }

    std::string web() const { return work_ + "/web"; }
    std::string home() const { return work_ + "/home"; }
    std::string Installed(const std::string& root) const { return home() + "/.skarvel/" + root + "/basekr"; }

    // Plain files of one size, served below files/<name>/.
    std::vector<File> PlainFiles(const std::string& name, int count, uint64_t size) {
        std::vector<File> files;
        const std::string dir = web() + "/files/" + name;
        fs::create_directories(dir);
        // One block in memory serves all the files, so the cost is that of a single file whatever
        // the count.
        const std::string block(size, 'x');
        for (int i = 0; i < count; ++i) {
            File f{"f" + std::to_string(i) + ".bin", size, 0};
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete on disk before it is listed.
            std::ofstream(dir + "/" + f.name, std::ios::binary) << block;
            files.push_back(f);
        }
        return files;
    }

    // Packages made with kpktool from zips that Python's zipfile writes; the plain zips stay
    // in zips/ for the Python reference.
    std::vector<File> Packages(const std::string& name, int count, int entries, uint64_t memberSize) {
        const std::string dir = web() + "/files/" + name;
        const std::string zips = work_ + "/zips/" + name;
        fs::create_directories(dir);
        fs::create_directories(zips);
        // The script stands between single quotes for the shell and therefore uses double quotes
        // alone. Members are random bytes written in chunks of at most 1 MiB, so the 256 MiB
        // member of case (a) is never held whole. ZipFile stores without compression by default,
        // which keeps the package about as large as its members.
        Run("cd " + Quote(zips) +
            " && /usr/bin/python3 -c 'import zipfile, os, sys\n"
            "count, entries, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
            "for p in range(count):\n"
            "    with zipfile.ZipFile(\"p%d.zip\" % p, \"w\") as z:\n"
            "        for e in range(entries):\n"
            "            with z.open(\"dir/m%05d.dat\" % e, \"w\", force_zip64=False) as m:\n"
            "                left = size\n"
            "                while left:\n"
            "                    chunk = os.urandom(min(left, 1 << 20)); m.write(chunk); left -= len(chunk)\n"
            "' " +
            std::to_string(count) + " " + std::to_string(entries) + " " + std::to_string(memberSize));
        std::vector<File> files;
        for (int p = 0; p < count; ++p) {
            const std::string zip = zips + "/p" + std::to_string(p) + ".zip";
            File f{"p" + std::to_string(p) + ".kpk", 0, 0};
            Run(std::string(KPKTOOL) + " scramble " + Quote(zip) + " " + Quote(dir + "/" + f.name));
            // Size and checksum are taken from the finished .kpk, not from the zip, since that is
            // the file the server hands out and the manifest describes.
            f.size = fs::file_size(dir + "/" + f.name);
            f.chksum = ComputePackageChecksum((dir + "/" + f.name).c_str());
            files.push_back(f);
        }
        return files;
    }

    // Writes the manifest where the runs ask for it, <name>/game/manifest.json. The JSON is put
    // together by hand without escaping, which suits the generated names. The stream closes on
    // return, so the file is complete before a run starts.
    void Manifest(const std::string& name, const std::vector<std::pair<std::string, File>>& files) {
        const std::string dir = web() + "/" + name + "/game";
        fs::create_directories(dir);
        std::ofstream out(dir + "/manifest.json");
        out << "{\"files\": [\n";
        for (size_t i = 0; i < files.size(); ++i) {
            const auto& [group, f] = files[i];
            // The separator comes before each entry but the first, so no comma trails. A source
            // such as "b/f0.bin" is relative to the files/ URL that the runs pass along, while
            // "local" drops the group.
            out << (i ? ",\n" : "") << "{\"source\": \"" << group << "/" << f.name << "\", \"dir\": \"basekr\", "
                << "\"local\": \"" << f.name << "\", \"size\": " << f.size << ", \"chksum\": " << f.chksum << "}";
        }
        out << "\n]}\n";
    }
    // Pairs each file with the directory it is served from, so that one manifest can mix groups,
    // as case (d) does with b and d.
    static std::vector<std::pair<std::string, File>> Listed(const std::string& group, const std::vector<File>& files) {
        std::vector<std::pair<std::string, File>> listed;
        for (const File& f : files) listed.push_back({group, f});
        return listed;
    }

    struct PluginRun {
        double seconds = 0;       // from the first game file's start to the last one's end
        double wholeSeconds = 0;  // the whole run
        uint32_t passes = 0;      // worker passes of the whole run
        int files = 0;
    };

    // One run through the worker thread, as "StartDownloads" queues it.
    PluginRun RunPlugin(const std::string& name) {
        {
            // The counters are global and outlive a run, so they go back to zero before the new
            // worker can post anything.
            std::lock_guard<std::mutex> hold(runClock.lock);
            runClock.files = runClock.starts = runClock.errors = 0;
        }
        // A non-null placeholder, not a real object: CountPost ignores the pointer, and nothing
        // may dereference it.
        znTessaroNP* owner = reinterpret_cast<znTessaroNP*>(0x1000);
        znPluginThread worker(nullptr, owner, CountPost);
        worker.Start("plugin", 0, 0x100000);
        PluginRun run;
        // Taken after the thread has been started, so creating it is not part of the whole run's
        // time.
        const auto start = Clock::now();
        uint32_t passesBefore = 0;
        {
            // Parameters, request and starting pass count share one hold of the mutex, so another
            // holder sees the request together with its parameters, and the count belongs to the
            // moment of queueing.
            znScopedLock hold(worker.Mutex());
            // The name serves twice: as the installation's root and as the server directory that
            // holds the manifest. Package sources are resolved against files/ instead.
            worker.SetDownloadParams(0, name.c_str(), (nginx_.BaseUrl() + "/" + name).c_str(),
                                     (nginx_.BaseUrl() + "/files/").c_str(), "/game/manifest.json", "manifest.json");
            worker.QueueDownload();
            passesBefore = worker.PassCount();
        }
        for (;;) {
            // The sleep comes before the lock is taken, which leaves the mutex free for the worker
            // meanwhile. Polling at this step can add about 2 ms to the whole run's time.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            znScopedLock hold(worker.Mutex());
            if (!worker.GetPendingDownload()) {
                // Read under the same hold that saw the download gone, so idle passes after that
                // moment are not counted.
                run.passes = worker.PassCount() - passesBefore;
                break;
            }
        }
        run.wholeSeconds = Seconds(start, Clock::now());
        // The loop's hold on the mutex has ended with its scope by now. The worker is stopped
        // before the counters are read.
        worker.Stop(true);
        std::lock_guard<std::mutex> hold(runClock.lock);
        // A single error ends the benchmark, since the times of a partial run would compare
        // different work.
        if (runClock.errors) {
            std::fprintf(stderr, "the run of %s failed\n", name.c_str());
            std::exit(1);
        }
        run.files = runClock.files;
        // Without a finished file the two times could stem from an earlier run, so the result is 0
        // instead.
        run.seconds = run.files ? Seconds(runClock.firstFileStart, runClock.lastFileDone) : 0;
        return run;
    }

    struct LoopRun {
        double seconds = 0;
        uint64_t ticks = 0;
    };

    // The ceiling of polling once per 20 ms: one easy handle reused, one perform per tick,
    // the next file added in the tick in which the last one ended.
    LoopRun RunReferenceLoop(const std::string& group, const std::vector<File>& files) {
        const std::string dir = work_ + "/loop";
        fs::create_directories(dir);
        CURLM* multi = curl_multi_init();
        CURL* easy = curl_easy_init();
        LoopRun run;
        size_t next = 0;
        FILE* out = nullptr;
        std::string url;
        // Opens the next output file and puts the shared easy handle back into the multi handle.
        // The handle must have been removed from it before, and next must still be below
        // files.size(), so the list may not be empty at the first call.
        auto startNext = [&] {
            url = nginx_.BaseUrl() + "/files/" + group + "/" + files[next].name;
            out = std::fopen((dir + "/" + files[next].name).c_str(), "wb");
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToFile);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
            curl_multi_add_handle(multi, easy);
            ++next;
        };
        const auto start = Clock::now();
        startNext();
        for (;;) {
            // The sleep precedes the perform, so each file costs at least one tick: 200 files take
            // no less than 4 s and 2,000 no less than 40 s, however fast the server is.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++run.ticks;
            int running = 0;
            curl_multi_perform(multi, &running);
            // The multi handle holds one transfer, so a count of 0 means that this one has ended,
            // well or badly; the message below tells which.
            if (running) continue;
            int left = 0;
            const CURLMsg* message = curl_multi_info_read(multi, &left);
            if (!message || message->data.result != CURLE_OK) {
                std::fprintf(stderr, "the reference loop failed\n");
                std::exit(1);
            }
            // Removing the handle invalidates the message, so its result had to be read first. It
            // also lets startNext add the same handle again, with the connection kept for reuse.
            curl_multi_remove_handle(multi, easy);
            std::fclose(out);
            if (next == files.size()) break;
            startNext();
        }
        // Taken before the cleanup, so neither closing the connection nor deleting the files
        // counts.
        run.seconds = Seconds(start, Clock::now());
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        fs::remove_all(dir);
        return run;
    }

    // curl's own tool over one connection: one process, every URL in a config file.
    double RunCurl(const std::string& group, const std::vector<File>& files) {
        const std::string dir = work_ + "/curl";
        fs::create_directories(dir);
        {
            // The inner scope closes the config file, and so flushes it, before curl reads it.
            std::ofstream config(work_ + "/curl.config");
            for (const File& f : files)
                config << "url = \"" << nginx_.BaseUrl() << "/files/" << group << "/" << f.name << "\"\n"
                       << "output = \"" << dir << "/" << f.name << "\"\n";
        }
        const auto start = Clock::now();
        // With --fail an HTTP error gives a non-zero status, and Run then ends the program. The
        // time includes the start of the curl process.
        Run("curl --silent --fail --config " + Quote(work_ + "/curl.config"));
        const double seconds = Seconds(start, Clock::now());
        fs::remove_all(dir);
        return seconds;
    }

    // The verification of a second run: the time spent inside the updater's Update calls, with
    // the worker's 20 ms between them.
    double VerificationSeconds(const std::string& root, const std::string& name) {
        // Both managers are single instances, made anew for each call so that no state carries
        // over from the previous measurement. The updater is destroyed before the transfer
        // manager, the reverse of their creation.
        znFileTransferManager::CreateInstance();
        znGameInstallationManager::CreateInstance();
        znGameInstallationManager* updater = znGameInstallationManager::GetInstance();
        int fileIndex = -1, error = 0;
        updater->Start(root.c_str(), (nginx_.BaseUrl() + "/" + name).c_str(), (nginx_.BaseUrl() + "/files/").c_str(),
                       "/game/manifest.json", "manifest.json", nullptr);
        double inside = 0;
        // Update is called until it returns false. Only the time within the calls is added up: 100
        // calls of 1 ms give 0.1 s, although the loop lasts over 2 s.
        for (bool more = true; more;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto start = Clock::now();
            more = updater->Update(nullptr, fileIndex, error);
            inside += Seconds(start, Clock::now());
        }
        // The figure counts only if the updater got through to pass 4 without an error; a run that
        // ended early would look too fast.
        if (error || updater->GroupPass() != 4) {
            std::fprintf(stderr, "the second run failed: %d\n", error);
            std::exit(1);
        }
        updater->Stop(false);
        znGameInstallationManager::DestroyInstance();
        znFileTransferManager::DestroyInstance();
        return inside;
    }

    // Lists the plain zips that Packages left behind. Python takes the time itself, around the
    // loop, so starting the interpreter and importing zipfile are left out; the number comes back
    // through a file because Run hands over no output.
    double PythonListing(const std::string& group, int count) {
        const std::string out = work_ + "/python.time";
        Run("cd " + Quote(work_ + "/zips/" + group) +
            " && /usr/bin/python3 -c 'import zipfile, time, sys\n"
            "paths = [\"p%d.zip\" % p for p in range(int(sys.argv[1]))]\n"
            "start = time.perf_counter()\n"
            "for p in paths:\n"
            "    zipfile.ZipFile(p).infolist()\n"
            "print(time.perf_counter() - start)' " +
            std::to_string(count) + " > " + Quote(out));
        std::ifstream in(out);
        double seconds = 0;
        in >> seconds;
        return seconds;
    }

    // Whole-number division with a floor of 1: under --quick 200 becomes 20 and 50 becomes 5, and
    // no case ends up empty.
    int Scaled(int count) const { return std::max(1, count / scale_); }

private:
    std::string work_;
    int scale_;
    NginxServer nginx_;
};

void Line(const char* what, double value, const char* unit) { std::printf("  %-58s %12.3f %s\n", what, value, unit); }

}  // namespace

int main(int argc, char** argv) {
    int scale = 1;
    std::string work;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            scale = 10;
        else
            work = argv[i];
    }
    BenchWorkDir workDir(work);
    if (!workDir.Ok()) return 1;
    work = workDir.Path();
    // Lets other users enter the directory, which a server process running under another account
    // needs to reach the files.
    chmod(work.c_str(), 0755);
    // Done while the program has no other threads, as libcurl's global set-up asks. The flag 0
    // requests none of the optional parts; the transfers here are plain HTTP on the loopback.
    curl_global_init(0);
    // Number of missed targets; it decides the closing line and the exit status.
    int failures = 0;
    {
        // The inner scope destroys the bench, and its server with it, before curl_global_cleanup
        // runs.
        Bench bench(work, scale);
        const double MiB = 1024.0 * 1024.0;

        std::printf("(a) one package of %d MiB\n", 256 / scale);
        // The division comes first, so --quick gives 25 MiB rather than 25.6. The package has a
        // single member and comes out slightly larger than it, so the figures below use the real
        // file size.
        const std::vector<File> a = bench.Packages("a", 1, 1, static_cast<uint64_t>(256 / scale) * (1 << 20));
        bench.Manifest("a", Bench::Listed("a", a));
        const auto ours = bench.RunPlugin("a");
        const auto loop = bench.RunReferenceLoop("a", a);
        const double curl = bench.RunCurl("a", a);
        const double mib = a[0].size / MiB;
        Line("plug-in: throughput of the package's transfer", mib / ours.seconds, "MiB/s");
        Line("reference loop (one curl_multi_perform per 20 ms tick)", mib / loop.seconds, "MiB/s");
        Line("reference loop: bytes per tick", a[0].size / MiB / loop.ticks, "MiB");
        Line("curl over one connection", mib / curl, "MiB/s");
        // Both moved the same bytes, so the quotient of the times is that of the throughputs: 2 s
        // for the loop against 1 s for the plug-in gives 2, and higher is better.
        const double ratioA = loop.seconds / ours.seconds;
        Line("RATIO to the design ceiling (target >= 0.9)", ratioA, "");
        Line("ratio to curl (as it is)", curl / ours.seconds, "");
        failures += ratioA < 0.9;

        struct Many {
            // Used as a printf format, so it needs exactly one %d, which receives the count.
            const char* label;
            const char* name;
            int count;
            uint64_t size;
        } cases[] = {{"(b) %d files of 1 MiB", "b", bench.Scaled(200), 1 << 20},
                     {"(c) %d files of 16 KiB", "c", bench.Scaled(2000), 16 << 10}};
        std::vector<File> b;
        for (const Many& m : cases) {
            std::printf("\n");
            std::printf(m.label, m.count);
            std::printf("\n");
            const std::vector<File> files = bench.PlainFiles(m.name, m.count, m.size);
            // Kept because case (d) installs and lists these files again.
            if (std::string(m.name) == "b") b = files;
            bench.Manifest(m.name, Bench::Listed(m.name, files));
            const auto run = bench.RunPlugin(m.name);
            const auto reference = bench.RunReferenceLoop(m.name, files);
            const double curlSeconds = bench.RunCurl(m.name, files);
            Line("plug-in: whole run", run.wholeSeconds, "s");
            Line("plug-in: worker passes of the run", run.passes, "");
            Line("reference loop", reference.seconds, "s");
            Line("reference loop: ticks per file", static_cast<double>(reference.ticks) / m.count, "");
            Line("curl over one connection", curlSeconds, "s");
            // The passes spent on the manifest are in the sum as well: 400 passes for 200 files
            // make 2.0, within the target.
            const double passesPerFile = static_cast<double>(run.passes) / run.files;
            Line("PASSES per fetched file (target <= 2.5)", passesPerFile, "");
            Line("ratio to the design ceiling", reference.seconds / run.wholeSeconds, "");
            Line("ratio to curl (as it is)", curlSeconds / run.wholeSeconds, "");
            // A wrong number of finished files fails the case too, and both misses together count
            // once.
            failures += passesPerFile > 2.5 || run.files != m.count;
        }

        const int packageCount = bench.Scaled(50);
        std::printf("\n(d) second run over (b) plus %d packages of 1,000 entries, checked by checksum\n", packageCount);
        // Members of 16 bytes leave the packages mostly directory, which is what the two sides
        // read. The 1,000 entries stay under --quick; just the number of packages shrinks.
        const std::vector<File> d = bench.Packages("d", packageCount, 1000, 16);
        fs::create_directories(bench.Installed("d"));
        // Puts the files in place as a finished first run would have left them. The groups share
        // one directory without clashing, since plain files are named f<i>.bin and packages
        // p<i>.kpk.
        for (const File& f : d) fs::copy_file(work + "/web/files/d/" + f.name, bench.Installed("d") + "/" + f.name);
        for (const File& f : b) {
            fs::copy_file(work + "/web/files/b/" + f.name, bench.Installed("d") + "/" + f.name,
                          fs::copy_options::overwrite_existing);
        }
        auto listed = Bench::Listed("b", b);
        for (const auto& entry : Bench::Listed("d", d)) listed.push_back(entry);
        bench.Manifest("d", listed);
        // Larger than any real time, so the first measurement replaces it. The best of three is
        // kept on both sides, which leaves out runs slowed by other load.
        double verification = 1e30;
        for (int i = 0; i < 3; ++i) verification = std::min(verification, bench.VerificationSeconds("d", "d"));
        double python = 1e30;
        for (int i = 0; i < 3; ++i) python = std::min(python, bench.PythonListing("d", packageCount));
        // The checks of the four passes in one child: what the updater does with the files of pass 3.
        const SyscallCount calls = CountSyscalls([&] {
            bool current = true;
            for (const auto& [group, f] : listed) {
                znManifestFile entry;
                entry.size = f.size;
                entry.chksum = f.chksum;
                // The call stands left of && so that it is made for each file; the other way
                // round, the first mismatch would skip the remaining checks and lower the count.
                current = VerifyInstalledFile((bench.Installed("d") + "/" + f.name).c_str(), entry) && current;
            }
            return current;
        });
        Line("plug-in: verification work of the four passes", verification * 1000, "ms");
        Line("Python zipfile listing the same central directories", python * 1000, "ms");
        // Here lower is better: 30 ms of verification against 40 ms of listing gives 0.75.
        const double ratioD = verification / python;
        Line("RATIO verification / Python listing (target <= 1)", ratioD, "");
        // The total includes the calls for the plain files of (b), but the divisor is package
        // entries alone: 50 packages make 50,000, so 5,000 calls would show as 0.1.
        Line("system calls per package entry of checking every file once",
             static_cast<double>(calls.total) / (packageCount * 1000.0), "");
        std::printf("  (system calls in all: %s)\n", SyscallText(calls).c_str());
        failures += ratioD > 1;
    }
    curl_global_cleanup();
    std::printf("\n%s\n", failures ? "some targets missed" : "every target met");
    return failures ? 1 : 0;
}
