/*
 * Tests the event streams of the REST server over HTTP connections, with a fake tracker behind the
 * server. Each test starts its own server, opens stream clients, and feeds frames or pictures
 * through the fake; the text that arrives gathers in a client's pending buffer, which is compared
 * with the expected events. Data streams repeat the newest frame for as long as they run, while
 * image streams write each picture set once. Several tests first wait for a listener or an
 * open-stream count, because the handlers run on other threads. Limits, closing, vanished clients
 * and blocked writers are checked by watching slots become free again.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <Poco/Base64Decoder.h>

#include "rest/ImageEventEncoder.h"
#include "rest/JsonBuilders.h"
#include "service/TrackerRecords.h"
#include "tests/rest/RestTestClient.h"

namespace {

using namespace std::chrono_literals;
using resttest::Exchange;
using resttest::HttpReply;
using resttest::MessageBody;
using resttest::StreamClient;

// Builds a frame without points or poses, the shape whose text EventOf spells out.
Kestrix::TrackerData Frame(int seqnumber, double timestamp) {
    Kestrix::TrackerData frame;
    frame.seqnumber = seqnumber;
    frame.timestamp = timestamp;
    return frame;
}

// Spells out the whole event by hand, so the order of the keys and the lack of spaces are checked
// too. The timestamp comes as text to keep number formatting out of the expectation. The empty
// line at the end closes the event.
std::string EventOf(int seqnumber, const std::string& timestamp) {
    return "data: {\"TrackerData\":{\"Points\":[],\"TargetPoses\":[],\"seqnumber\":" +
           std::to_string(seqnumber) + ",\"timestamp\":" + timestamp + "}}\n\n";
}

// The allowed origin has to be there, and the two headers that list methods must not be.
void ExpectStreamHead(const HttpReply& head) {
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.reason, "OK");
    EXPECT_EQ(head.Header("Content-Type"), std::optional<std::string>("text/event-stream"));
    EXPECT_EQ(head.Header("Access-Control-Allow-Origin"), std::optional<std::string>("*"));
    EXPECT_FALSE(head.Header("Allow").has_value());
    EXPECT_FALSE(head.Header("Access-Control-Allow-Methods").has_value());
}

// Unlike an accepted stream, a refusal is JSON and carries no Access-Control-Allow-Origin header.
void ExpectTooManyRequests(const HttpReply& reply, const std::string& text) {
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.reason, "Too Many Requests");
    EXPECT_EQ(reply.body, MessageBody(text));
    EXPECT_EQ(reply.Header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_FALSE(reply.Header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(reply.Header("Allow").has_value());
}

// A wait with a deadline for a condition that other threads make true.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds deadline = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that already holds succeeds without
    // waiting, and one that came true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ZarnRequestHandlerStreams, DataStreamIsSilentUntilTheFirstFrameThenRepeatsTheNewest) {
    resttest::ServerUnderTest server;
    StreamClient stream(server.Port(), "/VLXapi/StartTrackerDataStream");
    ASSERT_TRUE(stream.ReadHead());
    ExpectStreamHead(stream.head);
    // Waiting for the listener makes the silence checked next that of a running stream and not of
    // one still starting.
    ASSERT_TRUE(server.fake->WaitForListeners(1, 3000));

    EXPECT_FALSE(stream.ReadUntil([](const std::string& body) { return !body.empty(); }, 100ms));
    EXPECT_EQ(stream.pending, "");

    server.fake->DeliverFrame(Frame(3, 1.5));
    const std::string first = EventOf(3, "1.5");
    // Three lengths of text after a single delivery can come about only by repetition.
    ASSERT_TRUE(stream.ReadUntil(
        [&](const std::string& body) { return body.size() >= 3 * first.size(); }, 3000ms));
    // Every pass writes the newest event whole: the body is that event repeated.
    for (std::size_t at = 0; at + first.size() <= stream.pending.size(); at += first.size()) {
        // The loop bound leaves out a last copy that has arrived in part.
        ASSERT_EQ(stream.pending.substr(at, first.size()), first) << "at byte " << at;
    }

    server.fake->DeliverFrame(Frame(4, 1.75));
    const std::string second = EventOf(4, "1.75");
    // Copies of the first event still stand at the front of the buffer, so the new one is searched
    // for. Two copies in a row show that it is now the one being repeated.
    ASSERT_TRUE(stream.ReadUntil(
        [&](const std::string& body) { return body.find(second + second) != std::string::npos; },
        3000ms));
}

TEST(ZarnRequestHandlerStreams, EveryStreamGetsTheEventTextOfTheFramesObjectTree) {
    resttest::ServerUnderTest server;
    std::vector<std::unique_ptr<StreamClient>> streams;
    // Fourteen is as many streams as the server allows, so the same event goes out on every slot.
    for (int i = 0; i < 14; ++i) {
        streams.push_back(std::make_unique<StreamClient>(server.Port(), "/VLXapi/StartTrackerDataStream"));
        ASSERT_TRUE(streams.back()->ReadHead()) << "stream " << i;
    }
    ASSERT_TRUE(Eventually([&] { return server.server->OpenStreamCount() == 14; }));
    // 4321.0078125 is 4321 + 1/128, which a double holds exactly.
    Kestrix::TrackerData frame = Frame(12, 4321.0078125);
    for (int t = 0; t < 3; ++t) {
        Kestrix::TargetPose pose;
        // The quotes and the tab need escaping in JSON, and the last two bytes are one UTF-8
        // letter, so both kinds of text are compared.
        pose.name = "tool \"" + std::to_string(t) + "\"\t\xC3\xA9";
        pose.uuid = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(t);
        pose.id = t + 1;
        pose.transformationMatrix = {0.36f, 0.48f, -0.8f, 0.1234f, -0.8f, 0.6f, 0.0f, -0.5678f,
                                     0.48f, 0.64f, 0.6f, 1.9012f, 0.0f, 0.0f, 0.0f, 1.0f};
        for (int p = 0; p < 5; ++p) {
            pose.points[p].id = 4 - p;
            // Near 1.5 floats lie about 1.19e-7 apart, so for p = 1 the sum is the very next float
            // after 1.5. Printing too few digits would make the two look alike.
            pose.points[p].position = {0.1f * p, -0.25f * t, 1.5f + 1e-7f * p, 1.0f};
        }
        frame.targetPoses.push_back(pose);
    }
    frame.points.resize(4);
    // A tiny negative number and one just below the largest float call for exponents; the other
    // three points keep their default values.
    frame.points[3].position = {-1e-30f, 3.4e38f, 0.1f, 0.0f};
    std::ostringstream tree;
    // The expected text comes from the JSON object tree, written without indentation. Whatever way
    // the stream makes its text, it has to match this byte for byte.
    Kestrix::JsonBuilders::BuildTrackerData(frame)->stringify(tree, 0);
    const std::string expected = "data: " + tree.str() + "\n\n";

    server.fake->DeliverFrame(frame);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        StreamClient& stream = *streams[i];
        ASSERT_TRUE(stream.ReadUntil([&](const std::string& body) { return body.size() >= expected.size(); },
                                     3000ms)) << "stream " << i;
        // Just the first event is compared, since the stream goes on repeating it and more may
        // have arrived.
        EXPECT_EQ(stream.pending.substr(0, expected.size()), expected) << "stream " << i;
    }
}

TEST(ZarnRequestHandlerStreams, FifteenthDataStreamIsRefusedAndCloseEndsAllAtOnce) {
    resttest::ServerUnderTest server;
    // The loop and the refusals below are built on this number, so another limit would make them
    // meaningless.
    ASSERT_EQ(server.server->MaxStreams(), 14);
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < 14; ++i) {
        streams.push_back(std::make_unique<StreamClient>(server.Port(), "/VLXapi/StartTrackerDataStream"));
        ASSERT_TRUE(streams.back()->ReadHead()) << "stream " << i;
        ExpectStreamHead(streams.back()->head);
    }
    ExpectTooManyRequests(Exchange(server.Port(), "GET", "/VLXapi/StartTrackerDataStream"),
                          "TOO_MANY_STREAM_ALREADY_OPENED");
    // No image stream is open here, yet the 14 data streams are enough to have one refused, with a
    // text of its own.
    ExpectTooManyRequests(Exchange(server.Port(), "GET", "/VLXapi/StartRawImageDataStream"),
                          "TOO_MANY_IMAGES_STREAM_ALREADY_OPENED");

    // With a frame delivered, the close meets streams that have something to write and not just
    // idle ones.
    server.fake->DeliverFrame(Frame(1, 2.0));
    const HttpReply closed = Exchange(server.Port(), "POST", "/VLXapi/CloseDataStream");
    EXPECT_EQ(closed.body, MessageBody("Data streams successfully closed"));
    const auto start = std::chrono::steady_clock::now();
    for (auto& stream : streams) {
        // The streams are waited for one after another, each with its own second, so this loop
        // alone does not bound the total.
        EXPECT_TRUE(stream->WaitForClose(1000ms));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The total time is recorded with the test result and not asserted, so a slow machine does not
    // fail the test for it.
    RecordProperty("close_all_ms", static_cast<int>(elapsed.count()));

    // After the close a new stream waits for the old ones to leave, then runs again.
    StreamClient again(server.Port(), "/VLXapi/StartTrackerDataStream");
    ASSERT_TRUE(again.ReadHead());
    ExpectStreamHead(again.head);
    server.fake->DeliverFrame(Frame(2, 2.5));
    EXPECT_TRUE(again.ReadUntil(
        [](const std::string& body) { return body.find(EventOf(2, "2.5")) != std::string::npos; },
        3000ms));
}

TEST(ZarnRequestHandlerStreams, AClientThatLeavesFreesItsStream) {
    resttest::ServerUnderTest server;
    {
        StreamClient stream(server.Port(), "/VLXapi/StartTrackerDataStream");
        ASSERT_TRUE(stream.ReadHead());
        // A frame has to come first, so that the handler is busy writing when the client goes
        // away.
        server.fake->DeliverFrame(Frame(5, 3.0));
        ASSERT_TRUE(stream.ReadUntil([](const std::string& body) { return !body.empty(); }, 3000ms));
        stream.Close();
    }
    // The next write fails, the loop ends and the handler unregisters.
    EXPECT_TRUE(Eventually([&] { return server.fake->ListenerCount() == 0; }));
    // An ordinary request is still answered after the broken stream.
    EXPECT_EQ(Exchange(server.Port(), "GET", "/VLXapi/GetExposure").status, 200);
}

TEST(ZarnRequestHandlerStreams, StoppingTheServerEndsAStreamThatNeverWrote) {
    resttest::ServerUnderTest server;
    StreamClient stream(server.Port(), "/VLXapi/StartTrackerDataStream");
    ASSERT_TRUE(stream.ReadHead());
    // No frame is delivered, so the handler is registered but has nothing to write. Stopping has
    // to end it without the help of a failing write.
    ASSERT_TRUE(server.fake->WaitForListeners(1, 3000));
    server.server->StopListening();
    EXPECT_TRUE(stream.WaitForClose(2000ms));
    EXPECT_TRUE(Eventually([&] { return server.fake->ListenerCount() == 0; }));
}

TEST(ZarnRequestHandlerStreams, AReaderThatStopsReadingLosesItsStreamAfterTheSendTimeout) {
    resttest::ServerUnderTest server;
    // A client with a small fixed receive buffer that never reads: one event is larger than
    // both socket buffers together, so the writer blocks inside its first write.
    StreamClient stuck(server.Port(), "/VLXapi/StartTrackerDataStream", 8192);
    ASSERT_TRUE(stuck.ReadHead());
    ASSERT_TRUE(server.fake->WaitForListeners(1, 3000));
    Kestrix::TrackerData big = Frame(1, 1.0);
    // 150000 points at roughly 55 bytes of text each give that size.
    big.points.resize(150000);  // about 8 MB of event text; the send buffer grows to 4 MB at most
    server.fake->DeliverFrame(big);
    // Available() tells that the write has begun without taking bytes out. Reading them would make
    // room in the buffers and let the writer go on.
    ASSERT_TRUE(Eventually([&] { return stuck.Available() > 0; }, 10000ms));
    // The blocked write gives up after a few seconds: the handler and its slot are free again,
    // and after a close a new stream opens at once.
    EXPECT_TRUE(Eventually([&] { return server.fake->ListenerCount() == 0; }, 10000ms));
    EXPECT_EQ(Exchange(server.Port(), "POST", "/VLXapi/CloseDataStream").status, 200);
    // A full stream head here, instead of a 429, shows that the blocked stream no longer stands in
    // the way.
    StreamClient again(server.Port(), "/VLXapi/StartTrackerDataStream");
    ASSERT_TRUE(again.ReadHead());
    ExpectStreamHead(again.head);
}

TEST(ZarnRequestHandlerStreams, StreamsThatWriteNothingNoticeAClientThatLeft) {
    // The last field is how many streams of that kind may be open at once, so each round fills
    // every slot.
    struct Case { const char* name; const char* target; int opened; };
    // No frame and no pictures come, so neither kind of stream ever writes.
    for (const Case& c : {Case{"data streams", "/VLXapi/StartTrackerDataStream", 14},
                          Case{"image streams", "/VLXapi/StartRawImageDataStream", 2}}) {
        SCOPED_TRACE(c.name);
        resttest::ServerUnderTest server;
        // A slot lost in one round would turn the last stream of the next into a 429, which a
        // single round could not show.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            std::vector<std::unique_ptr<StreamClient>> streams;
            for (int i = 0; i < c.opened; ++i) {
                streams.push_back(std::make_unique<StreamClient>(server.Port(), c.target));
                ASSERT_TRUE(streams.back()->ReadHead());
                ExpectStreamHead(streams.back()->head);
            }
            // All handlers have to be counted before the clients leave; otherwise the wait for
            // zero below could succeed before some had started.
            ASSERT_TRUE(Eventually([&] { return server.server->OpenStreamCount() == c.opened; }));
            for (auto& stream : streams) {
                stream->Close();
            }
            // Each pass looks for the closed connection: the slots come back at once.
            EXPECT_TRUE(Eventually([&] { return server.server->OpenStreamCount() == 0; }, 2000ms));
        }
    }
}

// ---- raw images ----

Kestrix::RawImageSet Images(int width, int height, int cameras) {
    Kestrix::RawImageSet images;
    images.width = width;
    images.height = height;
    for (int c = 0; c < cameras; ++c) {
        // One byte per pixel, rows directly after one another. The cast comes before the
        // multiplication, so the size is not worked out in int.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(width) * height, 0);
        // The first eighth of the buffer rows is bright: it must come out at the bottom.
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(width) * (height / 8), 255);
        images.buffers.push_back(std::move(buffer));
    }
    return images;
}

// The levels start at -1, which no pixel can have. A picture that could not be decoded therefore
// fails the check for a bright bottom, and its width of 0 fails as well.
struct Picture {
    unsigned width = 0, height = 0, bpp = 0;
    int bottomLevel = -1, topLevel = -1;
    bool jpeg = false;
};

Picture Decode(const std::string& base64) {
    std::istringstream in(base64);
    Poco::Base64Decoder decoder(in);
    const std::string bytes((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    Picture picture;
    // The memory stream reads from the string's own storage, so bytes has to live until the stream
    // is closed. The const_cast is there because the function takes a non-const pointer, though
    // the data is just read.
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                            static_cast<DWORD>(bytes.size()));
    // The type is judged from the leading bytes, apart from the decoding below, which is told to
    // expect a JPEG.
    picture.jpeg = FreeImage_GetFileTypeFromMemory(memory, 0) == FIF_JPEG;
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
    // A failed load gives null and leaves the defaults in place; the memory stream is closed
    // either way.
    if (bitmap != nullptr) {
        picture.width = FreeImage_GetWidth(bitmap);
        picture.height = FreeImage_GetHeight(bitmap);
        picture.bpp = FreeImage_GetBPP(bitmap);
        // FreeImage keeps scanline 0 as the bottom row of the picture.
        picture.bottomLevel = FreeImage_GetScanLine(bitmap, 0)[picture.width / 2];
        // One byte is read from the middle column, which is the grey level as long as the picture
        // has 8 bits per pixel; the caller checks that too.
        picture.topLevel = FreeImage_GetScanLine(bitmap, picture.height - 1)[picture.width / 2];
        FreeImage_Unload(bitmap);
    }
    FreeImage_CloseMemory(memory);
    return picture;
}

// Splits the first complete event ("data: ...\n" lines, then "\n") into its data texts.
bool FirstImageEvent(const std::string& body, std::vector<std::string>& lines) {
    const std::size_t end = body.find("\n\n");
    if (end == std::string::npos) {
        return false;
    }
    // The function serves as a ReadUntil condition and may run many times, so lines of an earlier
    // call have to go.
    lines.clear();
    std::size_t position = 0;
    // Running up to end + 1 takes in the empty line as well. For "data: a\ndata: b\n\n" end is 15,
    // the lines start at 0, 8 and 16, and the last one is empty. A newline stands at end + 1, so
    // the search inside the loop cannot fail.
    while (position <= end + 1) {
        const std::size_t lineEnd = body.find('\n', position);
        lines.push_back(body.substr(position, lineEnd - position));
        position = lineEnd + 1;
    }
    return true;
}

TEST(ZarnRequestHandlerStreams, ImageEventsCarryOneJpegLinePerCamera) {
    struct Case { const char* name; int width, height; unsigned pictureHeight; };
    // The width is scaled to 512 and the height by the same factor, rounded down: 1024 * 512 /
    // 1280 = 409.6 gives 409, and 480 * 512 / 640 gives 384.
    for (const Case& c : {Case{"1280 x 1024", 1280, 1024, 409}, Case{"640 x 480", 640, 480, 384}}) {
        SCOPED_TRACE(c.name);
        resttest::ServerUnderTest server;
        StreamClient stream(server.Port(), "/VLXapi/StartRawImageDataStream");
        ASSERT_TRUE(stream.ReadHead());
        ExpectStreamHead(stream.head);
        // No pictures yet: the stream stays open and writes nothing.
        EXPECT_FALSE(stream.ReadUntil([](const std::string& body) { return !body.empty(); }, 100ms));
        server.fake->PublishImages(Images(c.width, c.height, 2));
        std::vector<std::string> lines;
        ASSERT_TRUE(stream.ReadUntil(
            [&](const std::string& body) { return FirstImageEvent(body, lines); }, 5000ms));
        ASSERT_EQ(lines.size(), 3u);  // two data lines and the empty line closing the event
        EXPECT_EQ(lines[2], "");
        for (int camera = 0; camera < 2; ++camera) {
            ASSERT_EQ(lines[camera].rfind("data: ", 0), 0u);
            // Six is the length of "data: ".
            const std::string base64 = lines[camera].substr(6);
            // Encoders often wrap base64 text. A carriage return or any other stray character
            // inside it would spoil the event line, so nothing outside the alphabet may appear.
            EXPECT_EQ(base64.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos);
            const Picture picture = Decode(base64);
            EXPECT_TRUE(picture.jpeg);
            EXPECT_EQ(picture.width, 512u);
            EXPECT_EQ(picture.height, c.pictureHeight);
            EXPECT_EQ(picture.bpp, 8u);
            // The source levels are 255 and 0. The wide margins allow for JPEG losses. A picture
            // stored upside down would swap the two and fail.
            EXPECT_GT(picture.bottomLevel, 200);
            EXPECT_LT(picture.topLevel, 50);
        }
    }
}

TEST(ZarnRequestHandlerStreams, BothImageStreamsWriteEachPictureSetOnceWithTheSameBytes) {
    resttest::ServerUnderTest server;
    // With the default wait a slow encoding step could count as a gap in the pictures and end a
    // stream, so the wait is made long.
    server.fake->SetImageWaitMs(10000);
    StreamClient first(server.Port(), "/VLXapi/StartRawImageDataStream");
    StreamClient second(server.Port(), "/VLXapi/StartRawImageDataStream");
    ASSERT_TRUE(first.ReadHead());
    ASSERT_TRUE(second.ReadHead());
    // Both streams have to be open before the first set goes out, because each is expected to hold
    // all three from the start.
    ASSERT_TRUE(Eventually([&] { return server.server->OpenStreamCount() == 2; }));
    std::string expected;
    for (int set = 0; set < 3; ++set) {
        // Images makes the first 60 rows bright. The square lies below them in rows 100 to 159,
        // starting at column 100, 190 or 280, so no two sets encode to the same bytes.
        Kestrix::RawImageSet images = Images(640, 480, 2);
        // Each set differs: a bright square that moves.
        for (auto& buffer : images.buffers)
            for (int y = 100; y < 160; ++y)
                for (int x = 100 + 90 * set; x < 160 + 90 * set; ++x) buffer[static_cast<std::size_t>(y) * 640 + x] = 255;
        server.fake->PublishImages(images);
        // The encoder returns the data lines, and the added newline is the empty line that closes
        // the event.
        const std::string event = Kestrix::EncodeImageEvent(images) + "\n";
        expected += event;
        for (StreamClient* stream : {&first, &second}) {
            // Both streams must have the set before the next is published, so that a newer one
            // cannot take its place unsent.
            ASSERT_TRUE(stream->ReadUntil([&](const std::string& body) { return body.size() >= expected.size(); },
                                          5000ms)) << "set " << set;
        }
    }
    // Every set once, in order, the same bytes on both streams, as one stream encodes them.
    EXPECT_EQ(first.pending, expected);
    EXPECT_EQ(second.pending, expected);
}

TEST(ZarnRequestHandlerStreams, ThirdImageStreamIsRefusedAndAGapEndsTheStreams) {
    resttest::ServerUnderTest server;
    // Both streams stay in their wait for newer pictures until the gap is made short below.
    server.fake->SetImageWaitMs(60000);
    StreamClient first(server.Port(), "/VLXapi/StartRawImageDataStream");
    StreamClient second(server.Port(), "/VLXapi/StartRawImageDataStream");
    ASSERT_TRUE(first.ReadHead());
    ASSERT_TRUE(second.ReadHead());
    server.fake->PublishImages(Images(64, 48, 1));
    // An empty line closes an event, so this holds once a whole one has arrived.
    const auto gotEvent = [](const std::string& body) { return body.find("\n\n") != std::string::npos; };
    ASSERT_TRUE(first.ReadUntil(gotEvent, 3000ms));
    ASSERT_TRUE(second.ReadUntil(gotEvent, 3000ms));
    // Two image streams are the limit, far below the 14 for data streams, and the refusal leaves
    // both running.
    ExpectTooManyRequests(Exchange(server.Port(), "GET", "/VLXapi/StartRawImageDataStream"),
                          "TOO_MANY_IMAGES_STREAM_ALREADY_OPENED");

    // No new pictures for more than the tracker's waiting time: both streams end.
    server.fake->SetImageWaitMs(50);
    EXPECT_TRUE(first.WaitForClose(2000ms));
    EXPECT_TRUE(second.WaitForClose(2000ms));
    // A new image stream is accepted, which shows that the two ended ones gave back their slots.
    StreamClient third(server.Port(), "/VLXapi/StartRawImageDataStream");
    ASSERT_TRUE(third.ReadHead());
    ExpectStreamHead(third.head);
}

TEST(ZarnRequestHandlerStreams, CloseDataStreamLeavesImageStreamsRunning) {
    resttest::ServerUnderTest server;
    // Two seconds leave room for the close request between the two picture sets without ending the
    // image stream.
    server.fake->SetImageWaitMs(2000);
    StreamClient data(server.Port(), "/VLXapi/StartTrackerDataStream");
    StreamClient images(server.Port(), "/VLXapi/StartRawImageDataStream");
    ASSERT_TRUE(data.ReadHead());
    ASSERT_TRUE(images.ReadHead());
    server.fake->PublishImages(Images(64, 48, 1));
    ASSERT_TRUE(images.ReadUntil([](const std::string& b) { return b.find("\n\n") != std::string::npos; },
                                 3000ms));
    EXPECT_EQ(Exchange(server.Port(), "POST", "/VLXapi/CloseDataStream").status, 200);
    EXPECT_TRUE(data.WaitForClose(1000ms));

    // The event already received would satisfy the next wait at once, so the buffer is emptied to
    // make sure a new one arrives after the close.
    images.pending.clear();
    server.fake->PublishImages(Images(64, 48, 1));
    EXPECT_TRUE(images.ReadUntil([](const std::string& b) { return b.find("\n\n") != std::string::npos; },
                                 3000ms));
    // This request ends both kinds. The data stream has already gone, and the reply is the same
    // all the same.
    const HttpReply closed = Exchange(server.Port(), "POST", "/VLXapi/CloseStreams");
    EXPECT_EQ(closed.body, MessageBody("Image and Data streams successfully closed"));
    EXPECT_TRUE(images.WaitForClose(3000ms));
}

TEST(ZarnRequestHandlerStreams, CloseImageStreamEndsImageStreams) {
    resttest::ServerUnderTest server;
    StreamClient images(server.Port(), "/VLXapi/StartRawImageDataStream");
    ASSERT_TRUE(images.ReadHead());
    // The recorded call shows that the handler has begun asking for pictures. None are published,
    // so the close has to end a stream that is still waiting for its first set.
    ASSERT_TRUE(Eventually([&] { return server.fake->WasCalled("GetRawImages()"); }));
    const HttpReply closed = Exchange(server.Port(), "POST", "/VLXapi/CloseImageStream");
    EXPECT_EQ(closed.body, MessageBody("Image streams successfully closed"));
    EXPECT_TRUE(images.WaitForClose(1000ms));
}

} // namespace
