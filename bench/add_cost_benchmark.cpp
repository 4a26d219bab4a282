// The cost of one add, plain and durable: a writer adds bundles of 1 KiB
// slots to a fresh log in a folder of the file system under test, and the
// time per add is the median over repetitions of a run of adds. The durable
// add pays two flushes of the file per bundle; this says what that costs on
// a given file system (a disk, /dev/shm).
//
//   zodezazo_add_bench [--dir FOLDER] [--adds N] [--repetitions R] [--smoke]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"

namespace {

struct Options {
    std::string dir = "/tmp";
    int adds = 200;
    int repetitions = 7;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            options.adds = 8;
            options.repetitions = 1;
        } else if (arg == "--dir" && hasValue) {
            options.dir = argv[++i];
        } else if (arg == "--adds" && hasValue) {
            options.adds = std::atoi(argv[++i]);
        } else if (arg == "--repetitions" && hasValue) {
            options.repetitions = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    // 1024 slots: the adds of one run never wrap over an earlier bundle.
    return options.adds > 0 && options.adds <= 1000 && options.repetitions > 0;
}

// Microseconds per add over one run on a new log; negative when an add failed.
double TimeRun(const std::string& folder, bool durable, int adds) {
    const std::string logPath = folder + "/events_v1.log";
    std::remove(logPath.c_str());
    Tracking::LogGeometry geometry;
    geometry.slotSize = 1024;
    geometry.logSizeMax = 1024 * 1024;
    if (!Tracking::CreateLogFile(logPath.c_str(), Tracking::GuidMode::Vek1, geometry)) return -1;
    Tracking::CLogWriter writer(logPath.c_str());
    writer.SetDurable(durable);
    std::vector<unsigned char> payload(1024 - Tracking::kSlotPrefixSizeVek1, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < adds; ++i)
        if (writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())) == 0) return -1;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(elapsed).count() / adds;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: zodezazo_add_bench [--dir FOLDER] [--adds 1..1000] [--repetitions N] [--smoke]\n");
        return 2;
    }
    std::string pattern = options.dir + "/zodezazo-add-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "zodezazo_add_bench: cannot make a folder in %s\n", options.dir.c_str());
        return 1;
    }
    const std::string folder = pattern;
    std::vector<double> plain, durable;
    // The modes take turns in every repetition, so that a slow moment of the
    // disk falls on both.
    for (int r = 0; r < options.repetitions; ++r) {
        plain.push_back(TimeRun(folder, false, options.adds));
        durable.push_back(TimeRun(folder, true, options.adds));
    }
    std::remove((folder + "/events_v1.log").c_str());
    std::remove((folder + "/events_v1.log.lock").c_str());
    ::rmdir(folder.c_str());
    if (*std::min_element(plain.begin(), plain.end()) < 0 || *std::min_element(durable.begin(), durable.end()) < 0) {
        std::fprintf(stderr, "zodezazo_add_bench: an add failed in %s\n", options.dir.c_str());
        return 1;
    }
    const double p = Median(plain), d = Median(durable);
    std::printf("%s: %d adds of 1 KiB slots, median of %d runs: plain %.1f us/add, durable %.1f us/add (x%.1f)\n",
                options.dir.c_str(), options.adds, options.repetitions, p, d, d / p);
    return 0;
}
