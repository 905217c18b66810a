// What an adb child is given on POSIX, where it is started by posix_spawn.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adb/child_process.h"
#include "adb/platform.h"
#include "tests/adb/fake_adb.h"
#include "tests/support/diagnostics_capture.h"

namespace {

using namespace std::chrono_literals;

// Descriptors this process holds that an exec would hand on: neither
// close-on-exec nor standard streams, as Qt, a library or the relays may
// open them.
class InheritableDescriptors {
public:
    InheritableDescriptors()
    {
        m_fds.push_back(::open("/dev/null", O_RDONLY));
        int ends[2] = {-1, -1};
        if (::pipe(ends) == 0)
            m_fds.insert(m_fds.end(), {ends[0], ends[1]});
        m_fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    }
    ~InheritableDescriptors()
    {
        for (const int fd : m_fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    InheritableDescriptors(const InheritableDescriptors&) = delete;
    InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;

    bool allOpen() const
    {
        for (const int fd : m_fds) {
            if (fd < 0 || (::fcntl(fd, F_GETFD) & FD_CLOEXEC))
                return false;
        }
        return m_fds.size() == 4;
    }

private:
    std::vector<int> m_fds;
};

TEST(ChildStart, TheChildHoldsNothingButItsStandardStreams)
{
    adb_testing::FakeAdb fake;
    const InheritableDescriptors held;
    ASSERT_TRUE(held.allOpen());
    const QString adb = adb::adbProgram();

    const auto captured = adb::detail::runCapturingOutput(adb, {"descriptors"}, 10s, adb::detail::Gate::Adb);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->toStdString(), "0 1 2\n");

    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(adb::detail::runEchoingOutput(adb, {"descriptors"}, 10s, adb::detail::Gate::None),
              adb::RunOutcome::Ran);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"0 1 2"});
}

}  // namespace
