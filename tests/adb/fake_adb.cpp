#include "tests/adb/fake_adb.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <fstream>
#include <thread>

namespace adb_testing {
namespace {

constexpr const char* kScript = R"sh(#!/bin/sh
here=$(dirname "$0")
# Every connect and disconnect first makes sure the server runs; that is
# not what these tests look at.
[ "$1" = start-server ] && exit 0
record() { printf '%s' "$1" >> "$here/calls.log"; shift; printf '|%s' "$@" >> "$here/calls.log"; echo >> "$here/calls.log"; }
record start "$@"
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
