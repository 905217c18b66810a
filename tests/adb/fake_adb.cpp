#include "tests/adb/fake_adb.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <fstream>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace adb_testing {
namespace {

constexpr const char* kScript = R"sh(#!/bin/sh
here=$(dirname "$0")
# One write per line, so that lines of adb runs at the same time never mix.
record() { line=$1; shift; for arg in "$@"; do line="$line|$arg"; done; printf '%s\n' "$line" >> "$here/calls.log"; }
if [ -f "$here/hang-$1" ]; then
  record hang "$@"
  # This adb never answers: it waits in open() of a fifo, with no process
  # of its own to leave behind; a test that looks whether it still waits
  # (opening the fifo for a moment) only sends it back there.
  # The test's end lets it go (released), so none outlives the test.
  while [ ! -f "$here/released" ]; do read -r never < "$here/never"; done
  exit 0
fi
# Every connect first makes sure the server runs; that is not what these
# tests look at.
[ "$1" = start-server ] && exit 0
record start "$@"
# As adb does with no server running: start one, detached, that lives on.
if [ -f "$here/starts-server" ] && [ "$1" != hold ]; then
  "$0" hold </dev/null >/dev/null 2>&1 &
fi
case "$1" in
  devices)
    echo "* daemon not running; starting now" >&2
    [ -f "$here/listing" ] && cat "$here/listing"
    ;;
  connect|disconnect)
    [ -f "$here/delay" ] && sleep "$(cat "$here/delay")"
    if [ -f "$here/reply" ]; then cat "$here/reply"; else echo "${1}ed to $2"; fi
    echo "error noise" >&2
    ;;
  hold)
    sleep 600
    ;;
esac
record end "$@"
)sh";

}  // namespace

FakeAdb::FakeAdb()
    : m_dir("vorna-adb")
{
    const std::string script = m_dir.writeFile("ADB/adb", kScript);
    QFile::setPermissions(QString::fromStdString(script),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_previousDir = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(m_dir.path()));
}

FakeAdb::~FakeAdb()
{
    // Hung commands that no limit has killed yet leave, rather than wait
    // for good on a fifo in a removed folder.
    m_dir.writeFile("ADB/released", "");
    for (int round = 0; round < 100 && aHungCommandWaits(); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QDir::setCurrent(m_previousDir);
}

void FakeAdb::setListing(const QByteArray& output) const
{
    m_dir.writeFile("ADB/listing", output.toStdString());
}

void FakeAdb::setReply(const QByteArray& output) const
{
    m_dir.writeFile("ADB/reply", output.toStdString());
}

void FakeAdb::setDelay(const std::string& seconds) const
{
    m_dir.writeFile("ADB/delay", seconds);
}

void FakeAdb::hang(const std::string& command) const
{
    const std::string fifo = m_dir.path() + "/ADB/never";
    struct stat existing {};
    if (::stat(fifo.c_str(), &existing) != 0)
        ::mkfifo(fifo.c_str(), 0600);
    m_dir.writeFile("ADB/hang-" + command, "");
}

void FakeAdb::startServerOnEveryCommand() const
{
    m_dir.writeFile("ADB/starts-server", "");
}

bool FakeAdb::aHungCommandWaits() const
{
    // A hung command holds the fifo open for reading, so opening it for
    // writing without blocking succeeds; with no reader it fails with ENXIO.
    const std::string fifo = m_dir.path() + "/ADB/never";
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno != ENXIO && errno != ENOENT;
}

bool FakeAdb::waitUntilAHungCommandWaits(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (aHungCommandWaits())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> FakeAdb::calls() const
{
    std::vector<std::string> lines;
    std::ifstream log(m_dir.path() + "/ADB/calls.log");
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

bool FakeAdb::waitForCall(const std::string& line, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& call : calls()) {
            if (call == line)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace adb_testing
