/*
 * Runs the Python test service as a child process and talks to it only through files in its folder
 * and curl calls. The constructor makes a self-signed certificate when TLS is asked for and none
 * is given, then forks and execs the service and polls up to 30 s for the port file the service
 * writes in that folder. setMode, put and answer send control requests over curl, writing any
 * content to a file first. requests() reads back each recorded request from a .head file and an
 * optional .body file, and the destructor kills and reaps the child.
 */
#pragma once
// The local test service (test_service.py) as a test fixture piece: started on a
// free localhost port, plain or TLS, with a certificate made for this run; its
// recorded requests read back for byte-for-byte checks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// A file that cannot be opened yields an empty string, since both iterators then compare equal at
// once.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Forks and execs argv with the child's stdout and stderr sent to /dev/null; the child exits 127
// when exec fails, and the parent returns the exit code, or -1 when the child ended by a signal.
inline int runQuiet(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        int nul = ::open("/dev/null", O_RDWR);
        ::dup2(nul, 1);
        ::dup2(nul, 2);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate for 127.0.0.1 (and localhost).
inline bool makeCertificate(const std::string& cert, const std::string& key) {
    // The subjectAltName lists both the IP and the localhost name, so a client that checks either
    // host name against the certificate accepts it.
    return runQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1,DNS:localhost"}) == 0;
}

// The mode and the length come from the X-Recorded-Mode and X-Recorded-Length headers the service
// adds; a header sent twice keeps only its last value.
struct Request {
    std::string method, path, mode;
    std::map<std::string, std::string> headers;  // last value per name
    std::string body;
    std::size_t length = 0;
    std::string header(const std::string& n) const {
        auto it = headers.find(n);
        return it == headers.end() ? std::string() : it->second;
    }
};

class TestService {
public:
    struct Options {
        bool tls = false;
        std::string cert, key;  // given: use these (e.g. a certificate not trusted)
        bool keepBodies = true;
        std::string user = "anna";
        std::string password = "secret-pw";
        bool anonymous = false;  // accept a log-on with an empty account
    };

    // Throws when openssl fails or the port file does not appear within 30 s.
    TestService(const std::string& dir, Options o) : dir_(dir), options_(std::move(o)) {
        std::filesystem::create_directories(dir_);
        // A certificate given in the options is used as it is, so a test can hand over one the
        // client does not trust.
        if (options_.tls && options_.cert.empty()) {
            options_.cert = dir_ + "/cert.pem";
            options_.key = dir_ + "/key.pem";
            if (!makeCertificate(options_.cert, options_.key)) throw std::runtime_error("openssl failed");
        }
        std::vector<std::string> argv = {PYTHON_PATH, TEST_SERVICE_PATH, "--dir", dir_, "--user", options_.user,
                                         "--password", options_.password};
        if (options_.tls) argv.insert(argv.end(), {"--cert", options_.cert, "--key", options_.key});
        if (!options_.keepBodies) argv.push_back("--no-bodies");
        if (options_.anonymous) argv.push_back("--anonymous");
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The service writes the port file once it listens, so its presence is the only signal
        // that the port can be read.
        while (!std::filesystem::exists(dir_ + "/port")) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("test service did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = std::stoi(readAll(dir_ + "/port"));
    }
    ~TestService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& certificate() const { return options_.cert; }
    std::string base() const { return std::string(options_.tls ? "https://" : "http://") + host(); }

    // Misbehaviour for paths starting with prefix (mode "normal" ends it).
    void setMode(const std::string& prefix, const std::string& mode, int arg = 0) {
        // Misbehaviour lasts until the same prefix is set back to mode "normal".
        control({"-sS", "-o", "/dev/null",
                 base() + "/_control/mode?path=" + prefix + "&mode=" + mode + "&arg=" + std::to_string(arg)});
    }
    // Serves content for GET path.
    void put(const std::string& path, const std::string& content) {
        // Content goes through a file and --data-binary so curl sends its bytes unchanged,
        // including newlines and NULs.
        const std::string file = dir_ + "/put.tmp";
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
        control({"-sS", "-o", "/dev/null", "--data-binary", "@" + file, base() + "/_control/put?path=" + path});
    }

    // Answers every POST to paths starting with prefix with content instead of the
    // usual answer; an empty content ends it.
    void answer(const std::string& prefix, const std::string& content, int status = 200,
                const std::string& type = "text/xml") {
        const std::string file = dir_ + "/answer.tmp";
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
        control({"-sS", "-o", "/dev/null", "--data-binary", "@" + file,
                 base() + "/_control/answer?path=" + prefix + "&status=" + std::to_string(status) + "&type=" + type});
    }

    std::vector<Request> requests() const {
        std::vector<std::string> heads;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".head") heads.push_back(e.path().string());
        // Sorting the paths gives requests() a fixed order, not the order the directory listing
        // happens to return.
        std::sort(heads.begin(), heads.end());
        std::vector<Request> out;
        for (const auto& h : heads) {
            Request r;
            std::istringstream in(readAll(h));
            std::string line;
            std::getline(in, line);
            const auto sp = line.find(' ');
            r.method = line.substr(0, sp);
            // Everything after the first space counts as the path, so any further text on the
            // request line stays in it.
            r.path = line.substr(sp + 1);
            while (std::getline(in, line)) {
                const auto c = line.find(": ");
                // Lines without ": " are skipped, so blank lines do not become headers.
                if (c == std::string::npos) continue;
                r.headers[line.substr(0, c)] = line.substr(c + 2);
            }
            r.mode = r.header("X-Recorded-Mode");
            // std::stoul throws when X-Recorded-Length is missing, so every .head file must carry
            // it.
            r.length = std::stoul(r.header("X-Recorded-Length"));
            // Strips the five characters of ".head" to find the matching .body file; with
            // keepBodies off there is none and body stays empty.
            const std::string body = h.substr(0, h.size() - 5) + ".body";
            if (std::filesystem::exists(body)) r.body = readAll(body);
            out.push_back(std::move(r));
        }
        return out;
    }
    std::vector<Request> requestsTo(const std::string& prefix) const {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.path.rfind(prefix, 0) == 0) out.push_back(std::move(r));
        return out;
    }

private:
    void control(std::vector<std::string> args) {
        // --noproxy keeps any proxy from the environment out of the way, and -k lets curl accept
        // the self-signed certificate.
        std::vector<std::string> argv = {"curl", "--noproxy", "*"};
        if (options_.tls) argv.insert(argv.end(), {"-k"});
        argv.insert(argv.end(), args.begin(), args.end());
        // Without -f, curl exits 0 on an HTTP error status, so only a failure to reach the service
        // throws here.
        if (runQuiet(argv) != 0) throw std::runtime_error("test service control failed");
    }

    std::string dir_;
    Options options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace nettest
