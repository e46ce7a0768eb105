// A whole run keeps one connection to the site: its result-page GETs and
// question requests all go over the first connection it opened.
#include <gtest/gtest.h>

#include <set>

#include "testsupport/run_support.h"

namespace qm {
namespace {

using testing::G;
using testing::questions;
using testing::RecordingWindow;

class ConnectionRunTest : public testing::SiteTest {};

TEST_F(ConnectionRunTest, AWholeRunKeepsOneConnection) {
  serve(questions("手机", 23, 4000));
  RecordingWindow window;
  window.keyword_value = G("手机");
  collection_run(window);
  EXPECT_EQ(collected_count, 23);
  const auto log = site().requests();
  ASSERT_EQ(log.size(), 3u * 2u + 23u);
  std::set<int> connections;
  for (const FakeRequest& r : log) connections.insert(r.client_port);
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace qm
