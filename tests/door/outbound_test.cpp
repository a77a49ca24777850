// Event delivery: the outbound worker, the one sink, failed deliveries and the
// client-gone rule.
#include <sys/socket.h>

#include "DoorFixture.h"
#include "common/EngineCodes.h"
#include "engine/core/COutboundThread.h"
#include "platform/Text.h"

using namespace door;

class Outbound : public DoorFixture {
protected:
    void SetUp() override {
        DoorFixture::SetUp();
        worker = std::make_unique<COutboundThread>(*comm, outbound);
        worker->start();
    }
    void TearDown() override {
        if (worker->running()) worker->requestStop();
        EXPECT_TRUE(worker->join(10000));
        worker.reset();
        DoorFixture::TearDown();
    }
    // A sink that has announced itself, as a recorder does.
    std::unique_ptr<DoorClient> sinkClient() {
        auto c = connect();
        EXPECT_EQ(c->advise(), hr::S_OK_);
        EXPECT_EQ(c->postAdvise(dir.path()), hr::S_OK_);
        return c;
    }
    void post(int code, const std::string& text = {}) { outbound.post(0, code, 1, 2, 3, 4, text); }

    std::unique_ptr<COutboundThread> worker;
};

TEST_F(Outbound, MessagesReachTheSinkInOrderWithAllTheirFields) {
    auto c = sinkClient();
    post(24, "first ✓");
    outbound.post(2, 36, -5, 6, 7, 8);
    auto a = c->nextEvent();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->eType, 0);
    EXPECT_EQ(a->p1, 24);
    EXPECT_EQ(a->p2, 1);
    EXPECT_EQ(a->p3, 2);
    EXPECT_EQ(a->p4, 3);
    EXPECT_EQ(a->flags, 4);
    EXPECT_EQ(a->message, "first ✓");
    auto b = c->nextEvent();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->eType, 2);
    EXPECT_EQ(b->p1, 36);
    EXPECT_EQ(b->p2, -5);
    EXPECT_EQ(comm->failedDeliveries(), 0);
}

TEST_F(Outbound, NothingIsFiredBeforePostAdviseOrAfterShutDownServer) {
    auto c = connect();
    ASSERT_EQ(c->advise(), hr::S_OK_);
    post(33);  // no PostAdvise yet: dropped, not counted
    EXPECT_FALSE(c->nextEvent(300));
    EXPECT_EQ(comm->failedDeliveries(), 0);

    ASSERT_EQ(c->postAdvise(dir.path()), hr::S_OK_);
    post(34);
    auto e = c->nextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->p1, 34);

    auto r = c->call(Method::ShutDownServer, encodeInt(0));
    ASSERT_TRUE(r);
    post(35);
    EXPECT_FALSE(c->nextEvent(300));
    EXPECT_EQ(comm->failedDeliveries(), 0);
    // Commands still go through.
    EXPECT_EQ(c->postCommand(21, 3), hr::S_OK_);
    InboundRecord rec;
    ASSERT_TRUE(nextInbound(rec));
    EXPECT_EQ(rec.command, 21);
}

TEST_F(Outbound, TheStopMarkerEndsTheWorkerAndIsNeverFired) {
    auto c = sinkClient();
    post(24);
    outbound.post(codes::chan::Internal, codes::msg::StopMarker);
    post(25);  // after the marker: not fired
    EXPECT_TRUE(worker->join(5000));
    EXPECT_FALSE(worker->running());
    auto e = c->nextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->p1, 24);
    EXPECT_FALSE(c->nextEvent(300));
}

TEST_F(Outbound, SixFailedDeliveriesInARowMeanTheClientIsGone) {
    auto c = sinkClient();
    c->closeNow();  // vanished without a word
    ASSERT_TRUE(eventually([&] { return !comm->sink().has_value(); }));
    for (int i = 0; i < 5; ++i) post(105);
    ASSERT_TRUE(eventually([&] { return comm->failedDeliveries() == 5; }));
    InboundRecord rec;
    EXPECT_FALSE(nextInbound(rec, 100));
    EXPECT_TRUE(comm->clientConnected());

    post(105);
    ASSERT_TRUE(nextInbound(rec));
    EXPECT_EQ(rec.command, codes::cmd::ClientGone);
    EXPECT_FALSE(comm->clientConnected());
    EXPECT_EQ(comm->failedDeliveries(), CLRCommunicator::kGivenUpCount);
    EXPECT_TRUE(logged("5 HResult of Fire message on connection point: " +
                       std::to_string(hr::CONNECT_E_NOCONNECTION_)));
    // Given up: further messages are dropped, and command 23 comes only once.
    post(105);
    EXPECT_FALSE(nextInbound(rec, 300));
}

