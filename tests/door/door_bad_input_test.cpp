// Malformed frames, strangers and a second engine: each gets an error or a closed
// connection and a log line, and the door keeps serving everyone else.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "DoorFixture.h"

using namespace door;

namespace {

// Builds a bare 12-byte header in little-endian order: a 4-byte magic, a 2-byte version, a 2-byte
// kind and a 4-byte length. This lets tests put values into fields that the real encoder would
// not; for example, kind 9 becomes the bytes 09 00.
std::vector<std::uint8_t> header(std::uint32_t magic, std::uint16_t version, std::uint16_t kind,
                                 std::uint32_t len) {
    std::vector<std::uint8_t> b;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    u32(magic);
    b.push_back(static_cast<std::uint8_t>(version));
    b.push_back(static_cast<std::uint8_t>(version >> 8));
    b.push_back(static_cast<std::uint8_t>(kind));
    b.push_back(static_cast<std::uint8_t>(kind >> 8));
    u32(len);
    return b;
}

std::vector<std::uint8_t> requestFrame(std::uint32_t id, std::uint32_t method,
                                       const std::vector<std::uint8_t>& args) {
    return encode(Request{id, method, args});
}

// The header's length field is left as given, so the caller must make it match p.
std::vector<std::uint8_t> withPayload(std::vector<std::uint8_t> h, const std::vector<std::uint8_t>& p) {
    h.insert(h.end(), p.begin(), p.end());
    return h;
}

}  // namespace

class DoorBadInput : public DoorFixture {
protected:
    // The well-behaved client must still be served.
    void expectOthersServed() {
        auto good = connect();
        ASSERT_TRUE(good->connected());
        EXPECT_EQ(good->postCommand(21, 3), hr::S_OK_);
        InboundRecord r;
        ASSERT_TRUE(nextInbound(r));
        EXPECT_EQ(r.command, 21);
    }
};

struct StreamCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* logPart;
};

// Headers the stream cannot recover from: one error response, then the connection closes.
TEST_F(DoorBadInput, ABrokenHeaderClosesTheConnection) {
    // Each case spoils one header field, or sends no header at all. Every case expects an error
    // response with id 0 and then a closed connection.
    const std::vector<StreamCase> cases = {
        {"bad magic", header(0x12345678, 1, 1, 8), "bad magic"},
        {"other version", header(kMagic, 2, 1, 8), "unsupported door protocol version 2"},
        {"unknown kind", header(kMagic, 1, 9, 8), "unknown frame kind 9"},
        {"oversized length", header(kMagic, 1, 1, kMaxPayload + 1), "exceeds the limit"},
        {"huge length", header(kMagic, 1, 1, 0xFFFFFFFFu), "exceeds the limit"},
        {"text, not a frame", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}, "bad magic"},
    };
    // Each case needs its own connection, because the server closes it.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto bad = connect();
        ASSERT_TRUE(bad->sendRaw(tc.bytes));
        auto r = bad->awaitResponse(3000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, 0u);
        EXPECT_EQ(r->result, hr::E_INVALIDARG_);
        EXPECT_TRUE(bad->closedByPeer(3000));
        EXPECT_TRUE(eventually([&] { return logged(tc.logPart); }));
        expectOthersServed();
    }
}

TEST_F(DoorBadInput, AConnectionThatEndsInsideAFrameIsLogged) {
    auto bad = connect();
    // A request with 30 zero bytes of arguments, with its last 5 bytes cut off, so the header
    // promises 5 more payload bytes than ever arrive.
    auto frame = requestFrame(1, 1, std::vector<std::uint8_t>(30, 0));
    frame.resize(frame.size() - 5);
    ASSERT_TRUE(bad->sendRaw(frame));
    // The pause gives the server a chance to read the partial frame before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bad->closeNow();
    EXPECT_TRUE(eventually([&] { return logged("closed in the middle of a frame"); }));
    expectOthersServed();
}

