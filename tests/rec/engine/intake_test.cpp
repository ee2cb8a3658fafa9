// SPDX-License-Identifier: GPL-2.0-or-later
// Frame intake: only complete screen images reach the latest-frame slot.
#include "engine_fixture.h"

namespace dovrin::rec::test {
namespace {

using test::PrintTo;

using namespace platform;

// Checks which captured samples become the recorder's latest image and which are turned away. A
// table pairs sample builders with an output type and the expected verdict; the parameterized test
// first fills the slot with a known image, offers the built sample, then ticks once to see which
// image is written. Two further tests cover the ends of a recording: before the first complete
// image, and after the stop. Both the count of fresh images and the writer's appended frames are
// looked at, since a sample could wrongly change one without the other.
Sample withStatus(PixelBufferRef b, AttachmentValue status) {
  Sample s;
  s.attachments = std::vector<FrameInfo>{FrameInfo{{kFrameInfoStatus, std::move(status)}}};
  s.imageBuffer = std::move(b);
  return s;
}

// The builder gets the offered image and wraps it in a sample; taken tells whether that image
// should replace the previous one.
struct IntakeCase {
  const char* name;
  Sample (*sample)(PixelBufferRef);
  std::int64_t outputType;
  bool taken;
};

// The first row is the accepted sample. Most others spoil one thing about it, so a wrong verdict
// points to the check concerned.
const IntakeCase kIntakeCases[] = {
    {"CompleteScreenSample", [](PixelBufferRef b) { return sim::screenSample(b); }, kStreamOutputTypeScreen, true},
    {"OtherOutputType", [](PixelBufferRef b) { return sim::screenSample(b); }, 1, false},
    {"InvalidSample",
     [](PixelBufferRef b) {
       auto s = sim::screenSample(b);
       s.valid = false;
       return s;
     },
     kStreamOutputTypeScreen, false},
    {"NoAttachments",
     [](PixelBufferRef b) {
       auto s = sim::screenSample(b);
       // No attachment list at all, unlike the next case, where the list is there but has no
       // dictionary in it.
       s.attachments.reset();
       return s;
     },
     kStreamOutputTypeScreen, false},
    {"EmptyAttachments",
     [](PixelBufferRef b) {
       auto s = sim::screenSample(b);
       s.attachments->clear();
       return s;
     },
     kStreamOutputTypeScreen, false},
    {"NoStatusKey",
     [](PixelBufferRef b) {
       auto s = sim::screenSample(b);
       // The dictionary stays but holds another key, so looking up the status finds nothing.
       s.attachments->front() = FrameInfo{{"displayTime", std::int64_t{0}}};
       return s;
     },
     kStreamOutputTypeScreen, false},
    {"StatusIdle", [](PixelBufferRef b) { return sim::screenSample(b, FrameStatus::idle); }, kStreamOutputTypeScreen,
     false},
    {"StatusStopped", [](PixelBufferRef b) { return sim::screenSample(b, FrameStatus::stopped); },
     kStreamOutputTypeScreen, false},
    {"StatusNotAnInteger", [](PixelBufferRef b) { return withStatus(b, 0.0); }, kStreamOutputTypeScreen, false},
    {"StatusAsText", [](PixelBufferRef b) { return withStatus(b, std::string("0")); }, kStreamOutputTypeScreen, false},
    {"OnlyTheFirstDictionaryCounts",
     [](PixelBufferRef b) {
       auto s = sim::screenSample(b, FrameStatus::idle);
       // The first dictionary still says idle, so the sample is refused whatever this one says.
       s.attachments->push_back(FrameInfo{{kFrameInfoStatus, std::int64_t{0}}});
       return s;
     },
     kStreamOutputTypeScreen, false},
    {"LaterDictionariesIgnored",
     [](PixelBufferRef b) {
       auto s = sim::screenSample(b);
       // The reverse of the case above: the first dictionary says complete, and the second must
       // not undo that.
       s.attachments->push_back(FrameInfo{{kFrameInfoStatus, std::int64_t{1}}});
       return s;
     },
     kStreamOutputTypeScreen, true},
    {"NoImage", [](PixelBufferRef) { return sim::screenSample(nullptr); }, kStreamOutputTypeScreen, false},
};

class Intake : public EngineTest, public ::testing::WithParamInterface<IntakeCase> {};

// Catches an incomplete or foreign sample replacing the slot's image or being counted.
TEST_P(Intake, OnlyCompleteScreenImagesReplaceTheSlot) {
  const auto& c = GetParam();
  makeRecorder();
  startRecording();
  const auto previous = image(16, 8, 1), offered = image(16, 8, 2);
  deliver(previous);
  // Sent straight to the stream, because deliver() builds its own sample and cannot pass an output
  // type.
  stream().deliver(c.sample(offered), c.outputType);
  dispatch->drain();
  // The previous image counts as 1, so an accepted offer makes 2.
  EXPECT_EQ(RecorderPeer::snapshot(*rec).fresh, c.taken ? 2 : 1);
  CapturedStdout quiet;
  // At effective time 0 only frame 0 is due, so the single appended buffer shows what the slot
  // holds.
  tickAt(0.0);
  ASSERT_EQ(writer().appended.size(), 1u);
  EXPECT_EQ(writer().appended[0].buffer, c.taken ? offered : previous);
}

INSTANTIATE_TEST_SUITE_P(Cases, Intake, ::testing::ValuesIn(kIntakeCases), CaseName{});

// Catches a slot filled before the first complete image, which would start the video with nothing.
TEST_F(EngineTest, NothingIsWrittenBeforeTheFirstCompleteImage) {
  makeRecorder();
  startRecording();
  // The sample does carry an image; its idle status alone must keep it out.
  deliver(image(16, 8), FrameStatus::idle);
  EXPECT_FALSE(RecorderPeer::snapshot(*rec).hasLast);
  CapturedStdout captured;
  // At 30 fps, frames 0 to 30 would be due by now, so an empty writer can only come from the empty
  // slot.
  tickAt(1.0);
  EXPECT_TRUE(writer().appended.empty());
  EXPECT_TRUE(captured.lines().empty());
}

// Catches intake that stops with the recording: frames arriving after stop are still counted, never written.
TEST_F(EngineTest, SamplesAfterStopAreCountedButNotWritten) {
  makeRecorder();
  startRecording();
  // A finished file ends the process; without a finish delay the test can go on after the stop.
  writer().finishDelay = std::nullopt;
  deliver(image(16, 8));
  // Makes frames 0 to 3 due, which the stop's last tick writes.
  dispatch->setNow(t0() + 0.1);
  {
    CapturedStdout quiet;
    rec->stop();
    dispatch->drain();
  }
  // Taken after the stop has run, so any later growth comes from the second image.
  const auto written = writer().appended.size();
  deliver(image(16, 8));
  // One image from before the stop and one from after it.
  EXPECT_EQ(RecorderPeer::snapshot(*rec).fresh, 2);
  EXPECT_EQ(writer().appended.size(), written);
}

}  // namespace
}  // namespace dovrin::rec::test
