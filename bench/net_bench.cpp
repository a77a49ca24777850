// Upload throughput of the engine's HTTP client against `curl -T`: a 200 MB file to
// the local test service over plain HTTP and over TLS, each measured in the same
// run as curl with the same file and server. Prints wall and CPU seconds and the
// ratio (goal: at most 1.1 times curl's).
//
//   net_bench [megabytes]   (default 200; needs python3, openssl and curl)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TestService.h"
#include "engine/net/CHttpClient.h"

namespace {

// Wall and CPU seconds of one upload; the main loop adds three rounds into one Cost and divides by
// the round count when printing.
struct Cost {
    double wall = 0, cpu = 0;
};

// Turns a timeval into seconds; for example 2 s and 500000 µs give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus system time of this whole process, so it includes work done on any thread the client
// uses.
double selfCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Sends the file as one multipart form field: preamble, file bytes, trailer. Each boundary line in
// the body is the header's boundary with two more dashes in front, and the closing line also ends
// with two dashes.
Cost ours(const std::string& host, bool tls, const std::string& file) {
    net::StreamedUpload up;
    up.host = host;
    up.path = "/bench/ours";
    up.secure = tls;
    up.headers = {"Content-Type: multipart/form-data; boundary=----------1a2b"};
    up.preamble = "------------1a2b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
    up.filePath = file;
    up.trailer = "\r\n------------1a2b--\r\n";
    // Both clocks start before the client is constructed, so its setup is counted. Its destruction
    // happens after the readings and is not.
    const double cpu0 = selfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    net::CHttpClient client;
    const auto o = client.postFile(up);
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.cpu = selfCpu() - cpu0;
    // A failed upload ends the whole run with status 1, so no ratio is ever printed from a failed
    // upload.
    if (o.failure != net::UploadOutcome::Failure::None) {
        std::fprintf(stderr, "net_bench: our upload failed (%s)\n", net::CHttpClient::getErrorText(o.error).c_str());
        std::exit(1);
    }
    return c;
}

// Output goes to /dev/null and no proxy is used. The CA file is placed right after the program
// name only when one is given, which the caller does just for TLS.
Cost curl(const std::string& url, const std::string& ca, const std::string& file) {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-T", file, url};
    if (!ca.empty()) argv.insert(argv.begin() + 1, {"--cacert", ca});
    const auto t0 = std::chrono::steady_clock::now();
    // The clock starts before fork, so curl's start-up counts in its wall time, as construction
    // does for ours.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.cpu = seconds(u.ru_utime) + seconds(u.ru_stime);
    // A failed exec exits with 127 and also lands here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "net_bench: curl failed\n");
        std::exit(1);
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const long mb = argc > 1 ? std::atol(argv[1]) : 200;
    TempDir dir;
    const std::string file = dir.file("upload.bin");
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        // Fills each 1 MiB block with a varying pattern instead of zeros. Written mb times, the
        // default file is 200 × 1048576 bytes.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (long i = 0; i < mb; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    nettest::TestService::Options o;
    o.tls = true;
    o.keepBodies = false;
    nettest::TestService svc(dir.path() + "/svc", o);
    ::setenv("LUMORA_HTTP_CA_FILE", svc.certificate().c_str(), 1);
    std::printf("%ld MB upload to a local service        wall s    cpu s\n", mb);
    for (bool tls : {false, true}) {
        const std::string scheme = tls ? "https://" : "http://";
        // Warm the page cache and the server once, then alternate.
        curl(scheme + svc.host() + "/bench/curl", tls ? svc.certificate() : "", file);
        Cost a, b;
        constexpr int kRounds = 3;  // alternating rounds even out a busy machine
        // Ours runs first in every round. The sums feed both the means and the ratios.
        for (int i = 0; i < kRounds; ++i) {
            const Cost x = ours(svc.host(), tls, file);
            const Cost y = curl(scheme + svc.host() + "/bench/curl", tls ? svc.certificate() : "", file);
            a.wall += x.wall;
            a.cpu += x.cpu;
            b.wall += y.wall;
            b.cpu += y.cpu;
        }
        const char* name = tls ? "TLS  " : "plain";
        std::printf("%s CHttpClient                        %8.2f %8.2f\n", name, a.wall / kRounds, a.cpu / kRounds);
        std::printf("%s curl -T                            %8.2f %8.2f\n", name, b.wall / kRounds, b.cpu / kRounds);
        // A ratio of sums equals the ratio of the means; values above 1 mean our client was slower
        // or used more CPU.
        std::printf("%s ratio (ours / curl)                %8.2f %8.2f\n", name, a.wall / b.wall, a.cpu / b.cpu);
    }
    return 0;
}