// Whole frames with bad contents: an error response and the connection stays usable.
TEST_F(DoorBadInput, BadRequestsGetAnErrorAndTheConnectionGoesOn) {
    // The five command integers are written by hand, so that the text appended after them can hold
    // bytes that encodeArgs would not produce.
    Writer cmdWithBadText;
    cmdWithBadText.i32(5).i32(0).i32(0).i32(0).i32(0);
    std::vector<std::uint8_t> badUtf8 = cmdWithBadText.payload();
    for (std::uint8_t b : {3, 0, 0, 0, 0xC3, 0x28, 0x41}) badUtf8.push_back(b);  // length 3, invalid

    // A length prefix of kMaxText + 1 followed by that many 'a' bytes: well-formed text, one byte
    // over the bound.
    Writer overLong;
    overLong.u32(kMaxText + 1);
    std::vector<std::uint8_t> tooLongText = overLong.payload();
    tooLongText.resize(tooLongText.size() + kMaxText + 1, 'a');

    // Valid command arguments with one trailing zero byte, so they decode but leave bytes over.
    auto extra = encodeArgs(CommandArgs{5, 0, 0, 0, 0, "x"});
    extra.push_back(0);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::uint32_t id;
        std::int32_t result;
        const char* logPart;
    };
    // Every frame is complete, so the connection must stay open. The expected id is the request's
    // own where a request header is present, and 0 for the last three cases.
    const std::vector<Case> cases = {
        {"unknown method", requestFrame(7, 55, {}), 7, hr::E_NOTIMPL_, "unknown method 55"},
        {"controller method", requestFrame(8, 101, encodeInt(0)), 8, hr::E_NOTIMPL_, "unknown method 101"},
        {"truncated arguments", requestFrame(9, 1, encodeInt(5)), 9, hr::E_INVALIDARG_, "frame truncated"},
        {"extra bytes", requestFrame(10, 1, extra), 10, hr::E_INVALIDARG_, "unexpected bytes"},
        {"invalid UTF-8", requestFrame(11, 1, badUtf8), 11, hr::E_INVALIDARG_, "not valid UTF-8"},
        {"text over the bound", requestFrame(12, 4, tooLongText), 12, hr::E_INVALIDARG_, "text too long"},
        {"arguments to Advise", requestFrame(13, 9, encodeInt(1)), 13, hr::E_INVALIDARG_, "bad arguments for method 9"},
        {"no request header", withPayload(header(kMagic, 1, 1, 3), {1, 2, 3}), 0, hr::E_INVALIDARG_, "bad request"},
        {"a response sent to the engine", encode(Response{14, 0, {}}), 0, hr::E_INVALIDARG_, "not a request (kind 2)"},
        {"an event sent to the engine", encode(Event{}), 0, hr::E_INVALIDARG_, "not a request (kind 3)"},
    };
    // One connection serves every case, which shows that none of them closes it.
    auto c = connect();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(c->sendRaw(tc.frame));
        auto r = c->awaitResponse(3000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, tc.id);
        EXPECT_EQ(r->result, tc.result);
        EXPECT_TRUE(r->outs.empty());
        EXPECT_TRUE(logged(tc.logPart));
    }
    InboundRecord r;
    // An empty queue after 50 ms shows that no bad request was passed on; the good command that
    // follows must then arrive with p1 4.
    EXPECT_FALSE(nextInbound(r, 50));  // none of them reached the engine
    EXPECT_EQ(c->postCommand(21, 4), hr::S_OK_);
    ASSERT_TRUE(nextInbound(r));
    EXPECT_EQ(r.p1, 4);
}

TEST_F(DoorBadInput, FramesSplitAndJoinedAnyWayAreServedInOrder) {
    auto c = connect();
    std::vector<std::uint8_t> all;
    for (int i = 1; i <= 20; ++i) {
        auto f = requestFrame(static_cast<std::uint32_t>(i), 1,
                              encodeArgs(CommandArgs{27, i, 0, 0, 0, "2 line " + std::to_string(i)}));
        all.insert(all.end(), f.begin(), f.end());
    }
    // The twenty joined requests go out in 7-byte pieces, so piece borders fall inside headers and
    // payloads alike; the last piece may be shorter.
    for (std::size_t off = 0; off < all.size(); off += 7) {
        std::vector<std::uint8_t> piece(all.begin() + static_cast<std::ptrdiff_t>(off),
                                        all.begin() + static_cast<std::ptrdiff_t>(std::min(off + 7, all.size())));
        ASSERT_TRUE(c->sendRaw(piece));
    }
    // Responses must come back with ids 1 to 20 in order, each matched by a queued command whose
    // p1 equals that id.
    for (std::uint32_t i = 1; i <= 20; ++i) {
        auto r = c->awaitResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, i);
        InboundRecord rec;
        ASSERT_TRUE(nextInbound(rec));
        EXPECT_EQ(rec.p1, static_cast<int>(i));
    }
}

