#pragma once

#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fake_adbd/child_process.h"
#include "tests/support/temp_dir.h"

class QMainWindow;
class Ui_MainWindow;

// What a user with many rented phones meets, for the load test and the
// scale benchmark: test phones (fake_adbd) on loopback, the stand-in rental
// service renting them over tokens, and Debian's adb with a server on a
// private port. Both run inside in_private_world.sh, which gives the LAN
// address (VORNA_LAN_ADDRESS) that the window's relays listen on.
namespace load_testing {

// Debian's adb.
inline const QString kAdb = QStringLiteral("/usr/bin/adb");

// How long a world may take to come up: each phone and the service print
// their "listening on" line within it (all start at once).
inline constexpr std::chrono::seconds kStartLimit{20};

class LoadWorld {
public:
    // Starts tokens × phonesPerToken phones, one process each, and the
    // service renting phonesPerToken of them to each token, and writes the
    // tokens into programDir()/bin/token.txt. Points ADB_SERVER_SOCKET at a
    // private port and HOME at a folder of its own (adb's keys); no adb
    // server runs yet. Nothing when something did not start (`why` says
    // what).
    static std::unique_ptr<LoadWorld> start(int tokens, int phonesPerToken, std::string& why);

    // Ends the adb server on its port (bounded), then the phones and the
    // service by their process ids.
    ~LoadWorld();
    LoadWorld(const LoadWorld&) = delete;
    LoadWorld& operator=(const LoadWorld&) = delete;

    const std::vector<std::string>& tokens() const { return m_tokens; }
    // "127.0.0.1:PORT" of each phone, token after token.
    const std::vector<std::string>& phones() const { return m_phones; }
    QString serviceAddress() const { return m_serviceAddress; }
    QString programDir() const { return QString::fromStdString(m_programDir.path()); }

    // Runs `adb kill-server` on the private port (bounded), waits until the
    // server no longer listens there (bounded), and lets the program's adb
    // runner forget the start it remembers, as a new program would.
    void killServer() const;

    // Ends any server (killServer), starts a new one and waits until it has
    // listed a phone connected to it as a device, then disconnects every
    // phone: a server up and past its start, holding no phone. The runner
    // forgets its start as in killServer. False when something of it did
    // not happen within its bounds.
    bool readyServer() const;

private:
    LoadWorld() = default;

    // Whether something listens on the adb server's port.
    bool serverAnswers() const;

    unsigned short m_adbPort = 0;

    testing_support::TempDir m_dir{"vorna-load-world"};
    testing_support::TempDir m_programDir{"vorna-load-program"};
    std::vector<fakeadbd::ChildProcess> m_processes;
    std::vector<std::string> m_tokens;
    std::vector<std::string> m_phones;
    QString m_serviceAddress;
};

// The LAN address the relays listen on: VORNA_LAN_ADDRESS, which
// in_private_world.sh sets; nothing outside it.
std::optional<std::string> lanAddress();

// A window of the program (offscreen under QT_QPA_PLATFORM=offscreen),
// built as the program builds it, pointed at `world`: its service, its
// token file, Debian's adb and the LAN address above. Monitors never wake
// after their first pass. Never destroyed: workers keep using it.
Ui_MainWindow* makeWindow(const LoadWorld& world);

// `adb devices` on the private server (bounded): each device's state by its
// name; nothing when adb did not answer.
std::optional<std::map<std::string, std::string>> adbStates();

// Lists adb's devices every 50 ms, processing the GUI thread's events in
// between, until each of `endpoints` is in state "device" or `limit` has
// passed. Returns those that are not.
std::vector<std::string> waitUntilAllDevice(const std::vector<std::string>& endpoints,
                                            std::chrono::milliseconds limit);

// Lists adb's devices every 10 ms until it lists none, for at most `limit`;
// true when it did.
bool waitUntilNoDevice(std::chrono::milliseconds limit);

// The endpoints (column 1) of the window's device table, in table order.
std::vector<std::string> tableEndpoints(const Ui_MainWindow& window);

}  // namespace load_testing
