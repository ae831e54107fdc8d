// Who watches an agent's live stream, and which stream commands the agent gets for it.
#include <gtest/gtest.h>

#include "viewer_book.h"

namespace {

using console::AgentCommand;
using console::StreamSettings;
using console::ViewerBook;

const StreamSettings H264{"h264", 1280, 2000000};
const StreamSettings JPEG{"jpeg", 800, 2000000};
const std::string STOP = "{\"cmd\":\"stop\"}";
const std::string KEYFRAME = "{\"cmd\":\"keyframe\"}";

TEST(ViewerBook, StartCommandCarriesTheSettings) {
  EXPECT_EQ(console::start_command(JPEG), "{\"cmd\":\"start\",\"codec\":\"jpeg\",\"width\":800,\"bitrate\":2000000}");
}

TEST(ViewerBook, FirstViewerStartsLaterOnesAskForAKeyFrameLastOneStops) {
  ViewerBook book;
  EXPECT_EQ(book.join(1, 10, H264), (std::vector<AgentCommand>{{1, console::start_command(H264)}}));
  EXPECT_EQ(book.join(1, 11, H264), (std::vector<AgentCommand>{{1, KEYFRAME}}));
  EXPECT_EQ(book.viewers(1), (std::set<int>{10, 11}));
  EXPECT_TRUE(book.leave(1, 10).empty());
  EXPECT_EQ(book.leave(1, 11), (std::vector<AgentCommand>{{1, STOP}}));
  EXPECT_FALSE(book.running(1));
  EXPECT_TRUE(book.leave(1, 11).empty()) << "leaving twice sends nothing";
}

TEST(ViewerBook, NewSettingsRestartOnlyAStreamNobodyElseWatches) {
  ViewerBook book;
  book.join(1, 10, H264);
  // Alone: stop, then start anew (a start on a running stream would only ask for a key frame).
  EXPECT_EQ(book.join(1, 10, JPEG), (std::vector<AgentCommand>{{1, STOP}, {1, console::start_command(JPEG)}}));
  EXPECT_EQ(book.running(1), JPEG);
  // Someone else watches: the stream keeps its settings, the newcomer gets a key frame.
  EXPECT_EQ(book.join(1, 11, H264), (std::vector<AgentCommand>{{1, KEYFRAME}}));
  EXPECT_EQ(book.running(1), JPEG);
}

TEST(ViewerBook, AViewerThatGoesLeavesEveryStreamAndAGoneAgentIsForgotten) {
  ViewerBook book;
  book.join(1, 10, H264);
  book.join(2, 10, H264);
  book.join(2, 11, H264);
  EXPECT_EQ(book.leave_all(10), (std::vector<AgentCommand>{{1, STOP}}));
  EXPECT_EQ(book.viewers(2), (std::set<int>{11}));
  book.forget_agent(2);
  EXPECT_FALSE(book.running(2));
  EXPECT_TRUE(book.leave_all(11).empty()) << "nothing is sent to an agent that is gone";
  EXPECT_EQ(book.join(2, 11, H264), (std::vector<AgentCommand>{{2, console::start_command(H264)}}));
}

}  // namespace

namespace {

TEST(ViewerBook, AStreamStoppedByHandStartsAgainForItsViewer) {
  ViewerBook book;
  book.join(1, 10, H264);
  EXPECT_TRUE(book.note_stopped(1));
  EXPECT_FALSE(book.running(1));
  EXPECT_EQ(book.settings(1), H264) << "the viewers and their settings stay";
  EXPECT_EQ(book.join(1, 10, H264), (std::vector<AgentCommand>{{1, console::start_command(H264)}}));
  EXPECT_EQ(book.running(1), H264);
  EXPECT_FALSE(book.note_stopped(2)) << "nobody watches agent 2";
  book.note_stopped(1);
  EXPECT_TRUE(book.note_started(1)) << "started by hand again";
  EXPECT_EQ(book.join(1, 11, H264), (std::vector<AgentCommand>{{1, KEYFRAME}}));
}

}  // namespace
