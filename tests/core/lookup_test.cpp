#include "core/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

namespace mc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string first_address(const Endpoints& endpoints) {
  if (endpoints.empty()) return "none";
  auto ep = endpoints.begin()->endpoint();
  return ep.address().to_string() + " " + std::to_string(ep.port());
}

TEST(ResolveWithDeadline, AnswersAndFailures) {
  Runtime rt(2);
  auto v4 = test::run_on(rt, resolve_with_deadline("127.0.0.1", 8080, Clock::now() + 5s));
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(first_address(*v4), "127.0.0.1 8080");
  auto v6 = test::run_on(rt, resolve_with_deadline("::1", 443, Clock::now() + 5s));
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(first_address(*v6), "::1 443");

  auto unknown = test::run_on(rt, resolve_with_deadline("no-such-host.invalid", 80, Clock::now() + 5s));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(lookup_fault(unknown.error()), LookupFault::Failed);
  EXPECT_FALSE(unknown.error().message.empty());
}

// A lookup that hangs. Before it asks DNS about a name without dots, the system resolver
// reads the file that HOSTALIASES names; here that is a FIFO this test holds open for
// writing without writing, so the read blocks until the test lets go.
class HungLookup {
 public:
  HungLookup() {
    fifo_ = (dir_.path() / "aliases").string();
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
    ::setenv("HOSTALIASES", fifo_.c_str(), 1);
    // Once let go, the lookup goes on to DNS: briefly.
    ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  }
  ~HungLookup() { release(); }
  // The hung read ends (no writer left); later lookups find no file.
  void release() {
    if (fd_ < 0) return;
    ::unlink(fifo_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  test::TempDir dir_;
  std::string fifo_;
  int fd_ = -1;
};

TEST(ResolveWithDeadline, AHungLookupEndsAtTheDeadline) {
  Runtime rt(2);
  HungLookup hung;  // let go before the runtime, whose resolver thread is the one stuck

  const auto start = Clock::now();
  auto got = test::run_on(rt, resolve_with_deadline("mc-hung-lookup", 80, start + 300ms), 5s);
  const auto took = Clock::now() - start;
  if (got || lookup_fault(got.error()) != LookupFault::TimedOut) {
    GTEST_SKIP() << "this system's resolver does not read HOSTALIASES: "
                 << (got ? std::string("answered") : got.error().message);
  }
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);

  // Once the hung lookup lets go, the next one is answered.
  hung.release();
  auto next = test::run_on(rt, resolve_with_deadline("127.0.0.1", 80, Clock::now() + 10s), 15s);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(first_address(*next), "127.0.0.1 80");
}

}  // namespace
}  // namespace mc
