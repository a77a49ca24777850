/*
 * Gives each test a door server running on its own thread in this process. The server is wired to
 * a communicator over the fixture's own inbound and outbound queues and shared state. SetUp starts
 * the logger in a temporary folder and installs a forwarder that copies every line into logLines
 * under logMutex, then builds the communicator and starts the server. TearDown stops the server
 * before it destroys the communicator, then removes the forwarder. Helpers connect clients, search
 * the captured log and wait, with time-outs, for queued commands or for any condition.
 */
#pragma once
// The door object and its server in this process, on private queues and a
// private folder, with every log line captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DoorClient.h"
#include "TempDir.h"
#include "common/log/CLogger.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CDoorServer.h"
#include "engine/core/CLRCommunicator.h"
#include "engine/core/CServerShared.h"

class DoorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::instance().start(logDir.path(), "0123456789", CLogger::Flavor::Engine,
                                  "DoorTestLog-" + std::to_string(::getpid()));
        // Logging may happen on the server thread, so each line is appended under logMutex.
        CLogger::instance().setForwarder([this](const std::string& line, unsigned long) {
            std::lock_guard lk(logMutex);
            logLines.push_back(line);
            return false;
        });
        CLRCommunicator::Deps deps;
        deps.inbound = &inbound;
        deps.outbound = &outbound;
        deps.shared = &shared;
        comm = std::make_unique<CLRCommunicator>(deps);
        startServer();
    }

    void TearDown() override {
        stopServer();
        comm.reset();
        CLogger::instance().setForwarder(nullptr);
    }

    void startServer() {
        CDoorServer::Options o;
        o.folder = dir.path();
        o.tickMs = 50;
        server = std::make_unique<CDoorServer>(*comm, o);
        // In a void helper, a failing ASSERT only returns from startServer, so no server thread is
        // started. The event channel is set before run begins.
        ASSERT_EQ(server->open(), CDoorServer::OpenResult::Listening) << server->lastError();
        comm->setEventChannel(server.get());
        thread = std::thread([this] { server->run(); });
    }

    // Returns at once when there is no server, so TearDown after a test that already stopped it
    // does nothing more. The thread is joined and the event channel cleared before close and
    // reset, so the communicator is never left pointing at a freed server.
    void stopServer() {
        if (!server) return;
        server->stop();
        if (thread.joinable()) thread.join();
        comm->setEventChannel(nullptr);
        server->close();
        server.reset();
    }

    // Opens a new connection on each call; the caller checks connected().
    std::unique_ptr<DoorClient> connect() {
        return std::make_unique<DoorClient>(server->socketPath());
    }

    // Substring search over every captured line, under the same mutex the forwarder takes.
    bool logged(const std::string& part) {
        std::lock_guard lk(logMutex);
        return std::any_of(logLines.begin(), logLines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Pops the next client command, waiting up to timeoutMs.
    bool nextInbound(InboundRecord& out, int timeoutMs = 2000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // A pop result below 1 means nothing was taken. Between tries the helper waits up to 20 ms
        // on the queue's event, so the deadline is checked at least that often.
        while (inbound.pop(out) < 1) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            inbound.event().wait(20);
        }
        return true;
    }

    // Checks p first, so a condition that already holds returns true at once; otherwise it polls
    // every 10 ms until the deadline.
    template <typename Pred>
    static bool eventually(Pred p, int timeoutMs = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!p()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The folder handed to the server as Options::folder; its socket file is created here.
    TempDir dir;
    TempDir logDir;
    CinboundQueue inbound;
    CoutboundQueue outbound{"DoorTestOutbound"};
    CServerShared shared{"DoorTestServerMutex"};
    std::unique_ptr<CLRCommunicator> comm;
    std::unique_ptr<CDoorServer> server;
    std::thread thread;
    // Guards logLines between the logging threads and the test thread.
    std::mutex logMutex;
    std::vector<std::string> logLines;
};