TEST_F(Outbound, FiveFailuresThenASuccessStartTheCountAgain) {
    auto gone = sinkClient();
    gone->closeNow();
    ASSERT_TRUE(eventually([&] { return !comm->sink().has_value(); }));
    for (int i = 0; i < 5; ++i) post(105);
    ASSERT_TRUE(eventually([&] { return comm->failedDeliveries() == 5; }));

    auto back = connect();  // a client comes back and takes the slot
    ASSERT_EQ(back->advise(), hr::S_OK_);
    post(24);
    ASSERT_TRUE(back->nextEvent());
    EXPECT_TRUE(eventually([&] { return comm->failedDeliveries() == 0; }));
    InboundRecord rec;
    EXPECT_FALSE(nextInbound(rec, 100));
    EXPECT_TRUE(comm->clientConnected());
}

TEST_F(Outbound, AHalfDeadSinkFailsItsDeliveries) {
    auto c = sinkClient();
    // The client still talks but no longer listens: every write to it fails.
    ASSERT_EQ(::shutdown(c->fd(), SHUT_RD), 0);
    auto other = connect();
    for (int i = 0; i < 6; ++i) post(105);
    InboundRecord rec;
    ASSERT_TRUE(nextInbound(rec, 5000));
    EXPECT_EQ(rec.command, codes::cmd::ClientGone);
    EXPECT_TRUE(eventually([&] { return logged("write failed"); }));
    // The rest of the door is fine.
    EXPECT_EQ(other->postCommand(21, 3), hr::S_OK_);
}

TEST_F(Outbound, ASinkThatDoesNotReadTimesOutInsteadOfBlocking) {
    auto c = sinkClient();
    const DoorConnectionId id = *comm->sink();
    // Fill the socket until nothing more fits; the client never reads.
    Event big{0, 33, 0, 0, 0, 0, std::string(kMaxText, 'x')};
    const auto frame = encode(big);
    std::int32_t result = hr::S_OK_;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200 && result == hr::S_OK_; ++i) result = server->sendEvent(id, frame, 200);
    // Slow is not gone: the frame stays queued and the send says so without failing.
    EXPECT_EQ(result, hr::S_FALSE_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The door still answers others while the sink is stuck.
    auto other = connect();
    EXPECT_EQ(other->postCommand(21, 3), hr::S_OK_);
    // Once the queue of unsent bytes passes its bound the connection is dropped.
    for (int i = 0; i < 60 && server->connectionCount() > 1; ++i) server->sendEvent(id, frame, 10);
    EXPECT_TRUE(eventually([&] { return !comm->sink().has_value(); }));
    EXPECT_TRUE(logged("the client does not read its events"));
}

TEST_F(Outbound, AClientWithoutAReceiverIsNeverCountedAsGone) {
    // PostAdvise without Advise: a client between its announcement and its
    // receiver, or one that only posts. Heartbeats to it are dropped, not failures.
    auto c = connect();
    ASSERT_EQ(c->postAdvise(dir.path()), hr::S_OK_);
    for (int i = 0; i < 12; ++i) post(105);
    InboundRecord rec;
    EXPECT_FALSE(nextInbound(rec, 500));
    EXPECT_EQ(comm->failedDeliveries(), 0);
    EXPECT_TRUE(comm->clientConnected());

    // Advised, then withdrawn: the same.
    ASSERT_EQ(c->advise(), hr::S_OK_);
    post(24);
    ASSERT_TRUE(c->nextEvent());
    auto r = c->call(Method::Unadvise, encodeInt(1));
    ASSERT_TRUE(r);
    for (int i = 0; i < 12; ++i) post(105);
    EXPECT_FALSE(nextInbound(rec, 500));
    EXPECT_EQ(comm->failedDeliveries(), 0);
    EXPECT_TRUE(comm->clientConnected());
}
