// Debug builds hold each side of the reference ring to one thread per role
// holder; release builds check nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#include "aec/reference_ring.hpp"

namespace vrn::aec {
namespace {

const std::array<float, kBlockSamples> kBlock{};

template <class Work>
void on_other_thread(Work work) {
  // Joining at once means the two threads' calls never overlap, so the tests vary only which
  // thread calls.
  std::thread(work).join();
}

class ReferenceRingThreads : public ::testing::Test {
 protected:
  // The threadsafe style runs the death test in a freshly started process instead of carrying on
  // from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  ReferenceRing ring;
  std::uint32_t previous = 0;
};

TEST_F(ReferenceRingThreads, AWriterOnASecondThreadIsCaught) {
  const std::uint32_t producer = ring.attach_producer(previous);
  // Must succeed on the test's own thread, so that the same handle failing below can only be due
  // to the other thread.
  ASSERT_TRUE(ring.write(producer, 0, kBlock));
  // With NDEBUG defined the macro simply runs the statement and expects no death.
  EXPECT_DEBUG_DEATH(on_other_thread([&] { static_cast<void>(ring.write(producer, 1, kBlock)); }),
                     "does not hold this role");
}

TEST_F(ReferenceRingThreads, AReaderOnASecondThreadIsCaught) {
  const std::uint32_t consumer = ring.attach_consumer(previous);
  // This reader is a temporary, gone by the end of the statement, so no reader is still open when
  // the second thread tries.
  ASSERT_TRUE(ReferenceRing::Reader(ring, consumer).ok());
  EXPECT_DEBUG_DEATH(on_other_thread([&] { ReferenceRing::Reader again(ring, consumer); }),
                     "does not hold this role");
}

// A capture rebuild: the new source's thread takes both roles over.
TEST_F(ReferenceRingThreads, ARoleTakenOverBelongsToTheNewHoldersThread) {
  std::uint32_t old_previous = 0;
  const std::uint32_t old_producer = ring.attach_producer(old_previous);
  const std::uint32_t old_consumer = ring.attach_consumer(old_previous);
  ASSERT_TRUE(ring.write(old_producer, 0, kBlock));
  ASSERT_TRUE(ReferenceRing::Reader(ring, old_consumer).ok());

  bool written = false;
  bool read = false;
  on_other_thread([&] {
    // Both roles are attached on the new thread itself, and the calls below use the handles
    // obtained here, not the old ones.
    const std::uint32_t producer = ring.attach_producer(previous);
    const std::uint32_t consumer = ring.attach_consumer(previous);
    written = ring.write(producer, 1, kBlock);
    ReferenceRing::Reader reader(ring, consumer);
    read = reader.ok() && !reader.empty();
  });
  // The join inside on_other_thread makes these plain bools readable here without a data race.
  EXPECT_TRUE(written);
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace vrn::aec