TEST_F(DoorBadInput, TooManyConnectionsAreTurnedAway) {
    std::vector<std::unique_ptr<DoorClient>> clients;
    // Each client is served before the next connects, so all 32 are counted by the server when the
    // extra one arrives.
    for (int i = 0; i < 32; ++i) {
        clients.push_back(connect());
        ASSERT_EQ(clients.back()->postCommand(21, i), hr::S_OK_);
    }
    // The 33rd connection is closed by the server without any answer.
    auto extra = connect();
    EXPECT_TRUE(extra->closedByPeer(3000));
    EXPECT_TRUE(logged("already 32 connections"));
    // Dropping the last client closes its socket, and the server's count must fall to 31 before a
    // new client is tried.
    clients.pop_back();
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 31; }));
    expectOthersServed();
}

TEST_F(DoorBadInput, AConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // The stranger must be able to reach the socket to be refused by the engine
    // rather than by the folder's mode. The temporary folders above ours may be
    // private too (the test runner gives every run its own): let others pass
    // through them for this test only.
    std::vector<std::pair<std::string, mode_t>> opened;
    // Walks from the parent of dir upward and stops before "/", where has_relative_path is false.
    // Only folders we own that lack others' execute bit are changed, and their old modes are saved
    // first.
    for (std::filesystem::path p = std::filesystem::path(dir.path()).parent_path();
         p.has_relative_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid() && !(st.st_mode & S_IXOTH)) {
            opened.emplace_back(p.string(), st.st_mode & 07777);
            ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
        }
    }
    // Puts back every saved mode when the test body ends, including an early return from a failed
    // ASSERT.
    struct Restore {
        std::vector<std::pair<std::string, mode_t>>& list;
        ~Restore() {
            for (auto& [path, mode] : list) ::chmod(path.c_str(), mode);
        }
    } restore{opened};
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(server->socketPath().c_str(), 0666);

    // The child reports a single character through the pipe, because its gtest checks would not
    // count in the parent.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string path = server->socketPath();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        char verdict = 'x';
        // The group is dropped before the user, because once it has left root the process can no
        // longer change its group.
        if (::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
            DoorClient c(path);
            if (!c.connected())
                verdict = 'n';  // could not even connect
            else {
                auto r = c.call(Method::PostEngineCommand, encodeArgs(CommandArgs{21, 9, 0, 0, 0, ""}), 3000);
                verdict = r ? 'a' : (c.closedByPeer(3000) ? 'c' : 't');
            }
        }
        (void)!::write(pipeFds[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char verdict = '?';
    // The parent closed its write end, so read returns 0 instead of hanging if the child exits
    // without writing. Only 'c' passes: connected, then closed unanswered.
    ASSERT_EQ(::read(pipeFds[0], &verdict, 1), 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(verdict, 'c') << "a: answered, t: hung, n: no connect, x: setuid failed";
    EXPECT_TRUE(eventually([&] { return logged("refused a connection from uid " + std::to_string(nobody->pw_uid)); }));
    InboundRecord r;
    // Nothing sent by the stranger reached the inbound queue.
    EXPECT_FALSE(nextInbound(r, 100));
    expectOthersServed();
}

TEST_F(DoorBadInput, ASecondServerOnTheSameFolderIsRefused) {
    CLRCommunicator other;
    CDoorServer::Options o;
    o.folder = dir.path();
    // A second server with its own communicator, opened on the fixture's folder while the first is
    // still listening.
    CDoorServer second(other, o);
    EXPECT_EQ(second.open(), CDoorServer::OpenResult::AlreadyRunning);
    second.close();
    // The first one's socket is untouched.
    expectOthersServed();
}

TEST_F(DoorBadInput, AStaleSocketFileIsReplacedAndAForeignFileIsNot) {
    stopServer();
    // A socket file left behind by an engine that died without cleaning up.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = dir.file("ravelo.sock");
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        // bind creates the socket file; closing fd leaves that file with nobody listening on it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    // Must replace the leftover file and serve normally.
    startServer();
    expectOthersServed();
    stopServer();
    // Stopping the server removes its socket file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("ravelo.sock")));

    { std::ofstream(dir.file("ravelo.sock")) << "not a socket"; }
    CDoorServer::Options o;
    o.folder = dir.path();
    CDoorServer third(*comm, o);
    // A regular file at the socket path makes open fail instead of being removed; the error names
    // the cause, and the file is still there afterwards.
    EXPECT_EQ(third.open(), CDoorServer::OpenResult::Failed);
    EXPECT_NE(third.lastError().find("not a socket"), std::string::npos);
    third.close();
    EXPECT_TRUE(std::filesystem::exists(dir.file("ravelo.sock")));
}
